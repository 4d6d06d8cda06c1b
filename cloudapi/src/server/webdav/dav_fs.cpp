/*
 * Turns WebDAV request paths into virtual paths and carries out the engine's file operations on
 * the file-system layer. A request path is split and decoded by dav_path_components, then
 * dav_fs_path appends the names to the login's root; the DavFs methods use the resulting path as
 * given. Operations that change the tree check for a read-only login before they touch anything,
 * whereas read, write and close work on an Opened handle and ask for no login. An upload can go
 * into a hidden sibling file, whose name create_sibling makes and is_put_sibling recognises, so
 * both must agree on the pattern. Failures travel up as AppError values, which dav_error_status
 * maps to HTTP statuses.
 */
#include "server/webdav/dav_fs.h"

#include "api/download_task_info.h"
#include "core/text.h"
#include "entry/local_tmp_file.h"
#include "entry/entry_read.h"
#include "fs/fs_ops.h"
#include "fs/space.h"
#include "server/http.h"

namespace qv::dav {

namespace {

// The writing methods call this first, so a refused login causes no lookup and no partial change.
// PermissionDenied becomes 403 in dav_error_status.
Result<void> refuse_read_only(const DavCredentials& who) {
  if (who.read_only) return fail(ErrorKind::PermissionDenied, "read-only login");
  return {};
}

}  // namespace

Requester dav_requester() { return own_process_caller("WebDAV Client"); }

std::optional<std::vector<std::string>> dav_path_components(std::string_view encoded) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With <= the loop also runs once at the very end, where the last piece is empty and gets
  // skipped. "/a//b%20c/" gives "a" and "b c"; an empty path gives an empty list, which stands for
  // the login's root.
  while (start <= encoded.size()) {
    std::size_t slash = encoded.find('/', start);
    if (slash == std::string_view::npos) slash = encoded.size();
    const std::string_view raw = encoded.substr(start, slash - start);
    start = slash + 1;
    if (raw.empty()) continue;
    // Splitting comes before decoding, so "%2F" cannot act as a separator here; the checks below
    // then look at the decoded text, where "%2e%2e" has become "..".
    std::optional<std::string> name = http::percent_decode(raw);
    if (!name || !is_valid_utf8(*name)) return std::nullopt;
    // An encoded separator would make a second component out of one; so would "." and "..".
    if (*name == "." || *name == ".." || name->find('/') != std::string::npos ||
        name->find('\\') != std::string::npos || name->find('\0') != std::string::npos) {
      return std::nullopt;
    }
    out.push_back(std::move(*name));
  }
  return out;
}

std::string dav_fs_path(const DavCredentials& who, const std::vector<std::string>& components) {
  // An empty root counts as "/", so the result is an absolute path even when there are no
  // components.
  std::string path = who.root.empty() ? "/" : who.root;
  for (const std::string& c : components) path = join_path(path, c);
  return path;
}

namespace {
constexpr std::string_view kPutSiblingMark = ".put~";
// Leftovers of killed requests may hold the first names; a PUT never tries without bound.
constexpr int kMaxPutSiblings = 1000;
}  // namespace

// The name alone decides. ".a.txt.put~12" matches, while "..put~1" does not because no target name
// stands between the dot and the mark, and ".a.put~" does not because the number is missing.
// Searching from the right lets the target itself contain the mark.
bool is_put_sibling(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return false;
  const std::size_t mark = name.rfind(kPutSiblingMark);
  if (mark == std::string_view::npos || mark < 2) return false;
  const std::string_view number = name.substr(mark + kPutSiblingMark.size());
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

int dav_error_status(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::NotFound: return 404;
    case ErrorKind::PermissionDenied: return 403;
    case ErrorKind::InsufficientStorage: return 507;
    case ErrorKind::PathTooLong: return 414;
    case ErrorKind::AlreadyExists: return 405;
    case ErrorKind::Unsupported: return 501;
    // Kinds without a case of their own end up here, among them NotADirectory, IsADirectory and
    // WriteZero, which this layer produces itself.
    default: return 500;
  }
}

