/*
 * Samples memory and cache figures in a timed loop and logs them as one line. The start function
 * turns an environment variable into a plan and spawns the loop, which gathers a fresh set of
 * figures each round, formats it and, in detailed mode, adds a second line with database file
 * sizes. The allocator's peak is the one value carried from round to round; it lives in the loop's
 * coroutine frame.
 */
#include "fs/memory_diagnostics.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include "cache/disk_cache_store.h"
#include "cache/entry_reader.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/sysinfo.h"
#include "fs/fs.h"
#include "store/dir_cache.h"

namespace qv {
namespace {

constexpr std::string_view kTarget = "cloudapi::memdiag";
// Division by this rounds down, so 1.9 MB is logged as 1 and anything under a megabyte as 0.
constexpr std::uint64_t kMb = 1048576;

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The error_code overload keeps a missing or unreadable file from throwing; it counts as 0, the
// same as a file smaller than 1 MB.
std::uint64_t file_mb(const std::filesystem::path& p) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  return ec ? 0 : size / kMb;
}

// Escapes backslashes and double quotes, so that a quote inside a path can't be taken for the end
// of it: a"b becomes "a\"b".
std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// mallinfo2's arena plus mmapped blocks: what the allocator holds from the system now.
std::uint64_t allocator_commit() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::uint64_t>(info.arena) + static_cast<std::uint64_t>(info.hblkhd);
}

// Starts from zeroed figures and fills in what exists: without a file system object, disk cache
// store or reader registry, the matching figures stay 0. commit_peak is read and updated, and the
// caller must pass the same variable each time.
MemoryFigures gather(std::uint64_t& commit_peak) {
  MemoryFigures f;
  const ProcessMemory memory = process_memory();
  f.rss_mb = memory.rss_bytes / kMb;
  f.peak_rss_mb = memory.peak_rss_bytes / kMb;
  const std::uint64_t commit = allocator_commit();
  // The highest value seen at a sample, not a true peak: a rise and fall between two rounds goes
  // unnoticed. It is kept in bytes and only rounded for the report.
  commit_peak = std::max(commit_peak, commit);
  f.commit_mb = commit / kMb;
  f.commit_peak_mb = commit_peak / kMb;
  if (VirtualFs* fs = process_vfs()) {
    if (fs->dir_cache) {
      for (const std::string& path : fs->dir_cache->folder_paths()) {
        const std::optional<CachedFolder> folder = fs->dir_cache->get_folder(path);
        // A path whose folder can't be fetched is left out of all three directory counts.
        if (!folder) continue;
        ++f.dirs;
        f.entries += folder->children.size();
        // The copy holds each child once more: held elsewhere means more than two holders.
        if (std::any_of(folder->children.begin(), folder->children.end(),
                        [](const EntryHandle& c) { return c.use_count() > 2; }))
          ++f.dirs_with_refs;
      }
    }
    f.open_fhs = fs->fh_table->size();
  }
  MOUNT_MANAGER().mount_points().read([&](const MountPointMap& points) {
    for (const auto& [path, point] : points)
      if (point.host) f.mounts.push_back(path);
  });
  if (const std::shared_ptr<DiskCacheStore> store = disk_cache_store()) {
    // For example, 10000 entries and 50000 ranges give 2640000 + 800000 = 3440000 bytes, reported
    // as 3 MB.
    const DiskCacheStats stats = store->stats();
    f.index_entries = stats.entries;
    f.segments = stats.ranges;
    // Per entry its record and 64-character key, per range its 16-byte slot.
    f.index_mb = (stats.entries * (200 + 64) + stats.ranges * 16) / kMb;
  }
  if (const std::shared_ptr<EntryReaderRegistry> readers = entry_reader_registry()) {
    // Bytes are summed before the one division: ten readers with 300 KB each show as 2 MB, while
    // rounding each alone would give 0. An empty reader slot still counts as a reader but adds no
    // bytes.
    std::uint64_t buffered = 0;
    for (const auto& [key, reader] : readers->snapshot()) {
      ++f.readers;
      if (reader) buffered += reader->buffered_bytes();
    }
    f.reader_mb = buffered / kMb;
  }
  f.sqlite_mb = static_cast<std::int64_t>(sqlite3_memory_used()) / static_cast<std::int64_t>(kMb);
  return f;
}

