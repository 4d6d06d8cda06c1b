// Row format of "transfer_tasks" and the legacy task-file reader. Every statement runs on its own
// (auto-commit); callers order them.
#include "store/transfer_tasks_db.h"

#include <fmt/format.h>

#include <limits>
#include <type_traits>
#include <variant>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace qv {

using nlohmann::json;

// The returned text is what bind_record stores in the task_type column, and
// transfer_task_type_from_text must recognise each spelling. Renaming one here alone would make
// stored rows of that type load as Upload.
std::string_view transfer_task_type_text(TransferTaskType type) {
  switch (type) {
    case TransferTaskType::Copy: return "Copy";
    case TransferTaskType::RemoteUpload: return "RemoteUpload";
    case TransferTaskType::Upload: break;
  }
  // Reached for Upload and for an enum value outside the listed cases, so the function returns a
  // text for any input.
  return "Upload";
}

// The match is exact and case-sensitive. Any other text, including the empty text read_task_row
// passes for a column that is not text, gives Upload rather than an error.
TransferTaskType transfer_task_type_from_text(std::string_view text) {
  if (text == "Copy") return TransferTaskType::Copy;
  if (text == "RemoteUpload") return TransferTaskType::RemoteUpload;
  return TransferTaskType::Upload;
}

namespace {

// These names become the single key of the JSON object in the entry_source column.
// parse_entry_source_json compares against the same spellings, so both must change together, and
// rows already stored keep the old ones.
std::string_view source_kind_name(SourceKind k) {
  switch (k) {
    case SourceKind::SourcePath: return "SourcePath";
    case SourceKind::SourceContent: return "SourceContent";
    case SourceKind::RemotePath: return "RemotePath";
    case SourceKind::RemoteGrpc: return "RemoteGrpc";
  }
  return "SourcePath";
}

// Supplies the JSON key for User and RemoteUpload in operator_json, which writes the Backup key
// itself. parse_operator_json must accept the same names.
std::string_view operator_kind_name(OperatorKind k) {
  switch (k) {
    case OperatorKind::User: return "User";
    case OperatorKind::Backup: return "Backup";
    case OperatorKind::RemoteUpload: return "RemoteUpload";
  }
  return "User";
}

// A JSON value, or none for text that is not one.
std::optional<json> parse_json(std::string_view text) {
  // The last argument turns exceptions off, so malformed text gives a discarded value instead of a
  // throw. That lets a bad column become "no value" in the parsers below.
  auto v = json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The only key of an object, with its value.
std::optional<std::pair<std::string, const json*>> single_member(const json& v) {
  // Both the source and operator formats name their kind by one key, so an object with no key or
  // with two is refused instead of guessing which one counts.
  if (!v.is_object() || v.size() != 1) return std::nullopt;
  auto it = v.begin();
  // The pointer refers into v, not to a copy. The caller must keep the parsed document alive while
  // it uses the value, as the parsers below do with their local v.
  return std::make_pair(it.key(), &it.value());
}

}  // namespace

// Content bytes are not text, so SourceContent gives an empty string here. A caller that must tell
// content from an empty path asks source_content first, as entry_source_json does.
std::string source_text(const TransferSource& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        // The choice has to be made at compile time: the value of SourceContent is a byte
        // sequence, and returning it as a string would not compile in the shared branch.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, TransferSource::SourceContent>) {
          return {};
        } else {
          return v.value;
        }
      },
      s.value);
}

// For SourceContent the text is dropped and the content is empty; real bytes go in through
// make_source_content. A kind outside the enum ends as SourcePath.
TransferSource make_source(SourceKind kind, std::string text) {
  switch (kind) {
    case SourceKind::RemotePath: return TransferSource{TransferSource::RemotePath{std::move(text)}};
    case SourceKind::RemoteGrpc: return TransferSource{TransferSource::RemoteGrpc{std::move(text)}};
    case SourceKind::SourceContent: return TransferSource{TransferSource::SourceContent{}};
    case SourceKind::SourcePath: break;
  }
  return TransferSource{TransferSource::SourcePath{std::move(text)}};
}

TransferSource make_source_content(TaskBytes bytes) {
  return TransferSource{TransferSource::SourceContent{std::move(bytes)}};
}

