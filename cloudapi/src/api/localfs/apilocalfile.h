// The local-folder provider: a folder of this machine's file system shown as an account. Entry
// ids are absolute local paths; every file-system call runs on the runtime's blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/api.h"
#include "core/sharded_map.h"
#include "core/channels.h"
#include "core/error.h"
#include "core/sync.h"

namespace qv {

inline constexpr std::string_view kLocalFsApiName = "LocalFsAPI";

// Open flags in the C runtime's encoding, as callers pass them.
namespace localfs_flags {
inline constexpr std::uint32_t kWriteOnly = 1;
inline constexpr std::uint32_t kReadWrite = 2;
inline constexpr std::uint32_t kAppend = 8;
inline constexpr std::uint32_t kCreate = 256;
inline constexpr std::uint32_t kTruncate = 512;
}  // namespace localfs_flags

// The POSIX open(2) flags for them: read access always, write access for the write bits or
// append, O_APPEND, O_CREAT, O_TRUNC (only with write access); other bits are ignored.
int localfs_posix_open_flags(std::uint32_t flags);

// ---- paths -------------------------------------------------------------------------------

// The slash form of a local path: components joined by "/", a leading "/" for an absolute
// path, runs of "/" and inner "." components dropped, invalid UTF-8 as U+FFFD; a trailing "/"
// only when the path ends with one (or is the root).
std::string localfs_slash_form(std::string_view path);
// The folder path joined with a name: one "/" between them unless the folder is empty or
// already ends with "/".
std::string localfs_join(std::string_view folder, std::string_view name);
// The temporary file of an upload to target and its progress sidecar.
std::string localfs_upload_temp_path(std::string_view target);
std::string localfs_upload_sidecar_path(std::string_view temp_path);

// ---- open files --------------------------------------------------------------------------

// One open descriptor; operations on it take its lock one at a time. The descriptor closes
// when the last holder lets go.
class LocalOpenFile {
 public:
  // Opens path, resolved beneath the folder root (localfs_io::open_beneath), with the flags (C
  // runtime encoding). Only regular files open; FIFOs and devices are refused without blocking.
  static Result<std::shared_ptr<LocalOpenFile>> open(const std::string& root, const std::string& path,
                                                     std::uint32_t flags, mode_t create_mode = 0666);
  // Takes over an open descriptor.
  static std::shared_ptr<LocalOpenFile> adopt(int fd, std::string path);
  ~LocalOpenFile();
  LocalOpenFile(const LocalOpenFile&) = delete;
  LocalOpenFile& operator=(const LocalOpenFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  AsyncMutex& lock() { return lock_; }
  std::string diagnostic() const;

 private:
  LocalOpenFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  AsyncMutex lock_;
};
using LocalOpenFileHandle = std::shared_ptr<LocalOpenFile>;

// ---- upload records ----------------------------------------------------------------------

// Where an upload goes and the temporary file that receives it (the entry's upload text).
struct UploadInfo {
  std::string file_path;
  std::string temp_file_path;
  bool operator==(const UploadInfo&) const = default;
};
// Compact JSON: {"file_path":...,"temp_file_path":...}.
std::string serialize_upload_info(const UploadInfo& info);
// An object with both keys (any order, other keys skipped) or a two-element array; failure:
// InvalidJsonString "<text>, err: <reason>".
Result<UploadInfo> parse_upload_info(std::string_view text);

// Progress of filling an upload's temporary file, kept in its sidecar.
struct ParallelProgress {
  std::uint8_t version = 1;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  std::uint8_t num_chunks = 0;
  std::vector<std::uint64_t> consumed;
  bool operator==(const ParallelProgress&) const = default;
};
std::string serialize_parallel_progress(const ParallelProgress& p);
Result<ParallelProgress> parse_parallel_progress(std::string_view text);
// The length of the leading part of the file that the record shows as written: chunks are
// counted in order up to the first one that is not complete. None when the record does not
// describe a file of file_size bytes.
std::optional<std::uint64_t> progress_written_prefix(const ParallelProgress& p,
                                                     std::uint64_t file_size);

// What the transfer layer lends the uploads; each member is optional.
struct LocalFsUploadHooks {
  // One segment of the entry's content at offset (at most length bytes; empty at the end).
  // Default: the entry's upload source stream.
  std::function<ApiTask<Bytes>(EntryHandle entry, std::uint64_t offset, std::uint64_t length)>
      read_source;
  // The parallel download into the temporary file: true when complete, false when it does not
  // qualify (the content is then copied segment by segment). Default: parallel_download_to_local.
  std::function<ApiTask<bool>(EntryHandle entry, std::string temp_path,
                              std::shared_ptr<UploadTask> task)>
      parallel_download;
  // Reports the bytes in place so far (may hold the caller while the task is paused).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<UploadTask> task, std::uint64_t bytes)>
      report_progress;
  // The entry's upload text changed: the queued task of that entry id copies it.
  std::function<void(const std::string& entry_id)> upload_info_changed;
  // The same for an entry of any provider: the queued task that holds this entry copies it.
  std::function<void(const EntryHandle& entry)> entry_upload_text_changed;
  // The entry of an upload task (for the cancellation hook).
  std::function<EntryHandle(const std::shared_ptr<UploadTask>& task)> task_entry;
};
void set_localfs_upload_hooks(LocalFsUploadHooks hooks);
LocalFsUploadHooks localfs_upload_hooks();

// Largest segment the sequential fill asks for.
inline constexpr std::uint64_t kLocalUploadSegment = 16ULL * 1024 * 1024;
// How far apart the progress records of a fill from a file of this machine are (one record per
// segment from any other source).
inline constexpr std::uint64_t kLocalUploadRecordGroup = 8 * kLocalUploadSegment;

// ---- the provider ------------------------------------------------------------------------

class LocalFsAPI final : public CloudStorageApi {
 public:
  // Nothing is checked or touched on disk.
  explicit LocalFsAPI(std::string root);

