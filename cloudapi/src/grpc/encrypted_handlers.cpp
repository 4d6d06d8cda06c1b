// The password is a user secret: it goes to the encrypted-folder code and the property store,
// never into a log line or a reply.
#include "grpc/encrypted_handlers.h"

#include <fmt/format.h>

#include "api/download_task_info.h"
#include "entry/entry_listing.h"
#include "fs/fs_ops.h"
#include "grpc/file_handlers.h"
#include "grpc/file_record.h"
#include "quorvalent.pb.h"
#include "store/core_registries.h"
#include "store/dir_cache.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

// The cell is a function-local static, built on first use, so a setter may run during start-up
// before this file's other objects exist.
Guarded<EncryptedFolderNameFn>& name_cell() {
  static Guarded<EncryptedFolderNameFn> cell;
  return cell;
}

// Built on first use like the name cell. While it holds no function, keep_password writes to the
// property store instead.
Guarded<FolderPasswordFn>& password_cell() {
  static Guarded<FolderPasswordFn> cell;
  return cell;
}

// Passes the password to the installed function, or else to the process's property store. It goes
// to one of them, never both. No password means forget the one kept for this path. The function is
// copied out of the cell first, so replacing it meanwhile does not disturb a call under way.
void keep_password(std::string_view path, std::optional<std::string> password, bool persist) {
  if (auto fn = password_cell().get()) return fn(path, std::move(password), persist);
  FILE_PROPERTIES_DB().set_path_password(path, std::move(password), persist);
}

// Unavailable is the gRPC code for a passing condition, so a client may try again once the file
// system has been set.
Status no_file_system() { return Status(StatusCode::Unavailable, "the file system is not ready yet"); }

// Names these handlers as the requester for the mkdir and read_dir calls below; the entry-level
// calls take no requester.
Requester grpc_requester() { return own_process_caller("GRPC Client"); }

// The folder to create in: an existing one, or a new one whose own parent exists.
awaitable<Result<EntryHandle>> parent_folder(VirtualFs& fs, std::string_view path) {
  auto found = co_await find_by_path(fs, path, false, true);
  if (!found) {
    // Only a missing folder may be created. Any other lookup failure goes back as it is, so an
    // unreachable provider is not mistaken for an absent folder.
    if (found.error().kind() != ErrorKind::NotFound) co_return fail(found.error());
    // Limits creation to one missing level. For /a/b/new, /a/b has to be found, otherwise its
    // lookup error is returned and nothing is made. A path without a parent skips this check.
    if (auto above = path_parent(slash_form(path))) {
      if (auto up = co_await find_by_path(fs, *above, false, true); !up) co_return fail(up.error());
    }
  }
  // Reached for a found folder as well as a missing one, so in both cases the handle comes from
  // mkdir.
  co_return co_await mkdir(grpc_requester(), fs, path, true);
}

