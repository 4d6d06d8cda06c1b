/*
 * Serves one folder of this machine, root_, through the interface of the storage providers. An
 * entry's id is its path; operations check it against root_ and then do the file work in blocking
 * tasks. Open files sit in a table under the caller's fh, and a lock on the handle keeps
 * operations on it apart. An upload goes through a temporary file beside the target: rapid_upload
 * prepares it and records it in the entry's shadow id, upload fills it in parallel or through
 * fill_sequential, and finish_upload renames it to the target. A progress sidecar lets an
 * interrupted fill resume.
 */
#include "api/localfs/apilocalfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "api/localfs/localfs_io.h"
#include "api/parallel_download.h"
#include "api/upload_stream.h"
#include "entry/local_tmp_file.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "config/msgpack_codec.h"
#include "config/msgpack_record.h"
#include "config/record_codec.h"
#include "core/runtime.h"
#include "config/settings.h"
#include "core/text.h"

namespace qv {

using namespace localfs_io;

namespace {

// Built on first use, so hooks can be set from other static initialisers without depending on
// their order.
Guarded<LocalFsUploadHooks>& upload_hooks_cell() {
  static Guarded<LocalFsUploadHooks> cell;
  return cell;
}

std::string quoted_full_path(const Entry& entry) { return debug_quote(entry_full_path(entry)); }

// The lazy read of the entry's local temporary file, else of its linked entry.
void log_open_failure(const std::string& path, const AppError& e) {
  provider_log(LogLevel::Warn, fmt::format("openfile {} error {}", debug_quote(path), e.diagnostic()));
}

// Opens through the C runtime flags and logs a failure as the open operations do.
Result<LocalOpenFileHandle> open_logged(const std::string& root, const std::string& path, std::uint32_t flags) {
  auto f = LocalOpenFile::open(root, path, flags);
  if (!f) log_open_failure(path, f.error());
  return f;
}

// Not a sign that something broke: rapid_upload also returns this after it has prepared
// everything, to say that the content still has to be transferred.
AppError rapid_refusal(const Entry& entry) {
  return AppError(RapidUploadError{
      RapidUploadError::Kind::CantRapidUpload,
      fmt::format("localfile: rapid upload {} not found", quoted_full_path(entry))});
}

// ---- JSON records ----

const RecordDef<UploadInfo>& upload_info_def() {
  static const RecordDef<UploadInfo> def{
      "UploadInfo",
      {
          required("file_path", &UploadInfo::file_path, read_text),
          required("temp_file_path", &UploadInfo::temp_file_path, read_text),
      }};
  return def;
}

const RecordDef<ParallelProgress>& parallel_progress_def() {
  // An entry of consumed counts the bytes done in its chunk from that chunk's own start, not from
  // the start of the file. progress_written_prefix relies on this.
  static const RecordDef<ParallelProgress> def{
      "ParallelProgress",
      {
          required("version", &ParallelProgress::version, read_u8),
          required("file_size", &ParallelProgress::file_size, read_u64),
          required("chunk_size", &ParallelProgress::chunk_size, read_u64),
          required("num_chunks", &ParallelProgress::num_chunks, read_u8),
          required("consumed", &ParallelProgress::consumed, read_u64_list),
      }};
  return def;
}

template <class T>
Result<T> parse_json_record(std::string_view text, const RecordDef<T>& def) {
  auto v = read_json_text<T>(text, [&def](JsonReader& r) { return read_record(r, def); });
  if (!v) {
    return fail(ErrorKind::InvalidJsonString, fmt::format("{}, err: {}", text, v.error().text()));
  }
  return std::move(*v);
}

// Writes the sidecar whole: a neighbouring ".tmp" file renamed over it.
Result<void> write_sidecar_file(const std::string& sidecar, const ParallelProgress& p) {
  // A rename within one folder replaces the old file in one step, so a reader finds either the
  // previous record or the new one, never half of one. If the write fails, the previous record
  // stays in place.
  const std::string tmp = sidecar + ".tmp";
  const std::string text = serialize_parallel_progress(p);
  if (auto w = write_whole_file(tmp, text); !w) return w;
  if (::rename(tmp.c_str(), sidecar.c_str()) != 0) return fail_io(errno, sidecar);
  return {};
}

// The results are ignored because either file may well be absent. The ".tmp" name must match the
// one used by write_sidecar_file.
void remove_sidecar_files(const std::string& sidecar) {
  ::unlink(sidecar.c_str());
  ::unlink((sidecar + ".tmp").c_str());
}

// Describes a sequential fill in the format of the parallel one. With one chunk, chunk_size must
// equal the file size, or progress_written_prefix rejects the record: size 1000 with 300 written
// gives chunk_size 1000 and consumed {300}, which reads back as a prefix of 300.
ParallelProgress single_chunk_progress(std::uint64_t size, std::uint64_t written) {
  ParallelProgress p;
  p.file_size = size;
  p.chunk_size = size;
  p.num_chunks = 1;
  p.consumed = {written};
  return p;
}

// The file an upload reads when that is a file of this machine (the entry's local temporary
// file, else its linked entry, as the entry's reads find them), open for reading; none for
// any other source. Blocks.
LocalOpenFileHandle open_local_source(const Entry& entry) {
  // A null result is not an error for the caller: fill_sequential then reads the content through
  // an upload stream. That also covers a local file that fails to open, which open_for_reading has
  // logged by then.
  EntryHandle file;
  if (auto local = entry_local_entry(entry)) file = local->local;
  if (!file) file = entry_linked_entry(entry);
  if (!file) return nullptr;
  auto api = entry_api(*file);
  // The cast picks out entries of this provider, the ones that can yield a descriptor for a copy
  // between files. The handle in api keeps the object alive while the raw pointer is used.
  const auto* local_api = dynamic_cast<const LocalFsAPI*>(api.get());
  if (local_api == nullptr) return nullptr;
  auto opened = local_api->open_for_reading(*file);
  return opened ? std::move(*opened) : nullptr;
}

}  // namespace

// Replaces the whole set of hooks. The upload and fill_sequential methods each take a copy before
// they move data, so a change made during a transfer does not reach the copy in use.
void set_localfs_upload_hooks(LocalFsUploadHooks hooks) { upload_hooks_cell().set(std::move(hooks)); }
LocalFsUploadHooks localfs_upload_hooks() { return upload_hooks_cell().get(); }

// ---- flags and paths ----

int localfs_posix_open_flags(std::uint32_t flags) {
  // The low two bits hold the access mode, and any value but 0 means writing. A writable file is
  // opened O_RDWR even when only writing was asked for, so the same handle can serve reads too:
  // flags 0 give O_RDONLY, flags 1 give O_RDWR.
  const bool append = (flags & localfs_flags::kAppend) != 0;
  const bool write = (flags & 3U) != 0 || append;
  int out = write ? O_RDWR : O_RDONLY;
  if (append) out |= O_APPEND;
  if (flags & localfs_flags::kCreate) out |= O_CREAT;
  // Linux would truncate even a read-only descriptor.
  if (write && (flags & localfs_flags::kTruncate)) out |= O_TRUNC;
  return out;
}

// Normalises the spelling of a path without looking at the disk: repeated slashes and inner "."
// parts go, ".." stays. "/a//b/./c" becomes "/a/b/c", while "./a" keeps its leading dot.
std::string localfs_slash_form(std::string_view path) {
  std::string out;
  const bool absolute = !path.empty() && path.front() == '/';
  if (absolute) out = "/";
  bool first = true;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    // Only a leading "." of a relative path is a component of its own.
    if (part == "." && !(first && !absolute)) {
      first = false;
      continue;
    }
    first = false;
    out += part;
    out += '/';
  }
  // A trailing slash survives only if the given path had one: "/a/" stays, but "/a/." ends as
  // "/a". The size test keeps the lone "/" and also stops path.back() from being called on an
  // empty path.
  if (out.size() > 1 && out.back() == '/' && path.back() != '/') out.pop_back();
  return to_lossy_utf8(out);
}

