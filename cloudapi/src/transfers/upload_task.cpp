// The task model: accessors (one field lock at a time), the status setter with its follow-up
// jobs, pause and resume, and the manager's row writes.
#include "transfers/upload_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "config/settings.h"
#include "core/globalvars.h"
#include "core/text.h"
#include "store/user_data_db.h"
#include "transfers/transfer_hooks.h"

namespace qv {

// Holds the working state of an upload task and keeps it in step with the map of tasks and with
// the stored rows. A row is written from a copy of the task's stored record and tagged with a
// number from next_task_order; key and number together let a task touch its own row and not that
// of a later task with the same path. Status changes go through set_upload_task_status, which
// stamps the time, starts the provider's hook, reports remote uploads and reorders the map on a
// fatal error. The path helpers split Windows or slash paths into components, so comparisons
// ignore the kind of separator.
std::string_view transfer_status_text(TransferState state) {
  switch (state) {
    case TransferState::WaitingforPreprocessing: return "WaitingforPreprocessing";
    case TransferState::Preprocessing: return "Preprocessing";
    case TransferState::Cancel: return "Cancel";
    case TransferState::Transfer: return "Transfer";
    case TransferState::Pause: return "Pause";
    case TransferState::Finish: return "Finish";
    case TransferState::Skipped: return "Skipped";
    case TransferState::Inqueue: return "Inqueue";
    case TransferState::Ignored: return "Ignored";
    case TransferState::Error: return "Error";
    case TransferState::FatalError: return "FatalError";
  }
  return "Error";
}

// One remembered status seeds both the pause and the error memory, so a restored task has
// something to return to before it was ever paused or failed here. A row_order of -1 means no row
// has been written for this object; next_task_order counts up from 0, so it hands out no such
// number.
UploadTask::UploadTask(Requester r, TransferStatus initial, TransferStatus remembered, std::uint64_t delay,
                       TransferTaskType type, UploadTaskRecord record, EntryHandle e, FileTime now, FileTime queued)
    : requester(std::move(r)),
      queued_at(queued),
      delay_secs(delay),
      status(std::move(initial)),
      updated_at(now),
      status_before_pause(remembered),
      status_before_error(remembered),
      error_count(0),
      stored(Stored{type, std::move(record)}),
      entry(std::move(e)),
      transferred_bytes(0),
      row_order(-1) {}

UploadTask::~UploadTask() {
  // The stored entry of a pending upload into an encrypted folder reads the plain entry through
  // its target, and the plain entry's crypt link holds the stored entry: completion and cancel
  // cut that ring, and a task dropped otherwise (removed after a failure, or at shutdown) cuts
  // it here, or the three entries would keep each other alive.
  if (EntryHandle e = entry.get()) {
    if (EntryHandle target = entry_target_link(*e)) set_link_cell(target->cells().linked_entry, EntryHandle{});
  }
}

// ---- task map --------------------------------------------------------------------------------

UploadTaskHandle TaskMap::find(std::string_view key) const {
  // A linear scan in list order; a missing key gives a null handle, which callers have to test.
  for (const auto& [k, t] : items_) {
    if (k == key) return t;
  }
  return nullptr;
}

// A known key keeps its place in the list and only its task is swapped; a new key goes to the end.
// Inserting b into [a, b, c] changes b in place, while inserting d gives [a, b, c, d].
void TaskMap::insert(std::string key, UploadTaskHandle task) {
  for (auto& item : items_) {
    if (item.first == key) {
      item.second = std::move(task);
      return;
    }
  }
  items_.emplace_back(std::move(key), std::move(task));
}

// Keeps the order of the remaining tasks, at the cost of shifting those behind the gap. The handle
// is moved out before the erase destroys the item.
UploadTaskHandle TaskMap::remove(std::string_view key) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == key) {
      auto t = std::move(it->second);
      items_.erase(it);
      return t;
    }
  }
  return nullptr;
}

