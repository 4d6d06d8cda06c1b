// The file-property store's dead properties: what WebDAV clients store on a path with
// PROPPATCH, kept in the dav_properties table and served from memory. They follow the path
// through the engine's MOVE, COPY and DELETE, a folder's subtree with it.
#include <fmt/format.h>

#include "core/logging.h"
#include "store/file_properties.h"
#include "store/file_properties_paths.h"

namespace qv {

using namespace fileprop_paths;

namespace {

constexpr std::string_view kLogTarget = "quorvalent::file_properties";

using DeadPropertyMap = std::map<std::string, DeadProperties>;

// The keys of the map at or below the path, in order.
std::vector<std::string> keys_at_or_below(const DeadPropertyMap& map, const std::string& path) {
  // The path itself is looked up apart from the range, because both ends of the range are
  // exclusive: upper_bound skips lo and the loop stops before hi.
  std::vector<std::string> out;
  if (map.contains(path)) out.push_back(path);
  const auto [lo, hi] = below_range(path);
  for (auto it = map.upper_bound(lo); it != map.end() && it->first < hi; ++it) out.push_back(it->first);
  return out;
}

// Whether there was anything to erase.
bool erase_at_or_below(DeadPropertyMap& map, const std::string& path) {
  // The keys are copied out first, so that erasing does not disturb a walk over the map.
  const std::vector<std::string> keys = keys_at_or_below(map, path);
  for (const std::string& key : keys) map.erase(key);
  return !keys.empty();
}

// The entries to place at the destination: the source's own, and those below it when asked.
DeadPropertyMap rebased_entries(const DeadPropertyMap& map, const std::string& from, const std::string& to,
                                bool with_descendants) {
  DeadPropertyMap out;
  // With "/a" going to "/b", the entry of "/a/x" is placed at "/b/x". The map is left as it is;
  // the values are copied.
  for (const std::string& key : keys_at_or_below(map, from)) {
    if (!with_descendants && key != from) continue;
    out.emplace(rebase(key, from, to), map.at(key));
  }
  return out;
}

// One table row in memory. The path is still the source's; insert_rows rebases it when writing.
struct Row {
  std::string path, name, value;
};

// The flag is bound as ?4 and switches the range part of the condition: when false, just the rows
// of the path itself match.
Result<std::vector<Row>> read_rows_at_or_below(sqlite::Connection& c, const std::string& path, bool with_descendants) {
  const auto [lo, hi] = below_range(path);
  auto st = c.prepare(
      "SELECT path, name, value FROM dav_properties WHERE path = ?1 OR (?4 AND path > ?2 AND path < ?3)");
  if (!st) return fail(st.error());
  if (auto r = st->bind_all(path, lo, hi, with_descendants); !r) return fail(r.error());
  std::vector<Row> rows;
  for (;;) {
    auto s = st->step();
    if (!s) return fail(s.error());
    if (*s == sqlite::Step::Done) break;
    rows.push_back({st->column_text(0), st->column_text(1), st->column_text(2)});
  }
  return rows;
}

Result<void> delete_rows_at_or_below(sqlite::Connection& c, const std::string& path) {
  const auto [lo, hi] = below_range(path);
  auto st = c.prepare("DELETE FROM dav_properties WHERE path = ?1 OR (path > ?2 AND path < ?3)");
  if (!st) return fail(st.error());
  if (auto r = st->bind_all(path, lo, hi); !r) return r;
  return st->run();
}

// One prepared statement serves all rows and is reset before each. The first failure ends the work
// and is returned.
Result<void> insert_rows(sqlite::Connection& c, const std::vector<Row>& rows, const std::string& from,
                         const std::string& to) {
  auto st = c.prepare(
      "INSERT INTO dav_properties (path, name, value) VALUES (?, ?, ?) "
      "ON CONFLICT(path, name) DO UPDATE SET value = excluded.value");
  if (!st) return fail(st.error());
  for (const Row& row : rows) {
    st->reset();
    if (auto r = st->bind_all(rebase(row.path, from, to), row.name, row.value); !r) return r;
    if (auto r = st->run(); !r) return r;
  }
  return {};
}

// Rows of the source replace those of the destination's subtree; a move then drops the
// source's rows. The source is read first: it may lie inside the destination.
Result<void> transfer_rows(sqlite::Connection& c, const std::string& from, const std::string& to, bool with_descendants,
                           bool keep_source) {
  // Without this, copying a folder onto itself without its descendants would lose their rows: they
  // would be deleted with the destination but were not among the rows read.
  if (from == to) return {};
  auto rows = read_rows_at_or_below(c, from, with_descendants);
  if (!rows) return fail(rows.error());
  if (auto r = delete_rows_at_or_below(c, to); !r) return r;
  // The source's rows go before the new ones are inserted. When "/a" moves to "/a/b", a later
  // delete at or below "/a" would take the placed rows with it.
  if (!keep_source) {
    if (auto r = delete_rows_at_or_below(c, from); !r) return r;
  }
  return insert_rows(c, *rows, from, to);
}

}  // namespace

// Creates the table if needed and loads all of it into memory, from which dead_properties answers.
// When there is no connection or the table cannot be created, the map in memory stays as it was.
void FilePropertiesManager::init_dead_properties() {
  auto conn = pool_->get();
  if (!conn) return;
  auto& c = conn->get();
  if (auto r = c.exec(
          "CREATE TABLE IF NOT EXISTS dav_properties (path TEXT NOT NULL, name TEXT NOT NULL, "
          "value TEXT NOT NULL, PRIMARY KEY (path, name));");
      !r) {
    QV_LOG_ERROR(kLogTarget, "dav_properties init failed: {}", r.error().message());
    return;
  }
  DeadPropertyMap loaded;
  auto st = c.prepare("SELECT path, name, value FROM dav_properties");
  if (!st) return;
  for (;;) {
    auto s = st->step();
    if (!s || *s == sqlite::Step::Done) break;
    loaded[st->column_text(0)][st->column_text(1)] = st->column_text(2);
  }
  // The rows are gathered in a local map and put in place in one step, so the lock is not held
  // during the database read and readers do not meet a half-filled map.
  std::unique_lock lock(dead_mutex_);
  dead_properties_ = std::move(loaded);
}

// Returns a copy made under the shared lock; a path with nothing stored gives an empty set.
DeadProperties FilePropertiesManager::dead_properties(std::string_view path) const {
  const std::string key = normalize_property_path(path);
  std::shared_lock lock(dead_mutex_);
  auto it = dead_properties_.find(key);
  return it == dead_properties_.end() ? DeadProperties{} : it->second;
}

// Applies the changes in order, so the last one for a name wins: a change with a value sets the
// property, one without removes it. Memory is updated at once and the database through the queue.
bool FilePropertiesManager::update_dead_properties(std::string_view path, std::vector<DeadPropertyChange> changes) {
  std::string key = normalize_property_path(path);
  if (key.empty() || changes.empty()) return false;
  std::unique_lock lock(dead_mutex_);
  DeadProperties& props = dead_properties_[key];
  for (const DeadPropertyChange& change : changes) {
    if (change.value) {
      props[change.name] = *change.value;
    } else {
      props.erase(change.name);
    }
  }
  // No path is kept with an empty set, also when removals met a path that had none and the lookup
  // above had just created it. erase_at_or_below relies on this: a key found means properties
  // existed.
  if (props.empty()) dead_properties_.erase(key);
  // Queued while the lock is still held, so the operations enter the queue in the order in which
  // memory changed. The same holds for removing, moving and copying.
  return enqueue(fileprop_op::UpdateDeadProperties{std::move(key), std::move(changes)});
}

bool FilePropertiesManager::remove_dead_properties(std::string_view path) {
  std::string key = normalize_property_path(path);
  if (key.empty()) return false;
  std::unique_lock lock(dead_mutex_);
  // Nothing in memory means nothing to delete, and no operation is queued.
  if (!erase_at_or_below(dead_properties_, key)) return false;
  return enqueue(fileprop_op::RemoveDeadProperties{std::move(key)});
}

bool FilePropertiesManager::move_dead_properties(std::string_view from, std::string_view to) {
  return transfer_dead_properties(from, to, true, false);
}

bool FilePropertiesManager::copy_dead_properties(std::string_view from, std::string_view to, bool with_descendants) {
  return transfer_dead_properties(from, to, with_descendants, true);
}

// The source is read before the destination subtree is cleared: it may lie inside it.
bool FilePropertiesManager::transfer_dead_properties(std::string_view from, std::string_view to,
                                                     bool with_descendants, bool keep_source) {
  std::string from_key = normalize_property_path(from);
  std::string to_key = normalize_property_path(to);
  // Moving or copying a path onto itself would clear the entries it is about to place, so it
  // counts as no change.
  if (from_key.empty() || to_key.empty() || from_key == to_key) return false;
  std::unique_lock lock(dead_mutex_);
  DeadPropertyMap placed = rebased_entries(dead_properties_, from_key, to_key, with_descendants);
  // The destination's own properties go even when the source has none, since the arriving file or
  // folder replaces what was there. In that case replaced alone is the reason to queue the
  // operation.
  const bool replaced = erase_at_or_below(dead_properties_, to_key);
  if (placed.empty() && !replaced) return false;
  // Comes before the merge: when "/a" moves to "/a/b", erasing "/a" afterwards would remove the
  // entries just placed.
  if (!keep_source) erase_at_or_below(dead_properties_, from_key);
  // merge takes over just the keys the map lacks. The destination subtree has been cleared, so all
  // the placed entries go in.
  dead_properties_.merge(placed);
  if (keep_source)
    return enqueue(fileprop_op::CopyDeadProperties{std::move(from_key), std::move(to_key), with_descendants});
  return enqueue(fileprop_op::MoveDeadProperties{std::move(from_key), std::move(to_key)});
}

// Repeats in the table what the methods above did in memory, on the connection given. An operation
// of another kind falls through and succeeds without touching the table.
Result<void> FilePropertiesManager::execute_dead_property_op(sqlite::Connection& c,
                                                             const FilePropertyWriteOp& op) const {
  using namespace fileprop_op;
  if (const auto* o = std::get_if<UpdateDeadProperties>(&op)) {
    // Both statements are prepared before the first change and then reused, as one list can mix
    // setting and removing.
    auto put = c.prepare(
        "INSERT INTO dav_properties (path, name, value) VALUES (?, ?, ?) "
        "ON CONFLICT(path, name) DO UPDATE SET value = excluded.value");
    if (!put) return fail(put.error());
    auto del = c.prepare("DELETE FROM dav_properties WHERE path = ? AND name = ?");
    if (!del) return fail(del.error());
    for (const DeadPropertyChange& change : o->changes) {
      sqlite::Statement& st = change.value ? *put : *del;
      st.reset();
      // The delete has two parameters and the insert three, so the binding follows the same choice
      // as the statement.
      Result<void> bound = change.value ? st.bind_all(o->path, change.name, *change.value)
                                        : st.bind_all(o->path, change.name);
      if (!bound) return bound;
      if (auto r = st.run(); !r) return r;
    }
    return {};
  }
  if (const auto* o = std::get_if<RemoveDeadProperties>(&op)) return delete_rows_at_or_below(c, o->path);
  if (const auto* o = std::get_if<MoveDeadProperties>(&op)) return transfer_rows(c, o->from, o->to, true, false);
  if (const auto* o = std::get_if<CopyDeadProperties>(&op))
    return transfer_rows(c, o->from, o->to, o->with_descendants, true);
  return {};
}

}  // namespace qv
