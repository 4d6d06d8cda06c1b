// One reader per cloud file being read: its in-memory buffer, its pending range requests, its
// read sessions and its downloaders. Readers live in a registry keyed by the file's full path;
// reads are served from the buffer, then the disk cache, then by a request that the
// downloaders complete when the bytes arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/api.h"
#include "net/throttler.h"
#include "cache/downloader.h"
#include "cache/file_buffer_disk_cache.h"
#include "cache/shared_bytes.h"
#include "core/channels.h"
#include "core/runtime.h"
#include "fs/filebuffer.h"

namespace qv {

class EntryReader;
class EntryReaderRegistry;

// ---- pending requests --------------------------------------------------------------------

struct ReadDataEvent {
  std::optional<std::uint64_t> hint_id;
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  std::uint64_t session_id = 0;
  std::uint8_t priority = 1;
  // The read is part of a run of its session (a sequential reader): its range reaches a read
  // length ahead; the range of a read that is not stops at the minimum read length.
  bool in_run = true;
  // One message: the completed range, or empty bytes when the reader is being dropped.
  Sender<SharedParts> sender;
  Receiver<SharedParts> receiver;  // used by the waiting read only
  Guarded<FileTime> wait_started;
  std::mutex assign_mutex;
  bool assigned = false;
  std::uint8_t assigned_thread_id = 0;
  std::atomic<bool> done{false};

  bool is_assigned() {
    std::lock_guard lock(assign_mutex);
    return assigned;
  }
  std::optional<std::uint8_t> assigned_to() {
    std::lock_guard lock(assign_mutex);
    return assigned ? std::optional<std::uint8_t>(assigned_thread_id) : std::nullopt;
  }
  void assign(std::uint8_t thread_id) {
    std::lock_guard lock(assign_mutex);
    assigned = true;
    assigned_thread_id = thread_id;
  }
};
using ReadDataEventHandle = std::shared_ptr<ReadDataEvent>;
// A request for [start, start + len) with its one-message channel, its wait started now.
ReadDataEventHandle make_read_event(std::uint64_t start, std::uint64_t len, std::uint8_t priority);

// ---- downloaders -------------------------------------------------------------------------

enum class DownloaderState : std::uint8_t { Idle = 0, RequestingData = 1, Readahead = 2, Error = 3, FatalError = 4 };
std::string_view downloader_state_name(DownloaderState s);

struct Downloader {
  Downloader(std::shared_ptr<EntryReader> reader, std::uint8_t thread_id, std::uint64_t file_length,
             std::uint64_t min_read_len, std::uint64_t max_read_len);

  std::shared_ptr<EntryReader> reader;
  const std::uint8_t thread_id;
  std::atomic<bool> abort{false};
  std::atomic<bool> reassign{false};
  std::atomic<std::uint64_t> position{0};
  std::atomic<std::uint8_t> state{0};
  std::atomic<std::uint64_t> range_start{0};
  std::atomic<std::uint64_t> range_end{0};
  Guarded<std::shared_ptr<const std::vector<std::uint64_t>>> session_ids;
  Throttler speed_meter;
  Guarded<std::optional<double>> last_speed;
  Guarded<FileTime> last_active;
  const std::uint64_t min_read_len;
  const std::uint64_t max_read_len;
  const std::uint64_t base_read_len;
  TaskHandle<void> task;  // set once, under the reader's downloaders lock
  // Changes when a read registers a request with the reader: ends the cycle's pause early.
  WatchReceiver<std::uint64_t> requests;

  DownloaderState get_state() const { return static_cast<DownloaderState>(state.load()); }
  void set_state(DownloaderState s) { state.store(static_cast<std::uint8_t>(s)); }
  bool is_active() const {
    const auto s = get_state();
    return s == DownloaderState::RequestingData || s == DownloaderState::Readahead;
  }
  std::string describe() const;
};
using DownloaderHandle = std::shared_ptr<Downloader>;

// ---- the reader --------------------------------------------------------------------------

struct ReadSession {
  std::uint64_t sessionid = 0;
  std::uint64_t startpos = 0;
  std::uint64_t endpos = 0;  // inclusive
  FileTime lastreadtime;
  bool waiting = true;
  // One past the furthest byte of the session's current run, and how many reads in a row
  // continued it (started within the session gap of it).
  std::uint64_t next_pos = 0;
  std::uint32_t streak = 0;
};

struct LastAssignment {
  std::uint64_t end = 0;
  std::uint8_t thread_id = 0;
  std::uint8_t cls = 3;  // 3: nothing handed out yet
  // The range was read-ahead or served a run: read-ahead goes on behind it. Behind the range
  // of a read that jumped, none does.
  bool run = false;
};

struct PrefetchHint {
  std::chrono::steady_clock::time_point created;
  std::uint64_t ttl_secs = 0;
  std::vector<ReadDataEventHandle> events;
};
struct PrefetchHintTable {
  std::map<std::uint64_t, PrefetchHint> hints;
  std::uint64_t next_hint_id = 1;
};

class EntryReader final : public BufferPoolMember, public std::enable_shared_from_this<EntryReader> {
 public:
  EntryReader(EntryHandle entry, std::uint64_t use_count, std::shared_ptr<BufferPool> pool);

