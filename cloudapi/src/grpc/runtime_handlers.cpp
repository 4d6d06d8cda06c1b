// The tables are read shard by shard while the file system keeps working, so a reply is a
// snapshot whose counts need not agree with its rows. A caller held in a root folder sees only
// the rows below that root, with paths as it names them.
#include "grpc/runtime_handlers.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "account/account_client.h"
#include "api/localfs/apilocalfile.h"
#include "config/settings.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/sysinfo.h"
#include "core/text.h"
#include "core/version.h"
#include "config/provider_tables.h"
#include "entry/entry.h"
#include "fs/fs.h"
#include "fs/requester.h"
#include "grpc/caller.h"
#include "grpc/file_record.h"
#include "net/http_client.h"
#include "platform/machine_identity.h"
#include "quorvalent.pb.h"
#include "store/core_registries.h"
#include "store/dir_cache.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

// GetRunningInfo waits this long between its two readings of the process's CPU time, so such a
// call takes at least 200 ms to answer.
constexpr auto kCpuWindow = std::chrono::milliseconds(200);
// A rate whose window has not rolled for this long is stale: nothing moves.
constexpr std::uint64_t kStaleRateIntervals = 2000ULL * 10'000ULL;

google::protobuf::Timestamp timestamp_of(std::chrono::system_clock::time_point t) {
  return filetime_to_timestamp(file_time_from_system(t));
}

// Gives the throttler's figure, or 0 once its window is stale. The limit is 2000 times 10,000
// intervals, which is 2 seconds in file-time units of 100 ns: a window that started 3 seconds ago
// gives 0, one that started 1 second ago gives the throttler's figure.
double current_rate(const Throttler& throttler) {
  const std::uint64_t now = file_time_from_system(std::chrono::system_clock::now()).intervals;
  const std::uint64_t start = throttler.window_start().intervals;
  // Both values are unsigned, so now > start is tested before the subtraction: with a start later
  // than now, as after the system clock was set back, the difference would wrap to a huge number
  // and read as stale.
  if (now > start && now - start > kStaleRateIntervals) return 0;
  return throttler.bytes_per_second();
}

// Entries held by something besides the cache and the copy of the listing being read.
bool referenced_in_copy(const EntryHandle& child) { return child.use_count() > 2; }

// The requester's own name, else the process's name from /proc/<pid>/comm.
std::optional<std::string> requester_name(const Requester& r) {
  if (r.process_name) return r.process_name;
  if (!r.process_id) return std::nullopt;
  std::string name = read_process_identity(*r.process_id).name;
  // An empty name becomes nullopt, so callers have a single case for an unknown name.
  if (name.empty()) return std::nullopt;
  return name;
}

// Name and process id as one text: "cp" with id 412 gives "cp(412)", an unknown name gives
// "(412)", and without an id the name stands alone, which may be empty.
std::string requester_text(const Requester& r) {
  const std::string name = requester_name(r).value_or("");
  if (!r.process_id) return name;
  return fmt::format("{}({})", name, *r.process_id);
}

// Unlike requester_text this uses just the name the requester carries and does not look one up: id
// 412 without a name gives ProcessInfo { pid: 412, extra_info: None }. A missing id is written as
// 0.
std::string requester_debug(const Requester& r) {
  return fmt::format("ProcessInfo {{ pid: {}, extra_info: {} }}", r.process_id ? *r.process_id : 0,
                     r.process_name ? debug_quote(*r.process_name) : "None");
}

// The result can be null, so each user below tests it first.
VirtualFs* file_system() { return process_vfs(); }

// handles_seen_by builds rows just from records that have an entry, so the handlers may
// dereference record.entry without a test.
struct HandleRow {
  std::uint64_t fh = 0;
  OpenFileHandle record;
  std::string path;  // as the caller names it
};
// The open handles whose entries lie inside the caller's root; folders only when asked.
std::vector<HandleRow> handles_seen_by(const TokenData& caller, bool with_folders) {
  std::vector<HandleRow> rows;
  VirtualFs* fs = file_system();
  if (!fs) return rows;
  // The loop moves records out, which relies on records() returning a copy and not the live table.
  for (auto& [fh, record] : fs->fh_table->records()) {
    if (!record.entry || (!with_folders && !entry_is_file(*record.entry))) continue;
    // The path is worked out before the record is moved into its row, since the move takes the
    // entry with it. A handle outside the caller's root has no path and gives no row.
    std::optional<std::string> path = path_seen_by_caller(caller, entry_full_path(*record.entry));
    if (path) rows.push_back({fh, std::move(record), to_lossy_utf8(*path)});
  }
  return rows;
}

}  // namespace

