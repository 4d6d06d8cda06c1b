// The SMB provider: a folder of a share shown as an account. libsmbclient blocks and a context
// is not thread-safe, so every call runs on the blocking pool with a context checked out of the
// account's few; ids are paths below the account's root ("/" is the root).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/remote_path.h"
#include "api/smb/smb_client.h"
#include "core/channels.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "registry/login_records.h"

namespace qv {

inline constexpr std::string_view kSmbApiName = "SMB";
// Contexts (each one SMB connection) an account uses at once.
inline constexpr std::size_t kSmbContextsPerAccount = 4;
// Paths whose read handle and read-ahead block are kept.
inline constexpr std::size_t kSmbReadHandleLimit = 64;
// A read that misses fetches at least this much.
inline constexpr std::uint64_t kSmbReadAhead = 1 << 20;
// Misses that go on where the kept block ends double the block up to this: libsmbclient sends
// one read as one request up to the server's largest read (8 MiB from Samba), and every miss
// costs an open and a close besides the read.
inline constexpr std::uint64_t kSmbMaxReadAhead = 8 << 20;

// A block fetch is split into pieces of at least this, read at once on contexts of their own.
inline constexpr std::uint64_t kSmbReadPiece = 2 << 20;

// Readers of one file that go on independently (a mount's downloaders read two ranges of a
// file at once) each keep their own block; one more reader takes the stalest block.
inline constexpr std::size_t kSmbReadStreams = 2;
// An account's kept and prefetched blocks together: past this the stalest blocks go (enough
// for both streams of two files to read ahead at the largest block).
inline constexpr std::uint64_t kSmbReadAheadBudget = 64 << 20;

// What the blocks of an account's read handles hold, dropped handles still in use included.
struct SmbReadMemory {
  std::atomic<std::uint64_t> bytes{0};
};

// The fetch of the block after a sequential reader's kept one: the connection reads it while
// the reader still takes its bytes from the kept block.
struct SmbPrefetch {
  std::uint64_t offset = 0;
  std::uint64_t want = 0;
  TaskHandle<Result<Bytes>> task;
};

struct SmbReadBlock {
  std::uint64_t offset = 0;
  Bytes bytes;
  // What the next miss that goes on where this block ends fetches.
  std::uint64_t window = kSmbReadAhead;
  std::uint64_t last_use = 0;
  // Where the reader of this block began reading in order, and its latest request's length.
  std::uint64_t stream_start = 0;
  std::uint64_t piece = 0;
  std::optional<SmbPrefetch> next;
};

// The read-ahead blocks of one path, for the size and write time the entry had when the record
// was made: a file changed behind the provider's back, once listed again, gets a new record.
struct SmbReadHandle {
  SmbReadHandle(std::string p, std::uint64_t size, FileTime write_time, std::uint64_t serial,
                std::shared_ptr<SmbReadMemory> memory = nullptr)
      : path(std::move(p)), size(size), write_time(write_time), serial(serial), memory(std::move(memory)) {}
  ~SmbReadHandle();
  SmbReadHandle(const SmbReadHandle&) = delete;
  SmbReadHandle& operator=(const SmbReadHandle&) = delete;
  const std::string path;
  const std::uint64_t size;
  const FileTime write_time;
  const std::uint64_t serial;
  const std::shared_ptr<SmbReadMemory> memory;
  // Set once a read found a regular file at the path: later misses skip that check.
  std::atomic<bool> is_file{false};
  std::mutex mutex;
  std::array<SmbReadBlock, kSmbReadStreams> blocks;
  // What this handle counts in `memory` (under the mutex).
  std::uint64_t held = 0;
};

// The helpers below are called with the handle's mutex held; each keeps `memory` in step.
// The bytes of the range when one block holds them all.
std::optional<Bytes> smb_block_hit(SmbReadHandle& handle, std::uint64_t offset, std::uint64_t length);
// Which block a miss at offset refills and how much it fetches: the block that ends where the
// miss starts (or that it starts in and goes past) doubles its window, up to kSmbMaxReadAhead,
// never reaching into where another reader of the file began; otherwise a block whose reader
// ran into another one's start or the end of the file, else the stalest, starts over at
// kSmbReadAhead (its prefetch abandoned). At least length, never past the end of a file of the
// record's size. `buffer`: the refilled block's old bytes, to be read into.
struct SmbReadPlan {
  std::size_t slot = 0;
  std::uint64_t want = 0;
  bool sequential = false;
  Bytes buffer;
};
SmbReadPlan smb_plan_miss(SmbReadHandle& handle, std::uint64_t offset, std::uint64_t length);
void smb_keep_block(SmbReadHandle& handle, std::size_t slot, std::uint64_t offset, Bytes bytes);
// The prefetch a read at offset waits for instead of fetching itself: one that begins at or
// before offset and reaches past it. Taken out of its block.
struct SmbTakenPrefetch {
  std::size_t slot = 0;
  SmbPrefetch prefetch;
};
std::optional<SmbTakenPrefetch> smb_take_prefetch(SmbReadHandle& handle, std::uint64_t offset);
// Where the prefetch after the slot's kept block starts and how much it fetches (the window
// doubled up to kSmbMaxReadAhead, at least the reader's latest piece, never past the end of
// the file or into where another reader began); none there, with one already running, or
// when it would take the account past `budget`.
struct SmbPrefetchPlan {
  std::uint64_t offset = 0;
  std::uint64_t want = 0;
};
std::optional<SmbPrefetchPlan> smb_plan_prefetch(SmbReadHandle& handle, std::size_t slot,
                                                 std::uint64_t budget = kSmbReadAheadBudget);
// Records the running prefetch in its block (counted at its full size).
void smb_keep_prefetch(SmbReadHandle& handle, std::size_t slot, SmbPrefetch prefetch);

// The pieces of a block fetch of `want` bytes, at most `contexts` of them: one connection
// answers its requests one after another, several keep the server's side busy. Each is at
// least kSmbReadPiece (one piece when want is less than two), all but the last a multiple of
// 64 KiB, in order and without gaps.
struct SmbReadPiece {
  std::uint64_t at = 0;
  std::uint64_t length = 0;
  bool operator==(const SmbReadPiece&) const = default;
};
std::vector<SmbReadPiece> smb_read_pieces(std::uint64_t want, std::size_t contexts);

// One context of the pool.
struct SmbPooledContext {
  std::unique_ptr<smb::Context> context;
};

// The contexts of one account, shared by every clone: `slots` bounds those in use.
struct SmbContextPool {
  explicit SmbContextPool(SmbLoginInfo login) : login_info(std::move(login)) {}
  const SmbLoginInfo login_info;
  AsyncSemaphore slots{kSmbContextsPerAccount};
  // Held while connecting: an account makes one connection at a time.
  AsyncMutex connecting;
  std::mutex mutex;
  std::vector<std::unique_ptr<SmbPooledContext>> idle;
  // Logout moves it on: contexts checked out before are not given back.
  std::uint64_t generation = 0;
};

// A checked-out context with its slot.
struct SmbLease {
  SemaphorePermit slot;
  std::unique_ptr<SmbPooledContext> pooled;
  std::uint64_t generation = 0;
  smb::Context& context() const { return *pooled->context; }
};

// Checks a context out of the pool (connecting a new one when none is idle and a slot is
// free) and gives it back; a context from before a logout is closed instead.
ApiTask<SmbLease> smb_lease_context(std::shared_ptr<SmbContextPool> pool);
void smb_return_context(SmbContextPool& pool, SmbLease lease);

// The table of read handles by share-relative path, bounded (the oldest goes first).
class SmbReadHandles {
 public:
  // The path's record for that size and write time; a record of other ones is replaced.
  std::shared_ptr<SmbReadHandle> get_or_add(const std::string& path, std::uint64_t size = 0, FileTime write_time = {});
  // Drops the path and everything below it.
  void drop_tree(std::string_view path);
  void clear();
  std::size_t size() const;
  bool holds(const std::string& path) const;
  std::shared_ptr<SmbReadHandle> find(const std::string& path) const;
  // Drops the stalest kept blocks until the account's blocks fit in `budget` (a running
  // prefetch stays: its bytes are on their way).
  void trim(std::uint64_t budget = kSmbReadAheadBudget);
  std::uint64_t memory() const { return memory_->bytes.load(); }