  const EntryHandle entry;
  const std::string path;
  const std::uint64_t file_length;
  // The file as it was when the reader was made (the entry's cells may change since).
  const CacheIdentity identity;
  const CloudAPIDownloaderConfig config;
  const std::uint8_t max_downloaders;

  // Pending requests, sorted by start.
  std::shared_mutex events_mutex;
  std::vector<ReadDataEventHandle> events;

  std::mutex hints_mutex;
  PrefetchHintTable hints;

  std::mutex assign_mutex;
  LastAssignment last_assignment;

  std::mutex downloaders_started_mutex;
  bool downloaders_started = false;

  std::mutex use_mutex;
  std::uint64_t use_count = 0;
  bool drop_when_idle = false;

  std::mutex sessions_mutex;
  std::vector<ReadSession> sessions;
  std::uint64_t next_session_id = 0;

  Guarded<FileTime> last_access;
  std::atomic<std::uint8_t> next_thread_id{0};

  std::shared_mutex downloaders_mutex;
  std::map<std::uint8_t, DownloaderHandle> downloaders;

  // Bumped for every request a read registers; each downloader watches it.
  WatchSender<std::uint64_t> request_signal;
  void announce_request() { request_signal.send(0); }

  std::atomic<bool> has_error{false};
  // Set first by the quit: from then on no downloader and no request is added.
  std::atomic<bool> quit{false};

  std::shared_mutex buffer_mutex;
  FileBuffer file_buffer;

  Throttler download_meter;
  Throttler read_meter;
  Guarded<double> speed_ratio{1.0};
  Guarded<std::optional<DownloadError>> last_error;
  Guarded<std::optional<std::string>> quit_reason;

  // The disk-cache verdict, computed once; never allowed once the entry is another file.
  CacheIdentity disk_cache_decision();
  // Whether an entry of this identity and known length is still the file the reader reads
  // (same id and length, and the same content as the disk cache tells content apart).
  bool serves(const CacheIdentity& now, std::uint64_t known_length) const;

  std::uint64_t get_use_count();
  std::size_t downloader_count();
  std::size_t active_downloader_count();
  bool all_downloaders_quit();
  std::size_t pending_event_count();
  std::vector<ReadDataEventHandle> events_snapshot();
  void touch();
  void set_session_waiting(std::uint64_t session_id, bool waiting);
  std::string describe();

  // Buffers a downloaded chunk, completes the requests it covers and trims; with `to_disk`
  // the chunk is offered to the disk cache as well.
  void store_chunk(std::shared_ptr<const Bytes> chunk, std::uint64_t offset, std::shared_ptr<const std::vector<std::uint64_t>> owners,
                   bool to_disk, const boost::asio::any_io_executor& ex);
  // The trim of the buffer with the reader's sessions and pending requests.
  void trim_buffer();

  // BufferPoolMember
  void trim_to_share(std::uint64_t share) override;
  void trim_read_to(std::uint64_t target) override;
  std::uint64_t buffered_bytes() const override;

  // Creates one more downloader and spawns its loop on ex; none when the thread limit is met
  // or the reader has quit.
  DownloaderHandle add_downloader(const boost::asio::any_io_executor& ex);

 private:
  std::vector<PendingRange> pending_ranges();
  std::once_flag decision_once_;
  CacheIdentity decision_;
  std::atomic<std::uint64_t> buffered_{0};
};
using EntryReaderHandle = std::shared_ptr<EntryReader>;

// Wakes every pending request with empty bytes and clears the list.
void set_and_clear_all(EntryReader& reader);
// Marks the reader quit, wakes the waiting reads, stops the downloaders, drops the buffer.
void quit_entry_reader(EntryReader& reader);

// ---- downloader tasks (downloader_task.cpp) ------------------------------------------------

boost::asio::awaitable<void> downloader_main_loop(DownloaderHandle d);
struct Assignment {
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  DownloaderState kind = DownloaderState::Idle;
};
Result<Assignment> assign_downloader(Downloader& d);
std::uint64_t read_length(const Downloader& d);
void reassign_for_priority(EntryReader& reader);
// Whether the downloader, its stream at `pos`, gives up the rest of its range for a read that
// waits with nobody to serve it: no read waits on the downloader or on the rest of its range,
// no other downloader is between ranges or has the read's start in its range. The read is
// then assigned to this downloader, so that one downloader yields per read.
bool yield_to_waiting_read(Downloader& d, std::uint64_t pos);
boost::asio::awaitable<void> scale_up_downloaders(EntryReaderHandle reader);

// The clock of the time-out of the providers' own stream reads (tests move their own); none
// puts the system clock back.
void set_downloader_clock(std::shared_ptr<const AsyncClock> clock);

// Drops a file the cloud no longer has from its folder's cached listing (parent path, name);
// start-up installs the directory cache's removal.
using CloudDeletionHook = std::function<void(const std::string& parent_path, const std::string& name)>;
void set_cloud_deletion_hook(CloudDeletionHook hook);
CloudDeletionHook cloud_deletion_hook();

std::uint64_t prefetch_reassign_count();
std::uint64_t scale_up_count();
std::uint64_t expired_hint_count();

// ---- the registry --------------------------------------------------------------------------

// A read whose first steps (reader, session, buffer, disk cache) did not serve it whole.
struct PendingRead {
  EntryHandle entry;
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  std::uint8_t priority = 0;
  std::uint64_t wait_attempts = 3;
  std::shared_ptr<EntryReader> reader;
  std::uint64_t session_id = 0;
  // The read is part of its session's run (ReadDataEvent::in_run).
  bool in_run = false;
  std::vector<SharedBytes> parts;
  std::uint64_t bytesread = 0;
  // The disk cache is still to be asked, with blocking file work.
  bool disk_pending = false;
};

// Clock of the reaper and of read waits' idle arithmetic (tests move their own).
class EntryReaderRegistry final : public EntryReaders, public std::enable_shared_from_this<EntryReaderRegistry> {
 public:
  EntryReaderRegistry();