// The pointer is borrowed from s and lives only as long as s stays unchanged. Null means another
// kind of source, while empty content still gives a non-null pointer.
const TaskBytes* source_content(const TransferSource& s) {
  if (auto* c = std::get_if<TransferSource::SourceContent>(&s.value)) return &c->value;
  return nullptr;
}

// Together with operator_second this flattens an operator into two strings, the reverse of
// make_operator. Backup is the kind with a pair; for the others the single string comes first and
// the second is empty.
std::string operator_first(const TransferOperator& o) {
  if (auto* b = std::get_if<TransferOperator::Backup>(&o.value)) return b->value.first;
  if (auto* u = std::get_if<TransferOperator::User>(&o.value)) return u->value;
  // std::get throws if the variant holds something else, so a new kind of operator needs its own
  // case before this line.
  return std::get<TransferOperator::RemoteUpload>(o.value).value;
}

std::string operator_second(const TransferOperator& o) {
  if (auto* b = std::get_if<TransferOperator::Backup>(&o.value)) return b->value.second;
  return {};
}

// The second string is used by Backup alone and ignored for the other kinds. A kind outside the
// enum becomes User.
TransferOperator make_operator(OperatorKind kind, std::string first, std::string second) {
  switch (kind) {
    case OperatorKind::Backup:
      return TransferOperator{TransferOperator::Backup{{std::move(first), std::move(second)}}};
    case OperatorKind::RemoteUpload: return TransferOperator{TransferOperator::RemoteUpload{std::move(first)}};
    case OperatorKind::User: break;
  }
  return TransferOperator{TransferOperator::User{std::move(first)}};
}

// Content bytes 1 and 255 become {"SourceContent":[1,255]}, and the path /a becomes
// {"SourcePath":"/a"}. None is returned when the text of a source is not valid UTF-8; the caller
// picks the fallback.
std::optional<std::string> entry_source_json(const TransferSource& source) {
  json v = json::object();
  if (const TaskBytes* content = source_content(source)) {
    // Set before the loop so that empty content is written as []. Without it the member would stay
    // null, which parse_entry_source_json refuses.
    v["SourceContent"] = json::array();
    for (auto b : *content) v["SourceContent"].push_back(b);
  } else {
    const std::string text = source_text(source);
    // dump() throws on a string that is not valid UTF-8, so such a text has to be stopped before
    // it enters the JSON value.
    if (!is_valid_utf8(text)) return std::nullopt;
    v[std::string(source_kind_name(source_kind(source)))] = text;
  }
  return v.dump();
}

// A Backup is written as {"Backup":["a","b"]}, the other kinds as one string, such as
// {"User":"a"}. Both strings are checked first because dump() throws on invalid UTF-8.
std::optional<std::string> operator_json(const TransferOperator& op) {
  const std::string first = operator_first(op), second = operator_second(op);
  if (!is_valid_utf8(first) || !is_valid_utf8(second)) return std::nullopt;
  json v = json::object();
  if (operator_kind(op) == OperatorKind::Backup) {
    v["Backup"] = json::array({first, second});
  } else {
    v[std::string(operator_kind_name(operator_kind(op)))] = first;
  }
  return v.dump();
}

// The ranges (0, 100) and (200, 300) become [[0,100],[200,300]], and no ranges become []. An
// absent range list is a different case, which bind_record stores as NULL.
std::string data_ranges_json(const DataRanges& ranges) {
  json v = json::array();
  for (const auto& [a, b] : ranges) v.push_back(json::array({a, b}));
  return v.dump();
}