// Adds a slash only where one is missing: "/" and "a" give "/a", and an empty folder gives the
// bare name. Nothing is checked here; callers validate the name or check the joined path.
std::string localfs_join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The temporary file lies in the target's own folder, so the final rename stays within that
// folder. entry_upload_info recomputes this path and refuses a record that differs, so a change of
// the suffix makes stored upload records unusable.
std::string localfs_upload_temp_path(std::string_view target) {
  return localfs_slash_form(target) + ".vrlntmp";
}

// For the target "/d/a.bin" the temporary file is "/d/a.bin.vrlntmp" and the sidecar
// "/d/a.bin.vrlntmp.progress".
std::string localfs_upload_sidecar_path(std::string_view temp_path) {
  return std::string(temp_path) + ".progress";
}

// ---- records ----

std::string serialize_upload_info(const UploadInfo& info) {
  // The member names must stay equal to those in upload_info_def, because this text is kept in the
  // entry's shadow id and read back by entry_upload_info.
  JsonWriter w;
  w.begin_object();
  w.key("file_path");
  w.string(info.file_path);
  w.key("temp_file_path");
  w.string(info.temp_file_path);
  w.end_object();
  return w.take();
}

Result<UploadInfo> parse_upload_info(std::string_view text) {
  return parse_json_record(text, upload_info_def());
}

// Written to the sidecar and read back through parallel_progress_def, so the member names must
// agree with that table.
std::string serialize_parallel_progress(const ParallelProgress& p) {
  JsonWriter w;
  w.begin_object();
  w.key("version");
  w.u64(p.version);
  w.key("file_size");
  w.u64(p.file_size);
  w.key("chunk_size");
  w.u64(p.chunk_size);
  w.key("num_chunks");
  w.u64(p.num_chunks);
  w.key("consumed");
  w.begin_array();
  for (auto c : p.consumed) w.u64(c);
  w.end_array();
  w.end_object();
  return w.take();
}

Result<ParallelProgress> parse_parallel_progress(std::string_view text) {
  return parse_json_record(text, parallel_progress_def());
}

// Gives the number of bytes present without a gap from the start of the file. No value means that
// the record does not fit this file, which differs from a valid record with 0 bytes done. The test
// for n == 0 must come before the division below.
std::optional<std::uint64_t> progress_written_prefix(const ParallelProgress& p,
                                                     std::uint64_t file_size) {
  const std::uint64_t n = p.num_chunks;
  if (p.version != 1 || p.file_size != file_size || n == 0 || p.consumed.size() != n) {
    return std::nullopt;
  }
  // The chunks must tile the file: n - 1 chunks of chunk_size and the rest in the last one.
  if (p.chunk_size != file_size / n) return std::nullopt;
  // With file_size 10, three chunks of size 3 and consumed {3, 1, 4}: chunk 0 is full and gives 3,
  // chunk 1 holds one byte of three and gives 4, and the loop stops. The 4 bytes of the last
  // chunk, which spans 6 to 10, lie behind a gap and do not count.
  std::uint64_t prefix = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t start = i * p.chunk_size;
    const std::uint64_t end = i + 1 == n ? file_size : start + p.chunk_size;
    const std::uint64_t len = end - start;
    // A count larger than its chunk is cut to the chunk's length, so the prefix cannot run past
    // the end of the file.
    const std::uint64_t done = std::min(p.consumed[i], len);
    prefix = start + done;
    if (done < len) break;
  }
  return prefix;
}

// ---- open files ----

Result<std::shared_ptr<LocalOpenFile>> LocalOpenFile::open(const std::string& root, const std::string& path,
                                                           std::uint32_t flags, mode_t create_mode) {
  auto fd = open_regular(root, path, localfs_posix_open_flags(flags), create_mode);
  if (!fd) return fail(fd.error());
  return std::shared_ptr<LocalOpenFile>(new LocalOpenFile(*fd, path));
}

// Takes ownership of the descriptor: it is closed when the last handle goes, and the caller must
// not close it.
std::shared_ptr<LocalOpenFile> LocalOpenFile::adopt(int fd, std::string path) {
  return std::shared_ptr<LocalOpenFile>(new LocalOpenFile(fd, std::move(path)));
}

// Handles are shared, so taking one out of a table does not close the descriptor under an
// operation that still holds its own reference.
LocalOpenFile::~LocalOpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LocalOpenFile::diagnostic() const {
  return fmt::format("LocalOpenFile {{ path: {}, fd: {} }}", debug_quote(path_), fd_);
}

// ---- the provider: identity and configuration ----

LocalFsAPI::LocalFsAPI(std::string root)
    : root_(std::move(root)),
      openfile_table_(std::make_shared<ShardedMap<std::uint64_t, LocalOpenFileHandle>>()),
      upload_table_(std::make_shared<ShardedMap<std::string, LocalOpenFileHandle>>()),
      downloader_config_(std::make_shared<Guarded<CloudAPIDownloaderConfig>>()) {}

namespace {

// Works on a snapshot of the table and only tries each lock, so a diagnostic does not wait behind
// a long transfer. Text keys are quoted, numeric keys printed bare.
template <class K>
std::string table_text(const std::vector<std::pair<K, LocalOpenFileHandle>>& items) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, file] : items) {
    if (!first) out += ", ";
    first = false;
    if constexpr (std::is_same_v<K, std::string>) {
      out += debug_quote(key);
    } else {
      out += fmt::format("{}", key);
    }
    out += ": ";
    // A file whose lock is held shows as locked.
    if (auto permit = file->lock().try_lock()) {
      out += file->diagnostic();
    } else {
      out += "<locked>";
    }
  }
  out += "}";
  return out;
}

