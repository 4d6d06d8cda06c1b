// Each handler runs in the handler frame (caller record, permission test); request paths are
// mapped under the caller's root, and paths in replies are made relative to it again.
#include "grpc/file_misc_handlers.h"

#include <map>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <google/protobuf/wrappers.pb.h>

#include "cache/entry_reader.h"
#include "core/logging.h"
#include "entry/entry_listing.h"
#include "fs/fs_ops.h"
#include "grpc/caller.h"
#include "grpc/file_handlers.h"
#include "grpc/file_record.h"
#include "quorvalent.pb.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

constexpr const char* kLogTarget = "cloudapi::grpc";

// The account folder that holds an entry: its topmost ancestor below the virtual root.
std::string account_folder_of(const EntryHandle& entry) {
  EntryHandle top = entry;
  for (EntryHandle up = entry_parent(*entry); up && !up->is_root; up = entry_parent(*up)) top = up;
  if (top->is_root) return "";
  return entry_full_path(*top);
}

// The provider's detail record of the item at path, its original path made a path of the
// virtual file system.
awaitable<Result<FileDetailProperties>> file_detail_properties(VirtualFs& fs, std::string_view path,
                                                               bool force_refresh) {
  auto entry = co_await find_by_path(fs, path, force_refresh, true);
  if (!entry) co_return fail(entry.error());
  auto props = co_await entry_api(**entry)->get_file_detail_properties(*entry);
  if (!props) co_return fail(props.error());
  props->original_path = original_path_under(account_folder_of(*entry), props->original_path);
  co_return std::move(*props);
}

// An original path as this caller may see it: relative to its root, withheld when it lies
// outside.
std::string caller_original_path(const HandlerContext& ctx, const std::string& path) {
  if (!path_within_token_root(ctx.caller, path)) return "";
  return path_relative_to_root(path, ctx.caller.root_dir);
}

awaitable<Reply<google::protobuf::StringValue>> get_original_path(HandlerContext& ctx, const pb::FileRequest& req) {
  VirtualFs* fs = file_handlers_vfs();
  if (!fs) co_return reply_error(file_system_not_ready());
  auto props = co_await file_detail_properties(*fs, ctx.path_in_root(req.path()), false);
  if (!props) co_return reply_error(props.error());
  google::protobuf::StringValue out;
  out.set_value(caller_original_path(ctx, props->original_path));
  co_return out;
}

awaitable<Reply<pb::FileDetailProperties>> get_file_detail_properties(HandlerContext& ctx,
                                                                      const pb::FileRequest& req) {
  VirtualFs* fs = file_handlers_vfs();
  if (!fs) co_return reply_error(file_system_not_ready());
  auto props = co_await file_detail_properties(*fs, ctx.path_in_root(req.path()), req.force_refresh());
  if (!props) co_return reply_error(props.error());
  pb::FileDetailProperties out;
  out.set_total_file_count(props->total_file_count);
  out.set_total_folder_count(props->total_folder_count);
  out.set_total_size(props->total_size);
  out.set_is_faved(props->is_faved);
  out.set_is_shared(props->is_shared);
  out.set_original_path(caller_original_path(ctx, props->original_path));
  co_return out;
}

// Marks the file's reader for removal by the housekeeping once nobody uses it; a reader in use
// stays as it is. A path that does not resolve has nothing to close.
awaitable<Reply<pb::Empty>> close_file_reader(HandlerContext& ctx, const pb::FileRequest& req) {
  if (req.path().empty()) co_return reply_error(StatusCode::InvalidArgument, "path is required");
  VirtualFs* fs = file_handlers_vfs();
  if (!fs) co_return reply_error(file_system_not_ready());
  auto entry = co_await find_by_path(*fs, ctx.path_in_root(req.path()), false, true);
  if (!entry) co_return pb::Empty{};
  EntryHandle target = *entry;
  if (auto source = entry_source_ref(*target); source && source->underlying) target = source->underlying;
  auto registry = entry_reader_registry();
  if (!registry) co_return pb::Empty{};
  if (EntryReaderHandle reader = registry->find(entry_full_path(*target))) {
    std::lock_guard lock(reader->use_mutex);
    if (reader->use_count < 1) reader->drop_when_idle = true;
  }
  co_return pb::Empty{};
}

// A stored encrypted item that is not opened through its decrypted view.
bool locked_encrypted(const Entry& entry) {
  return entry_name(entry).ends_with(".qvcrypto") && !entry_source_ref(entry);
}

struct PendingRename {
  EntryHandle entry;
  std::string old_path;
  std::string new_name;
};