// Accepts exactly the shapes entry_source_json writes. Anything else, such as an unknown key or a
// value of the wrong type, gives none, and read_task_row then substitutes an empty SourcePath.
std::optional<TransferSource> parse_entry_source_json(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::nullopt;
  auto m = single_member(*v);
  if (!m) return std::nullopt;
  const auto& [name, value] = *m;
  if (name == "SourceContent") {
    if (!value->is_array()) return std::nullopt;
    TaskBytes bytes;
    for (const auto& b : *value) {
      // The parser marks only integers without a minus sign as unsigned, so -1 and 1.0 fail the
      // first test and 256 fails the second. The narrowing cast below therefore loses nothing.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    return make_source_content(std::move(bytes));
  }
  if (!value->is_string()) return std::nullopt;
  auto s = value->get<std::string>();
  if (name == "SourcePath") return make_source(SourceKind::SourcePath, std::move(s));
  if (name == "RemotePath") return make_source(SourceKind::RemotePath, std::move(s));
  if (name == "RemoteGrpc") return make_source(SourceKind::RemoteGrpc, std::move(s));
  return std::nullopt;
}

// The inverse of operator_json. The result is none for any other shape, which read_task_row stores
// as a record without an origin.
std::optional<TransferOperator> parse_operator_json(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::nullopt;
  auto m = single_member(*v);
  if (!m) return std::nullopt;
  const auto& [name, value] = *m;
  if (name == "Backup") {
    // The size is tested before the elements are indexed, since indexing a constant JSON array
    // past its end is undefined.
    if (!value->is_array() || value->size() != 2 || !(*value)[0].is_string() || !(*value)[1].is_string()) {
      return std::nullopt;
    }
    return make_operator(OperatorKind::Backup, (*value)[0].get<std::string>(), (*value)[1].get<std::string>());
  }
  if (!value->is_string()) return std::nullopt;
  if (name == "User") return make_operator(OperatorKind::User, value->get<std::string>());
  if (name == "RemoteUpload") {
    return make_operator(OperatorKind::RemoteUpload, value->get<std::string>());
  }
  return std::nullopt;
}

// One malformed pair rejects the whole list, so a caller gets all the stored ranges or none of
// them. An empty array gives an empty list, not none.
std::optional<DataRanges> parse_data_ranges_json(std::string_view text) {
  auto v = parse_json(text);
  if (!v || !v->is_array()) return std::nullopt;
  DataRanges out;
  for (const auto& pair : *v) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() || !pair[1].is_number_unsigned()) {
      return std::nullopt;
    }
    out.emplace_back(pair[0].get<std::uint64_t>(), pair[1].get<std::uint64_t>());
  }
  return out;
}

// ---- rows ------------------------------------------------------------------------------------

Result<void> prepare_transfer_tasks_table(sqlite::Pool& pool) {
  {
    // The inner block limits how long this connection is held; it goes back to the pool before the
    // second one is requested.
    auto conn = pool.get();
    if (!conn) return fail(ErrorKind::Other, "Failed to get connection for transfers init");
    bool incremental = false;
    // A failed step holds an error and so differs from a result holding Row. Any failure leaves
    // incremental false, and the mode is then set again.
    if (auto st = conn->get().prepare("PRAGMA auto_vacuum"); st && st->step() == Result<sqlite::Step>(sqlite::Step::Row)) {
      // SQLite reports 0 for no auto-vacuum, 1 for full and 2 for incremental.
      incremental = st->column_int64(0) == 2;
    }
    if (!incremental) {
      (void)conn->get().exec("PRAGMA auto_vacuum = INCREMENTAL;");
      std::int64_t tables = 0;
      // In a database that already has tables, SQLite applies a change from no auto-vacuum only
      // when VACUUM rebuilds the file. The lookup decides whether that costly step is run. The
      // statement ends with this if, before VACUUM, which SQLite refuses while another statement
      // is active on the connection.
      if (auto st = conn->get().prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='transfer_tasks'");
          st && st->step() == Result<sqlite::Step>(sqlite::Step::Row)) {
        tables = st->column_int64(0);
      }
      if (tables > 0) (void)conn->get().exec("VACUUM;");
    }
  }
  // With max_size 1, asking for this connection while still holding the first would wait until the
  // connection timeout and fail.
  auto conn = pool.get();
  if (!conn) return fail(ErrorKind::Other, "Failed to get connection for transfers init");
  if (!conn->get().exec(kCreateTransferTasksTable)) return fail(ErrorKind::Other, "Failed to create transfer_tasks table");
  return {};
}