// Makes the folder at the provider under its stored name, wraps it in a view that carries the
// plain name, then registers the view, caches it and announces it. The password is kept last, so a
// creation that fails on the way leaves none behind.
awaitable<Reply<pb::CreateFolderResult>> create_encrypted_folder(HandlerContext& ctx,
                                                                 const pb::CreateEncryptedFolderRequest& req) {
  VirtualFs* fs = file_handlers_vfs();
  if (!fs) co_return reply_error(no_file_system());
  const std::string parent_path = ctx.path_in_root(req.parent_path());
  auto parent = co_await parent_folder(*fs, parent_path);
  if (!parent) co_return reply_error(parent.error());
  // The clash has to be looked for here by the plain name. The provider is only ever given the
  // stored name, so it could not notice that an item with the plain name is already listed.
  auto children = co_await read_dir(grpc_requester(), *fs, entry_full_path(**parent), false, true, false);
  if (!children) co_return reply_error(children.error());
  for (const EntryHandle& child : *children) {
    // The comparison is exact. Both outcomes below refuse the request; they differ only in telling
    // a folder from a file of that name.
    if (entry_name(*child) != req.folder_name()) continue;
    if (entry_is_dir(*child))
      co_return reply_error(AppError(ErrorKind::AlreadyExists, fmt::format("{} already exists", req.folder_name())));
    co_return reply_error(
        AppError(ErrorKind::NotADirectory, fmt::format("{} exists but not a directory", req.folder_name())));
  }
  // Worked out before the stored folder is made, so when no encrypted-folder code is installed the
  // call fails without leaving one. A parent created above stays.
  auto stored_name = encrypted_folder_name(req.folder_name(), req.password());
  if (!stored_name) co_return reply_error(stored_name.error());
  auto made = co_await entry_mkdir(*fs, *parent, *stored_name, true);
  if (!made) co_return reply_error(made.error());
  const EntryHandle stored = made->first;
  // Stored entry and view get the same parent: the view takes the stored entry's place in that
  // folder, and its full path is read further down.
  entry_set_parent(*stored, *parent);
  auto view = co_await encrypt_entry_name(stored, req.password());
  if (!view) co_return reply_error(view.error());
  entry_set_parent(**view, *parent);
  if (auto added = entry_api(**parent)->add_root_entry(*view); !added) co_return reply_error(added.error());
  const std::string parent_full = entry_full_path(**parent);
  // Entries of a local provider are not added to the directory cache. For the others the view is
  // added, not the stored entry, so listings show the plain name.
  if (fs->dir_cache && !entry_api(*stored)->is_local()) fs->dir_cache->add_child_to_cache(parent_full, *view, false);
  const std::string view_path = entry_full_path(**view);
  const auto executor = co_await boost::asio::this_coro::executor;
  // The event carries the view's path, the same one the reply returns, so listeners and the caller
  // know the folder by one name.
  publish_fs_change(*fs, FsChangeEvent{FsChangeEvent::Kind::Created, view_path, {}, true}, true, executor);
  // The key is the stored name, not the plain one: a folder "docs" in /a stored as S is kept under
  // /a/S. Locking forgets the password under a key built the same way, from the parent's path and
  // the stored name.
  if (req.save_password()) keep_password(join_path(parent_path, *stored_name), req.password(), true);
  pb::CreateFolderResult out;
  *out.mutable_folder_created() = caller_record(ctx, record_context(ctx), *view);
  out.mutable_result()->set_success(true);
  out.mutable_result()->add_result_file_paths(view_path);
  co_return out;
}

// Builds the view first and touches the cache and the password only after that succeeded, so a
// failed unlock leaves both as they were.
awaitable<Reply<pb::FileOperationResult>> unlock_encrypted_file(HandlerContext& ctx,
                                                                const pb::UnlockEncryptedFileRequest& req) {
  VirtualFs* fs = file_handlers_vfs();
  if (!fs) co_return reply_error(no_file_system());
  // Unlocking replaces the stored item by its view under another name.
  auto mapped = ctx.changeable_path_in_root(req.path());
  if (!mapped) co_return reply_error(mapped.error());
  const std::string path = std::move(*mapped);
  auto stored = co_await find_by_path(*fs, path, false, true);
  if (!stored) co_return reply_error(stored.error());
  // The parent is needed twice, to attach the view and to name the cached listing to change, so an
  // entry without one cannot be unlocked.
  const EntryHandle parent = entry_parent(**stored);
  if (!parent)
    co_return reply_error(
        AppError(ErrorKind::NotFound, fmt::format("unlock_encrypted_file {} error: parent not found", path)));
  auto view = co_await encrypt_entry_name(*stored, req.password());
  if (!view) co_return reply_error(view.error());
  entry_set_parent(**view, parent);
  if (fs->dir_cache) {
    const std::string parent_full = entry_full_path(*parent);
    // The stored child is taken out before the view goes in. The two have different names, so
    // adding alone would leave both in the listing.
    fs->dir_cache->remove_child_from_cache(parent_full, entry_name(**stored), entry_is_dir(**stored), false);
    fs->dir_cache->add_child_to_cache(parent_full, *view, false);
  }
  // The password is handed over on every successful unlock; permanent_unlock only decides whether
  // it is to be persisted.
  keep_password(path, req.password(), req.permanent_unlock());
  pb::FileOperationResult out;
  out.set_success(true);
  out.add_result_file_paths(entry_full_path(**view));
  co_return out;
}