std::string proxy_text(const std::optional<CloudAPIProxyInfo>& p) {
  if (!p) return "None";
  return fmt::format("Some(CloudAPIProxyInfo {{ proxy_type: {}, proxy_host: {}, proxy_port: {} }})",
                     static_cast<int>(p->proxy_type), debug_quote(p->proxy_host), p->proxy_port);
}

}  // namespace

std::string LocalFsAPI::diagnostic() const {
  const auto cfg = downloader_config_->get();
  return fmt::format(
      "LocalFsAPI {{ root: {}, openfile_table: {}, upload_table: {}, downloader_config: "
      "CloudAPIDownloaderConfig {{ max_download_threads: {}, min_read_length_kb: {}, "
      "default_read_length_kb: {}, max_buffer_pool_size_mb: {}, max_queries_per_second: {}, "
      "api_proxy: {}, data_proxy: {}, max_upload_threads: {} }} }}",
      debug_quote(root_), table_text(openfile_table_->snapshot()),
      table_text(upload_table_->snapshot()), cfg.max_download_threads, cfg.min_read_length_kb,
      cfg.default_read_length_kb, cfg.max_buffer_pool_size_mb, cfg.max_queries_per_second,
      proxy_text(cfg.api_proxy), proxy_text(cfg.data_proxy), cfg.max_upload_threads);
}

// The copy shares the open-file table, the upload table and the downloader configuration through
// their shared pointers. A handle opened through one copy is therefore found through another, and
// a new configuration applies to both.
CloudStorageApiHandle LocalFsAPI::clone_box() const { return std::make_shared<LocalFsAPI>(*this); }

Capabilities LocalFsAPI::capabilities() const {
  Capabilities c;
  c.is_cloud_api = true;
  c.is_login_local_only = true;
  c.bypass_dir_cache = true;
  c.is_local = true;
  c.support_server_side_copy = true;
  c.should_update_from_msgpack_config = true;
  c.support_direct_write = true;
  return c;
}

// The account's user is the root path itself, compared as text: "/data" and "/data/" count as
// different accounts.
bool LocalFsAPI::matches_account(std::string_view name, std::string_view user) const {
  return name == kLocalFsApiName && user == root_;
}

// The root path is the whole login record; localfs_new_from_login reads it back. Open files,
// uploads and the downloader configuration are not saved.
Result<Bytes> LocalFsAPI::save_to_messagepack() const { return encode_msgpack_text(root_); }

CloudAPIDownloaderConfig LocalFsAPI::downloader_config() const { return downloader_config_->get(); }

void LocalFsAPI::set_downloader_config(CloudAPIDownloaderConfig config) const {
  downloader_config_->set(std::move(config));
}

std::shared_ptr<HttpClient> LocalFsAPI::api_http_client() const {
  auto proxy = downloader_config_->read([](const CloudAPIDownloaderConfig& c) { return c.api_proxy; });
  return get_shared_http_client(true, true, proxy);
}

std::shared_ptr<HttpClient> LocalFsAPI::data_http_client(bool timeout) const {
  auto proxy = downloader_config_->read([](const CloudAPIDownloaderConfig& c) { return c.data_proxy; });
  return get_shared_http_client(timeout, false, proxy);
}

// Starts with empty tables and a default configuration, so nothing is shared with an earlier
// instance for the same folder.
Result<LocalFsAPI> localfs_new_from_login(const Bytes& login_record) {
  auto root = read_msgpack_text(login_record);
  if (!root) return fail(to_app_error(root.error()));
  return LocalFsAPI(std::move(*root));
}

// The one instance rooted at "/". Temporary files belong to it because they usually lie outside an
// account's folder, where that account's check_path would refuse them.
const std::shared_ptr<LocalFsAPI>& LOCAL_FS_ROOT_API() {
  static const std::shared_ptr<LocalFsAPI> api = std::make_shared<LocalFsAPI>("/");
  return api;
}

CloudStorageApiHandle local_fs_root_api_handle() { return LOCAL_FS_ROOT_API()->clone_box(); }

// ---- paths inside the folder ----

Result<void> LocalFsAPI::check_path(std::string_view path) const {
  if (auto v = validate_vfs_path(path); !v) return v;
  // Compares whole components, not characters: with the root "/data/a", the path "/data/ab/x" is
  // refused although its text starts with the root, and "/data/a" itself is accepted. An operation
  // that must spare the root has to test for it separately, as delete_by_id does. An empty path is
  // refused, and so is a relative path under an absolute root.
  const bool inside = [&] {
    if (path.empty() || path_is_absolute(path) != path_is_absolute(root_)) return false;
    const auto root_parts = path_components(root_);
    const auto parts = path_components(path);
    if (parts.size() < root_parts.size()) return false;
    for (std::size_t i = 0; i < root_parts.size(); ++i) {
      if (parts[i] != root_parts[i]) return false;
    }
    return true;
  }();
  if (!inside) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("path {} is outside the folder {}", debug_quote(path), debug_quote(root_)));
  }
  return {};
}

// The id can be set from elsewhere, so methods take an entry's path from here and not straight
// from entry_id.
Result<std::string> LocalFsAPI::entry_path(const Entry& entry) const {
  auto id = entry_id(entry);
  if (auto c = check_path(id); !c) return fail(c.error());
  return id;
}

// ---- listing ----

namespace {

// A listed child as an entry; prefix is the folder's id with a trailing slash.
EntryHandle listed_entry(ListedChild& child, const std::string& prefix, const LocalFsAPI& api) {
  // The id is built from the lossy name, so for a name that is no UTF-8 it differs from the bytes
  // on disk.
  std::string name = to_lossy_utf8(child.name);
  EntryAttr attr;
  attr.id = prefix + name;
  attr.name = std::move(name);
  attr.filetype = child.is_dir ? FileType::Directory : FileType::RegularFile;
  attr.size = child.is_dir ? 0 : child.size;
  attr.create_time = child.create_time;
  attr.access_time = child.access_time;
  attr.write_time = child.write_time;
  return entry_new(std::move(attr), api);
}

// "/a" gives "/a/", "/" stays as it is, and an empty folder stays empty, so that relative ids do
// not turn into absolute ones.
std::string id_prefix(const std::string& dir) {
  std::string prefix = localfs_slash_form(dir);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  return prefix;
}

}  // namespace

ApiTask<std::vector<EntryHandle>> LocalFsAPI::get_subfiles(EntryHandle folder, bool) const {
  auto path = entry_path(*folder);
  if (!path) co_return fail(path.error());
  const std::string& dir = *path;
  // The lambda may hold references to locals because the coroutine stays suspended, with its frame
  // alive, until the blocking work is done. The other blocking calls rely on this too.
  co_return co_await blocking([&]() -> Result<std::vector<EntryHandle>> {
    auto listing = list_folder(root_, dir);
    if (!listing) return fail(listing.error());
    const std::string prefix = id_prefix(dir);
    std::vector<EntryHandle> out;
    out.reserve(listing->size());
    for (auto& child : *listing) out.push_back(listed_entry(child, prefix, *this));
    return out;
  });
}