namespace {

// Binds the ten columns from task_type on, starting at parameter first.
Result<void> bind_record(sqlite::Statement& st, int first, TransferTaskType type, const UploadTaskRecord& r) {
  // An unset optional is bound as NULL, so a record without ranges or origin stays distinct from
  // one with an empty range list.
  std::optional<std::string> ranges;
  if (r.local_data_range) ranges = data_ranges_json(*r.local_data_range);
  std::optional<std::string> op;
  // An origin that cannot be written as JSON is stored as empty text, not NULL. That text does not
  // parse, so both load as no origin.
  if (r.origin) op = operator_json(*r.origin).value_or(std::string());
  // A path with invalid UTF-8 does not fail the write: the row keeps its other columns and gets a
  // SourcePath without text.
  const std::string source = entry_source_json(r.entry_source).value_or(R"({"SourcePath":""})");
  // SQLite integers are signed 64-bit. A size of 9223372036854775808 would turn negative in the
  // cast below, so it is refused before anything is bound.
  if (r.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(ErrorKind::InvalidInput, fmt::format("task size {} does not fit the table", r.size));
  }
  int i = first;
  Result<void> ok;
  // After the first failure ok keeps that error and later values are skipped. The order of the
  // calls below is the column order: with first = 3 the type is parameter 3 and the operator
  // parameter 12; with first = 1 they are 1 and 10.
  auto step = [&](auto&& value) {
    if (ok) ok = st.bind(i, value);
    ++i;
  };
  step(transfer_task_type_text(type));
  step(source);
  step(r.dest_path);
  step(r.filename);
  // The cast is required, because Statement::bind rejects unsigned 64-bit types at compile time.
  step(static_cast<std::int64_t>(r.size));
  step(r.upload_filename);
  step(r.upload_string);
  step(r.shadow_file_id);
  step(ranges);
  step(op);
  return ok;
}

// Only NULL counts as absent; an empty text is returned as a present, empty string.
std::optional<std::string> optional_text(const sqlite::Statement& row, int i) {
  if (row.column_type(i) == SQLITE_NULL) return std::nullopt;
  return row.column_text(i);
}

// The type is tested first because SQLite would otherwise convert a number to text when asked for
// it. A value of the wrong type thus reads as empty.
std::string text_or_empty(const sqlite::Statement& row, int i) {
  const int t = row.column_type(i);
  if (t != SQLITE_TEXT) return {};
  return row.column_text(i);
}

}  // namespace

// A row that conflicts on a unique column is deleted and replaced as a whole, so no column of the
// old row survives. Use the update functions when a missing row must stay missing.
Result<void> insert_or_replace_task_row(sqlite::Connection& conn, std::string_view key, std::int64_t order,
                                        TransferTaskType type, const UploadTaskRecord& record) {
  auto st = conn.prepare(
      "INSERT OR REPLACE INTO transfer_tasks (key, task_order, task_type, entry_source, dest_path, "
      "filename, size, upload_filename, upload_string, shadow_file_id, local_data_range, operator) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return fail(st.error());
  // Key and order take parameters 1 and 2, which is why bind_record starts at 3 and ends at 12.
  if (auto b = st->bind_all(key, order); !b) return b;
  if (auto b = bind_record(*st, 3, type, record); !b) return b;
  return st->run();
}

namespace {

// The update of the ten columns after the key; the statement's parameter 11 is the key, 12 the
// order when one is given.
Result<bool> update_row(sqlite::Connection& conn, sqlite::Sql sql, std::string_view key,
                        std::optional<std::int64_t> order, TransferTaskType type, const UploadTaskRecord& record) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = bind_record(*st, 1, type, record); !b) return fail(b.error());
  if (auto b = st->bind(11, key); !b) return fail(b.error());
  // The statement without an order has only 11 parameters, and binding a twelfth would fail. The
  // SQL passed in must therefore match whether order is set.
  if (order) {
    if (auto b = st->bind(12, *order); !b) return fail(b.error());
  }
  if (auto r = st->run(); !r) return fail(r.error());
  // Read right after run(), before another statement on the connection can change the count.
  // SQLite counts matched rows even when the new values equal the old, so false means that no row
  // matched.
  return conn.changes() > 0;
}

}  // namespace

Result<bool> update_task_row_columns(sqlite::Connection& conn, std::string_view key, TransferTaskType type,
                                     const UploadTaskRecord& record) {
  return update_row(conn,
                    "UPDATE transfer_tasks SET task_type = ?, entry_source = ?, dest_path = ?, filename = ?, "
                    "size = ?, upload_filename = ?, upload_string = ?, shadow_file_id = ?, local_data_range = ?, "
                    "operator = ? WHERE key = ?",
                    key, std::nullopt, type, record);
}

