// Directory-cache housekeeping: whole-cache persistence, trimming, the folder count, the
// vacuum and the construction of the process-wide value.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "api/api.h"
#include "store/dir_cache.h"
#include "store/dir_cache_internal.h"
#include "core/globalvars.h"
#include "core/logging.h"

namespace qv {

using namespace dir_cache_detail;
using sqlite::Step;

namespace {

// Keeps the folder cache bounded in memory and its SQLite copy compact. Cached folders sit in
// shards, and code here takes the shared structure_ lock first and a shard's mutex second.
// Background threads trim the shards, refresh the stored folder count and, with persistence on,
// check hourly whether a vacuum is due. A vacuum runs on its own thread: vacuum_in_progress_
// admits one at a time, and vacuum_mutex_ guards the progress and the last vacuum time that
// callers read. Writing out the whole cache copies the shards first and then replaces the tables
// in one transaction.
constexpr std::string_view kLogTarget = "quorvalent::dir_cache";

// Replaces one folder's stored listing: the folder row is upserted, its old children are deleted
// and the current ones inserted. It opens no transaction, so the caller must hold one, or a
// failure halfway would leave the folder with part of its children.
Result<void> add_cache_item_to_db_internal(sqlite::Connection& conn, const std::string& path,
                                           const CachedFolder& folder) {
  auto up = conn.prepare(
      "INSERT INTO cached_item (path, insert_time) VALUES (?1, ?2) "
      "ON CONFLICT(path) DO UPDATE SET insert_time = excluded.insert_time");
  if (!up) return fail(up.error());
  if (auto r = up->bind_all(path, static_cast<std::int64_t>(file_time_to_unix_secs(folder.insert_time)));
      !r)
    return r;
  if (auto r = up->run(); !r) return r;
  // The id is read back by path because an upsert that takes the UPDATE branch does not change
  // SQLite's last inserted rowid.
  auto sel = conn.prepare("SELECT id FROM cached_item WHERE path = ?");
  if (!sel) return fail(sel.error());
  if (auto r = sel->bind(1, path); !r) return r;
  auto s = sel->step();
  if (!s) return fail(s.error());
  if (*s != Step::Row) return fail(ErrorKind::SqliteError, "Query returned no rows");
  const auto id = sel->column_int64(0);
  // Properties go before files: the subquery finds them through the files rows of this parent,
  // which the next statement deletes.
  auto del_props = conn.prepare(
      "DELETE FROM entry_properties WHERE (file_id, api_name, api_user) IN "
      "(SELECT id, api_name, api_user FROM files WHERE parent_id = ?)");
  if (!del_props) return fail(del_props.error());
  if (auto r = del_props->bind(1, id); !r) return r;
  if (auto r = del_props->run(); !r) return r;
  auto del_files = conn.prepare("DELETE FROM files WHERE parent_id = ?");
  if (!del_files) return fail(del_files.error());
  if (auto r = del_files->bind(1, id); !r) return r;
  if (auto r = del_files->run(); !r) return r;

  auto ins = conn.prepare(
      "INSERT OR REPLACE INTO files (id, parent_id, name, file_type, size, create_time, "
      "access_time, write_time, api_name, api_user, thumbnail_url, preview_url, file_hash, "
      "custom_data, original_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!ins) return fail(ins.error());
  auto props = conn.prepare(
      "INSERT OR REPLACE INTO entry_properties (file_id, api_name, api_user, can_search, "
      "has_detail_properties, can_offline_download, support_offline_download_management, "
      "can_add_share_link, can_delete_permanently) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!props) return fail(props.error());
  std::vector<EntryCacheRow> rows;
  rows.reserve(folder.children.size());
  for (const auto& c : folder.children) rows.push_back(entry_to_cache_row(*c));
  for (const auto& row : rows) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    ins->reset();
    if (auto r = ins->bind_all(row.id, id, row.name, static_cast<std::int64_t>(row.file_type),
                               static_cast<std::int64_t>(row.size),
                               static_cast<std::int64_t>(row.create_time),
                               static_cast<std::int64_t>(row.access_time),
                               static_cast<std::int64_t>(row.write_time), row.api_name,
                               row.api_user, row.thumbnail_url, row.preview_url, row.file_hash,
                               row.custom_data, row.original_name);
        !r)
      return r;
    if (auto r = ins->run(); !r) return r;
    // An entry without properties gets no row, and its earlier one went with the delete above, so
    // stale flags do not survive.
    if (row.properties) {
      const auto& p = *row.properties;
      props->reset();
      if (auto r = props->bind_all(row.id, row.api_name, row.api_user, p.can_search,
                                   p.has_detail_properties, p.can_offline_download,
                                   p.support_offline_download_management, p.can_add_share_link,
                                   p.can_delete_permanently);
          !r)
        return r;
      if (auto r = props->run(); !r) return r;
    }
  }
  return {};
}

struct Checkpoint {
  int busy = 0;
  int log = 0;
  int checkpointed = 0;
};

// A checkpoint held up by other connections still returns a row, with busy nonzero, rather than an
// error. Callers therefore have to look at busy as well as at the Result.
Result<Checkpoint> run_checkpoint(sqlite::Connection& conn, bool truncate) {
  auto st = truncate ? conn.prepare("PRAGMA wal_checkpoint(TRUNCATE);")
                     : conn.prepare("PRAGMA wal_checkpoint(RESTART);");
  if (!st) return fail(st.error());
  auto s = st->step();
  if (!s) return fail(s.error());
  if (*s != Step::Row) return fail(ErrorKind::SqliteError, "Query returned no rows");
  return Checkpoint{static_cast<int>(st->column_int64(0)), static_cast<int>(st->column_int64(1)),
                    static_cast<int>(st->column_int64(2))};
}

// Times before 1970 become 0.
std::int64_t unix_secs(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

}  // namespace

// Reads the entry limit, falling back to 200000 for absent, empty, non-numeric or overflowing
// text. "+500" gives 500, while "-5" and "5k" give the default. "0" is accepted and switches the
// count limit off in trim_pass.
std::uint64_t parse_max_entries(std::optional<std::string_view> text) {
  constexpr std::uint64_t kDefault = 200000;
  if (!text) return kDefault;
  std::string_view t = *text;
  // std::from_chars does not accept a leading plus, so one is removed here; a second one fails the
  // digit test.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return kDefault;
  if (!std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefault;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Digits alone can still exceed 64 bits, as 18446744073709551616 does; from_chars then reports
  // an error.
  if (ec != std::errc() || ptr != t.data() + t.size()) return kDefault;
  return value;
}

// ---- whole cache ---------------------------------------------------------------------------

Result<void> DirCache::persist_whole_dir_cache() {
  // Without a persistent connection there is nothing to write, which counts as success.
  auto conn = persistent_connection();
  if (!conn) return {};
  auto& c = conn->get();
  auto tx = sqlite::Transaction::begin(c);
  if (!tx) return fail(tx.error());
  // The clear belongs to the same transaction as the inserts, so an early return below does not
  // commit an emptied cache.
  if (auto r = clear_dir_cache_tables(c); !r) return r;
  // Folders are copied out first so that no cache lock is held during the slow database writes.
  std::vector<std::pair<std::string, CachedFolder>> snapshot;
  {
    std::shared_lock structure(structure_);
    for (auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) snapshot.emplace_back(k, v);
    }
  }
  for (const auto& [path, folder] : snapshot) {
    if (auto r = add_cache_item_to_db_internal(c, path, folder); !r) {
      QV_LOG_ERROR(kLogTarget, "add_cache_item_to_db_internal failed: {}", r.error().message());
      return r;
    }
  }
  return tx->commit();
}

// ---- trimming ------------------------------------------------------------------------------

bool DirCache::trim_pass(TrimState& state) {
  // A trim pass works in one of two modes. Over the entry limit, it drops the oldest folders until
  // the excess is covered. Otherwise it sweeps, at most once in 30 seconds: with persistence on,
  // age is ignored and the eligible folders leave memory; without it, just the expired ones do. It
  // returns true when a pass ran, even if nothing was removed.
  struct Candidate {
    std::string path;
    FileTime insert_time;
    std::size_t children = 0;
  };
  const auto now_tp = now();
  const std::uint64_t limit = options_.max_entries;
  std::uint64_t total = 0;
  bool by_count = false;
  // The entries are counted only when a limit is set and there are more than 1024 folders, which
  // spares small caches a full walk on each pass.
  if (limit != 0 && folder_count() > 1024) {
    std::shared_lock structure(structure_);
    for (auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) total += v.children.size();
    }
    by_count = total > limit;
  }
  if (!by_count) {
    // The interval holds back sweeps but not trimming by count. A clock that has stepped back
    // counts as not yet due.
    if (now_tp < state.last_sweep || now_tp - state.last_sweep < std::chrono::seconds(30))
      return false;
  }
  const bool persist = persistence_on();
  const FileTime now_ft = file_time_from_system(now_tp);
  std::vector<Candidate> candidates;
  {
    // Folder facts are collected under the locks and judged after their release, so the
    // lifetime_secs callback runs with no cache lock held.
    std::vector<std::pair<std::string, std::pair<FileTime, std::size_t>>> folders;
    {
      std::shared_lock structure(structure_);
      for (auto& s : shards_) {
        std::shared_lock lock(s.mutex);
        for (const auto& [k, v] : s.map) {
          if (k == "/") continue;
          // A use count above one means someone besides the cache holds the entry, and its folder
          // stays.
          bool shared = std::any_of(v.children.begin(), v.children.end(),
                                    [](const EntryHandle& e) { return e.use_count() > 1; });
          if (shared) continue;
          folders.push_back({k, {v.insert_time, v.children.size()}});
        }
      }
    }
    for (auto& [path, info] : folders) {
      const auto [insert_time, count] = info;
      if (!by_count && !persist) {
        const auto lifetime = options_.lifetime_secs(path);
        // A lifetime of 0 exempts the folder from this sweep.
        if (lifetime == 0) continue;
        // An insert time in the future has to be skipped: the negative difference would become a
        // huge unsigned number in the division below and look expired.
        if (insert_time > now_ft) continue;
        // Ten million intervals make a second. With a lifetime of 40, a folder 40.9 seconds old
        // yields 40 and stays; at 41 it goes.
        const auto elapsed = (now_ft.intervals - insert_time.intervals) / 10000000ULL;
        if (elapsed <= lifetime) continue;
      }
      candidates.push_back({path, insert_time, count});
    }
  }
  auto remove = [&](const std::string& key) {
    std::shared_lock structure(structure_);
    auto& s = shard_of(key);
    std::unique_lock lock(s.mutex);
    s.map.erase(key);
  };
  if (by_count) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.insert_time < b.insert_time; });
    // by_count implies total > limit, so this cannot wrap. With an excess of 50 and folders of 30,
    // 0 and 40 children, it runs 50, 20, 19, 0, the empty folder counting as one.
    std::uint64_t excess = total - limit;
    for (const auto& c : candidates) {
      if (excess == 0) break;
      remove(c.path);
      const std::uint64_t cut = c.children == 0 ? 1 : c.children;
      excess = cut >= excess ? 0 : excess - cut;
    }
  } else {
    for (const auto& c : candidates) remove(c.path);
  }
  // The clock is read again, so the 30 seconds run from the end of this pass, including one that
  // trimmed by count.
  state.last_sweep = now();
  return true;
}