// Walks down one level per name, looking for each name in the folder found before it. The result
// may be shorter than names: for {"a", "b", "c"} where b is a file, it holds a and b. Callers must
// compare the lengths to know whether the full path exists.
ApiTask<std::vector<EntryHandle>> LocalFsAPI::find_subfiles(EntryHandle folder,
                                                            std::vector<std::string> names) const {
  auto path = entry_path(*folder);
  if (!path) co_return fail(path.error());
  // A listing shows a name that is no UTF-8 in a lossy form, which several names may share.
  for (const auto& name : names) {
    // The three bytes are the UTF-8 form of the replacement character that a lossy name contains.
    // Such a name is valid text but may stand for several files on disk, so it is refused too.
    if (to_lossy_utf8(name) != name || name.find("\xEF\xBF\xBD") != std::string::npos)
      co_return fail(unsupported_for("finding a name that is no UTF-8"));
  }
  co_return co_await blocking([&]() -> Result<std::vector<EntryHandle>> {
    std::vector<EntryHandle> out;
    std::string dir = *path;
    const RootDir at(root_);
    for (const auto& name : names) {
      // A file cannot have children, so the walk ends here with what it has found instead of
      // failing.
      if (!out.empty() && !entry_is_dir(*out.back())) break;
      auto child = find_in_folder(at, root_, dir, name);
      if (!child) return fail(child.error());
      if (!*child) break;
      out.push_back(listed_entry(**child, id_prefix(dir), *this));
      dir = entry_id(*out.back());
    }
    return out;
  });
}

// ---- space, folders, deletes, renames, moves, copies ----

ApiTask<SpaceInfo> LocalFsAPI::get_space_info(EntryHandle folder) const {
  // A failure gives an empty SpaceInfo rather than an error, so callers cannot tell an unreadable
  // volume from one that reports nothing.
  auto path = entry_path(*folder);
  if (!path) co_return SpaceInfo{};
  auto space = co_await blocking([&]() -> Result<SpaceInfo> { return volume_space(*path); });
  if (!space) co_return SpaceInfo{};
  co_return *space;
}

ApiTask<EntryHandle> LocalFsAPI::create_folder(EntryHandle parent, std::string name) const {
  if (auto v = validate_entry_name(name); !v) co_return fail(v.error());
  auto parent_path = entry_path(*parent);
  if (!parent_path) co_return fail(parent_path.error());
  const std::string path = localfs_join(*parent_path, name);
  if (auto c = check_path(path); !c) co_return fail(c.error());
  // The mode 0777 is narrowed by the process umask. The entry below takes its times from the
  // clock, not from the folder on disk.
  auto made = co_await blocking([&]() { return make_dirs(root_, path, 0777); });
  if (!made) co_return fail(made.error());
  EntryAttr attr;
  attr.id = localfs_slash_form(path);
  attr.name = name;
  attr.filetype = FileType::Directory;
  attr.create_time = file_time_now();
  attr.access_time = file_time_now();
  attr.write_time = file_time_now();
  EntryHandle entry = entry_new(std::move(attr), *this);
  co_return entry;
}

ApiTask<void> LocalFsAPI::delete_file(EntryHandle entry, bool permanently) const {
  co_return co_await delete_by_id(entry_id(*entry), permanently);
}

// The second argument is ignored: the path is removed directly, whichever value delete_file passes
// on.
ApiTask<void> LocalFsAPI::delete_by_id(std::string id, bool) const {
  if (auto c = check_path(id); !c) co_return fail(c.error());
  // check_path accepts the root itself, so without this test a delete could take away the whole
  // account folder.
  if (paths_equal(id, root_)) {
    co_return fail(ErrorKind::InvalidInput,
                   fmt::format("the account folder {} itself is not deleted", debug_quote(id)));
  }
  co_return co_await blocking([&]() { return remove_path(root_, id); });
}

ApiTask<void> LocalFsAPI::rename_file(EntryHandle entry, std::string new_name) const {
  if (auto v = validate_entry_name(new_name); !v) co_return fail(v.error());
  auto path = entry_path(*entry);
  if (!path) co_return fail(path.error());
  auto parent = path_parent(*path);
  if (!parent) {
    co_return fail(ErrorKind::NotFound,
                   fmt::format("rename file {} parent not found", entry_name(*entry)));
  }
  const std::string new_path = localfs_join(*parent, new_name);
  // Also stops a rename of the account folder: with the root "/data/a", the new name "b" gives
  // "/data/b", which lies outside.
  if (auto c = check_path(new_path); !c) co_return fail(c.error());
  auto moved = co_await blocking([&]() { return rename_keeping_folders(root_, *path, new_path); });
  if (!moved) co_return fail(moved.error());
  // The id follows only after the disk rename has succeeded, so after a failure the entry still
  // names the existing file.
  entry_set_id(*entry, to_lossy_utf8(new_path));
  co_return Result<void>{};
}

// Shared by moves and copies. The target is the destination folder plus the source's last
// component, so "/r/x/f" into "/r/y" gives "/r/y/f". Source, destination and target are each
// checked, so neither end can leave the root.
Result<std::pair<std::string, std::string>> LocalFsAPI::paths_into(const Entry& entry,
                                                                   const Entry& dest) const {
  auto path = entry_path(entry);
  if (!path) return fail(path.error());
  auto name = path_name(*path);
  if (!name) return fail(ErrorKind::NotFound, "file_name not found");
  auto dest_path = entry_path(dest);
  if (!dest_path) return fail(dest_path.error());
  std::string target = localfs_join(*dest_path, *name);
  if (auto c = check_path(target); !c) return fail(c.error());
  return std::pair{std::move(*path), std::move(target)};
}

ApiTask<void> LocalFsAPI::move_file(EntryHandle entry, EntryHandle dest) const {
  auto paths = paths_into(*entry, *dest);
  if (!paths) co_return fail(paths.error());
  const auto& [path, new_path] = *paths;
  auto moved = co_await blocking([&]() { return rename_keeping_folders(root_, path, new_path); });
  if (!moved) co_return fail(moved.error());
  entry_set_id(*entry, to_lossy_utf8(new_path));
  co_return Result<void>{};
}

ApiTask<void> LocalFsAPI::copy_file(EntryHandle entry, EntryHandle dest) const {
  auto paths = paths_into(*entry, *dest);
  if (!paths) co_return fail(paths.error());
  const auto& [path, target] = *paths;
  // The source entry keeps its id: it still names the source.
  co_return co_await blocking([&]() { return copy_path(root_, path, target); });
}