// The reverse of unlocking: the request names the view, and the stored entry under it is put back
// in the same parent. All refusals come before the first change, so a refused lock alters nothing.
awaitable<Reply<pb::FileOperationResult>> lock_encrypted_file(HandlerContext& ctx, const pb::FileRequest& req) {
  VirtualFs* fs = file_handlers_vfs();
  if (!fs) co_return reply_error(no_file_system());
  auto mapped = ctx.changeable_path_in_root(req.path());
  if (!mapped) co_return reply_error(mapped.error());
  const std::string path = std::move(*mapped);
  auto view = co_await find_by_path(*fs, path, false, true);
  if (!view) co_return reply_error(view.error());
  if (!entry_can_lock(**view))
    co_return reply_error(
        AppError(ErrorKind::PermissionDenied, fmt::format("lock_encrypted_file {} error: not encrypted", path)));
  const EntryHandle parent = entry_parent(**view);
  if (!parent)
    co_return reply_error(
        AppError(ErrorKind::NotFound, fmt::format("lock_encrypted_file {} error: parent not found", path)));
  // Only a view that refers to an underlying entry can be swapped back. One without it is refused,
  // and the text sends the user to the top encrypted item.
  const auto link = entry_source_ref(**view);
  const EntryHandle stored = link ? link->underlying : nullptr;
  if (!stored)
    co_return reply_error(AppError(
        ErrorKind::NotFound,
        fmt::format("lock_encrypted_file {} error: can't lock, lock the top folder/file please", path)));
  // The link is cleared before the entry returns to the cache, so that it goes back as a plain
  // stored item.
  stored->cells().crypt_link.set(nullptr);
  entry_set_parent(*stored, parent);
  const std::string parent_full = entry_full_path(*parent);
  if (fs->dir_cache) {
    // Both names are removed before the stored entry is added, so the listing ends with exactly
    // one of the pair, even if an older copy of the stored entry was still there.
    fs->dir_cache->remove_child_from_cache(parent_full, entry_name(*stored), entry_is_dir(*stored), false);
    fs->dir_cache->remove_child_from_cache(parent_full, entry_name(**view), entry_is_dir(**view), false);
    fs->dir_cache->add_child_to_cache(parent_full, stored, false);
  }
  // Locking always forgets the password, and persistently, whether or not the unlock was
  // permanent. The key uses the stored entry's name because the request came in under the view's.
  keep_password(join_path(parent_full, entry_name(*stored)), std::nullopt, true);
  pb::FileOperationResult out;
  out.set_success(true);
  out.add_result_file_paths(entry_full_path(*stored));
  co_return out;
}

}  // namespace

// Setting an empty function takes the support away again: encrypted_folder_name then answers
// Unsupported.
void set_encrypted_folder_name_function(EncryptedFolderNameFn fn) { name_cell().set(std::move(fn)); }

Result<std::string> encrypted_folder_name(std::string_view folder_name, std::string_view password) {
  // Works on a copy, so the function stays alive for this call even if another is installed
  // meanwhile.
  auto fn = name_cell().get();
  if (!fn)
    return fail(ErrorKind::Unsupported,
                fmt::format("encrypted folders are not available in this build: cannot create {}", folder_name));
  return fn(folder_name, password);
}

void set_folder_password_function(FolderPasswordFn fn) { password_cell().set(std::move(fn)); }

void add_encrypted_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<pb::CreateEncryptedFolderRequest, pb::CreateFolderResult>(service, env, "CreateEncryptedFolder",
                                                                           create_encrypted_folder);
  register_unary<pb::UnlockEncryptedFileRequest, pb::FileOperationResult>(service, env, "UnlockEncryptedFile",
                                                                          unlock_encrypted_file);
  register_unary<pb::FileRequest, pb::FileOperationResult>(service, env, "LockEncryptedFile",
                                                           lock_encrypted_file);
}

}  // namespace qv::grpc