// Fills the gap with the last item instead of shifting, so the order changes: removing b from [a,
// b, c, d] leaves [a, d, c].
UploadTaskHandle TaskMap::swap_remove(std::string_view key) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == key) {
      auto t = std::move(it->second);
      // When the match is the last item there is no gap to fill, and the test avoids moving the
      // item onto itself.
      if (std::next(it) != items_.end()) *it = std::move(items_.back());
      items_.pop_back();
      return t;
    }
  }
  return nullptr;
}

// Searches by object identity, not by key, so another task that has since taken the same path is
// left alone. The key is returned so the caller can insert the task again under it.
std::optional<std::string> TaskMap::remove_task(const UploadTask& task) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->second.get() == &task) {
      std::string key = std::move(it->first);
      items_.erase(it);
      return key;
    }
  }
  return std::nullopt;
}

// ---- manager and rows ------------------------------------------------------------------------

TransferManager::TransferManager(std::optional<std::filesystem::path> legacy, std::shared_ptr<sqlite::Pool> pool,
                                 TransferClock c)
    : legacy_db_path(std::move(legacy)),
      db(std::move(pool)),
      clock(c ? std::move(c) : system_async_clock()),
      stopped(false),
      next_order(0) {}

Result<TransferManagerHandle> init_transfer_tasks_db(std::shared_ptr<sqlite::Pool> pool,
                                                     std::optional<std::filesystem::path> legacy,
                                                     TransferClock clock) {
  // The table has to be ready before a manager exists, since the row functions use it without
  // checking; a failure here gives no manager.
  if (auto r = prepare_transfer_tasks_table(*pool); !r) return fail(r.error());
  return std::make_shared<TransferManager>(std::move(legacy), std::move(pool), std::move(clock));
}

namespace {
std::atomic<bool> g_main_db_created{false};
}

Result<TransferManagerHandle> MAIN_DB() {
  // The static is initialised once, even with several threads calling at the same time. A failed
  // result is kept as well, so later calls return the same error and do not try again.
  static const Result<TransferManagerHandle> built = [] {
    auto m = init_transfer_tasks_db(USER_DATA_DB_POOL(), legacy_transfers_db_path(data_dir()));
    g_main_db_created.store(true);
    return m;
  }();
  return built;
}

// Tells whether MAIN_DB has already run, without calling it and thereby building the manager. The
// flag is set after the attempt, whatever its result.
bool main_db_created() { return g_main_db_created.load(); }

// Reads and increments under one write lock, so two callers cannot get the same number: a counter
// at 7 returns 7 and becomes 8. A number taken for a write that then fails is not given back, so
// gaps are normal.
std::int64_t next_task_order(TransferManager& m) {
  return m.next_order.write([](std::int64_t& v) { return v++; });
}

namespace {
std::unexpected<AppError> pool_error(const AppError& e) {
  return fail(ErrorKind::Other, "transfers db pool error: " + e.message());
}
}  // namespace

// Returns the order the row was written with. A caller that has a task must put it in row_order,
// as persist_task_row does, or the later updates and deletes by key and order will miss the row.
Result<std::int64_t> persist_upload_task(TransferManager& m, std::string_view key, TransferTaskType type,
                                         const UploadTaskRecord& record) {
  const std::int64_t order = next_task_order(m);
  auto conn = m.db->get();
  if (!conn) return pool_error(conn.error());
  if (auto r = insert_or_replace_task_row(conn->get(), key, order, type, record); !r) return fail(r.error());
  return order;
}

// Goes by the key alone, whatever order the row carries. If no row was changed, one is inserted
// with a fresh order; update_task_row, by contrast, never inserts.
Result<void> update_upload_task_row(TransferManager& m, std::string_view key, TransferTaskType type,
                                    const UploadTaskRecord& record) {
  auto conn = m.db->get();
  if (!conn) return pool_error(conn.error());
  auto changed = update_task_row_columns(conn->get(), key, type, record);
  if (!changed) return fail(changed.error());
  if (*changed) return {};
  return insert_or_replace_task_row(conn->get(), key, next_task_order(m), type, record);
}