// ---- reads, writes and temporary files ----

ApiTask<DownloadUrlInfo> LocalFsAPI::get_download_url(EntryHandle entry, bool) const {
  // A local file has no URL; its content is reached through read and lazy_read.
  co_return fail(ErrorKind::NotFound,
                 fmt::format("get download url for {} not found", quoted_full_path(*entry)));
}

ApiTask<void> LocalFsAPI::open_file(EntryHandle entry, std::uint64_t fh, std::uint32_t flags) const {
  // An entry with a shadow id carries an upload record and gets no handle here. close_file makes
  // the same test, and the two must stay alike, or a close would report a missing fh for a file
  // that was never opened.
  if (!entry_is_file(*entry) || entry_shadow_id(*entry)) co_return Result<void>{};
  auto path = entry_path(*entry);
  if (!path) co_return fail(path.error());
  auto file = co_await blocking([&]() { return open_logged(root_, *path, flags); });
  if (!file) co_return fail(file.error());
  openfile_table_->insert(fh, std::move(*file));
  co_return Result<void>{};
}

ApiTask<void> LocalFsAPI::close_file(EntryHandle entry, std::uint64_t fh) const {
  if (!entry_is_file(*entry) || entry_shadow_id(*entry)) co_return Result<void>{};
  // The handle leaves the table before the wait, so no new operation can find it while the running
  // one finishes.
  auto file = openfile_table_->remove(fh);
  if (!file) co_return fail(ErrorKind::NotFound, fmt::format("close file fh {} not found", fh));
  // Waits for an operation still running on the handle.
  { auto permit = co_await (*file)->lock().lock(); }
  co_return Result<void>{};
}

ApiTask<void> LocalFsAPI::flush(EntryHandle, std::uint64_t fh) const {
  auto file = openfile_table_->get(fh);
  // An unknown fh is no error here, unlike in close_file.
  if (!file) co_return Result<void>{};
  // Writes complete before they return, so an idle handle has nothing pending.
  { auto permit = co_await (*file)->lock().lock(); }
  co_return Result<void>{};
}

ApiTask<Bytes> LocalFsAPI::lazy_read(EntryHandle entry, std::uint64_t offset,
                                     std::uint64_t length) const {
  if (!entry_is_file(*entry)) {
    co_return fail(ErrorKind::NotRegulaFile,
                   fmt::format("lazy_read error: {} is not a regular file", quoted_full_path(*entry)));
  }
  // Opens a descriptor for this one read and takes no lock, so it works without open_file and does
  // not wait for other handles.
  co_return co_await blocking([&]() -> Result<Bytes> {
    auto file = open_for_reading(*entry);
    if (!file) return fail(file.error());
    return pread_all((*file)->fd(), offset, length);
  });
}

Result<LocalOpenFileHandle> LocalFsAPI::open_for_reading(const Entry& entry) const {
  auto path = entry_path(entry);
  if (!path) return fail(path.error());
  return open_logged(root_, *path, 0);
}

ApiTask<Bytes> LocalFsAPI::read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                                std::uint64_t length) const {
  // With a known fh the lock is held until the read is done, so reads, writes and truncates on one
  // handle run one after another. Without one, the file is opened for this call alone, and a
  // failure to open is returned but not logged.
  if (auto file = openfile_table_->get(fh)) {
    auto permit = co_await (*file)->lock().lock();
    co_return co_await blocking([&]() { return pread_all((*file)->fd(), offset, length); });
  }
  auto path = entry_path(*entry);
  if (!path) co_return fail(path.error());
  co_return co_await blocking([&]() -> Result<Bytes> {
    auto file = LocalOpenFile::open(root_, *path, 0);
    if (!file) return fail(file.error());
    return pread_all((*file)->fd(), offset, length);
  });
}

ApiTask<std::uint64_t> LocalFsAPI::write(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                                         Bytes data) const {
  if (auto file = openfile_table_->get(fh)) {
    auto permit = co_await (*file)->lock().lock();
    co_return co_await blocking([&]() { return pwrite_all((*file)->fd(), offset, data); });
  }
  auto path = entry_path(*entry);
  if (!path) co_return fail(path.error());
  // The flags do not include kCreate, so a write without a handle fails on a missing file instead
  // of creating it.
  co_return co_await blocking([&]() -> Result<std::uint64_t> {
    auto file = LocalOpenFile::open(root_, *path, localfs_flags::kReadWrite);
    if (!file) return fail(file.error());
    return pwrite_all((*file)->fd(), offset, data);
  });
}

ApiTask<void> LocalFsAPI::truncate(EntryHandle entry, std::uint64_t fh, std::uint64_t size,
                                   std::uint32_t) const {
  // Takes the same two routes as write: the locked handle if there is one, else a descriptor
  // opened for this call.
  if (auto file = openfile_table_->get(fh)) {
    auto permit = co_await (*file)->lock().lock();
    co_return co_await blocking([&]() { return set_length((*file)->fd(), size); });
  }
  auto path = entry_path(*entry);
  if (!path) co_return fail(path.error());
  co_return co_await blocking([&]() -> Result<void> {
    auto file = LocalOpenFile::open(root_, *path, localfs_flags::kReadWrite);
    if (!file) return fail(file.error());
    return set_length((*file)->fd(), size);
  });
}

ApiTask<EntryHandle> LocalFsAPI::create_file(EntryHandle parent, std::string name, std::uint64_t fh,
                                             std::uint32_t flags, bool create_local) const {
  if (auto v = validate_entry_name(name); !v) co_return fail(v.error());
  auto parent_path = entry_path(*parent);
  if (!parent_path) co_return fail(parent_path.error());
  const std::string path = localfs_join(*parent_path, name);
  if (auto c = check_path(path); !c) co_return fail(c.error());
  EntryAttr attr;
  attr.id = localfs_slash_form(path);
  attr.name = name;
  attr.filetype = FileType::RegularFile;
  attr.create_time = file_time_now();
  attr.access_time = file_time_now();
  attr.write_time = file_time_now();
  EntryHandle entry = entry_new(std::move(attr), *this);
  // Without create_local the disk is not touched, and the entry names a file that need not exist
  // yet.
  if (!create_local) co_return entry;
  // The flags pass through unchanged, so kCreate must be among them for a missing file to be made.
  // The entry is returned only once the handle is in the table.
  auto file = co_await blocking([&]() { return LocalOpenFile::open(root_, path, flags); });
  if (!file) co_return fail(file.error());
  openfile_table_->insert(fh, std::move(*file));
  co_return entry;
}