// The order acts as a guard: if the key's row now carries another task_order, nothing is changed
// and the result is false.
Result<bool> update_task_row_columns_of_order(sqlite::Connection& conn, std::string_view key, std::int64_t order,
                                              TransferTaskType type, const UploadTaskRecord& record) {
  return update_row(conn,
                    "UPDATE transfer_tasks SET task_type = ?, entry_source = ?, dest_path = ?, filename = ?, "
                    "size = ?, upload_filename = ?, upload_string = ?, shadow_file_id = ?, local_data_range = ?, "
                    "operator = ? WHERE key = ? AND task_order = ?",
                    key, order, type, record);
}

// Deleting a key that is not there is not an error; it returns false.
Result<bool> delete_task_row_by_key(sqlite::Connection& conn, std::string_view key) {
  auto st = conn.prepare("DELETE FROM transfer_tasks WHERE key = ?");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, key); !b) return fail(b.error());
  if (auto r = st->run(); !r) return fail(r.error());
  return conn.changes() > 0;
}

// Removes the row only while it still has the given order. If the key was stored again with order
// 8, a delete for order 7 leaves it and returns false.
Result<bool> delete_task_row_of_order(sqlite::Connection& conn, std::string_view key, std::int64_t order) {
  auto st = conn.prepare("DELETE FROM transfer_tasks WHERE key = ? AND task_order = ?");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(key, order); !b) return fail(b.error());
  if (auto r = st->run(); !r) return fail(r.error());
  return conn.changes() > 0;
}

// Expects the columns in the order of the INSERT: key, order, type and so on up to the operator at
// index 11. Unlike bound parameters, columns count from 0. A row without a text key or integer
// order gives none; damage in the other columns falls back to defaults.
std::optional<TaskRow> read_task_row(const sqlite::Statement& row) {
  if (row.column_type(0) != SQLITE_TEXT) return std::nullopt;
  if (row.column_type(1) != SQLITE_INTEGER) return std::nullopt;
  TaskRow out;
  out.key = row.column_text(0);
  out.order = row.column_int64(1);
  out.type = transfer_task_type_from_text(text_or_empty(row, 2));
  UploadTaskRecord& r = out.record;
  r.entry_source = parse_entry_source_json(text_or_empty(row, 3)).value_or(make_source(SourceKind::SourcePath, ""));
  r.dest_path = text_or_empty(row, 4);
  r.filename = text_or_empty(row, 5);
  r.size = row.column_type(6) == SQLITE_INTEGER ? static_cast<std::uint64_t>(row.column_int64(6)) : 0;
  r.upload_filename = optional_text(row, 7);
  r.upload_string = optional_text(row, 8);
  r.shadow_file_id = optional_text(row, 9);
  // Text that does not parse leaves the ranges unset, the same as NULL.
  if (auto t = optional_text(row, 10)) r.local_data_range = parse_data_ranges_json(*t);
  if (auto t = optional_text(row, 11)) r.origin = parse_operator_json(*t);
  return out;
}

Result<std::vector<TaskRow>> load_task_rows(sqlite::Connection& conn) {
  auto st = conn.prepare(kLoadTransferTasks);
  if (!st) return fail(ErrorKind::Other, "Failed to prepare SELECT for transfer_tasks");
  std::vector<TaskRow> rows;
  for (;;) {
    auto s = st->step();
    // An error part way discards the rows read so far, so a caller does not mistake a partial list
    // for the full table.
    if (!s) return fail(ErrorKind::Other, "Failed to query transfer_tasks");
    if (*s == sqlite::Step::Done) break;
    // An unreadable row is skipped and loading goes on, so the result can be shorter than
    // count_task_rows reports.
    if (auto row = read_task_row(*st)) rows.push_back(std::move(*row));
  }
  return rows;
}

Result<std::int64_t> count_task_rows(sqlite::Connection& conn) {
  auto st = conn.prepare(kCountTransferTasks);
  if (!st) return fail(st.error());
  auto s = st->step();
  if (!s) return fail(s.error());
  if (*s != sqlite::Step::Row) return fail(ErrorKind::SqliteError, "no count");
  return st->column_int64(0);
}

// ---- the legacy task file --------------------------------------------------------------------

namespace {

// Little-endian fixed-width reader over a byte span. Every length is checked against what is
// left before anything is allocated.
class Reader {
 public:
  // Holds a view, not a copy: the bytes must outlive the reader. The values it returns own their
  // data.
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  // Each read checks the remaining length before it advances, so pos_ never exceeds the size and
  // this subtraction cannot wrap.
  std::size_t left() const { return b_.size() - pos_; }