  const std::string& root() const { return root_; }
  // Tables shared with every clone.
  ShardedMap<std::uint64_t, LocalOpenFileHandle>& openfile_table() const { return *openfile_table_; }
  ShardedMap<std::string, LocalOpenFileHandle>& upload_table() const { return *upload_table_; }

  std::string diagnostic() const override;
  CloudStorageApiHandle clone_box() const override;

  std::string api_name() const override { return std::string(kLocalFsApiName); }
  std::string api_type() const override { return std::string(kLocalFsApiName); }
  std::string api_user() const override { return root_; }
  std::string nick_name() const override { return root_; }
  std::string root_id() const override { return root_; }
  DataSourceType data_source_type() const override { return DataSourceType::LocalFile; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override;

  bool matches_account(std::string_view name, std::string_view user) const override;
  Result<Bytes> save_to_messagepack() const override;
  CloudAPIDownloaderConfig downloader_config() const override;
  void set_downloader_config(CloudAPIDownloaderConfig config) const override;
  std::shared_ptr<HttpClient> api_http_client() const override;
  std::shared_ptr<HttpClient> data_http_client(bool timeout) const override;

  ApiTask<SpaceInfo> get_space_info(EntryHandle folder) const override;
  ApiTask<EntryHandle> create_folder(EntryHandle parent, std::string name) const override;
  ApiTask<void> delete_file(EntryHandle entry, bool permanently) const override;
  ApiTask<void> delete_by_id(std::string id, bool permanently) const override;
  ApiTask<void> rename_file(EntryHandle entry, std::string new_name) const override;
  ApiTask<void> move_file(EntryHandle entry, EntryHandle dest) const override;
  ApiTask<void> copy_file(EntryHandle entry, EntryHandle dest) const override;
  ApiTask<std::vector<EntryHandle>> get_subfiles(EntryHandle folder,
                                              bool force_refresh) const override;
  ApiTask<std::vector<EntryHandle>> find_subfiles(EntryHandle folder,
                                                  std::vector<std::string> names) const override;

  ApiTask<DownloadUrlInfo> get_download_url(EntryHandle entry, bool lazy_read) const override;

  ApiTask<EntryHandle> create_tmp_local_file(std::uint64_t fh, std::uint32_t open_flags) const override;
  ApiTask<EntryHandle> load_tmp_local_file(std::string path) const override;
  ApiTask<EntryHandle> create_file(EntryHandle parent, std::string name, std::uint64_t fh,
                                std::uint32_t open_flags, bool create_local) const override;
  ApiTask<void> open_file(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags) const override;
  ApiTask<void> close_file(EntryHandle entry, std::uint64_t fh) const override;
  ApiTask<void> flush(EntryHandle entry, std::uint64_t fh) const override;
  ApiTask<Bytes> lazy_read(EntryHandle entry, std::uint64_t offset,
                        std::uint64_t length) const override;
  ApiTask<Bytes> read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                   std::uint64_t length) const override;
  ApiTask<std::uint64_t> write(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                            Bytes data) const override;
  ApiTask<void> truncate(EntryHandle entry, std::uint64_t fh, std::uint64_t size,
                      std::uint32_t flags) const override;