Result<bool> delete_task_row(TransferManager& m, std::string_view key) {
  auto conn = m.db->get();
  if (!conn) return pool_error(conn.error());
  return delete_task_row_by_key(conn->get(), key);
}

// Works on a copy of the stored record, so the field is not locked during the database write.
// row_order changes only after success; on failure the task still refers to the row it had.
Result<void> persist_task_row(TransferManager& m, std::string_view key, UploadTask& task) {
  const UploadTask::Stored stored = task.stored.get();
  auto order = persist_upload_task(m, key, stored.type, stored.record);
  if (!order) return fail(order.error());
  task.row_order.set(*order);
  return {};
}

// All or nothing: a failing row returns before the commit, and no task's row_order has been
// touched by then. An empty list succeeds without taking a connection.
Result<void> persist_task_rows(TransferManager& m,
                              const std::vector<std::pair<std::string, UploadTaskHandle>>& tasks) {
  if (tasks.empty()) return {};
  auto conn = m.db->get();
  if (!conn) return pool_error(conn.error());
  // One commit for all: a commit per row costs a file-system sync each.
  auto tx = sqlite::Transaction::begin(conn->get(), sqlite::TransactionMode::Immediate);
  if (!tx) return fail(tx.error());
  std::vector<std::int64_t> orders;
  orders.reserve(tasks.size());
  for (const auto& [key, task] : tasks) {
    const UploadTask::Stored stored = task->stored.get();
    const std::int64_t order = next_task_order(m);
    if (auto r = insert_or_replace_task_row(conn->get(), key, order, stored.type, stored.record); !r) {
      return fail(r.error());
    }
    orders.push_back(order);
  }
  if (auto r = tx->commit(); !r) return r;
  // The orders are handed to the tasks only after the commit, since before it the rows they name
  // could still be lost.
  for (std::size_t i = 0; i < tasks.size(); ++i) tasks[i].second->row_order.set(orders[i]);
  return {};
}

// Matches key and order together. If a task with order 4 has ended and a new one holds the same
// path with order 9, a late update from the first finds no row and leaves the second's row as it
// is.
Result<bool> update_task_row(TransferManager& m, std::string_view key, const UploadTask& task) {
  const UploadTask::Stored stored = task.stored.get();
  auto conn = m.db->get();
  if (!conn) return pool_error(conn.error());
  return update_task_row_columns_of_order(conn->get(), key, task.row_order.get(), stored.type, stored.record);
}

// Uses the same key and order pair as update_task_row; delete_task_row goes by the key alone and
// would also take a later task's row.
Result<bool> delete_task_row_of(TransferManager& m, std::string_view key, const UploadTask& task) {
  auto conn = m.db->get();
  if (!conn) return pool_error(conn.error());
  return delete_task_row_of_order(conn->get(), key, task.row_order.get());
}

// Writes the row under the new key and deletes the old one in a single transaction, so a stop
// halfway cannot leave the task with two rows or none.
Result<void> move_task_row(TransferManager& m, std::string_view from, std::string_view to, UploadTask& task) {
  const UploadTask::Stored stored = task.stored.get();
  const std::int64_t order = next_task_order(m);
  auto conn = m.db->get();
  if (!conn) return pool_error(conn.error());
  auto tx = sqlite::Transaction::begin(conn->get(), sqlite::TransactionMode::Immediate);
  if (!tx) return fail(tx.error());
  if (auto r = insert_or_replace_task_row(conn->get(), to, order, stored.type, stored.record); !r) return r;
  // This still needs the old row_order, which is why the new one is set only after the commit. A
  // row of another task under the old key has a different order and stays.
  if (auto r = delete_task_row_of_order(conn->get(), from, task.row_order.get()); !r) return fail(r.error());
  if (auto r = tx->commit(); !r) return r;
  task.row_order.set(order);
  return {};
}