// Builds the paths anew on each call, so the directory cache's folder follows the settings in
// force at that moment.
std::string database_files_line() {
  const std::filesystem::path dir_cache = dir_cache_db_dir(system_settings_clone());
  const std::filesystem::path data = data_dir();
  return fmt::format("db_files: dir_cache={}MB wal={}MB | data={}MB wal={}MB | fileprops={}MB wal={}MB",
                     file_mb(dir_cache / "dir_cache.sqlite"), file_mb(dir_cache / "dir_cache.sqlite-wal"),
                     file_mb(data / "quorvalent_data.sqlite"), file_mb(data / "quorvalent_data.sqlite-wal"),
                     file_mb(data / "fileproperties.sqlite"), file_mb(data / "fileproperties.sqlite-wal"));
}

boost::asio::awaitable<void> run_memory_diagnostics(MemoryDiagnosticsPlan plan) {
  QV_LOG_INFO(kTarget, "memory diagnostics enabled, logging every {}s (detailed: {})", plan.interval_secs,
              plan.detailed ? "true" : "false");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::uint64_t commit_peak = 0;
  for (;;) {
    // Set again after each report, so the first line appears one full interval after the start,
    // and later ones are an interval plus the reporting time apart.
    timer.expires_after(std::chrono::seconds(plan.interval_secs));
    co_await timer.async_wait(boost::asio::use_awaitable);
    QV_LOG_INFO(kTarget, "{}", memory_report_line(gather(commit_peak)));
    if (plan.detailed) QV_LOG_INFO(kTarget, "{}", database_files_line());
  }
}

}  // namespace

// Unset gives 600 s without details. A number gives that interval with details, raised to at least
// 5: "3" becomes 5 and " +30 " becomes 30. "0" switches the task off. Text that isn't wholly a
// number, such as "abc", "-5" or "30s", and numbers too large for 64 bits give 60 s with details.
std::optional<MemoryDiagnosticsPlan> memory_diagnostics_plan(std::optional<std::string_view> value) {
  if (!value) return MemoryDiagnosticsPlan{600, false};
  std::string_view text = trim_blanks(*value);
  // std::from_chars accepts no leading plus, so one is removed here; a second one makes the text
  // invalid.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return MemoryDiagnosticsPlan{60, true};
  if (n == 0) return std::nullopt;
  return MemoryDiagnosticsPlan{std::max<std::uint64_t>(n, 5), true};
}

// Each mount is written as its quoted path with two constant zeros, so "/a" and "/b" give [("/a",
// 0, 0), ("/b", 0, 0)]. The arguments after the format text must stay in the order of its
// placeholders.
std::string memory_report_line(const MemoryFigures& f) {
  std::string mounts = "[";
  for (std::size_t i = 0; i < f.mounts.size(); ++i)
    mounts += fmt::format("{}({}, 0, 0)", i ? ", " : "", quoted_path(f.mounts[i]));
  mounts += "]";
  return fmt::format(
      "rss={}MB peak_rss={}MB mi_commit={}MB mi_peak={}MB | dir_cache dirs={} entries={} dirs_with_active_refs={} | "
      "inode_tables(mount,count,MB)={} | disk_cache_index entries={} segments={} ~{}MB | open_fhs={} readers={} "
      "reader_bufs={}MB sqlite={}MB",
      f.rss_mb, f.peak_rss_mb, f.commit_mb, f.commit_peak_mb, f.dirs, f.entries, f.dirs_with_refs, mounts,
      f.index_entries, f.segments, f.index_mb, f.open_fhs, f.readers, f.reader_mb, f.sqlite_mb);
}

void start_memory_diagnostics(const boost::asio::any_io_executor& ex) {
  static std::atomic<bool> started{false};
  const std::optional<std::string> value = env_text("QUORVALENT_MEM_DIAG");
  const std::optional<MemoryDiagnosticsPlan> plan =
      memory_diagnostics_plan(value ? std::optional<std::string_view>(*value) : std::nullopt);
  // The flag is only touched when there is a plan, because || stops at the first true operand; a
  // call that finds the task switched off doesn't use up the single start.
  if (!plan || started.exchange(true)) return;
  spawn(ex, run_memory_diagnostics(*plan)).detach();
}

}  // namespace qv