// Works on bytes, not characters. "johnathan" has 9 bytes, so head is 4 and tail 5, giving
// "john***than". Four characters of 3 bytes each make 12 bytes: head 4 falls inside the second
// character and moves back to 3, tail 8 falls inside the third and moves on to 9, so just the
// first and last character remain.
std::string masked_user_name(std::string_view name) {
  if (name.size() <= 8) return std::string(name);
  // Cut by bytes, moved to whole characters so the reply stays valid text.
  auto continuation = [&](std::size_t i) { return i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80; };
  // More than 8 bytes are left here, so tail is at least 5 and lies behind head. The loops below
  // move head down and tail up, so the two parts cannot overlap.
  std::size_t head = 4, tail = name.size() - 4;
  while (head > 0 && continuation(head)) --head;
  while (tail < name.size() && continuation(tail)) ++tail;
  return fmt::format("{}***{}", name.substr(0, head), name.substr(tail));
}

std::vector<LogFileRow> list_log_files(const std::filesystem::path& folder) {
  std::vector<LogFileRow> rows;
  std::error_code ec;
  // Opening and stepping both report through ec: a folder that cannot be opened gives no rows, and
  // an error midway ends the loop with the rows found so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    // lstat looks at the link itself, so a symbolic link fails the regular-file test even when it
    // points to a log. A file removed since the folder was read makes lstat fail and is left out.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    rows.push_back({to_lossy_utf8(it->path().filename().native()), modified, static_cast<std::uint64_t>(st.st_size)});
  }
  // The stable sort keeps files with equal times in the order the folder listed them.
  std::stable_sort(rows.begin(), rows.end(), [](const LogFileRow& a, const LogFileRow& b) { return a.modified > b.modified; });
  return rows;
}