  ApiTask<void> rapid_upload(EntryHandle entry, bool flag,
                          std::shared_ptr<UploadTask> task) const override;
  ApiTask<void> upload(EntryHandle entry, std::shared_ptr<TransferSource> source, bool flag,
                    std::shared_ptr<UploadTask> task) const override;
  // Finds the task's entry through the installed hooks and cancels its upload.
  ApiTask<void> on_upload_cancelled(std::shared_ptr<UploadTask> task) const override;
  // Removes the handle, temporary file and sidecar of the entry's upload; always succeeds.
  ApiTask<void> cancel_entry_upload(EntryHandle entry) const;
  // The entry's file open for reading (as lazy_read opens it). Blocks.
  Result<LocalOpenFileHandle> open_for_reading(const Entry& entry) const;

 private:
  // The path is one this provider may touch: no NUL, no "." or ".." component, and inside
  // the root folder.
  Result<void> check_path(std::string_view path) const;
  Result<std::string> entry_path(const Entry& entry) const;
  // The entry's path and the path of the same name inside dest, both checked.
  Result<std::pair<std::string, std::string>> paths_into(const Entry& entry, const Entry& dest) const;
  ApiTask<void> fill_sequential(EntryHandle entry, UploadInfo info, LocalOpenFileHandle file,
                             std::shared_ptr<UploadTask> task) const;
  ApiTask<void> finish_upload(EntryHandle entry, UploadInfo info, bool remove_sidecar) const;
  // The upload record of the entry that points into this folder, none without one.
  Result<std::optional<UploadInfo>> entry_upload_info(const Entry& entry) const;

  std::string root_;
  std::shared_ptr<ShardedMap<std::uint64_t, LocalOpenFileHandle>> openfile_table_;
  std::shared_ptr<ShardedMap<std::string, LocalOpenFileHandle>> upload_table_;
  std::shared_ptr<Guarded<CloudAPIDownloaderConfig>> downloader_config_;
};

// The creator for saved accounts: the login record is one MessagePack text, the root.
// Failure: kind MsgPackError with the reader's text.
Result<LocalFsAPI> localfs_new_from_login(const Bytes& login_record);

// The process-wide instance rooted at "/", made on first use; it owns the entries of local
// temporary files and of loaded local paths.
const std::shared_ptr<LocalFsAPI>& LOCAL_FS_ROOT_API();
// A new handle of a clone of it (sharing its tables).
CloudStorageApiHandle local_fs_root_api_handle();

// Candidate folders of temporary files, in order, without repeats: the configured folder (or
// its default), the default folder, then $TMPDIR (or /tmp) joined with "quorvalent_temp".
std::vector<std::string> localfs_temp_folder_candidates();
// $TMPDIR (or /tmp) joined with "quorvalent_temp".
std::string localfs_system_temp_folder();

}  // namespace qv