std::string localfs_system_temp_folder() {
  std::string system_tmp = "/tmp";
  // An empty TMPDIR counts as unset. The files go into a subfolder, so that create_tmp_local_file
  // can insist on a private folder.
  if (auto env = env_text("TMPDIR"); env && !env->empty()) system_tmp = *env;
  return localfs_join(system_tmp, "quorvalent_temp");
}

// The order is the order of trial: the configured folder, the default, then the system's. Folders
// that differ only in spelling are listed once; with nothing configured, the first two are the
// same and collapse into one.
std::vector<std::string> localfs_temp_folder_candidates() {
  const std::string dflt = default_temp_file_location().string();
  auto configured = SYSTEM_SETTINGS().read(
      [](const SystemSettings& s) { return s.temp_file_location; });
  const std::string candidates[] = {
      configured ? configured->string() : dflt,
      dflt,
      localfs_system_temp_folder(),
  };
  std::vector<std::string> out;
  for (const auto& given : candidates) {
    // Ids of temporary files are absolute paths, also under a relative data folder.
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(given, ec);
    // If no absolute form can be found, the path is kept as given, so the candidate is still
    // tried.
    const std::string c = ec ? given : absolute.string();
    bool seen = false;
    for (const auto& o : out) seen = seen || same_path_components(o, c);
    if (!seen) out.push_back(c);
  }
  return out;
}

ApiTask<EntryHandle> LocalFsAPI::create_tmp_local_file(std::uint64_t fh, std::uint32_t flags) const {
  const std::string name = new_uuid_text();
  const auto candidates = localfs_temp_folder_candidates();
  // The system's temporary folder is shared with other users: only a private folder of ours
  // is used there.
  const std::string system_tmp_folder = localfs_system_temp_folder();
  auto made = co_await blocking([&]() -> Result<std::pair<std::string, LocalOpenFileHandle>> {
    std::optional<AppError> last;
    // A folder that cannot be made, is not private where it must be, or refuses the file is
    // logged, and the next one is tried. If none works, the error of the last one is returned.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const std::string& folder = candidates[i];
      auto ready = make_dirs(folder, 0700);
      if (ready && same_path_components(folder, system_tmp_folder)) {
        ready = check_private_folder(folder);
      }
      Result<LocalOpenFileHandle> file = fail(ErrorKind::Other, "");
      const std::string path = localfs_join(folder, name);
      if (ready) {
        // O_CREAT with O_EXCL makes the open fail if the name exists, even as a symbolic link, so
        // the file is certain to be new. Mode 0600 keeps it to this user, whatever flags the
        // caller gave.
        auto fd = open_regular(path, localfs_posix_open_flags(flags) | O_CREAT | O_EXCL | O_NOFOLLOW,
                               0600);
        if (fd) {
          file = LocalOpenFile::adopt(*fd, path);
        } else {
          ready = fail(fd.error());
        }
      }
      if (!ready) {
        provider_log(LogLevel::Warn, fmt::format("failed to create temp file under {}: {}",
                                                 debug_quote(folder), ready.error().message()));
        last = ready.error();
        continue;
      }
      if (i > 0) {
        provider_log(LogLevel::Warn, fmt::format("temp file location {} is unusable, fell back to {}",
                                                 debug_quote(candidates[0]), debug_quote(folder)));
      }
      return std::make_pair(path, std::move(*file));
    }
    if (last) return fail(*last);
    return fail(ErrorKind::Other, "no usable temp file location available");
  });
  if (!made) co_return fail(made.error());
  EntryAttr attr;
  attr.id = localfs_slash_form(made->first);
  attr.name = name;
  attr.filetype = FileType::RegularFile;
  attr.create_time = file_time_now();
  attr.access_time = file_time_now();
  attr.write_time = file_time_now();
  // The entry belongs to the instance rooted at "/", but the handle goes into the table of the
  // instance that was called. Access by fh therefore goes through that instance or a copy of it.
  EntryHandle entry = entry_new(std::move(attr), *LOCAL_FS_ROOT_API());
  openfile_table_->insert(fh, std::move(made->second));
  co_return entry;
}

ApiTask<EntryHandle> LocalFsAPI::load_tmp_local_file(std::string path) const {
  // Loaded files belong to the instance rooted at "/": absolute paths without dot parts.
  if (!path.empty() && !path_is_absolute(path)) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    // If the conversion fails the path stays relative, and check_path of the "/" instance then
    // refuses it, as it does an empty path.
    if (!ec) path = absolute.string();
  }
  if (auto c = LOCAL_FS_ROOT_API()->check_path(path); !c) co_return fail(c.error());
  auto found = co_await blocking([&]() -> Result<struct stat> {
    struct stat st {};
    // stat follows symbolic links, so a link to a file is accepted. Any failure counts as not
    // found here.
    if (::stat(path.c_str(), &st) != 0) {
      return fail(ErrorKind::NotFound, fmt::format("load_tmp_local_file {} not found", debug_quote(path)));
    }
    if (S_ISDIR(st.st_mode)) {
      return fail(ErrorKind::NotFound,
                  fmt::format("load_tmp_local_file {} is a directory", debug_quote(path)));
    }
    return st;
  });
  if (!found) co_return fail(found.error());
  auto name = path_name(path);
  if (!name) co_return fail(ErrorKind::NotFound, "file_name not found");
  // The size and times come from this second look. A file that vanished after the first one shows
  // up here as an I/O error.
  auto meta = co_await blocking([&]() -> Result<struct stat> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail_io(errno, path);
    return st;
  });
  if (!meta) co_return fail(meta.error());
  EntryAttr attr;
  attr.id = localfs_slash_form(path);
  attr.name = to_lossy_utf8(*name);
  attr.filetype = FileType::RegularFile;
  attr.size = static_cast<std::uint64_t>(meta->st_size);
  attr.create_time = create_time_of(*meta);
  attr.access_time = file_time_of(meta->st_atim);
  attr.write_time = file_time_of(meta->st_mtim);
  EntryHandle entry = entry_new(std::move(attr), *LOCAL_FS_ROOT_API());
  co_return entry;
}

// ---- uploads ----

Result<std::optional<UploadInfo>> LocalFsAPI::entry_upload_info(const Entry& entry) const {
  // Has three outcomes: no record, a usable record, or an error for text that does not parse or
  // names paths it may not. Callers must keep the first and the last apart.
  auto text = entry_shadow_id(entry);
  if (!text) return std::optional<UploadInfo>{};
  auto info = parse_upload_info(*text);
  if (!info) return fail(info.error());
  // A stored record names files this folder may touch, and the temporary file that belongs
  // to its target, nothing else.
  if (auto c = check_path(info->file_path); !c) return fail(c.error());
  if (info->temp_file_path != localfs_upload_temp_path(info->file_path)) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("upload record of {} names the temporary file {}",
                            debug_quote(info->file_path), debug_quote(info->temp_file_path)));
  }
  return std::optional<UploadInfo>(std::move(*info));
}