DavTask<EntryHandle> DavFs::metadata(const std::string& path) {
  co_return co_await find_by_path(fs_, path, false, true);
}

DavTask<std::vector<EntryHandle>> DavFs::read_dir(const std::string& path) {
  // The entry is looked up first so that a plain file gives NotADirectory and a missing path keeps
  // the error of the lookup.
  Result<EntryHandle> entry = co_await find_by_path(fs_, path, false, true);
  if (!entry) co_return fail(entry.error());
  if (!entry_is_dir(**entry)) {
    co_return fail(ErrorKind::NotADirectory, " can't open a file as directory: " + path);
  }
  Result<std::vector<EntryHandle>> children = co_await qv::read_dir(dav_requester(), fs_, path, false, true, true);
  // Uploads in progress are removed from the result here, so callers never see them in a listing;
  // metadata on such a path still looks it up.
  if (children) std::erase_if(*children, [](const EntryHandle& c) { return is_put_sibling(entry_name(*c)); });
  co_return children;
}

DavTask<void> DavFs::create_dir(const DavCredentials& who, const std::string& path) {
  if (auto r = refuse_read_only(who); !r) co_return r;
  Result<EntryHandle> made = co_await mkdir(dav_requester(), fs_, path, true);
  if (!made) co_return fail(made.error());
  co_return Result<void>{};
}

DavTask<void> DavFs::remove(const DavCredentials& who, const std::string& path) {
  if (auto r = refuse_read_only(who); !r) co_return r;
  Result<EntryHandle> entry = co_await find_by_path(fs_, path, false, false);
  if (!entry) co_return fail(entry.error());
  co_return co_await delete_entry(dav_requester(), fs_, *entry, false, true, false);
}

DavTask<void> DavFs::rename(const DavCredentials& who, const std::string& from, const std::string& to) {
  if (auto r = refuse_read_only(who); !r) co_return r;
  co_return co_await rename_path(dav_requester(), fs_, from, to, true);
}

DavTask<void> DavFs::replace(const DavCredentials& who, const std::string& from, const std::string& to) {
  if (auto r = refuse_read_only(who); !r) co_return r;
  co_return co_await move_over_existing(dav_requester(), fs_, to, from, to, true);
}

DavTask<std::pair<std::uint64_t, std::uint64_t>> DavFs::quota(const DavCredentials& who) {
  std::string cloud = "/";
  const std::string& root = who.root;
  const std::size_t begin = root.find_first_not_of('/');
  // Only the first component of the root names the cloud folder: "/Cloud/a/b" asks for "/Cloud".
  // For "/Cloud" the second find returns npos, and substr cuts the oversized count at the end of
  // the string. A root of only slashes asks for "/".
  if (begin != std::string::npos) cloud += root.substr(begin, root.find('/', begin) - begin);
  Result<SpaceInfo> space = co_await get_space_info_cached(fs_, dav_requester(), cloud, false);
  if (!space) co_return fail(space.error());
  // Negative values are raised to 0 before the cast, since -1 would otherwise turn into a huge
  // unsigned number.
  co_return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(std::max<std::int64_t>(space->used, 0)),
                                                    static_cast<std::uint64_t>(std::max<std::int64_t>(space->total, 0))};
}

DavTask<DavFs::Opened> DavFs::open_read(const std::string& path) {
  auto opened = co_await open_path(dav_requester(), fs_, path, 0);
  if (!opened) co_return fail(opened.error());
  co_return Opened{opened->first, opened->second};
}

DavTask<DavFs::Opened> DavFs::create_new(const DavCredentials& who, const std::string& path) {
  if (auto r = refuse_read_only(who); !r) co_return fail(r.error());
  Result<std::uint64_t> fh = co_await create_file(dav_requester(), fs_, path, kOpenWriteCreate);
  if (!fh) co_return fail(fh.error());
  Result<OpenFileHandle> h = find_entry_by_fh(fs_, *fh);
  if (!h) co_return fail(h.error());
  co_return Opened{*fh, h->entry};
}

