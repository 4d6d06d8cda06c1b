// The stored part of an upload task and its table "transfer_tasks" in the user-data database:
// the row format, the JSON texts of the structured columns, and the reader of the task file
// that earlier versions wrote ("quorvalent.db", a compact binary record read once).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/enums.h"
#include "core/error.h"
#include "store/sqlite.h"

namespace qv {

using TaskBytes = std::vector<std::uint8_t>;

enum class TransferTaskType : std::uint8_t { Upload = 0, Copy = 1, RemoteUpload = 2 };
// "Upload", "Copy", "RemoteUpload".
std::string_view transfer_task_type_text(TransferTaskType type);
// "Copy" and "RemoteUpload" exactly; every other text is Upload.
TransferTaskType transfer_task_type_from_text(std::string_view text);

// TransferSource and TransferOperator (core/enums.h) with the accessors the rows use.
enum class SourceKind : std::uint8_t { SourcePath = 0, SourceContent = 1, RemotePath = 2, RemoteGrpc = 3 };
inline SourceKind source_kind(const TransferSource& s) { return static_cast<SourceKind>(s.value.index()); }
// The path or id of the text variants; empty for SourceContent.
std::string source_text(const TransferSource& s);
TransferSource make_source(SourceKind kind, std::string text);
TransferSource make_source_content(TaskBytes bytes);
const TaskBytes* source_content(const TransferSource& s);

enum class OperatorKind : std::uint8_t { User = 0, Backup = 1, RemoteUpload = 2 };
inline OperatorKind operator_kind(const TransferOperator& o) { return static_cast<OperatorKind>(o.value.index()); }
// The copy-task id, the remote-upload text, or the backup's first path.
std::string operator_first(const TransferOperator& o);
std::string operator_second(const TransferOperator& o);
TransferOperator make_operator(OperatorKind kind, std::string first, std::string second = {});

using DataRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct UploadTaskRecord {
  TransferSource entry_source;
  std::string dest_path;
  std::string filename;
  std::uint64_t size = 0;
  std::optional<std::string> upload_filename;
  std::optional<std::string> upload_string;
  std::optional<std::string> shadow_file_id;
  std::optional<DataRanges> local_data_range;
  std::optional<TransferOperator> origin;  // the `operator` column
  bool operator==(const UploadTaskRecord&) const = default;
};

// ---- column texts ----------------------------------------------------------------------------

// Compact JSON; none when a text is not valid UTF-8.
std::optional<std::string> entry_source_json(const TransferSource& source);
std::optional<std::string> operator_json(const TransferOperator& op);
std::string data_ranges_json(const DataRanges& ranges);
// Blanks between tokens are accepted; none when the text is not the expected shape.
std::optional<TransferSource> parse_entry_source_json(std::string_view text);
std::optional<TransferOperator> parse_operator_json(std::string_view text);
std::optional<DataRanges> parse_data_ranges_json(std::string_view text);

// ---- rows ------------------------------------------------------------------------------------

struct TaskRow {
  std::string key;
  std::int64_t order = 0;
  TransferTaskType type = TransferTaskType::Upload;
  UploadTaskRecord record;
  bool operator==(const TaskRow&) const = default;
};

inline constexpr sqlite::Sql kCreateTransferTasksTable =
    "CREATE TABLE IF NOT EXISTS transfer_tasks (key TEXT PRIMARY KEY NOT NULL, task_order INTEGER NOT "
    "NULL, task_type TEXT NOT NULL, entry_source TEXT NOT NULL, dest_path TEXT NOT NULL, filename TEXT "
    "NOT NULL, size INTEGER NOT NULL, upload_filename TEXT, upload_string TEXT, shadow_file_id TEXT, "
    "local_data_range TEXT, operator TEXT)";
inline constexpr sqlite::Sql kLoadTransferTasks =
    "SELECT key, task_order, task_type, entry_source, dest_path, filename, size, upload_filename, "
    "upload_string, shadow_file_id, local_data_range, operator FROM transfer_tasks ORDER BY task_order";
inline constexpr sqlite::Sql kCountTransferTasks = "SELECT COUNT(*) FROM transfer_tasks";

// Sets the auto-vacuum mode to incremental (one VACUUM when the table already exists) and
// creates the table. Errors: "Failed to get connection for transfers init", "Failed to create
// transfer_tasks table".
Result<void> prepare_transfer_tasks_table(sqlite::Pool& pool);

Result<void> insert_or_replace_task_row(sqlite::Connection& conn, std::string_view key, std::int64_t order,
                                        TransferTaskType type, const UploadTaskRecord& record);
// Updates the ten columns after the key; false when no row has the key.
Result<bool> update_task_row_columns(sqlite::Connection& conn, std::string_view key, TransferTaskType type,
                                     const UploadTaskRecord& record);
Result<bool> delete_task_row_by_key(sqlite::Connection& conn, std::string_view key);
// The same two for the row of one task: a row of the key with another order belongs to a task
// queued later under the same key and is left alone (false).
Result<bool> update_task_row_columns_of_order(sqlite::Connection& conn, std::string_view key, std::int64_t order,
                                              TransferTaskType type, const UploadTaskRecord& record);
Result<bool> delete_task_row_of_order(sqlite::Connection& conn, std::string_view key, std::int64_t order);
// The current row of the load query; none when its key or order cannot be read.
std::optional<TaskRow> read_task_row(const sqlite::Statement& row);
// Every row of the table in load order.
Result<std::vector<TaskRow>> load_task_rows(sqlite::Connection& conn);
Result<std::int64_t> count_task_rows(sqlite::Connection& conn);

// ---- the task file of earlier versions -----------------------------------------------------

// The map of the file: key and the encoded task, in the file's order.
using LegacyTaskMap = std::vector<std::pair<std::string, TaskBytes>>;
// Reads the whole file; every length prefix is checked against the bytes left, so a damaged
// or truncated file fails as a whole without large allocations.
Result<LegacyTaskMap> read_legacy_task_file(std::span<const std::uint8_t> bytes);
// One task of the map: its type and record.
Result<std::pair<TransferTaskType, UploadTaskRecord>> read_legacy_upload_task(std::span<const std::uint8_t> bytes);

}  // namespace qv