// Refreshes the stored folder count from the database. On failure the previous number stays.
void DirCache::count_pass() {
  auto conn = persistent_connection();
  if (!conn) return;
  auto st = conn->get().prepare("SELECT COUNT(*) FROM cached_item");
  if (!st) return;
  auto s = st->step();
  if (!s || *s != Step::Row) return;
  db_item_count_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st->column_int64(0)));
}

// The threads capture this object by plain pointer, so they must be joined before it is destroyed.
// The loops test stopping() again after a sleep so that a shutdown does not begin another pass.
void DirCache::start_maintenance_threads() {
  auto* self = this;
  if (persistence_on()) {
    maintenance_.emplace_back([self] {
      auto state = self->periodic_vacuum_start();
      while (!self->stopping()) {
        self->sleep_for(std::chrono::seconds(3600));
        if (self->stopping()) break;
        self->periodic_vacuum_check(state);
      }
    });
  }
  maintenance_.emplace_back([self] {
    // Starting from the current time puts the first sweep at least 30 seconds after start-up.
    TrimState state{self->now()};
    while (!self->stopping()) {
      self->sleep_for(std::chrono::milliseconds(500));
      if (self->stopping()) break;
      self->trim_pass(state);
    }
  });
  maintenance_.emplace_back([self] {
    while (!self->stopping()) {
      self->count_pass();
      self->sleep_for(std::chrono::seconds(30));
    }
  });
}

