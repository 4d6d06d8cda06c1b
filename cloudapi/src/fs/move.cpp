// Moving several files and folders of one folder into a destination folder. Within one
// account the clashes are settled first, written files that are not uploaded yet move one by
// one, and everything else moves with one provider call; another account's destination is a
// copy (with or without the move flag).
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cache/downloader.h"
#include "core/logging.h"
#include "fs/fs_ops.h"
#include "fs/merge_tasks.h"
#include "transfers/transfers.h"
#include "transfers/upload_queue.h"

namespace qv {

namespace {

// Each item is quoted before joining, so names that contain commas or spaces stay distinguishable
// in an error message; an empty list gives "[]".
std::string debug_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const auto& i : items) quoted.push_back(debug_quote(i));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

struct Pair {
  EntryHandle source;
  EntryHandle existing;
};

// Both items resolved and both folders: the pair a merge task takes.
boost::asio::awaitable<std::optional<Pair>> folder_pair(VirtualFs& fs, const std::string& source_path,
                                         const std::string& existing_path) {
  // A failed lookup ends in nullopt just like a pair that is not two folders, so the caller sees
  // "no merge possible" and not the error itself.
  auto source = co_await find_by_path(fs, source_path, false, false);
  if (!source) co_return std::nullopt;
  auto existing = co_await find_by_path(fs, existing_path, false, false);
  if (!existing) co_return std::nullopt;
  if (!entry_is_dir(**source) || !entry_is_dir(**existing)) co_return std::nullopt;
  co_return Pair{*source, *existing};
}

}  // namespace