 private:
  const std::shared_ptr<SmbReadMemory> memory_ = std::make_shared<SmbReadMemory>();
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SmbReadHandle>> by_path_;
  std::uint64_t serial_ = 0;
};

// The account user: username "@" server "-" share.
std::string smb_account_user(const SmbLoginInfo& login);

class SmbAPI final : public CloudStorageApi {
 public:
  // Nothing is connected; the first operation that needs the server connects.
  SmbAPI(SmbLoginInfo login, CloudAPIDownloaderConfig config);

  // Adding an account: connects to the share with the record and builds the provider with
  // that context idle in its pool. Errors: "Invalid UNC path ...", "SMB connect to ... failed: ...".
  static ApiTask<std::shared_ptr<SmbAPI>> login(SmbLoginInfo record);

  const SmbLoginInfo& login_info() const { return login_info_; }
  const std::string& root_path() const { return root_path_; }
  const SmbReadHandles& read_handles() const { return *read_handles_; }
  std::size_t read_permits() const { return read_permit_count_; }
  std::size_t idle_contexts() const;

  std::string diagnostic() const override;
  CloudStorageApiHandle clone_box() const override;
  std::string api_name() const override { return std::string(kSmbApiName); }
  std::string api_type() const override { return std::string(kSmbApiName); }
  std::string api_user() const override { return user_; }
  std::string nick_name() const override { return user_; }
  std::string root_id() const override { return "/"; }
  DataSourceType data_source_type() const override { return DataSourceType::Smb; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override;

  bool matches_account(std::string_view name, std::string_view user) const override;
  ApiTask<bool> is_login() const override;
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
  ApiTask<std::vector<EntryHandle>> get_subfiles(EntryHandle folder, bool force_refresh) const override;

  ApiTask<void> open_file(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags) const override;
  ApiTask<void> close_file(EntryHandle entry, std::uint64_t fh) const override;
  ApiTask<void> flush(EntryHandle entry, std::uint64_t fh) const override;
  ApiTask<Bytes> lazy_read(EntryHandle entry, std::uint64_t offset, std::uint64_t length) const override;
  ApiTask<Bytes> read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                      std::uint64_t length) const override;
  ApiTask<std::uint64_t> write(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                               Bytes data) const override;
  ApiTask<void> upload(EntryHandle entry, std::shared_ptr<TransferSource> source, bool flag,
                       std::shared_ptr<UploadTask> task) const override;