// Succeeds only when a finished temporary file was waiting and has been renamed to the target.
// Otherwise it opens or creates the temporary file, stores the record and the handle, and still
// returns a refusal, so that the caller goes on to transfer the content.
ApiTask<void> LocalFsAPI::rapid_upload(EntryHandle entry, bool, std::shared_ptr<UploadTask>) const {
  auto parent = entry_parent(*entry);
  if (!parent) {
    co_return fail(ErrorKind::NotFound, fmt::format("localfile: rapid upload {} parent not found",
                                                    quoted_full_path(*entry)));
  }
  auto parent_path = entry_path(*parent);
  if (!parent_path) co_return fail(parent_path.error());
  const std::string name = entry_name(*entry);
  if (auto v = validate_entry_name(name); !v) co_return fail(v.error());
  const std::string target = localfs_join(*parent_path, name);
  if (auto c = check_path(target); !c) co_return fail(c.error());
  const std::string temp = localfs_upload_temp_path(target);
  const std::string sidecar = localfs_upload_sidecar_path(temp);

  struct Prepared {
    LocalOpenFileHandle file;  // none: the upload completed at once
  };
  auto prepared = co_await blocking([&]() -> Result<Prepared> {
    struct stat st {};
    const bool has_sidecar = ::lstat(sidecar.c_str(), &st) == 0;
    if (::stat(temp.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail_io(errno, temp);
      // A sidecar without its temporary file describes bytes that are gone; left in place, it
      // would be read against the new file.
      remove_sidecar_files(sidecar);
      auto f = open_logged(root_, temp, localfs_flags::kReadWrite | localfs_flags::kCreate);
      if (!f) return fail(f.error());
      return Prepared{std::move(*f)};
    }
    // Drops a handle from an earlier attempt, since the temporary file may be renamed, deleted or
    // opened again below.
    upload_table_->remove(target);
    const std::uint64_t size = entry_size(*entry);
    const auto length = static_cast<std::uint64_t>(st.st_size);
    // Full length alone proves nothing while a sidecar exists: a temporary file of 1000 bytes for
    // a source of 1000 may still have gaps. Only without a sidecar is it taken as complete.
    if (length == size && !has_sidecar) {
      if (auto moved = rename_keeping_folders(root_, temp, target); !moved) return fail(moved.error());
      // A kill while the first record was written leaves the sidecar's own temporary.
      remove_sidecar_files(sidecar);
      return Prepared{};
    }
    // A file longer than the source cannot be a beginning of it, so it is thrown away with its
    // record and started anew.
    if (length > size) {
      if (::unlink(temp.c_str()) != 0) return fail_io(errno, temp);
      remove_sidecar_files(sidecar);
      auto f = open_logged(root_, temp, localfs_flags::kReadWrite | localfs_flags::kCreate);
      if (!f) return fail(f.error());
      return Prepared{std::move(*f)};
    }
    // What remains is a shorter file, or one with a sidecar. It is opened without truncating,
    // because fill_sequential decides how much of it to keep.
    auto f = open_logged(root_, temp, localfs_flags::kReadWrite);
    if (!f) return fail(f.error());
    return Prepared{std::move(*f)};
  });
  if (!prepared) co_return fail(prepared.error());
  if (!prepared->file) {
    entry_set_id(*entry, localfs_slash_form(target));
    co_return Result<void>{};
  }
  // The record is stored before the hook runs, so a listener that reads the entry sees the new
  // text.
  set_locked_optional_text(entry->cells().shadow_id, serialize_upload_info(UploadInfo{target, temp}));
  if (auto changed = upload_hooks_cell().read([](const auto& h) { return h.upload_info_changed; })) {
    changed(entry_id(*entry));
  }
  upload_table_->insert(target, std::move(prepared->file));
  co_return fail(rapid_refusal(*entry));
}

ApiTask<void> LocalFsAPI::upload(EntryHandle entry, std::shared_ptr<TransferSource>, bool flag,
                                 std::shared_ptr<UploadTask> task) const {
  const auto not_found = [&entry] {
    return AppError(ErrorKind::NotFound, fmt::format("localfile: upload {} upload_info_string not found",
                                                     quoted_full_path(*entry)));
  };
  std::optional<UploadInfo> info;
  LocalOpenFileHandle record;
  {
    // A record whose handle is still in the table goes straight to the transfer. The table lives
    // only in memory, so after a restart the record may be there without a handle, and
    // rapid_upload then reopens the temporary file.
    auto current = entry_upload_info(*entry);
    if (!current) co_return fail(current.error());
    if (*current) {
      info = std::move(**current);
      record = upload_table_->get(info->file_path).value_or(nullptr);
    }
  }
  if (!record) {
    auto rapid = co_await rapid_upload(entry, flag, task);
    if (rapid) co_return Result<void>{};
    // Whether the transfer can go on is judged by the stored record and the open handle, not by
    // the error rapid_upload returned, since its refusal is the normal case.
    auto again = entry_upload_info(*entry);
    if (!again) co_return fail(again.error());
    if (!*again) co_return fail(not_found());
    info = std::move(**again);
    record = upload_table_->get(info->file_path).value_or(nullptr);
    if (!record) co_return fail(not_found());
  }

  auto hooks = upload_hooks_cell().get();
  bool complete = false;
  {
    // True means that the temporary file is complete, false that the parallel way did not finish
    // the job and the sequential fill takes over. An error ends the upload.
    Result<bool> parallel = false;
    if (hooks.parallel_download) {
      parallel = co_await hooks.parallel_download(entry, info->temp_file_path, task);
    } else {
      parallel = co_await parallel_download_to_local(entry, info->temp_file_path, task);
    }
    if (!parallel) co_return fail(parallel.error());
    complete = *parallel;
  }
  if (!complete) {
    auto filled = co_await fill_sequential(entry, *info, record, task);
    if (!filled) co_return fail(filled.error());
  }
  // Gives up this method's reference, so that the descriptor can close when finish_upload takes
  // the handle out of the table.
  record.reset();
  co_return co_await finish_upload(entry, *info, true);
}

ApiTask<void> LocalFsAPI::fill_sequential(EntryHandle entry, UploadInfo info, LocalOpenFileHandle file,
                                          std::shared_ptr<UploadTask> task) const {
  auto hooks = upload_hooks_cell().get();
  // Held for the whole fill, so two fills cannot write through one handle at the same time.
  auto permit = co_await file->lock().lock();
  const std::string sidecar = localfs_upload_sidecar_path(info.temp_file_path);
  const int fd = file->fd();

  struct Plan {
    std::uint64_t size = 0;
    std::uint64_t start = 0;
    LocalOpenFileHandle source;  // none: the content is read segment by segment
  };
  auto plan = co_await blocking([&]() -> Result<Plan> {
    const std::uint64_t size = entry_size(*entry);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_io(errno, info.temp_file_path);
    const auto length = static_cast<std::uint64_t>(st.st_size);
    // The bytes in place: what the sidecar records (never more than the file holds), or
    // without a sidecar the file's length. Anything else starts again from the beginning.
    std::uint64_t start = 0;
    // Take a file of 600 bytes for a source of 1000. A sidecar that records 400 gives a start of
    // 400, no sidecar gives 600, and a sidecar that claims 800 gives 0, since it promises bytes
    // the file does not hold. An unreadable or unfitting sidecar also gives 0.
    auto recorded = read_small_file(sidecar);
    if (recorded) {
      if (*recorded) {
        auto progress = parse_parallel_progress(**recorded);
        std::optional<std::uint64_t> prefix;
        if (progress) prefix = progress_written_prefix(*progress, size);
        if (prefix && *prefix <= length) start = *prefix;
      } else if (length <= size) {
        start = length;
      }
    }
    // The start is never beyond the length, so this only cuts: the bytes after the trusted prefix
    // are dropped and written again.
    if (start != length) {
      if (auto t = set_length(fd, start); !t) return fail(t.error());
    }
    // Recorded before the first byte, so an interrupted fill always leaves a sidecar.
    if (auto w = write_sidecar_file(sidecar, single_chunk_progress(size, start)); !w) return fail(w.error());
    LocalOpenFileHandle source;
    // The read_source hook takes precedence over both a local source and the stream, which is
    // created only when neither of the others is there.
    if (!hooks.read_source) source = open_local_source(*entry);
    return Plan{size, start, std::move(source)};
  });
  if (!plan) co_return fail(plan.error());

  // Bytes reach the disk before the record that claims them: each segment's writeback starts
  // as it is written, and a record follows an fdatasync. A source of this machine is copied
  // in the kernel as fast as the disk takes it, so its records come a group of segments apart
  // (a kill redoes at most that group); a streamed source is slow next to a sync, so each of
  // its segments is recorded.
  const std::uint64_t record_every = plan->source ? kLocalUploadRecordGroup : kLocalUploadSegment;
  std::uint64_t pos = plan->start;
  std::uint64_t recorded = pos;
  std::unique_ptr<UploadStream> stream;
  if (!plan->source && !hooks.read_source) stream = new_upload_stream(entry);
  // Reported before the first byte, so a resumed upload shows its starting position at once.
  if (hooks.report_progress) co_await hooks.report_progress(task, pos);
  while (pos < plan->size) {
    const std::uint64_t want = std::min(kLocalUploadSegment, plan->size - pos);
    Result<std::uint64_t> written = 0;
    if (plan->source) {
      written = co_await blocking([&]() { return copy_range(plan->source->fd(), fd, pos, want); });
      if (!written) provider_log(LogLevel::Error, fmt::format("write file error {}", written.error().message()));
    } else {
      Result<Bytes> segment = fail(ErrorKind::Other, "");
      if (hooks.read_source) {
        segment = co_await hooks.read_source(entry, pos, want);
      } else {
        segment = co_await stream->read_segment(pos, want);
      }
      if (!segment) co_return fail(segment.error());
      // Bytes beyond the segment are cut, or the last write could make the file longer than
      // planned.
      if (segment->size() > want) segment->resize(want);
      if (!segment->empty()) written = co_await blocking([&]() { return pwrite_all(fd, pos, *segment); });
    }
    if (!written) co_return fail(written.error());
    // The source ending early is a failure, never a short file.
    if (*written == 0) {
      co_return fail(ErrorKind::UnexpectedEof,
                     fmt::format("localfile: upload {} source ended at {} of {} bytes",
                                 quoted_full_path(*entry), pos, plan->size));
    }
    // Advances by what was written, not by what was asked for, so a short copy is carried on from
    // its true end in the next round.
    const std::uint64_t end = pos + *written;
    // The end of the file is recorded even if the group is not full. After a short segment, the
    // distance since the last record keeps growing until it reaches record_every.
    const bool record = end - recorded >= record_every || end == plan->size;
    auto kept = co_await blocking([&]() -> Result<void> {
      start_writeback(fd, pos, *written);
      if (!record) return {};
      if (::fdatasync(fd) != 0) return fail_io(errno, info.temp_file_path);
      return write_sidecar_file(sidecar, single_chunk_progress(plan->size, end));
    });
    if (!kept) co_return fail(kept.error());
    // Moves on only after the sync and the record have succeeded. On an error the temporary file
    // and the sidecar stay behind for the next attempt.
    pos = end;
    if (record) recorded = end;
    if (hooks.report_progress) co_await hooks.report_progress(task, pos);
  }
  co_return Result<void>{};
}

ApiTask<void> LocalFsAPI::finish_upload(EntryHandle entry, UploadInfo info, bool remove_sidecar) const {
  auto moved = co_await blocking([&]() -> Result<void> {
    // If the process stops between the rename and the removal, the sidecar is left without its
    // temporary file; the next rapid_upload to this target finds it so and deletes it.
    if (auto r = rename_keeping_folders(root_, info.temp_file_path, info.file_path); !r) return fail(r.error());
    if (remove_sidecar) remove_sidecar_files(localfs_upload_sidecar_path(info.temp_file_path));
    return {};
  });
  if (!moved) co_return fail(moved.error());
  upload_table_->remove(info.file_path);
  // The id and the table change only after the rename, so a failed finish leaves the upload as it
  // was and it can be tried again.
  entry_set_id(*entry, localfs_slash_form(info.file_path));
  co_return Result<void>{};
}

ApiTask<void> LocalFsAPI::on_upload_cancelled(std::shared_ptr<UploadTask> task) const {
  // The task is mapped to its entry by a hook. Without the hook, the task or the entry there is
  // nothing to clean up, and that counts as success.
  auto entry_of = upload_hooks_cell().read([](const auto& h) { return h.task_entry; });
  if (!entry_of || !task) co_return Result<void>{};
  auto entry = entry_of(task);
  if (!entry) co_return Result<void>{};
  co_return co_await cancel_entry_upload(std::move(entry));
}

ApiTask<void> LocalFsAPI::cancel_entry_upload(EntryHandle entry) const {
  auto info = entry_upload_info(*entry);
  // A record that fails its checks is treated like none: its paths are not used, so nothing is
  // deleted on its word.
  if (!info || !*info) co_return Result<void>{};
  upload_table_->remove((*info)->file_path);
  const std::string temp = (*info)->temp_file_path;
  // The result is not looked at, since the files may already be gone. The target itself is not
  // touched.
  co_await blocking([&temp]() -> Result<void> {
    ::unlink(temp.c_str());
    remove_sidecar_files(localfs_upload_sidecar_path(temp));
    return {};
  });
  co_return Result<void>{};
}

}  // namespace qv