// ---- vacuum --------------------------------------------------------------------------------

Result<std::uint64_t> DirCache::dir_cache_db_files_size() const {
  if (!persistence_on()) return fail(ErrorKind::Unsupported, "dir cache persistence is disabled");
  return dir_cache_files_size(db_file());
}

VacuumProgress DirCache::vacuum_progress() const {
  std::shared_lock lock(vacuum_mutex_);
  return vacuum_progress_;
}

std::chrono::system_clock::time_point DirCache::last_vacuum_time() const {
  std::shared_lock lock(vacuum_mutex_);
  return last_vacuum_time_;
}

// The handle is moved out under the mutex and joined outside it, so nobody waits on that mutex for
// the length of a vacuum. A second caller finds an empty handle and returns at once.
void DirCache::join_vacuum() {
  std::thread t;
  {
    std::lock_guard lock(vacuum_thread_mutex_);
    t = std::move(vacuum_thread_);
  }
  if (t.joinable()) t.join();
}

Result<void> DirCache::start_vacuum() {
  if (!persistence_on()) return fail(ErrorKind::Unsupported, "dir cache persistence is disabled");
  bool expected = false;
  // Claims the single vacuum slot. From here on, each way out must clear the flag, either here or
  // at the end of vacuum_body.
  if (!vacuum_in_progress_.compare_exchange_strong(expected, true))
    return fail(ErrorKind::GeneralFailure, "vacuum is already in progress");
  auto size = dir_cache_db_files_size();
  if (!size) {
    vacuum_in_progress_ = false;
    return fail(size.error());
  }
  {
    std::unique_lock lock(vacuum_mutex_);
    vacuum_progress_.status = VacuumStatus::Running;
    vacuum_progress_.start_time = now();
    vacuum_progress_.end_time.reset();
    vacuum_progress_.size_before = *size;
    vacuum_progress_.size_after = 0;
  }
  // The previous thread clears the flag as its last step but may still be joinable. Assigning over
  // a joinable std::thread would terminate the process.
  join_vacuum();
  std::lock_guard lock(vacuum_thread_mutex_);
  try {
    vacuum_thread_ = options_.start_thread([this, path = db_file()] { vacuum_body(path); });
  } catch (const std::system_error& e) {
    // No thread will end this vacuum: it ends here, failed, with the reason kept.
    AppError error = AppError::io(e.code(), "start vacuum thread");
    {
      std::unique_lock progress(vacuum_mutex_);
      vacuum_progress_.status = VacuumStatus::Failed;
      vacuum_progress_.end_time = now();
      vacuum_progress_.error = error.message();
    }
    // Cleared after the progress is written, so a new start cannot have its Running state
    // overwritten by this failure.
    vacuum_in_progress_ = false;
    QV_LOG_ERROR(kLogTarget, "Vacuum failed: {}", error.message());
    return fail(std::move(error));
  }
  return {};
}