  ApiTask<void> logout() const override;
  ApiTask<void> on_remove() const override;

  // Connection discipline: check a context out (connecting a new one when none is idle and a
  // slot is free), give it back after use.
  ApiTask<SmbLease> get_context() const;
  void put_context(SmbLease lease) const;

 private:
  std::string remote_path(std::string_view id) const { return join_remote_path(root_path_, id); }
  ApiTask<void> delete_path(std::string path) const;
  ApiTask<void> delete_tree(std::string path) const;
  // The rename to new_id, refused when the name is taken; on success the entry takes it.
  ApiTask<void> rename_to(EntryHandle entry, std::string new_id, std::string_view open_failed,
                          std::string_view failed) const;
  ApiTask<void> drop_all() const;
  // Holds every read permit: until they go, no read of the account has a file open. The
  // client opens files without delete sharing, so a read running on another connection would
  // make the server refuse a rename, a move or a delete of its file, the provider's own ones
  // included. A change waits here holding no context, or only its upload's (uploads are few),
  // so the pieces of running reads always find one.
  boost::asio::awaitable<std::vector<SemaphorePermit>> pause_reads() const;
  // Starts the fetch of the block after the slot's kept one when smb_plan_prefetch allows it;
  // buffer: bytes to read into.
  void prefetch_after(const boost::asio::any_io_executor& ex, SmbReadHandle& handle, std::size_t slot,
                      Bytes buffer) const;

  SmbLoginInfo login_info_;
  std::string user_;
  std::string root_path_;
  std::shared_ptr<SmbContextPool> pool_;
  std::shared_ptr<Guarded<CloudAPIDownloaderConfig>> downloader_config_;
  std::shared_ptr<SmbReadHandles> read_handles_;
  std::shared_ptr<AsyncSemaphore> read_permits_;
  // Held while a change gathers the read permits, so that two never hold part of them each.
  std::shared_ptr<AsyncMutex> pausing_ = std::make_shared<AsyncMutex>();
  std::size_t read_permit_count_ = 1;
};

// The creator of saved accounts: reads the record, connects nothing. Failure: MsgPackError.
Result<std::shared_ptr<SmbAPI>> smb_api_from_login(const Bytes& login_record,
                                                   const std::optional<CloudAPIDownloaderConfig>& saved);

}  // namespace qv