  Result<std::uint64_t> u64() {
    if (left() < 8) return eof();
    std::uint64_t v = 0;
    // Works from the highest byte down, which gives the same value on any host byte order. The
    // bytes 01 02 followed by six zeros give 2 * 256 + 1 = 513.
    for (int i = 7; i >= 0; --i) v = (v << 8) | b_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 8;
    return v;
  }
  Result<std::uint32_t> u32() {
    if (left() < 4) return eof();
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 4;
    return v;
  }
  Result<std::uint8_t> u8() {
    if (left() < 1) return eof();
    return b_[pos_++];
  }
  Result<TaskBytes> byte_string() {
    auto n = u64();
    if (!n) return fail(n.error());
    // Compares with what is left rather than adding to pos_, because a huge length could wrap the
    // sum and pass. It also comes before the allocation below.
    if (*n > left()) return eof();
    TaskBytes out(b_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  b_.begin() + static_cast<std::ptrdiff_t>(pos_ + *n));
    pos_ += *n;
    return out;
  }
  Result<std::string> text() {
    auto b = byte_string();
    if (!b) return fail(b.error());
    std::string s(b->begin(), b->end());
    // Rejecting bad UTF-8 here means that keys and fields decoded from the file can later be
    // written as JSON by dump().
    if (!is_valid_utf8(s)) return fail(ErrorKind::BinaryCodecError, "invalid utf-8 sequence in string");
    return s;
  }
  // A count of elements of at least min_size bytes each, checked against what is left.
  Result<std::uint64_t> count(std::size_t min_size) {
    auto n = u64();
    if (!n) return n;
    // Dividing avoids the overflow that n * min_size could have. With 40 bytes left and 16 per
    // element at most 2 fit, so a count of 3 fails here and callers can reserve memory by the
    // count.
    if (min_size > 0 && *n > left() / min_size) return eof();
    return n;
  }
  Result<bool> presence() {
    auto t = u8();
    if (!t) return fail(t.error());
    // Only 0 and 1 are valid; another value means the reader is not at an option tag, so decoding
    // stops.
    if (*t > 1) return fail(ErrorKind::BinaryCodecError, fmt::format("invalid value: integer `{}`, expected option tag", *t));
    return *t == 1;
  }