void DirCache::vacuum_body(std::filesystem::path path) {
  QV_LOG_INFO(kLogTarget, "Starting database vacuum...");
  QV_LOG_INFO(kLogTarget, "Waiting for pending database operations to complete...");
  sleep_for(std::chrono::milliseconds(500));
  QV_LOG_INFO(kLogTarget, "Waiting for connection pool to idle...");
  { auto c = pool_->get(); }
  sleep_for(std::chrono::milliseconds(500));

  // The steps sit in a lambda so that an early return still reaches the code below that records
  // the outcome and frees the slot.
  auto outcome = [&]() -> Result<void> {
    QV_LOG_INFO(kLogTarget, "Opening exclusive connection for vacuum...");
    auto conn = sqlite::Connection::open(sqlite::OpenParams{path, SQLITE_OPEN_READWRITE, 0600});
    if (!conn) return fail(conn.error());
    if (auto r = conn->set_busy_timeout(std::chrono::seconds(120)); !r) return r;
    QV_LOG_INFO(kLogTarget, "Running PRAGMA wal_checkpoint(RESTART) before VACUUM...");
    auto restart = run_checkpoint(*conn, false);
    if (!restart) return fail(restart.error());
    QV_LOG_INFO(kLogTarget, "Checkpoint RESTART result: busy={}, checkpointed={}", restart->busy,
                restart->checkpointed);
    if (restart->busy != 0)
      QV_LOG_WARN(kLogTarget,
                  "Checkpoint RESTART was blocked by other connections, will retry after VACUUM");
    QV_LOG_INFO(kLogTarget, "Running VACUUM...");
    // In WAL mode VACUUM writes the rebuilt database through the WAL, so the main file shrinks
    // only once a checkpoint has copied it back.
    if (auto r = conn->exec("VACUUM;"); !r) return r;
    QV_LOG_INFO(kLogTarget, "Running aggressive WAL checkpoint to shrink WAL file...");
    // Makes up to five attempts, two seconds apart. A WAL that stays untruncated is logged, and
    // the vacuum still counts as completed.
    for (int n = 1; n <= 5; ++n) {
      QV_LOG_INFO(kLogTarget, "Checkpoint TRUNCATE attempt {}/5...", n);
      auto cp = run_checkpoint(*conn, true);
      if (!cp) return fail(cp.error());
      QV_LOG_INFO(kLogTarget, "Checkpoint TRUNCATE result: busy={}, checkpointed={}, log_size={}",
                  cp->busy, cp->checkpointed, cp->log);
      if (cp->busy == 0 && cp->log == 0) {
        QV_LOG_INFO(kLogTarget, "WAL successfully truncated!");
        break;
      }
      if (cp->busy != 0)
        QV_LOG_WARN(kLogTarget, "Checkpoint blocked by active connections, waiting...");
      if (n == 5) {
        QV_LOG_WARN(kLogTarget,
                    "WAL truncation did not fully succeed after 5 attempts - pool connections "
                    "may still be active");
        QV_LOG_WARN(kLogTarget,
                    "The WAL file may still be large. Consider running vacuum when system is "
                    "completely idle.");
        break;
      }
      sleep_for(std::chrono::seconds(2));
    }
    QV_LOG_INFO(kLogTarget, "Database vacuum completed successfully");
    return {};
  }();

  sleep_for(std::chrono::milliseconds(100));
  std::error_code ec;
  std::uint64_t total = 0;
  // A missing file sets ec and adds nothing; its returned size must not be used.
  if (auto s = std::filesystem::file_size(path, ec); !ec) total += s;
  if (auto s = std::filesystem::file_size(path.string() + "-wal", ec); !ec) {
    total += s;
    QV_LOG_INFO(kLogTarget, "WAL file size after vacuum: {} bytes", s);
  } else {
    QV_LOG_INFO(kLogTarget, "WAL file not found after vacuum (good - it was removed)");
  }
  if (auto s = std::filesystem::file_size(path.string() + "-shm", ec); !ec) total += s;
  {
    std::unique_lock lock(vacuum_mutex_);
    vacuum_progress_.end_time = now();
    vacuum_progress_.size_after = total;
    if (outcome) {
      vacuum_progress_.status = VacuumStatus::Completed;
      const auto before = vacuum_progress_.size_before;
      QV_LOG_INFO(kLogTarget, "Vacuum completed: {} -> {} (saved {} bytes)", before, total,
                  before > total ? before - total : 0);
    } else {
      vacuum_progress_.status = VacuumStatus::Failed;
      vacuum_progress_.error = outcome.error().message();
      QV_LOG_ERROR(kLogTarget, "Vacuum failed: {}", outcome.error().message());
    }
  }
  // Last on purpose: once it is false, start_vacuum may write a new Running state.
  vacuum_in_progress_ = false;
}