// After the provider renamed it: the entry's name and the per-path state follow.
void settle_rename(VirtualFs& fs, const PendingRename& item, const std::string& parent,
                   const boost::asio::any_io_executor& executor) {
  remove_entry_reader(*item.entry);
  attr_set_name(item.entry->cells().attrib, item.new_name);
  fs_rename_move_path_state(fs, item.entry, item.old_path, join_path(parent, item.new_name), true, executor);
}

// Items with a local temporary file and account folders are renamed one by one through the
// entry's own rename; the others go to their providers, one batch per account. A failing item
// does not stop the others; the call ends with the last failure.
awaitable<Reply<pb::FileOperationResult>> rename_files(HandlerContext& ctx, const pb::RenameFilesRequest& req) {
  struct Item {
    std::string path;
    std::string name;
  };
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<Item> items;
  for (const auto& r : req.rename_files()) {
    if (auto bad = refuse_name_leaving_folder(r.new_name())) co_return reply_error(*bad);
    std::string name = map_new_entry_name(r.new_name());
    if (auto valid = validate_entry_name(name); !valid)
      co_return reply_error(Status(StatusCode::InvalidArgument,
                                   fmt::format("invalid name {}: {}", r.new_name(), valid.error().text())));
    auto path = ctx.changeable_path_in_root(r.the_file_path());
    if (!path) co_return reply_error(path.error());
    items.push_back(Item{std::move(*path), std::move(name)});
  }
  VirtualFs* fs = file_handlers_vfs();
  if (!fs) co_return reply_error(file_system_not_ready());

  std::optional<AppError> last_failure;
  std::vector<std::pair<std::string, std::string>> accounts;  // in order of first appearance
  std::map<std::pair<std::string, std::string>, std::vector<PendingRename>> batches;
  for (const Item& item : items) {
    auto entry = co_await find_by_path(*fs, item.path, false, true);
    if (!entry) {
      last_failure = entry.error();
      continue;
    }
    if (locked_encrypted(**entry)) {
      QV_LOG_INFO(kLogTarget, "rename {} failed, file is encrypted but not unlocked", entry_name(**entry));
      continue;
    }
    PendingRename pending{*entry, entry_full_path(**entry), item.name};
    const auto parent = path_parent(pending.old_path);
    if (!parent) co_return reply_error(AppError(ErrorKind::NotFound, "parent not found for path" + pending.old_path));
    if (entry_local_entry(**entry) || (*entry)->qualified_id) {
      auto renamed = co_await entry_rename(*fs, *entry, item.name, true);
      if (!renamed) {
        last_failure = renamed.error();
        continue;
      }
      fs_rename_move_path_state(*fs, *entry, pending.old_path, join_path(*parent, item.name), true, executor);
      continue;
    }
    std::pair<std::string, std::string> account{(*entry)->api_name, (*entry)->api_user};
    if (!batches.contains(account)) accounts.push_back(account);
    batches[account].push_back(std::move(pending));
  }

  for (const auto& account : accounts) {
    const std::vector<PendingRename>& batch = batches[account];
    std::vector<std::pair<EntryHandle, std::string>> pairs;
    for (const PendingRename& p : batch) pairs.emplace_back(p.entry, p.new_name);
    auto renamed = co_await entry_api(*batch.front().entry)->rename_files(std::move(pairs));
    if (!renamed) {
      last_failure = renamed.error();
      continue;
    }
    for (const PendingRename& p : batch) settle_rename(*fs, p, *path_parent(p.old_path), executor);
  }
  if (last_failure) co_return reply_error(*last_failure);
  pb::FileOperationResult out;
  out.set_success(true);
  co_return out;
}

}  // namespace

std::string original_path_under(std::string_view account_folder, std::string_view provider_path) {
  while (provider_path.starts_with('/')) provider_path.remove_prefix(1);
  const bool folder_form = provider_path.empty() || provider_path.ends_with('\\');
  std::string joined = account_folder.empty() ? std::string(provider_path)
                                              : std::string(account_folder) + "/" + std::string(provider_path);
  std::string out = slash_form(joined);
  if (folder_form && !out.ends_with('/')) out += '/';
  return out;
}

void add_file_misc_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<pb::FileRequest, google::protobuf::StringValue>(service, env, "GetOriginalPath", get_original_path);
  register_unary<pb::FileRequest, pb::FileDetailProperties>(service, env, "GetFileDetailProperties",
                                                           get_file_detail_properties);
  register_unary<pb::FileRequest, pb::Empty>(service, env, "CloseFileReader", close_file_reader);
  register_unary<pb::RenameFilesRequest, pb::FileOperationResult>(service, env, "RenameFiles", rename_files);
}

}  // namespace qv::grpc