void delete_rows_from_db(TransferManager& m, const std::vector<StoredRowId>& rows) {
  if (rows.empty()) return;
  auto conn = m.db->get();
  if (!conn) {
    provider_log(LogLevel::Error, "transfers db pool error in delete_rows_from_db: " + conn.error().message());
    return;
  }
  // One commit for all of them: a pass removes up to a slot limit's worth of tasks while it
  // holds the task map, and a commit per row costs a file-system sync each. Without the
  // transaction each row still goes on its own.
  auto tx = sqlite::Transaction::begin(conn->get(), sqlite::TransactionMode::Immediate);
  if (!tx) provider_log(LogLevel::Error, "delete task rows without a transaction: " + tx.error().diagnostic());
  // A row that fails is logged and the loop goes on, so one bad row does not hold back the others.
  for (const auto& row : rows) {
    if (auto r = delete_task_row_of_order(conn->get(), row.key, row.order); !r) {
      provider_log(LogLevel::Error,
                   fmt::format("delete task row {} failed: {}", row.key, r.error().diagnostic()));
    }
  }
  if (!tx) return;
  if (auto committed = tx->commit(); !committed) {
    // A failed commit undoes the deletes of the whole batch, so each row is logged as failed,
    // including those whose own delete had succeeded.
    for (const auto& row : rows) {
      provider_log(LogLevel::Error,
                   fmt::format("delete task row {} failed: {}", row.key, committed.error().diagnostic()));
    }
  }
}

void remove_keys_from_db(TransferManager& m, std::vector<std::string> keys) {
  auto conn = m.db->get();
  if (!conn) {
    provider_log(LogLevel::Error, "transfers db pool error in remove_keys_from_db: " + conn.error().message());
    return;
  }
  for (const auto& key : keys) (void)delete_task_row_by_key(conn->get(), key);
}

// ---- accessors -------------------------------------------------------------------------------

EntryHandle upload_task_entry(const UploadTask& t) { return t.entry.get(); }
void set_upload_task_entry(UploadTask& t, EntryHandle entry) { t.entry.set(std::move(entry)); }
TransferStatus upload_task_status(const UploadTask& t) { return t.status.get(); }
TransferStatus upload_task_retry_status(const UploadTask& t) { return t.status_before_error.get(); }
void set_upload_task_retry_status(UploadTask& t, TransferStatus s) { t.status_before_error.set(std::move(s)); }
std::uint64_t upload_task_transferred_bytes(const UploadTask& t) { return t.transferred_bytes.get(); }
UploadTaskRecord upload_task_source(const UploadTask& t) {
  return t.stored.read([](const UploadTask::Stored& s) { return s.record; });
}
UploadTask::Stored upload_task_kind_and_source(const UploadTask& t) { return t.stored.get(); }
bool is_copy_upload_task(const UploadTask& t) {
  return t.stored.read([](const UploadTask::Stored& s) { return s.type == TransferTaskType::Copy; });
}

// The size of the live entry wins; the size in the record serves a task that has no entry.
std::uint64_t upload_task_total_size(const UploadTask& t) {
  if (auto e = upload_task_entry(t)) return entry_size(*e);
  return t.stored.read([](const UploadTask::Stored& s) { return s.record.size; });
}

// The name comes from the entry's link target where there is one, otherwise from the record; a
// remote upload always uses the record's file name. The entry lock is taken while the stored lock
// is held, so code that holds the entry lock must not ask for the stored one.
std::string upload_task_target_path(const UploadTask& t) {
  return t.stored.read([&](const UploadTask::Stored& s) {
    std::string name = s.record.filename;
    if (s.type != TransferTaskType::RemoteUpload) {
      if (auto e = t.entry.get()) {
        if (auto link = entry_target_link(*e)) name = entry_name(*link);
      }
    }
    return path_to_slash_string(join_windows_path(s.record.dest_path, name));
  });
}