  // Returning the bare unexpected lets each read method convert it to its own Result type.
  static std::unexpected<AppError> eof() {
    return fail(ErrorKind::BinaryCodecError, "io error: unexpected end of file");
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

std::unexpected<AppError> bad_variant(std::uint32_t i, int n) {
  return fail(ErrorKind::BinaryCodecError,
              fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", i, n));
}

std::unexpected<AppError> short_record(int elements) {
  return fail(ErrorKind::BinaryCodecError,
              fmt::format("invalid length {}, expected struct UploadTask with 9 elements", elements));
}

// The string's length and bytes follow only when the presence byte is 1. A present string of
// length 0 stays distinct from an absent one.
Result<std::optional<std::string>> optional_string(Reader& r) {
  auto p = r.presence();
  if (!p) return fail(p.error());
  if (!*p) return std::optional<std::string>{};
  auto s = r.text();
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

}  // namespace

// The file holds a map from text keys to byte strings, then a map from text keys to lists of byte
// strings. Only the first is returned, with its values still encoded. Entries keep file order, and
// repeated keys are not merged.
Result<LegacyTaskMap> read_legacy_task_file(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  LegacyTaskMap out;
  // An entry takes at least 16 bytes: an 8-byte length for the key and one for the value, both
  // possibly 0.
  auto n = r.count(16);
  if (!n) return fail(n.error());
  out.reserve(static_cast<std::size_t>(*n));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto key = r.text();
    if (!key) return fail(key.error());
    auto value = r.byte_string();
    if (!value) return fail(value.error());
    out.emplace_back(std::move(*key), std::move(*value));
  }
  // The second map is decoded only to check its structure. A cut or malformed list fails the whole
  // read, even though the first map was complete.
  auto lists = r.count(16);
  if (!lists) return fail(lists.error());
  for (std::uint64_t i = 0; i < *lists; ++i) {
    if (auto key = r.text(); !key) return fail(key.error());
    // Each item needs at least its own 8-byte length.
    auto items = r.count(8);
    if (!items) return fail(items.error());
    for (std::uint64_t j = 0; j < *items; ++j) {
      if (auto item = r.byte_string(); !item) return fail(item.error());
    }
  }
  return out;
}

// Layout: a 4-byte task type, then nine elements in fixed order without names or tags. The reads
// below must keep that order, since a skipped or swapped one would misread everything after it.
Result<std::pair<TransferTaskType, UploadTaskRecord>> read_legacy_upload_task(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto type_index = r.u32();
  if (!type_index) return fail(type_index.error());
  if (*type_index > 2) return bad_variant(*type_index, 3);
  // The file index is used directly as the enum value, so the numeric values of TransferTaskType
  // are part of the file format. The same holds for SourceKind and OperatorKind below.
  const auto type = static_cast<TransferTaskType>(*type_index);
  UploadTaskRecord rec;
  int elements = 0;
  // Running out of bytes at an element boundary means the record has fewer elements.
  auto boundary = [&]() { return r.left() == 0; };

  // Input that ends between elements reports how many were read; input that ends inside one
  // reports an unexpected end of file. If the bytes stop right after dest_path, two elements are
  // complete and the message says length 2.
  if (boundary()) return short_record(elements);
  {
    auto v = r.u32();
    if (!v) return fail(v.error());
    if (*v > 3) return bad_variant(*v, 4);
    const auto kind = static_cast<SourceKind>(*v);
    if (kind == SourceKind::SourceContent) {
      auto b = r.byte_string();
      if (!b) return fail(b.error());
      rec.entry_source = make_source_content(std::move(*b));
    } else {
      auto s = r.text();
      if (!s) return fail(s.error());
      if (kind == SourceKind::SourcePath) rec.entry_source = make_source(SourceKind::SourcePath, std::move(*s));
      if (kind == SourceKind::RemotePath) rec.entry_source = make_source(SourceKind::RemotePath, std::move(*s));
      if (kind == SourceKind::RemoteGrpc) rec.entry_source = make_source(SourceKind::RemoteGrpc, std::move(*s));
    }
    ++elements;
  }
  // The pointers are listed in file order, dest_path before filename.
  for (std::string* field : {&rec.dest_path, &rec.filename}) {
    if (boundary()) return short_record(elements);
    auto s = r.text();
    if (!s) return fail(s.error());
    *field = std::move(*s);
    ++elements;
  }
  if (boundary()) return short_record(elements);
  {
    auto v = r.u64();
    if (!v) return fail(v.error());
    // Any 64-bit value is accepted here; one above the signed maximum is refused later, by
    // bind_record.
    rec.size = *v;
    ++elements;
  }
  for (std::optional<std::string>* field : {&rec.upload_filename, &rec.upload_string, &rec.shadow_file_id}) {
    if (boundary()) return short_record(elements);
    auto s = optional_string(r);
    if (!s) return fail(s.error());
    *field = std::move(*s);
    ++elements;
  }
  if (boundary()) return short_record(elements);
  {
    auto p = r.presence();
    if (!p) return fail(p.error());
    if (*p) {
      // Each range is two 8-byte numbers, hence 16. A present list with count 0 is kept as an
      // empty list, distinct from an absent one.
      auto n = r.count(16);
      if (!n) return fail(n.error());
      DataRanges ranges;
      ranges.reserve(static_cast<std::size_t>(*n));
      for (std::uint64_t i = 0; i < *n; ++i) {
        auto a = r.u64();
        if (!a) return fail(a.error());
        auto b = r.u64();
        if (!b) return fail(b.error());
        ranges.emplace_back(*a, *b);
      }
      rec.local_data_range = std::move(ranges);
    }
    ++elements;
  }
  if (boundary()) return short_record(elements);
  {
    auto p = r.presence();
    if (!p) return fail(p.error());
    if (*p) {
      auto v = r.u32();
      if (!v) return fail(v.error());
      if (*v > 2) return bad_variant(*v, 3);
      const auto kind = static_cast<OperatorKind>(*v);
      auto a = r.text();
      if (!a) return fail(a.error());
      std::string second;
      // Only Backup has a second string in the file. Reading one for another kind would run into
      // bytes that are not part of the operator.
      if (kind == OperatorKind::Backup) {
        auto b = r.text();
        if (!b) return fail(b.error());
        second = std::move(*b);
      }
      rec.origin = make_operator(kind, std::move(*a), std::move(second));
    }
  }
  return std::make_pair(type, std::move(rec));
}

}  // namespace qv