// The lambdas capture nothing and read process-wide state when they run, so an answer shows the
// moment of the call and not that of the registration.
void add_runtime_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<pb::Empty, pb::GetSystemInfoResult>(
      service, env, "GetSystemInfo", [](HandlerContext&, const pb::Empty&) -> awaitable<Reply<pb::GetSystemInfoResult>> {
        const VerolinClient& account = VEROLIN_CLIENT();
        const SystemStatus status = system_status_text();
        pb::GetSystemInfoResult out;
        out.set_is_logged_in(account.is_account_logged_in());
        // A name of 8 bytes or fewer goes out whole even here; with no name the field stays unset.
        if (auto name = account.account_user_name()) out.set_user_name(masked_user_name(*name));
        out.set_system_ready(status.initialized);
        if (status.message) out.set_system_message(*status.message);
        out.set_has_error(status.failed);
        out.set_device_power_type(DEVICE_POWER_TYPE());
        co_return out;
      });

  register_unary<pb::Empty, pb::GetRuntimeInfoResult>(
      service, env, "GetRuntimeInfo", [](HandlerContext&, const pb::Empty&) -> awaitable<Reply<pb::GetRuntimeInfoResult>> {
        const std::string device = SYSTEM_SETTINGS().read([](const SystemSettings& s) { return s.device_name; });
        pb::GetRuntimeInfoResult out;
        // Field names follow the schema; field 1 carries the product, field 4 the system.
        out.set_os_info(fmt::format("{}({})", APP_NAME, device));
        out.set_product_version(fmt::format("{} Build {}", app_version_string(), build_time_string()));
        out.set_library_version(fmt::format("{} Build {}", CLOUDAPI_VERSION, CLOUDAPI_BUILD_TIME));
        out.set_platform(platform_text());
        co_return out;
      });

  register_unary<pb::Empty, pb::GetRunningInfoResult>(
      service, env, "GetRunningInfo", [](HandlerContext&, const pb::Empty&) -> awaitable<Reply<pb::GetRunningInfoResult>> {
        pb::GetRunningInfoResult out;
        const auto first_at = std::chrono::steady_clock::now();
        // The load is the growth of the process's CPU time between two readings, divided by the
        // time that passed.
        const std::optional<double> first = process_cpu_seconds();
        boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, kCpuWindow);
        // The wait suspends this coroutine and leaves its thread free for other work.
        co_await wait.async_wait(boost::asio::use_awaitable);
        const std::optional<double> second = process_cpu_seconds();
        // The time is measured because the timer may fire late; dividing by the nominal 200 ms
        // would then give too high a load.
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_at).count();
        // If a reading is missing, the CPU figure and both memory figures stay unset.
        if (first && second && elapsed > 0) {
          // Percent of the whole machine: 0.1 CPU seconds within 0.2 seconds is 50 percent of one
          // processor, and with CPU_TOPOLOGY() at 4 the reply says 12.5.
          out.set_cpu_usage((*second - *first) / elapsed * 100.0 / static_cast<double>(CPU_TOPOLOGY()));
          out.set_memory_used_kb(process_memory().rss_bytes >> 10);
          out.set_total_memory_kb(SYSTEM_TOTAL_MEMORY() >> 10);
        }
        const auto up = std::chrono::system_clock::now() - service_start_time();
        // The system clock can be set back, so a negative span is reported as 0.
        out.set_uptime_secs(up.count() > 0 ? std::chrono::duration<double>(up).count() : 0.0);
        if (VirtualFs* fs = file_system()) {
          // Fields 4 to 7 by number: open handles, cached folders, local entries, stored items.
          out.set_runtime_task_count(fs->fh_table->size());
          // The file system may have no folder cache; both counts taken from it are then 0.
          out.set_runtime_alive_tasks(fs->dir_cache ? fs->dir_cache->folder_count() : 0);
          out.set_dir_cache_entry_count(fs->local_entries->size());
          out.set_worker_threads(fs->dir_cache ? fs->dir_cache->db_item_count() : 0);
        }
        GlobalRateLimiter& rates = GLOBAL_RATE_LIMITER();
        out.set_download_speed(current_rate(rates.download_throttler));
        out.set_upload_speed(current_rate(rates.upload_throttler));
        co_return out;
      });

  register_unary<pb::Empty, google::protobuf::StringValue>(
      service, env, "GetMachineId", [](HandlerContext&, const pb::Empty&) -> awaitable<Reply<google::protobuf::StringValue>> {
        google::protobuf::StringValue out;
        out.set_value(device_id());
        co_return out;
      });

  register_unary<pb::Empty, pb::ListLogFilesResult>(
      service, env, "ListLogFiles", [](HandlerContext&, const pb::Empty&) -> awaitable<Reply<pb::ListLogFilesResult>> {
        // The listing blocks on the disk, so it runs through spawn_blocking while the coroutine
        // waits for the rows.
        const std::vector<LogFileRow> rows = co_await spawn_blocking([] { return list_log_files(data_dir() / "log"); });
        std::vector<std::string> names;
        for (const LogFileRow& row : rows) names.push_back(row.name);
        // The loop below pairs tokens[i] with rows[i], so tokens_for has to return one token per
        // name in the order given.
        const std::vector<std::string> tokens = LOG_FILE_TOKENS().tokens_for(names);
        pb::ListLogFilesResult out;
        for (std::size_t i = 0; i < rows.size(); ++i) {
          pb::LogFileInfo* info = out.add_log_files();
          info->set_download_path(fmt::format("/log/{}", rows[i].name));
          *info->mutable_modified_time() = timestamp_of(rows[i].modified);
          info->set_size(rows[i].size);
          info->set_download_token(tokens[i]);
        }
        co_return out;
      });

  register_unary<pb::Empty, pb::GetServiceCapabilitiesResult>(
      service, env, "GetServiceCapabilities",
      [](HandlerContext&, const pb::Empty&) -> awaitable<Reply<pb::GetServiceCapabilitiesResult>> {
        pb::GetServiceCapabilitiesResult out;
        out.set_restart_available(is_restart_available());
        out.set_self_update_enabled(is_self_update_enabled());
        co_return out;
      });

  register_unary<pb::Empty, pb::GetOpenFileHandlesResult>(
      service, env, "GetOpenFileHandles",
      [](HandlerContext& ctx, const pb::Empty&) -> awaitable<Reply<pb::GetOpenFileHandlesResult>> {
        pb::GetOpenFileHandlesResult out;
        for (const HandleRow& row : handles_seen_by(ctx.caller, true)) {
          pb::OpenFileHandleInfo* info = out.add_handles();
          info->set_handle(row.fh);
          // A copy, because the id is replaced while the row is const. The recorded id may be that
          // of a thread; once mapped, the id, text and name in the reply refer to the process.
          Requester who = row.record.requester;
          if (who.process_id) who.process_id = process_of_thread(*who.process_id);
          info->set_process_id(who.process_id.value_or(0));
          info->set_process(requester_text(who));
          info->set_path(row.path);
          info->set_is_dir(entry_is_dir(*row.record.entry));
          *info->mutable_open_time() = timestamp_of(row.record.opened_at);
          if (auto name = requester_name(who)) info->set_process_name(*name);
        }
        co_return out;
      });

  register_unary<pb::GetOpenFileTableRequest, pb::GetOpenFileTableResult>(
      service, env, "GetOpenFileTable",
      [](HandlerContext& ctx, const pb::GetOpenFileTableRequest& req) -> awaitable<Reply<pb::GetOpenFileTableResult>> {
        pb::GetOpenFileTableResult out;
        for (const HandleRow& row : handles_seen_by(ctx.caller, req.include_dir()))
          (*out.mutable_open_files())[row.fh] = fmt::format("process: {} process:{} path:{}", requester_debug(row.record.requester),
                                                            requester_text(row.record.requester), row.path);
        // The size of the table behind LOCAL_FS_ROOT_API(), not the number of rows above: the
        // caller's root and include_dir do not narrow it.
        out.set_total_count(LOCAL_FS_ROOT_API()->openfile_table().size());
        co_return out;
      });

  register_unary<pb::Empty, pb::GetTempFileTableResult>(
      service, env, "GetTempFileTable",
      [](HandlerContext& ctx, const pb::Empty&) -> awaitable<Reply<pb::GetTempFileTableResult>> {
        pb::GetTempFileTableResult out;
        VirtualFs* fs = file_system();
        if (!fs) co_return out;
        // The set sorts the paths and drops repeats, since two keys can become the same text in
        // to_lossy_utf8. The count is taken from the set, so it matches the listed paths.
        std::set<std::string> paths;
        for (const auto& [key, entry] : fs->local_entries->all())
          if (auto seen = path_seen_by_caller(ctx.caller, key)) paths.insert(to_lossy_utf8(*seen));
        for (const std::string& p : paths) out.add_paths(p);
        out.set_count(paths.size());
        co_return out;
      });

  register_unary<pb::Empty, pb::GetDirCacheTableResult>(
      service, env, "GetDirCacheTable",
      [](HandlerContext& ctx, const pb::Empty&) -> awaitable<Reply<pb::GetDirCacheTableResult>> {
        pb::GetDirCacheTableResult out;
        VirtualFs* fs = file_system();
        if (!fs || !fs->dir_cache) co_return out;
        for (const std::string& folder_path : fs->dir_cache->folder_paths()) {
          const std::optional<std::string> seen = path_seen_by_caller(ctx.caller, folder_path);
          if (!seen) continue;
          // The paths were listed earlier, so a folder can have left the cache by now; it is then
          // skipped.
          const std::optional<CachedFolder> folder = fs->dir_cache->get_folder(folder_path);
          if (!folder) continue;
          // operator[] creates the row, so it comes after both tests; earlier it would leave an
          // empty row for a skipped folder. Folders whose paths become the same text share one
          // row, and the later one overwrites it.
          pb::DirCacheEntryInfo& row = (*out.mutable_entries())[to_lossy_utf8(*seen)];
          set_timestamp(*row.mutable_cached_time(), folder->insert_time);
          row.set_dir_cache_time_secs(fs->dir_cache->lifetime_secs(folder_path));
          // The copied listing holds one handle per child and the cache another, so a child with a
          // use count of 2 is idle and one with 3 is counted.
          row.set_referenced_children(static_cast<std::uint64_t>(
              std::count_if(folder->children.begin(), folder->children.end(), referenced_in_copy)));
        }
        co_return out;
      });

  register_unary<pb::FileRequest, pb::StringList>(
      service, env, "GetReferencedEntryPaths",
      [](HandlerContext& ctx, const pb::FileRequest& req) -> awaitable<Reply<pb::StringList>> {
        pb::StringList out;
        VirtualFs* fs = file_system();
        if (!fs || !fs->dir_cache) co_return out;
        // The request names the folder as the caller sees it, so the path is mapped before the
        // lookup. The copy has to live through the loop, because its handles are part of the count
        // referenced_in_copy expects.
        const std::optional<CachedFolder> folder = fs->dir_cache->get_folder(ctx.path_in_root(req.path()));
        if (!folder) co_return out;
        for (const EntryHandle& child : folder->children) {
          // The null test comes first because entry_full_path below needs a real child.
          if (!child || !referenced_in_copy(child)) continue;
          if (auto seen = path_seen_by_caller(ctx.caller, entry_full_path(*child))) out.add_values(to_lossy_utf8(*seen));
        }
        co_return out;
      });
}

}  // namespace qv::grpc