  ApiTask<Bytes> read_data(std::optional<std::uint64_t> attempts, EntryHandle entry, std::uint64_t offset,
                           std::uint64_t length, std::uint8_t priority) override;
  ApiTask<SharedBytes> read_data_shared(std::optional<std::uint64_t> attempts, EntryHandle entry,
                                        std::uint64_t offset, std::uint64_t length, std::uint8_t priority) override;
  Result<void> open_entry_reader(EntryHandle entry) override;
  // read_data_shared on the calling thread, for a caller off the runtime: the bytes when the
  // buffer or the disk cache hold all of the range (a disk read may block), none when the
  // downloaders are needed; finish_read then completes `pending` on the runtime. Either way
  // the read's steps run once.
  Result<std::optional<SharedParts>> read_data_now(PendingRead& pending, std::optional<std::uint64_t> attempts,
                                                   EntryHandle entry, std::uint64_t offset, std::uint64_t length,
                                                   std::uint8_t priority);
  ApiTask<SharedParts> finish_read(PendingRead pending);
  void close_entry_reader(const Entry& entry) override;
  void remove_entry_reader(const Entry& entry) override;

  Result<EntryReaderHandle> get_or_create_entry_reader(const EntryHandle& entry);
  Result<EntryReaderHandle> get_or_create_prefetch_reader(const EntryHandle& entry);
  EntryReaderHandle find(const std::string& path);
  std::size_t size();
  std::vector<std::pair<std::string, EntryReaderHandle>> snapshot();
  void close() { closed_.store(true); }
  bool is_closed() const { return closed_.load(); }
  // For shutdown: closes the registry, takes every reader out and quits it, so that every
  // pending read ends with an error now; later opens and reads fail. Returns how many readers
  // were quit.
  std::size_t shut_down();

  // The shared buffer pool of an account (by provider name and user).
  std::shared_ptr<BufferPool> pool_for(const Entry& entry, std::uint64_t limit_bytes);

  // One pass of the reaper over every reader.
  void reap_once(FileTime now);
  // The reaper's loop: a pass every 500 ms until the registry is closed.
  boost::asio::awaitable<void> reap_entry_readers();

 private:
  Result<EntryReaderHandle> get_or_create(const EntryHandle& entry, bool for_prefetch);
  // The steps up to the downloaders; the bytes when they served the whole range.
  Result<std::optional<SharedParts>> begin_read(PendingRead& pending, std::optional<std::uint64_t> attempts,
                                                EntryHandle entry, std::uint64_t offset, std::uint64_t length,
                                                std::uint8_t priority, bool may_block);
  // The disk-cache step; true when the read is then complete.
  bool read_from_disk_cache(PendingRead& pending, bool may_block);
  void publish_count();

  std::mutex mutex_;
  std::unordered_map<std::string, EntryReaderHandle> readers_;
  std::mutex pools_mutex_;
  std::map<std::pair<std::string, std::string>, std::weak_ptr<BufferPool>> pools_;
  std::atomic<bool> closed_{false};
  bool shut_down_ = false;  // under mutex_
};

// The installed registry (as installed by install_entry_reader_registry), null before.
std::shared_ptr<EntryReaderRegistry> entry_reader_registry();
void install_entry_reader_registry(std::shared_ptr<EntryReaderRegistry> registry);
// Spawns the reaper once on ex.
void start_entry_reader_reaper(const std::shared_ptr<EntryReaderRegistry>& registry,
                               const boost::asio::any_io_executor& ex);

// The per-read wait, in seconds: READ_FILE_TIMEOUT_SEC plus one second per
// MIN_DOWNLOAD_SPEED_KBPS KiB wanted. A speed of 0 is refused (with a warning, once) and the
// default used.
std::uint64_t read_wait_timeout_secs(std::uint64_t want_bytes, std::uint64_t timeout_secs, std::uint64_t min_kbps);

}  // namespace qv