// 0 stands for a task without an operator, and also for a kind outside the enum.
std::int32_t operator_type_code(const std::optional<TransferOperator>& op) {
  if (!op) return 0;
  switch (operator_kind(*op)) {
    case OperatorKind::User: return 1;
    case OperatorKind::Backup: return 2;
    case OperatorKind::RemoteUpload: return 3;
  }
  return 0;
}

// The fields are read one after another and may come from slightly different moments. The status
// is copied once, so its text, code and message do agree. The message is filled only for the two
// error states.
UploadTaskInfo upload_task_to_info(const UploadTask& t) {
  UploadTaskInfo info;
  info.target_path = upload_task_target_path(t);
  info.display_path = info.target_path;
  info.total_size = upload_task_total_size(t);
  info.transferred_bytes = upload_task_transferred_bytes(t);
  const TransferStatus s = upload_task_status(t);
  info.status = std::string(transfer_status_text(s.state));
  if (s.is(TransferState::Error) || s.is(TransferState::FatalError)) info.message = s.message;
  info.status_code = static_cast<std::int32_t>(s.state);
  info.operator_type = operator_type_code(t.stored.read([](const UploadTask::Stored& st) { return st.record.origin; }));
  return info;
}

std::uint64_t upload_task_count(const TransferManager& m) {
  return m.tasks.read([](const TaskMap& map) { return static_cast<std::uint64_t>(map.size()); });
}

// ---- names and paths -------------------------------------------------------------------------

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

struct SplitPath {
  std::string prefix;  // drive ("C:")
  bool rooted = false;
  // These are views into the string given to split_windows, so that string must outlive the
  // struct.
  std::vector<std::string_view> parts;
};

// Runs of separators count as one. "C:\a\\b" gives prefix "C:", rooted, parts a and b; "C:a" gives
// the same prefix but is not rooted.
SplitPath split_windows(std::string_view p) {
  SplitPath out;
  std::size_t i = 0;
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    out.prefix = std::string(p.substr(0, 2));
    i = 2;
  }
  if (i < p.size() && is_sep(p[i])) out.rooted = true;
  while (i < p.size()) {
    while (i < p.size() && is_sep(p[i])) ++i;
    std::size_t j = i;
    while (j < p.size() && !is_sep(p[j])) ++j;
    // Nothing lies between i and j when the path ends in separators, and no empty part is added
    // for that.
    if (j > i) {
      std::string_view part = p.substr(i, j - i);
      // An inner "." is no component (only a leading one is kept).
      if (part != "." || out.parts.empty()) out.parts.push_back(part);
    }
    i = j;
  }
  return out;
}

}  // namespace

std::string path_to_slash_string(std::string_view path) {
  const SplitPath s = split_windows(path);
  std::string out = s.prefix;
  if (s.rooted) out += '/';
  for (auto part : s.parts) {
    if (part == ".") {
      out += "./";
    } else if (part == "..") {
      out += "../";
    } else {
      out += to_lossy_utf8(part);
      out += '/';
    }
  }
  // The loop leaves a slash after the last part. It is dropped unless the input ended in a
  // backslash: "a/b/" becomes "a/b", but "a\b\" becomes "a/b/". The size test keeps a lone "/".
  if (out.size() > 1 && out.back() == '/' && !(!path.empty() && path.back() == '\\')) out.pop_back();
  return out;
}

// Compares whole components, so "C:/ab" does not start with "C:/a", while "C:\a\b" does. Letter
// case counts, in the drive letter too.
bool path_starts_with(std::string_view path, std::string_view prefix) {
  const SplitPath a = split_windows(path), b = split_windows(prefix);
  if (a.prefix != b.prefix || a.rooted != b.rooted || b.parts.size() > a.parts.size()) return false;
  return std::equal(b.parts.begin(), b.parts.end(), a.parts.begin());
}

