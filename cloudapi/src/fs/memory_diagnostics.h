// A background task that logs, at a fixed interval, how the caches and tables of the service
// grow: the process's memory, the directory cache, the mounted volumes, the disk cache's index,
// open handles, entry readers and SQLite, and in detailed mode the database files' sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace qv {

struct MemoryDiagnosticsPlan {
  std::uint64_t interval_secs = 600;
  bool detailed = false;
};
// QUORVALENT_MEM_DIAG's value (none: unset or not valid text) as a plan; none: switched off.
std::optional<MemoryDiagnosticsPlan> memory_diagnostics_plan(std::optional<std::string_view> value);

struct MemoryFigures {
  std::uint64_t rss_mb = 0, peak_rss_mb = 0, commit_mb = 0, commit_peak_mb = 0;
  std::uint64_t dirs = 0, entries = 0, dirs_with_refs = 0;
  std::vector<std::string> mounts;
  std::uint64_t index_entries = 0, segments = 0, index_mb = 0;
  std::uint64_t open_fhs = 0, readers = 0, reader_mb = 0;
  std::int64_t sqlite_mb = 0;
};
std::string memory_report_line(const MemoryFigures& f);

// Reads QUORVALENT_MEM_DIAG and, unless it switches them off, spawns the task on the executor
// (once per process).
void start_memory_diagnostics(const boost::asio::any_io_executor& ex);

}  // namespace qv