DavTask<DavFs::Opened> DavFs::open_write(const DavCredentials& who, const std::string& path, bool& created) {
  // Set before the first return, so the flag is defined on failures too; it becomes true only when
  // create_new succeeded.
  created = false;
  if (auto r = refuse_read_only(who); !r) co_return fail(r.error());
  // Creating is tried first instead of looking the name up, which leaves no gap between a check
  // and the creation. Whatever error create_new gives, the path is then opened as an existing
  // file, and the error reported is that of the opening.
  if (Result<Opened> made = co_await create_new(who, path)) {
    created = true;
    co_return std::move(*made);
  }
  auto opened = co_await open_path(dav_requester(), fs_, path, kOpenWriteCreate);
  if (!opened) co_return fail(opened.error());
  Opened file{opened->first, opened->second};
  // Whether the path is a folder is known only from the opened entry, so the handle has to be
  // closed again before refusing.
  if (entry_is_dir(*file.entry)) {
    (void)co_await close(file);
    co_return fail(ErrorKind::IsADirectory, "a folder cannot be written");
  }
  // The new body replaces the old content whole.
  if (auto cut = co_await set_file_size(fs_, file.fh, 0, 0); !cut) {
    (void)co_await close(file);
    co_return fail(cut.error());
  }
  co_return file;
}

DavTask<DavFs::Opened> DavFs::create_sibling(const DavCredentials& who, const std::string& path,
                                             std::string& sibling) {
  if (auto r = refuse_read_only(who); !r) co_return fail(r.error());
  const std::size_t slash = path.rfind('/');
  // The sibling lies in the folder of the target. "/a.txt" has its slash at 0 and gives the folder
  // "/"; without any slash the folder is "/" too, and npos + 1 wraps to 0, so name is the whole
  // path.
  const std::string folder = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  for (int n = 1; n <= kMaxPutSiblings; ++n) {
    // For "/Cloud/a.txt" the first candidate is "/Cloud/.a.txt.put~1", then the one ending in 2,
    // up to kMaxPutSiblings.
    std::string candidate = join_path(folder, "." + name + std::string(kPutSiblingMark) + std::to_string(n));
    if (co_await find_by_path(fs_, candidate, false, false)) continue;
    Result<std::uint64_t> fh = co_await create_file(dav_requester(), fs_, candidate, kOpenWriteCreate);
    if (!fh) {
      // Another request may take the name between the lookup and the creation; that only moves on
      // to the next number, while other errors end the search.
      if (fh.error().kind() == ErrorKind::AlreadyExists) continue;
      co_return fail(fh.error());
    }
    // Set before the handle lookup, so the caller knows the name of the created file even if that
    // lookup fails.
    sibling = std::move(candidate);
    Result<OpenFileHandle> h = find_entry_by_fh(fs_, *fh);
    // The caller receives no Opened in this case and could not close the handle, so it is closed
    // here.
    if (!h) {
      (void)co_await close_file(fs_, *fh, 0, true);
      co_return fail(h.error());
    }
    co_return Opened{*fh, h->entry};
  }
  co_return fail(ErrorKind::AlreadyExists, "no free name beside " + path + " for the upload");
}

DavTask<Bytes> DavFs::read(const Opened& file, std::uint64_t offset, std::uint64_t length) {
  co_return co_await entry_read(file.entry, file.fh, offset, length, std::nullopt, 1);
}

DavTask<void> DavFs::write(const Opened& file, std::uint64_t offset, Bytes data) {
  // The size is taken before data is moved into fs_write; afterwards it could no longer be relied
  // on.
  const std::size_t size = data.size();
  Result<std::uint64_t> written = co_await fs_write(fs_, file.fh, offset, std::move(data));
  if (!written) co_return fail(written.error());
  // A partial write counts as a failure, so callers may advance their offset by the full size
  // after each success.
  if (*written != size) co_return fail(ErrorKind::WriteZero, "short write");
  co_return Result<void>{};
}

DavTask<void> DavFs::close(const Opened& file) {
  Result<bool> closed = co_await close_file(fs_, file.fh, 0, true);
  if (!closed) co_return fail(closed.error());
  co_return Result<void>{};
}

}  // namespace qv::dav