DirCache::PeriodicVacuumState DirCache::periodic_vacuum_start() {
  if (auto conn = persistent_connection()) {
    auto st = conn->get().prepare("SELECT value FROM metadata WHERE key = 'last_vacuum_time'");
    if (st) {
      auto s = st->step();
      if (s) {
        std::chrono::system_clock::time_point t{};
        // With no stored time, t stays at the epoch, which makes the first vacuum due.
        if (*s == Step::Row) t += std::chrono::seconds(st->column_int64(0));
        std::unique_lock lock(vacuum_mutex_);
        last_vacuum_time_ = t;
      }
    }
  }
  return PeriodicVacuumState{now(), folder_count()};
}

// Starts a vacuum when the last one is at least 7 days old and the folder count has not changed
// for 1800 seconds. If the count is 500 at one hourly check and 520 at the next, the baseline
// restarts at 520; a further 520 an hour later starts the vacuum.
void DirCache::periodic_vacuum_check(PeriodicVacuumState& state) {
  if (!persistence_on()) return;
  const auto now_tp = now();
  const auto last = last_vacuum_time();
  const std::int64_t age =
      now_tp < last ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now_tp - last).count();
  if (age < 604800) return;
  const auto count = folder_count();
  if (count != state.baseline_count) {
    state = PeriodicVacuumState{now_tp, count};
    return;
  }
  if (now_tp < state.baseline_time || now_tp - state.baseline_time < std::chrono::seconds(1800))
    return;
  QV_LOG_INFO(kLogTarget, "System idle detected, starting periodic vacuum (last vacuum was {} days ago)",
              age / 86400);
  // start_vacuum returns once its thread is running, so the time saved here is that of the start.
  if (auto r = start_vacuum(); r) {
    {
      std::unique_lock lock(vacuum_mutex_);
      last_vacuum_time_ = now_tp;
    }
    if (auto conn = persistent_connection()) {
      auto st = conn->get().prepare(
          "INSERT OR REPLACE INTO metadata (key, value) VALUES ('last_vacuum_time', ?)");
      Result<void> w = st ? st->bind(1, unix_secs(now_tp)) : Result<void>(fail(st.error()));
      if (w) w = st->run();
      if (!w) QV_LOG_WARN(kLogTarget, "Failed to save last vacuum time: {}", w.error().message());
    }
    QV_LOG_INFO(kLogTarget, "Periodic vacuum completed successfully");
  } else {
    QV_LOG_WARN(kLogTarget, "Periodic vacuum failed: {}", r.error().message());
  }
  // The baseline restarts after a refused start too, so another quiet period must pass before the
  // next try.
  state = PeriodicVacuumState{now(), folder_count()};
}

}  // namespace qv