// Works in stages on source_map (name to source path): clashes with dest are settled first and
// taken out or renamed, then what is left moves. A failure in the checks before the clash stage
// leaves everything where it was; a later one can come after some items have moved or merge tasks
// have started, and nothing is rolled back here.
ApiTask<void> move_entries(Requester requester, VirtualFs& fs, std::vector<std::string> sources, std::string dest,
                           bool report_changes, std::optional<ConflictPolicy> conflict_policy,
                           bool handle_conflict_recursively, bool move_across_clouds) {
  log_fs_op(fs, "move", requester, sources, dest, false);
  if (sources.empty()) co_return Result<void>{};
  const auto first_parent = path_parent(sources.front());
  if (!first_parent)
    co_return fail(ErrorKind::NotFound, fmt::format("move_entries error: parent not found for {}", sources.front()));
  // A single shared parent is required because later steps rely on it: names are unique within one
  // folder, so they can serve as map keys, and renamed items are put back under first_parent.
  for (const auto& s : sources) {
    const auto parent = path_parent(s);
    if (!parent) co_return fail(ErrorKind::NotFound, fmt::format("move_entries error: parent not found for {}", s));
    if (!paths_equal(*parent, *first_parent))
      co_return fail(ErrorKind::InvalidData,
                     fmt::format("move_entries error: {} are not in the same parent", debug_list(sources)));
  }
  // The first source stands for all of them when the account is determined, which the shared
  // parent allows.
  auto first = co_await find_by_path(fs, sources.front(), false, false);
  if (!first) co_return fail(first.error());
  const auto source_api = entry_api(**first);
  auto dest_entry = co_await find_by_path(fs, dest, false, false);
  if (!dest_entry) co_return fail(dest_entry.error());
  const auto dest_api = entry_api(**dest_entry);
  if (!source_api->matches_account(dest_api->api_name(), dest_api->api_user()))
    co_return co_await copy_entries(fs, requester, std::move(sources), std::move(dest), move_across_clouds,
                                    handle_conflict_recursively, conflict_policy);

  auto folder = co_await find_by_path(fs, dest, false, false);
  if (!folder) co_return fail(folder.error());
  const auto dest_folder = *folder;
  if (!entry_is_dir(*dest_folder))
    co_return fail(ErrorKind::NotADirectory, fmt::format("move_entries error: {} is not a directory", dest));
  // Checked for all sources before anything moves, since the later steps dereference path_name of
  // these paths without testing it.
  for (const auto& s : sources)
    if (!path_name(s)) co_return fail(ErrorKind::NotFound, "file_name not found");
  auto source_map = index_paths_by_name(sources);
  auto listing = co_await read_dir(std::nullopt, fs, dest, false, true, false);
  if (!listing) co_return fail(listing.error());
  std::map<std::string, std::string> dest_map;
  for (const auto& c : *listing) dest_map[entry_name(*c)] = entry_full_path(*c);
  const auto conflicts = names_in_both(dest_map, source_map);

  // Holds the last error of steps that do not stop the others; it is returned at the very end,
  // after the remaining items have had their turn.
  std::optional<AppError> recorded;
  if (!conflicts.empty()) {
    // Without a policy a single clash refuses the whole request, including sources that do not
    // clash. Moving x and y into a folder that holds x fails and leaves y in place too.
    if (!conflict_policy) {
      std::vector<std::string> names;
      for (const auto& [n, _] : conflicts) names.push_back(n);
      co_return fail(ErrorKind::AlreadyExists,
                     fmt::format("move_entries error: {} already exists in {}", debug_list(names), dest));
    }
    const auto policy = *conflict_policy;
    std::set<std::string> handled;
    // True means a merge task was started and now owns the item, so it must leave source_map or it
    // would also be moved as a whole. The wait covers only the start of the task, not the merge.
    // Callers check that name is in source_map first, as operator[] would insert an empty path.
    auto merge_pair = [&](const std::string& name, const std::string& existing_path) -> boost::asio::awaitable<bool> {
      auto pair = co_await folder_pair(fs, source_map[name], existing_path);
      if (!pair) co_return false;
      co_await start_move_merge_task(fs, MERGE_TASKS(), entry_full_path(*pair->source),
                                     entry_full_path(*pair->existing), policy, report_changes, requester);
      co_return true;
    };
    if (policy == ConflictPolicy::Skip) {
      for (const auto& [name, existing_path] : conflicts) {
        if (!source_map.contains(name)) continue;
        // The result does not matter: under Skip a clashing item stays out of the batch whether or
        // not a merge was started for it.
        if (handle_conflict_recursively) (void)co_await merge_pair(name, existing_path);
        handled.insert(name);
      }
    } else if (policy == ConflictPolicy::Rename) {
      if (handle_conflict_recursively)
        for (const auto& [name, existing_path] : conflicts)
          if (source_map.contains(name) && co_await merge_pair(name, existing_path)) handled.insert(name);
      // Merged folders leave source_map here, so the loop below renames only the clashes that no
      // task has taken.
      for (const auto& n : handled) source_map.erase(n);
      handled.clear();
      // Names of the source folder count as taken too: the renaming happens there.
      std::set<std::string> taken;
      for (const auto& [n, _] : dest_map) taken.insert(n);
      for (const auto& [n, _] : source_map) taken.insert(n);
      for (const auto& [name, _] : conflicts) {
        auto it = source_map.find(name);
        if (it == source_map.end()) continue;
        const auto candidate = unique_sibling_name(taken, name);
        // Reserving the candidate keeps two clashing items from being given the same new name.
        taken.insert(candidate);
        const auto renamed = join_path(*first_parent, candidate);
        // Renamed in the source folder, without notification; the item then moves under its new
        // name with the batch. With x clashing and c as the free name, /a/x becomes /a/c and
        // source_map holds c instead of x.
        if (auto r = co_await rename_path(requester, fs, it->second, renamed, false); !r) co_return fail(r.error());
        source_map.erase(it);
        source_map[candidate] = renamed;
      }
    } else {
      for (const auto& [name, existing_path] : conflicts) {
        if (!source_map.contains(name)) continue;
        auto source = co_await find_by_path(fs, source_map[name], false, false);
        if (!source) {
          recorded = source.error();
          continue;
        }
        auto existing = co_await find_by_path(fs, existing_path, false, false);
        if (!existing) {
          recorded = existing.error();
          continue;
        }
        if (handle_conflict_recursively && entry_is_dir(**source) && entry_is_dir(**existing)) {
          co_await start_move_merge_task(fs, MERGE_TASKS(), entry_full_path(**source), entry_full_path(**existing),
                                         policy, report_changes, requester);
          handled.insert(name);
          continue;
        }
        // The target takes the existing item's own name, so the replacement appears under the name
        // dest already showed.
        const auto target = join_path(dest, entry_name(**existing));
        // Unlike the failed lookups above, a failed replacement ends the request at once, before
        // the batch is built.
        if (auto r = co_await move_over_existing(requester, fs, entry_full_path(**existing),
                                                 entry_full_path(**source), target, report_changes);
            !r)
          co_return fail(r.error());
        handled.insert(name);
      }
    }
    for (const auto& n : handled) source_map.erase(n);
  }

  std::vector<EntryHandle> batch;
  for (const auto& [name, path] : source_map) {
    auto entry = co_await find_by_path(fs, path, false, false);
    if (!entry) {
      recorded = entry.error();
      continue;
    }
    remove_entry_reader(**entry);
    // The second test covers a decrypted file: pending_stored_file returns its stored file while
    // that one still has a local entry. rename_path suits both cases, since rename also makes the
    // upload queue follow the stored file's path.
    if (entry_local_entry(**entry) || pending_stored_file(**entry)) {
      // A written file not uploaded yet: its content is here, so it moves on its own.
      if (auto r = co_await rename_path(requester, fs, path, join_path(dest, *path_name(path)), report_changes); !r)
        recorded = r.error();
      continue;
    }
    batch.push_back(*entry);
  }
  if (!batch.empty()) {
    // On failure no parent, path map or cache is touched for the batch, so they keep showing the
    // items in the old folder.
    if (auto moved = co_await dest_api->move_files(batch, dest_folder); !moved) {
      recorded = moved.error();
    } else {
      std::vector<MovedItem> items;
      for (const auto& e : batch) {
        // The old path is taken before entry_set_parent puts the entry under dest; the steps below
        // need it to find what is still keyed by the old place.
        items.push_back(MovedItem{entry_full_path(*e), entry_internal_id(*e), entry_is_dir(*e), e->api_name, e->api_user});
        entry_set_parent(*e, dest_folder);
      }
      std::vector<FsChangeEvent> events;
      // Brings path map, upload queue and file properties to the new path, as
      // fs_rename_move_path_state does for a single item. Moving /a/x into /b rebases /a/x to
      // /b/x.
      for (const auto& item : items) {
        const auto new_path = join_path(dest, *path_name(item.old_path));
        rebase_path_keyed_map(*fs.local_entries, item.old_path, new_path);
        queue_path_renamed(item.old_path, new_path);
        fs_rename_property_path(item.old_path, new_path);
        events.push_back(FsChangeEvent{FsChangeEvent::Kind::Renamed, item.old_path, new_path, item.is_dir});
      }
      if (fs.dir_cache && !source_api->is_local()) fs.dir_cache->batch_move_entry(items, dest);
      const auto executor = co_await boost::asio::this_coro::executor;
      // Events go out together, after the path map, queue, properties and directory cache have
      // been updated.
      spawn_fs_task(fs, std::move(events), report_changes, executor);
    }
  }
  // An error here does not mean that nothing moved: the other items may already be in dest.
  if (recorded) co_return fail(*recorded);
  co_return Result<void>{};
}

}  // namespace qv