// Each path being a prefix of the other means equal components, so "a\b\" equals "a/b".
bool slash_paths_equal(std::string_view a, std::string_view b) {
  return path_starts_with(a, b) && path_starts_with(b, a);
}

// The rest is joined with backslashes whatever the input used: "C:/a/b/c" without "C:/a" gives
// "b\c". Equal paths give an empty string, whereas nullopt means the prefix did not match.
std::optional<std::string> path_strip_prefix(std::string_view path, std::string_view prefix) {
  if (!path_starts_with(path, prefix)) return std::nullopt;
  const SplitPath a = split_windows(path), b = split_windows(prefix);
  std::string rest;
  for (std::size_t i = b.parts.size(); i < a.parts.size(); ++i) {
    if (!rest.empty()) rest += '\\';
    rest += a.parts[i];
  }
  return rest;
}

std::string entry_name_via_link(const Entry& entry, const std::string& fallback) {
  if (auto link = entry_target_link(entry)) return entry_name(*link);
  return fallback;
}

// Only the part after the last dot counts, in lower case: "x.tar.GZ" is looked up as "gz". Leading
// dots of a listed entry are skipped, so ".gz" and "gz" mean the same. A name without a dot is not
// ignored.
bool is_upload_ignored_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(file_name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto listed = system_settings_clone().upload_ignored_extensions;
  return std::any_of(listed.begin(), listed.end(), [&](const std::string& e) {
    std::string_view v = e;
    while (!v.empty() && v.front() == '.') v.remove_prefix(1);
    return v == ext;
  });
}

// ---- status and control ----------------------------------------------------------------------

boost::asio::any_io_executor transfer_job_executor() {
  // Stays on the runtime that is already running the caller; a call from a thread outside any
  // runtime goes to the transfer runtime.
  if (Runtime* rt = Runtime::current()) return rt->get_executor();
  return TRANSFER_RUNTIME().get_executor();
}

namespace {

// Starts a provider call for the task's entry and forgets it.
template <class Call>
void spawn_provider_job(const UploadTaskHandle& t, Call call) {
  EntryHandle e = upload_task_entry(*t);
  if (!e) return;
  // The lambda captures nothing and takes what it needs as parameters, because a coroutine copies
  // parameters into its frame but not the captures of its closure. With captures, the detached job
  // would read a closure that is already gone.
  auto job = [](CloudStorageApiHandle api, UploadTaskHandle task, Call c) -> boost::asio::awaitable<void> {
    (void)co_await c(*api, task);
  };
  spawn(transfer_job_executor(), job(entry_api(*e), t, std::move(call))).detach();
}

// The id in a remote source comes first, then the one in a remote-upload operator. Without either,
// set_upload_task_status sends no remote event.
std::optional<std::string> remote_upload_id(const UploadTask& t) {
  return t.stored.read([](const UploadTask::Stored& s) -> std::optional<std::string> {
    if (source_kind(s.record.entry_source) == SourceKind::RemoteGrpc) return source_text(s.record.entry_source);
    if (s.record.origin && operator_kind(*s.record.origin) == OperatorKind::RemoteUpload) return operator_first(*s.record.origin);
    return std::nullopt;
  });
}

}  // namespace

