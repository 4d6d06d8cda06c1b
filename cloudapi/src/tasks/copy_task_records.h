// The records a copy task persists in its folder: one task file per task and the index that
// names each task's file. Readers are strict (unknown time-stamp keys, negative or textual
// numbers fail) because a task read wrongly would copy to the wrong place or delete a source.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/record_codec.h"
#include "core/enums.h"
#include "core/error.h"

namespace qv {

using TaskTime = std::chrono::system_clock::time_point;

struct SourceItem {
  std::string source_path;
  bool is_dir = false;
  std::uint64_t size = 0;
  bool operator==(const SourceItem&) const = default;
};

struct CopyTaskError {
  TaskTime at;
  std::string message;
  bool operator==(const CopyTaskError&) const = default;
};

// The counters of a task, in file order.
struct CopyTaskCounters {
  std::uint64_t total_folders = 0;
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t processed_folders = 0;
  std::uint64_t processed_files = 0;
  std::uint64_t failed_folders = 0;
  std::uint64_t failed_files = 0;
  std::uint64_t uploaded_files = 0;
  std::uint64_t skipped_files = 0;
  std::uint64_t cancelled_files = 0;
  bool operator==(const CopyTaskCounters&) const = default;
};

struct CopyTaskState {
  CopyTaskMode task_mode = CopyTaskMode::Copy;
  SourceItem src_item;
  std::string dst_path;
  bool ignore_exists = false;
  std::optional<ConflictPolicy> conflict_policy;
  bool recursively = true;
  std::optional<std::string> root_name_override;
  std::uint64_t delay_secs = 0;
  CopyTaskStatus status = CopyTaskStatus::Pending;
  TaskTime created_at;
  std::optional<TaskTime> updated_at;
  std::optional<TaskTime> completed_at;
  CopyTaskCounters counters;
  std::vector<CopyTaskError> errors;
  bool pause = false;
  TaskTime start_time;
  std::optional<TaskTime> end_time;
  std::vector<SourceItem> stack;
  bool operator==(const CopyTaskState&) const = default;
};

// {secs_since_epoch, nanos_since_epoch} or the two-element array; an object with any other key
// fails. Whole seconds in the nanoseconds are carried.
DecodeResult<TaskTime> read_task_time(JsonReader& r);
DecodeResult<SourceItem> read_source_item(JsonReader& r);
DecodeResult<CopyTaskState> read_copy_task_state(std::string_view text);

// Pretty JSON with all 28 keys. Fails with InvalidData "path contains invalid UTF-8 characters"
// or "SystemTime must be later than UNIX_EPOCH"; nothing partial is returned.
Result<std::string> write_copy_task_state(const CopyTaskState& state);

// The index: [[key, file id], ...]; the older form is an object key -> file id.
using TaskIndex = std::vector<std::pair<std::string, std::string>>;
DecodeResult<TaskIndex> read_task_key_pairs(std::string_view text);
DecodeResult<std::map<std::string, std::string>> read_task_key_map(std::string_view text);
std::string write_task_index(const TaskIndex& index);

// "<source>:<destination>", each path with '/' separators, repeated separators collapsed and a
// trailing one dropped (except for "/"), invalid UTF-8 replaced.
std::string copy_task_label(std::string_view source_path, std::string_view dest_path);
// The stem of a task's file: up to 16 characters of the key (alphanumerics and '-' kept, the
// rest '_'), '_', and the key's hash in lowercase hexadecimal.
std::string make_task_file_id(std::string_view key);
// SipHash-1-3 with both keys zero, over the bytes (callers append what their form requires).
std::uint64_t siphash13_zero_keys(std::string_view bytes);

}  // namespace qv
