// Copying files and folders into one destination folder: a provider-side copy when source and
// destination share an account whose provider copies on its own side, a copy task otherwise.
// A copy is reported only when it was made or its task exists.
#include <algorithm>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/logging.h"
#include "fs/copy_tasks.h"
#include "fs/fs_ops.h"
#include "fs/merge_tasks.h"

namespace qv {

namespace {

// Takes the names by value because each one is replaced by its quoted form before they are joined
// for the error text.
std::string quoted_list(std::vector<std::string> names) {
  for (auto& n : names) n = debug_quote(n);
  return fmt::format("[{}]", fmt::join(names, ", "));
}

// Each task carries exactly one source. The policy goes in as the caller gave it, possibly empty,
// so the task can tell no choice from an explicit Skip.
CopyTaskRequest task_for(const Entry& source, const std::string& dest, bool is_move,
                         std::optional<ConflictPolicy> policy, std::optional<std::string> root_name) {
  CopyTaskRequest r;
  r.mode = is_move ? CopyTaskMode::Move : CopyTaskMode::Copy;
  r.items.push_back(CopyTaskItem{entry_full_path(source), entry_size(source), entry_is_dir(source)});
  r.dest_folder = dest;
  r.conflict_policy = policy;
  r.root_name_override = std::move(root_name);
  r.delay_secs = 5;
  return r;
}

}  // namespace

// The loop over the sources sorts them three ways: folder tasks are made at once, other tasks wait
// for the conflict check, and provider-side copies run last. A source that is not found does not
// stop the others; its error is kept in pending and returned at the end. A task that cannot be
// made ends the call straight away, and the tasks made before it stay.
ApiTask<void> copy_entries(VirtualFs& fs, Requester requester, std::vector<std::string> sources,
                           std::string dest_path, bool is_move, bool handle_conflict_recursively,
                           std::optional<ConflictPolicy> policy) {
  log_fs_op(fs, "copy", requester, sources, dest_path, false);
  // Without a policy, an existing folder bound for a task counts as Skip, while the clash checks
  // further down test policy itself and refuse.
  const auto effective = policy.value_or(ConflictPolicy::Skip);
  auto dest = co_await find_by_path(fs, dest_path, false, false);
  if (!dest) co_return fail(dest.error());
  if (!entry_is_dir(**dest))
    co_return fail(ErrorKind::NotADirectory, fmt::format("copy_entries error: {} is not a directory", dest_path));
  auto listing = co_await read_dir(std::nullopt, fs, dest_path, false, true, false);
  if (!listing) co_return fail(listing.error());
  std::map<std::string, EntryHandle> existing;
  // Keyed by name for the clash checks. It is not updated as tasks are made, so it shows the
  // destination as it was at the start.
  for (const auto& c : *listing) existing[entry_name(*c)] = c;
  const auto dest_api = entry_api(**dest);

  std::optional<AppError> pending;
  std::vector<std::string> conflicts;
  std::vector<EntryHandle> tasks;
  std::vector<EntryHandle> server_side;
  for (const auto& path : sources) {
    auto source = co_await find_by_path(fs, path, false, false);
    if (!source) {
      // Each missing source replaces the error before it, so the last one is reported.
      pending = source.error();
      continue;
    }
    const auto& src = *source;
    const auto src_api = entry_api(*src);
    if (src_api->matches_account(dest_api->api_name(), dest_api->api_user()) && src_api->support_server_side_copy()) {
      // The provider would copy what it holds, not the content written here and not uploaded yet.
      if (entry_local_entry(*src))
        co_return fail(ErrorKind::WouldBlock,
                       fmt::format("copy_entries error: {} is not uploaded yet; copy it when its upload has finished", path));
      server_side.push_back(src);
      continue;
    }
    const auto name = entry_name(*src);
    // With handle_conflict_recursively set, folders skip this branch and go through the same clash
    // check as files.
    if (entry_is_dir(*src) && !handle_conflict_recursively) {
      std::optional<std::string> root_name;
      // Overwrite leaves the existing folder to the task, which carries the policy: it stays
      // until the copy can take its place, and a task that is never made changes nothing.
      if (existing.contains(name)) {
        if (effective == ConflictPolicy::Skip) continue;
        if (effective == ConflictPolicy::Rename) {
          // With docs and docs(1) present, n = 1 is rejected and n = 2 gives docs(2); setting
          // root_name ends the loop.
          for (int n = 1; n <= 10000 && !root_name; ++n) {
            auto candidate = fmt::format("{}({})", name, n);
            if (!existing.contains(candidate)) root_name = std::move(candidate);
          }
        }
      }
      auto task = co_await add_copy_task(task_for(*src, dest_path, is_move, policy, std::move(root_name)));
      if (!task) co_return fail(task.error());
      continue;
    }
    if (existing.contains(name) && !policy)
      conflicts.push_back(name);
    else
      tasks.push_back(src);
  }
  // Runs before the held-back tasks are made, so a clash among them creates none of them. The
  // names are sorted and made unique because sources from different folders can share one.
  if (!policy && !conflicts.empty()) {
    std::sort(conflicts.begin(), conflicts.end());
    conflicts.erase(std::unique(conflicts.begin(), conflicts.end()), conflicts.end());
    co_return fail(ErrorKind::AlreadyExists, fmt::format("copy_entries error: {} already exists in {}",
                                                         quoted_list(conflicts), dest_path));
  }
  for (const auto& src : tasks) {
    auto task = co_await add_copy_task(task_for(*src, dest_path, is_move, policy, std::nullopt));
    if (!task) co_return fail(task.error());
  }
  // Only provider-side copies need the pause and the new listing below; with none of them the call
  // ends here.
  if (server_side.empty()) {
    if (pending) co_return fail(*pending);
    co_return Result<void>{};
  }

  std::map<std::string, EntryHandle> by_name;
  for (const auto& s : server_side) by_name[entry_name(*s)] = s;
  auto clashes = names_in_both(existing, by_name);
  if (!clashes.empty() && !policy) {
    std::vector<std::string> names;
    for (const auto& [n, _] : clashes) names.push_back(n);
    co_return fail(ErrorKind::AlreadyExists, fmt::format("copy_entries error: {} already exists in {}",
                                                         quoted_list(names), dest_path));
  }
  // Starts with the existing names and grows with each one given out, so two renamed sources
  // cannot get the same free name.
  std::set<std::string> names_here;
  for (const auto& [n, _] : existing) names_here.insert(n);
  for (const auto& [name, old] : clashes) {
    auto src = by_name[name];
    // Each clash leaves by_name, so what remains after this loop has no namesake in the
    // destination and goes to the provider in one call. The handle was copied into src first, as
    // the erase drops the map's own.
    by_name.erase(name);
    if (handle_conflict_recursively && entry_is_dir(*old) && entry_is_dir(*src)) {
      co_await start_copy_merge_task(fs, MERGE_TASKS(), entry_full_path(*src), entry_full_path(*old), effective,
                                     requester);
      continue;
    }
    if (effective == ConflictPolicy::Skip) continue;
    if (effective == ConflictPolicy::Overwrite) {
      if (auto r = co_await copy_over_existing(requester, fs, old, src, *dest); !r) co_return fail(r.error());
      continue;
    }
    // Rename: the source takes the free name for the copy and then its own name back.
    const auto new_name = unique_sibling_name(names_here, name);
    names_here.insert(new_name);
    // Kept as text because the rename back needs the old path after the source has changed its
    // name.
    const auto src_path = entry_full_path(*src);
    auto folder = parent_path_or_error(src_path);
    if (!folder) co_return fail(folder.error());
    const auto renamed = join_path(*folder, new_name);
    if (auto r = co_await rename_path(requester, fs, src_path, renamed, false); !r) co_return fail(r.error());
    std::vector<EntryHandle> one{src};
    // The result is only looked at after the rename back; returning on a failed copy at once would
    // leave the source under its temporary name. If the rename back fails too, that error is the
    // one returned.
    auto copied = co_await dest_api->copy_files(std::move(one), *dest);
    if (auto back = co_await rename_path(requester, fs, renamed, src_path, false); !back)
      co_return fail(ErrorKind::GeneralFailure,
                     fmt::format("copy_entries error: {} keeps the name {}: {}", src_path, renamed, back.error().message()));
    if (!copied) co_return fail(copied.error());
  }
  if (!by_name.empty()) {
    std::vector<EntryHandle> rest;
    for (auto& [_, s] : by_name) rest.push_back(s);
    if (auto r = co_await dest_api->copy_files(std::move(rest), *dest); !r) co_return fail(r.error());
  }
  // The provider's listing shows the copies a moment later.
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(500));
  co_await pause.async_wait(boost::asio::use_awaitable);
  // A failure of this listing is returned although the copies have been made.
  if (auto r = co_await read_dir(requester, fs, dest_path, true, true, true); !r) co_return fail(r.error());
  // A source that could not be found is reported, also when the others were copied.
  if (pending) co_return fail(*pending);
  co_return Result<void>{};
}

}  // namespace qv