void set_upload_task_status(const UploadTaskHandle& t, TransferStatus status) {
  TransferManagerHandle owner = t->owner.get().lock();
  // The time is stamped even if the status turns out to be the same, so repeating a status still
  // refreshes the task. A task without a living manager uses the system's file time instead of the
  // manager's clock.
  t->updated_at.set(owner ? owner->now() : file_time_now());
  // Comparing and storing happen under one lock, so when two threads set the same status only one
  // of them goes on to the hook and the event.
  const bool changed = t->status.write([&](TransferStatus& cur) {
    if (cur == status) return false;
    cur = status;
    return true;
  });
  if (!changed) return;
  spawn_provider_job(t, [](const CloudStorageApi& api, UploadTaskHandle task) { return api.upload_task_hook(task); });
  if (auto id = remote_upload_id(*t)) {
    if (auto dispatch = transfer_service_hooks().dispatch_remote_upload_event) {
      const bool failed = status.is(TransferState::Error) || status.is(TransferState::FatalError);
      dispatch(*id, static_cast<std::int32_t>(status.state), failed ? status.message : std::string());
    }
  }
  if (status.is(TransferState::FatalError) && owner) {
    owner->tasks.write([&](TaskMap& map) {
      // Taking the task out and inserting it under its own key moves it to the end: with b
      // failing, [a, b, c] becomes [a, c, b]. A task no longer in the map is not found and so is
      // not brought back.
      if (auto key = map.remove_task(*t)) map.insert(std::move(*key), t);
    });
  }
}

void pause_upload_task(const UploadTaskHandle& t) {
  // A second pause must stop here; otherwise Pause itself would be stored as the status to return
  // to, and a resume would leave the task paused.
  if (upload_task_status(*t).is(TransferState::Pause)) return;
  t->status_before_pause.set(upload_task_status(*t));
  set_upload_task_status(t, TransferState::Pause);
  spawn_provider_job(t, [](const CloudStorageApi& api, UploadTaskHandle task) { return api.on_upload_paused(task); });
}

// Does nothing unless the task is paused, so a stale remembered status cannot overwrite a running
// one. The provider gets the general status hook from the setter as well as the resume call.
void resume_upload_task(const UploadTaskHandle& t) {
  if (!upload_task_status(*t).is(TransferState::Pause)) return;
  set_upload_task_status(t, t->status_before_pause.get());
  spawn_provider_job(t, [](const CloudStorageApi& api, UploadTaskHandle task) { return api.on_upload_resumed(task); });
}

bool upload_task_has_entry(const UploadTask& t, const EntryKey& key) {
  EntryHandle e = upload_task_entry(t);
  return e && entry_key(*e) == key;
}

void update_upload_info_by_key(TransferManager& m, const EntryKey& key) {
  // Picks the first task in map order that has this entry and holds the map only for the search;
  // the handle keeps the task alive afterwards.
  UploadTaskHandle task = m.tasks.read([&](const TaskMap& map) -> UploadTaskHandle {
    for (const auto& [k, t] : map.items()) {
      if (upload_task_has_entry(*t, key)) return t;
    }
    return nullptr;
  });
  if (!task) return;
  // An empty result means there is nothing to save: a remote upload, or a task without an entry.
  // The lock order is stored, then entry, as in upload_task_target_path.
  auto snapshot = task->stored.write([&](UploadTask::Stored& s) -> std::optional<UploadTask::Stored> {
    if (s.type == TransferTaskType::RemoteUpload) return std::nullopt;
    EntryHandle e = task->entry.get();
    if (!e) return std::nullopt;
    s.record.upload_string = entry_shadow_id(*e);
    return s;
  });
  if (!snapshot) return;
  const std::string target = upload_task_target_path(*task);
  // Only the task's own row: none is left once it ended, and a later task may own the key.
  if (auto r = update_task_row(m, target, *task); !r) {
    provider_log(LogLevel::Warn,
                 fmt::format("update upload info into db by key {} returns error {}", target, r.error().diagnostic()));
  }
}

// The list holds the tasks passed in, while the count covers the whole map, so the two can differ.
void publish_upload_tasks_changed(const TransferManager& m, std::vector<UploadTaskInfo> infos) {
  TASK_EVENT_BROADCAST().send(UploadTasks{std::move(infos), upload_task_count(m)});
}

}  // namespace qv
