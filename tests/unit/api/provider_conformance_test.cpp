// The cases of the provider conformance suite and the service pieces they run on. Each case
// works through the file-system layer as the mount does and then compares what the provider
// really holds (its fixture's view) with what the case expects.
#include "api/provider_conformance.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "core/globalvars.h"
#include "fs/fs_ops.h"
#include "fs/space.h"
#include "fuse/fs_mount_fs.h"
#include "store/dir_cache.h"
#include "store/user_data_db.h"
#include "support/dir_cache_fixture.h"
#include "support/test_support.h"
#include "transfers/transfer_dispatcher.h"
#include "transfers/transfer_hooks.h"
#include "transfers/transfers.h"
#include "transfers/upload_queue.h"
#include "transfers/upload_startup.h"
#include "transfers/upload_workers.h"
#include "api/localfs/apilocalfile.h"
#include "api/provider_registry.h"

namespace qv::test {

// ---- accounts kept in a local folder -------------------------------------------------------

AccountTree FolderAccount::tree() {
  // Keys are paths relative to top_ with forward slashes, so they compare directly with the
  // literals in the cases, such as "docs/sub/b.bin". The top folder itself gets no item.
  AccountTree out;
  // An error in making or advancing the iterator ends the walk through this code instead of an
  // exception, and the tree then holds what was gathered up to that point.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(top_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto relative = std::filesystem::relative(it->path(), top_).generic_string();
    if (it->is_directory()) {
      out[relative] = AccountItem{true, {}};
      continue;
    }
    Bytes content(static_cast<std::size_t>(it->file_size()));
    std::ifstream in(it->path(), std::ios::binary);
    in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size()));
    out[relative] = AccountItem{false, std::move(content)};
  }
  return out;
}

// Writes straight into the folder, past the mount, which is how the cases play another user of the
// account. Old content is replaced. The parent folder must exist already, because ofstream creates
// none.
void FolderAccount::put_file(const std::string& path, const Bytes& content, std::optional<FileTime> write_time) {
  const std::filesystem::path file = top_ / path;
  {
    // The inner scope closes the stream before the time is set. Closing it later would flush the
    // buffered bytes and give the file a fresh write time over the chosen one.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  if (!write_time) return;
  // The time counts 100-nanosecond intervals, 10,000,000 to the second: a remainder of 25 after
  // the division becomes 2,500 ns. The subtraction is unsigned, so a time before the Unix epoch
  // would wrap to a huge value; callers must pass later ones.
  const std::uint64_t since_epoch = write_time->intervals - kUnixEpochIntervals;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(since_epoch / 10'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(since_epoch % 10'000'000) * 100;
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// ---- the service's pieces ------------------------------------------------------------------

void ProviderConformance::SetUp() {
  // These are saved before anything can end the set-up early, because GoogleTest runs TearDown
  // even after a skip or a fatal failure here, and TearDown writes them back.
  saved_data_dir_ = data_dir_string();
  saved_settings_ = system_settings_clone();
  saved_vfs_ = process_vfs();
  saved_readers_ = entry_reader_registry();
  if (GetParam().missing_prerequisite) {
    if (auto missing = GetParam().missing_prerequisite()) QV_MISSING_PREREQUISITE(*missing);
  }
  // From here on the process-wide data and temporary folders lie inside this case's own directory,
  // so no case sees files of another one or of a real installation.
  set_data_dir((dir_.path() / "data").string());
  std::filesystem::create_directories(dir_.path() / "data");
  std::filesystem::create_directories(dir_.path() / "tmp");
  auto settings = system_settings_clone();
  settings.temp_file_location = dir_.path() / "tmp";
  // finish_uploads runs its passes back to back without sleeping, so an upload must not have to
  // wait out a delay first.
  settings.upload_delay_secs = 0;
  settings.upload_ignored_extensions = {};
  replace_system_settings(settings);
  runtime_ = create_runtime("qv-conform", 4);

  std::filesystem::create_directories(dir_.path() / "account");
  account = GetParam().make(dir_.path() / "account");
  // A fixture whose peer cannot run has ended the case (skipped, or failed under CI); one
  // whose peer failed to start has reported why, and the case must not go on without it.
  if (!account) {
    if (!IsSkipped()) GTEST_FAIL() << "the fixture made no account";
    return;
  }
  // The provider is registered before the cache, the task database and the top folder are made,
  // since those later steps work with entries that belong to it.
  CloudStorageApiHandle provider = account->provider();
  providers_ = std::make_unique<RegisteredProviders>();
  providers_->add(provider);

  // The virtual root of the process lists this root's folders; the root's own id keeps them
  // apart from those of other roots.
  auto root = entry_default();
  attr_set_name(root->cells().attrib, "/");
  root->is_root = true;
  (void)base_fs_api()->add_root_entry(root);
  fs_.root = root;
  // One adjustable clock serves both the directory cache and FsCaches. Moving clock_secs_
  // therefore ages both together, and no case has to sleep until a listing expires.
  auto now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock_secs_.load())); };
  // Every folder gets the same listing lifetime, kListingTtlSecs, which is what lets age_listings
  // expire all of them with a single step of the clock.
  auto cache = DirCache::create(test_dir_cache_options(dir_.path() / "db", now,
                                                       [](const std::string&) { return kListingTtlSecs; }));
  ASSERT_TRUE(cache) << cache.error().message();
  fs_.dir_cache = *cache;
  // A changed id reaches the directory cache as the service's start-up wires it.
  saved_entry_hooks_ = entry_hooks();
  // The hooks in force are copied and only id_changed is replaced, so the others keep working and
  // the untouched original remains for TearDown to restore.
  EntryHooks hooks = saved_entry_hooks_;
  // The hook holds the cache weakly: it does not prolong the cache's life, and a call that comes
  // after the cache is gone does nothing.
  hooks.id_changed = [weak = std::weak_ptr<DirCache>(*cache)](const EntryKey& o, const EntryKey& n) {
    if (auto c = weak.lock()) c->change_entry_id(o, n);
  };
  set_entry_hooks(std::move(hooks));
  fs_.caches = std::make_shared<FsCaches>(now);
  saved_vfs_ = process_vfs();
  // The process now points at a member of this fixture, so TearDown has to put the saved pointer
  // back before the fixture is destroyed.
  set_process_vfs(&fs_);
  mount_ = make_fs_layer_mount_fs(fs_);
  saved_readers_ = entry_reader_registry();
  // Each case gets an empty reader registry of its own, so no reader opened by an earlier case can
  // serve this one's reads.
  readers_ = std::make_shared<EntryReaderRegistry>();
  install_entry_reader_registry(readers_);

  UserDataDbTuning tuning;
  tuning.pool_wait = std::chrono::milliseconds(5000);
  auto pool = build_user_data_db_pool(dir_.path() / "data", tuning);
  ASSERT_TRUE(pool) << pool.error().message();
  pool_ = *pool;
  auto manager = init_transfer_tasks_db(pool_, std::nullopt);
  ASSERT_TRUE(manager) << manager.error().message();
  manager_ = *manager;
  // The queue and the hooks go in before init_transfers runs, so that whatever it restores or
  // starts already finds them in place.
  install_transfer_queue(manager_);
  install_localfs_upload_hooks(manager_);
  install_fs_transfer_hooks();
  auto restored = run(init_transfers(manager_));
  ASSERT_TRUE(restored) << restored.error().message();

  // All paths of the cases lie below this folder, which is made through the file-system layer like
  // any other.
  auto top = run(create_dir_with_api(fs_, kTop, provider));
  ASSERT_TRUE(top) << top.error().message();
  auto view = run(account->view_of_top(*top));
  ASSERT_TRUE(view) << view.error().message();
  // The fixture may answer with a different handle for the top folder. That handle then takes the
  // first one's place both in the root's list and in the cached listing of "/", since leaving the
  // old one in either would let lookups reach the wrong entry.
  if (*view != *top) {
    // The new handle needs the virtual root as its parent before it is added, because its path is
    // built from there.
    entry_set_parent(**view, root);
    base_fs_api()->remove_root_entry(kTop);
    ASSERT_TRUE(base_fs_api()->add_root_entry(*view));
    fs_.dir_cache->remove_child_from_cache("/", entry_name(**top), true, false);
    fs_.dir_cache->add_child_to_cache("/", *view, false);
  }
}

void ProviderConformance::TearDown() {
  // The manager is null when the set-up ended early, so each step that needs it is guarded.
  if (manager_) {
    // The stop flag is raised before the waiting starts, so that workers can see it while they are
    // being waited for.
    manager_->stopped.set(true);
    for (const auto& [key, task] : snapshot_upload_tasks(*manager_)) {
      // The result is dropped on purpose: after a failed case a worker that hangs costs at most 60
      // seconds here and does not block the rest of the tear-down.
      if (auto worker = task->worker.get()) (void)worker->wait_for(std::chrono::seconds(60));
    }
  }
  // A record with a source holds a clone that shares its entry's cells: detach the records a
  // failed case left, so the pairs are released.
  std::vector<EntryHandle> held = std::move(touched_);
  // Handles come from three places: those opened by the case, those with a local record and those
  // of queued tasks. They are gathered first and cleared in one later loop, so each entry stays
  // alive until its own record has been detached.
  for (const auto& [path, entry] : fs_.local_entries->all()) held.push_back(entry);
  if (manager_) {
    for (const auto& [key, task] : snapshot_upload_tasks(*manager_)) {
      if (auto entry = upload_task_entry(*task)) held.push_back(entry);
      // The task lets go of its entry here; the handle collected in held keeps the entry alive
      // until the loop below has cleared its record.
      task->entry.set(nullptr);
    }
    manager_->tasks.set(TaskMap{});
  }
  // Dropping the record breaks the ring of shared ownership between an entry and the clone its
  // record holds. An entry may occur in the list more than once, and clearing it again changes
  // nothing.
  for (const auto& entry : held) entry->cells().local_entry.set(nullptr);
  if (readers_) {
    // Readers are told to quit while the runtime still exists; it is destroyed only after the
    // registry is closed.
    for (auto& [path, reader] : readers_->snapshot()) quit_entry_reader(*reader);
    readers_->close();
  }
  runtime_.reset();
  // The predicate rejects every item, so this empties the open-file table. The table belongs to
  // the process-wide local API and would otherwise carry handles into the next case.
  LOCAL_FS_ROOT_API()->openfile_table().retain([](const auto&, const auto&) { return false; });
  install_entry_reader_registry(saved_readers_);
  // These four sets of hooks are reset to empty ones rather than to saved values, so a later case
  // depends on its own SetUp to install them.
  set_transfer_hooks({});
  set_transfer_fs_hooks({});
  set_transfer_service_hooks({});
  set_localfs_upload_hooks({});
  set_process_vfs(saved_vfs_);
  set_entry_hooks(saved_entry_hooks_);
  if (fs_.dir_cache) fs_.dir_cache->stop();
  // The account's folder leaves the virtual root's list. The root itself stays in it (it goes by
  // path, and every root's path is "/"); its id of its own keeps it out of other roots' listings.
  if (fs_.root) base_fs_api()->remove_root_entry(kTop);
  account.reset();
  providers_.reset();
  replace_system_settings(saved_settings_);
  set_data_dir(saved_data_dir_);
}

// An empty relative path means the account's top folder itself, which is how names("") lists the
// top.
std::string ProviderConformance::path_of(std::string_view relative) const {
  return relative.empty() ? std::string(kTop) : join_path(kTop, relative);
}

// create and open both report here. Keeping the entry lets TearDown detach its record even when a
// case fails between opening and closing. A handle number that fs_ does not know adds no entry.
void ProviderConformance::opened(std::uint64_t fh) {
  last_fh_ = std::max(last_fh_, fh);
  if (auto handle = find_entry_by_fh(fs_, fh)) touched_.push_back(handle->entry);
}

Result<std::uint64_t> ProviderConformance::create(std::string_view relative) {
  (void)find(relative);
  // The lookup before this call mimics the kernel, which resolves a name before it acts on it. Its
  // result is ignored, because for a new file a failed lookup is the normal outcome.
  auto fh = run(mount_->create_file(path_of(relative), Requester{}));
  if (fh) opened(*fh);
  return fh;
}

Result<std::uint64_t> ProviderConformance::open(std::string_view relative, bool for_write) {
  (void)find(relative);
  // A read-only open and a writable one differ only in the flags passed here; both are recorded in
  // the same way.
  auto fh = run(mount_->open_path(path_of(relative), for_write ? kMountOpenReadWrite : kMountOpenRead, Requester{}));
  if (fh) opened(*fh);
  return fh;
}

// Sends the data in pieces, as a kernel would. With 10 bytes and a piece of 4 the writes are 4, 4
// and 2 bytes at offset, offset + 4 and offset + 8. Empty data makes no write call at all. A piece
// of zero would never advance, so it must be positive.
Result<void> ProviderConformance::write(std::uint64_t fh, std::uint64_t offset, const Bytes& data,
                                        std::uint64_t piece) {
  for (std::uint64_t at = 0; at < data.size(); at += piece) {
    const auto n = std::min<std::uint64_t>(piece, data.size() - at);
    Bytes part(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
    auto written = run(mount_->write(fh, offset + at, std::move(part)));
    if (!written) return fail(written.error());
    // A short write is turned into an error instead of being retried, so a case cannot pass on
    // content that was only partly accepted.
    if (*written != n) return fail(ErrorKind::WriteZero, fmt::format("wrote {} of {} bytes", *written, n));
  }
  return {};
}

Result<void> ProviderConformance::set_size(std::uint64_t fh, std::uint64_t size) {
  return run(mount_->set_size(fh, size));
}

Result<Bytes> ProviderConformance::read(std::uint64_t fh, std::uint64_t offset, std::uint64_t length) {
  return run(mount_->read(fh, offset, length));
}

// Returns everything the handle yields, even beyond the expected size, and leaves the verdict to
// the caller's comparison. For a size of 0 the loop is skipped and only the read past the end
// runs.
Result<Bytes> ProviderConformance::read_all(std::uint64_t fh, std::uint64_t size) {
  Bytes out;
  while (out.size() < size) {
    // Requests of half a chunk make a sequential read enter each full chunk more than once, so
    // both the first access to a chunk and a repeated one are exercised.
    auto part = read(fh, out.size(), std::min<std::uint64_t>(kChunk / 2, size - out.size()));
    if (!part) return fail(part.error());
    // An empty part before the expected size means the file is shorter than it should be. Stopping
    // avoids an endless loop, and the short result then fails the caller's comparison.
    if (part->empty()) break;
    out.insert(out.end(), part->begin(), part->end());
  }
  // Nothing past the end.
  auto past = read(fh, out.size(), 4096);
  if (!past) return fail(past.error());
  // Bytes found past the end are appended rather than reported, so a file that is too long also
  // comes out unequal.
  out.insert(out.end(), past->begin(), past->end());
  return out;
}

Result<void> ProviderConformance::close(std::uint64_t fh) { return run(mount_->close(fh)); }

// Names are sorted because a listing promises no order; callers sort their expected names
// likewise.
Result<std::vector<std::string>> ProviderConformance::names(std::string_view relative) {
  auto listed = run(read_dir(std::nullopt, fs_, path_of(relative), false, true, false));
  if (!listed) return fail(listed.error());
  std::vector<std::string> out;
  for (const auto& child : *listed) out.push_back(entry_name(*child));
  std::sort(out.begin(), out.end());
  return out;
}

// For "a/b/c" this looks up "a", then "a/b", then "a/b/c", and returns the first error met, so a
// missing parent gives that parent's error. An empty path makes no lookup and returns the virtual
// root, not the account's top folder.
Result<EntryHandle> ProviderConformance::find(std::string_view relative) {
  // One level after the other, as the kernel looks a path up.
  Result<EntryHandle> found = fs_.root;
  std::string at;
  for (const auto& part : std::filesystem::path(std::string(relative))) {
    at = at.empty() ? part.string() : at + "/" + part.string();
    found = run(find_by_path(fs_, path_of(at), false, true));
    if (!found) break;
  }
  return found;
}

Result<void> ProviderConformance::mkdir(std::string_view relative) {
  return run(mount_->mkdir(path_of(relative), Requester{}));
}

// Both ends are looked up first, as for a rename in the kernel. The target is usually missing, so
// neither result is checked.
Result<void> ProviderConformance::rename(std::string_view from, std::string_view to) {
  (void)find(from);
  (void)find(to);
  return run(mount_->rename(path_of(from), path_of(to), Requester{}));
}

// Differs from rename in what the cases expect for an existing target: rename must refuse it with
// AlreadyExists, while replace must put the source in its place.
Result<void> ProviderConformance::replace(std::string_view from, std::string_view to) {
  (void)find(from);
  (void)find(to);
  return run(mount_->replace(path_of(from), path_of(to), Requester{}));
}

Result<void> ProviderConformance::remove(std::string_view relative) {
  (void)find(relative);
  return run(mount_->remove(path_of(relative), Requester{}));
}

// Hands all the paths to the file-system layer in one call instead of removing them one by one
// through the mount. The refusal case relies on this: one missing path must leave the others in
// place.
Result<void> ProviderConformance::remove_all(const std::vector<std::string>& relatives) {
  std::vector<std::string> paths;
  for (const auto& r : relatives) paths.push_back(path_of(r));
  return run(delete_paths(std::nullopt, fs_, std::move(paths), false, false));
}

// An ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
// well. When it returns without a failure the upload queue is empty and the account can be
// compared.
void ProviderConformance::store_file(std::string_view relative, const Bytes& content) {
  auto fh = create(relative);
  ASSERT_TRUE(fh) << relative << ": " << fh.error().message();
  auto written = write(*fh, 0, content);
  ASSERT_TRUE(written) << relative << ": " << written.error().message();
  auto closed = close(*fh);
  ASSERT_TRUE(closed) << relative << ": " << closed.error().message();
  finish_uploads();
}

// Drives the upload queue by hand until it is empty: check for failed tasks, run one dispatcher
// pass, wait for the workers, and look again.
void ProviderConformance::finish_uploads() {
  // The wrapper makes the plain call a coroutine, so run executes it on the runtime. The manager
  // is a parameter and not a capture, because the coroutine's frame keeps its own copy of a
  // parameter.
  auto pass = [](TransferManagerHandle m) -> boost::asio::awaitable<void> {
    dispatcher_pass(m);
    co_return;
  };
  // One pass need not finish everything, as a task may still be queued after its worker ends. The
  // bound turns a queue that never drains into a failure instead of a hang.
  for (int round = 0; round < 50; ++round) {
    const auto tasks = snapshot_upload_tasks(*manager_);
    if (tasks.empty()) return;
    for (const auto& [key, task] : tasks) {
      // States are checked before the next pass, so a failure left by the previous round is
      // reported with its own message and is not tried again.
      const TransferStatus status = upload_task_status(*task);
      ASSERT_FALSE(status.is(TransferState::Error) || status.is(TransferState::FatalError))
          << "upload of " << key << " failed: " << status.message;
    }
    run(pass(manager_));
    // A new snapshot is taken because the pass may have started workers or changed the queue. A
    // task without a worker is left for the next round.
    for (const auto& [key, task] : snapshot_upload_tasks(*manager_)) {
      if (auto worker = task->worker.get()) {
        ASSERT_TRUE(worker->wait_for(std::chrono::seconds(60))) << key;
      }
    }
  }
  FAIL() << "the upload queue did not empty";
}

// One second more than the lifetime puts every listing strictly past its expiry, whichever way the
// boundary itself is counted. Cases call this after changing the account directly, so that the
// next lookup asks the provider again.
void ProviderConformance::age_listings() { clock_secs_ += static_cast<std::int64_t>(kListingTtlSecs) + 1; }

// ---- the cases -------------------------------------------------------------------------------

namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

AccountItem file_item(Bytes content) { return AccountItem{false, std::move(content)}; }
AccountItem folder_item() { return AccountItem{true, {}}; }

// The items at or below `prefix` moved to `to`.
AccountTree moved(AccountTree tree, const std::string& from, const std::string& to) {
  AccountTree out;
  for (auto& [path, item] : tree) {
    // The slash keeps siblings with a common beginning apart: moving "a/inner" takes
    // "a/inner/n.txt" along but leaves "a/inner2" alone.
    if (path == from || path.starts_with(from + "/")) {
      // The rest after the prefix is kept. With from "a/inner" and to "b/inner", "a/inner/n.txt"
      // becomes "b/inner/n.txt", and the folder itself, whose rest is empty, becomes "b/inner".
      out[to + path.substr(from.size())] = std::move(item);
    } else {
      out[path] = std::move(item);
    }
  }
  return out;
}
// Drops the item and everything below it, by the same slash rule as moved. A prefix that matches
// nothing leaves the tree as it was.
AccountTree without(AccountTree tree, const std::string& prefix) {
  std::erase_if(tree, [&](const auto& kv) { return kv.first == prefix || kv.first.starts_with(prefix + "/"); });
  return tree;
}

std::string describe(const AccountItem& item) {
  if (item.is_dir) return "a folder";
  // The hash only serves the failure message, where it tells two contents of equal size apart. The
  // comparison itself is made on the bytes. The multiplication wraps modulo 2^64, which is well
  // defined for unsigned values.
  std::uint64_t hash = 1469598103934665603ULL;
  for (auto b : item.content) hash = (hash ^ b) * 1099511628211ULL;
  return fmt::format("{} bytes (hash {:016x})", item.content.size(), hash);
}

// The paths where the two trees differ, each with both sides.
std::string differences(const AccountTree& actual, const AccountTree& expected) {
  std::string out;
  // The union of both sides' paths is needed to report items that are missing as well as items
  // that are too many.
  std::set<std::string> paths;
  for (const auto& [p, i] : actual) paths.insert(p);
  for (const auto& [p, i] : expected) paths.insert(p);
  for (const auto& p : paths) {
    auto a = actual.find(p);
    auto e = expected.find(p);
    if (a != actual.end() && e != expected.end() && a->second == e->second) continue;
    out += fmt::format("  {}: the account holds {}, expected {}\n", p, a == actual.end() ? "nothing" : describe(a->second),
                       e == expected.end() ? "nothing" : describe(e->second));
  }
  return out;
}

// A Result that must hold a value; its error otherwise.
#define ASSERT_OK(expr)                                                      \
  do {                                                                       \
    const auto result_ = (expr);                                             \
    ASSERT_TRUE(result_) << #expr << ": " << result_.error().diagnostic(); \
  } while (false)

// Each argument is evaluated once, since reading the account may be slow and may change between
// two calls. A mismatch does not end the case. A braced tree containing commas has to be put in
// parentheses to count as one macro argument.
#define EXPECT_TREE(actual, expected)                              \
  do {                                                             \
    const AccountTree actual_tree = (actual);                      \
    const AccountTree expected_tree = (expected);                  \
    EXPECT_TRUE(actual_tree == expected_tree) << differences(actual_tree, expected_tree); \
  } while (false)

}  // namespace

TEST_P(ProviderConformance, ListsStatsAndFindsWhatTheAccountHolds) {
  account->put_folder("docs");
  account->put_file("docs/a.txt", text("hello"), std::nullopt);
  account->put_folder("docs/sub");
  account->put_file("docs/sub/b.bin", random_bytes(100'000, 1), std::nullopt);
  account->put_file("top.txt", {}, std::nullopt);
  if (limits().keeps_empty_folders) account->put_folder("empty");
  // The expectation comes from the account's own view and not from a second hand-written list, so
  // it also covers folders that the fixture shows in its own way.
  const AccountTree truth = account->tree();
  ASSERT_FALSE(truth.empty());

  // The empty key stands for the top folder and is seeded, so the top is always listed and
  // compared.
  std::map<std::string, std::vector<std::string>> children{{"", {}}};
  for (const auto& [path, item] : truth) {
    const auto slash = path.rfind('/');
    // Splits at the last slash: "docs/sub/b.bin" adds "b.bin" under "docs/sub", while "top.txt",
    // which has none, goes under the empty key.
    children[slash == std::string::npos ? "" : path.substr(0, slash)].push_back(
        slash == std::string::npos ? path : path.substr(slash + 1));
    // Indexing creates the key even for a folder without children, so an empty folder is listed
    // too and must come back empty.
    if (item.is_dir) children[path];
  }
  for (auto& [folder, expected] : children) {
    std::sort(expected.begin(), expected.end());
    auto listed = names(folder);
    ASSERT_TRUE(listed) << folder << ": " << listed.error().message();
    EXPECT_EQ(*listed, expected) << "folder \"" << folder << "\"";
  }
  for (const auto& [path, item] : truth) {
    auto found = find(path);
    ASSERT_TRUE(found) << path << ": " << found.error().message();
    EXPECT_EQ(entry_is_dir(**found), item.is_dir) << path;
    if (!item.is_dir) {
      EXPECT_EQ(entry_size(**found), item.content.size()) << path;
    }
  }
}

TEST_P(ProviderConformance, MakesFoldersAndTheirMissingParents) {
  ASSERT_OK(mkdir("new"));
  // Neither "a" nor "a/b" exists at this point, so both must be made on the way.
  ASSERT_OK(mkdir("a/b/c"));
  // An existing folder is no error and stays as it is.
  account->put_file("a/b/kept.txt", text("kept"), std::nullopt);
  // The file was added past the mount, so a cached listing of "a/b" would not know of it.
  age_listings();
  ASSERT_OK(mkdir("a/b"));
  AccountTree expected{{"a", folder_item()}, {"a/b", folder_item()}, {"a/b/c", folder_item()},
                       {"a/b/kept.txt", file_item(text("kept"))}};
  if (limits().keeps_empty_folders) expected["new"] = folder_item();
  // Where empty folders are not kept, "new" and "a/b/c" vanish, but "a" and "a/b" remain because
  // kept.txt lies below them.
  if (!limits().keeps_empty_folders) expected.erase("a/b/c");
  EXPECT_TREE(account->tree(), expected);
}

TEST_P(ProviderConformance, UploadsNewFilesOfEverySize) {
  const struct {
    const char* name;
    std::uint64_t size;
  } cases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"one chunk", kChunk},
      {"several chunks", 3 * kChunk},
      {"chunks and a short tail", 2 * kChunk + 4097},
  };
  account->put_folder("new");
  AccountTree expected{{"new", folder_item()}};
  // Each content has its own seed, so an upload that ended up under another file's name would show
  // as a difference.
  unsigned seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("new/") + c.name + ".bin";
    const Bytes content = random_bytes(c.size, ++seed);
    ASSERT_NO_FATAL_FAILURE(store_file(path, content));
    expected[path] = file_item(content);
    // The whole tree is compared after each upload, which also reveals leftovers under other names
    // and damage to files uploaded earlier.
    EXPECT_TREE(account->tree(), expected);
    auto fh = open(path, false);
    ASSERT_TRUE(fh) << fh.error().message();
    auto back = read_all(*fh, c.size);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == content) << "read back " << back->size() << " bytes";
    ASSERT_OK(close(*fh));
  }
}

TEST_P(ProviderConformance, UploadsWritesIntoFilesItAlreadyHolds) {
  struct Op {
    // When truncate is set, offset holds the new size and length is not used.
    bool truncate = false;
    std::uint64_t offset = 0;  // the write's offset, or the new size
    std::uint64_t length = 0;
  };
  const struct {
    const char* what;
    std::uint64_t size;
    std::vector<Op> ops;
  } cases[] = {
      {"append a byte", 1000, {{false, 1000, 1}}},
      {"append several chunks", kChunk + 10, {{false, kChunk + 10, 2 * kChunk + kChunk / 2}}},
      {"overwrite in the middle", 3 * kChunk + 5, {{false, (3 * kChunk + 5) / 2, 5000}}},
      {"overwrite across a chunk boundary", 2 * kChunk, {{false, kChunk - 100, 200}}},
      {"truncate then extend", 200'000, {{true, 1000, 0}, {false, 150'000, 3000}}},
      {"truncate to nothing and rewrite", 70'000, {{true, 0, 0}, {false, 0, 5000}}},
      {"shrink", 70'000, {{true, 77, 0}}},
  };
  account->put_folder("edit");
  AccountTree expected{{"edit", folder_item()}};
  unsigned seed = 100;
  std::vector<Bytes> before;
  // All files are placed before the first one is opened, so no listing made during the case can be
  // older than the files it should show.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    before.push_back(random_bytes(cases[i].size, ++seed));
    account->put_file(fmt::format("edit/{}.bin", i), before.back(), std::nullopt);
    expected[fmt::format("edit/{}.bin", i)] = file_item(before.back());
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string path = fmt::format("edit/{}.bin", i);
    // The model receives the same operations as the mounted file, in the same order, and in the
    // end says what the account must hold.
    Bytes model = before[i];
    auto fh = open(path, true);
    ASSERT_TRUE(fh) << fh.error().message();
    for (const auto& op : c.ops) {
      if (op.truncate) {
        ASSERT_OK(set_size(*fh, op.offset));
        model.resize(op.offset);
        continue;
      }
      const Bytes data = random_bytes(op.length, ++seed);
      ASSERT_OK(write(*fh, op.offset, data));
      // Growing the model fills the gap with zero bytes. In "truncate then extend" 200,000 bytes
      // are cut to 1,000, then 3,000 are written at 150,000: the result has 153,000 bytes, with
      // zeros from 1,000 up to 150,000.
      if (model.size() < op.offset + data.size()) model.resize(op.offset + data.size());
      std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(op.offset));
    }
    auto closed = close(*fh);
    ASSERT_TRUE(closed) << closed.error().message();
    ASSERT_NO_FATAL_FAILURE(finish_uploads());
    expected[path] = file_item(model);
    // Only this file is compared here, which keeps a failure message to the operation just made;
    // the other files are compared once after the loop.
    EXPECT_TREE(AccountTree({{path, account->tree()[path]}}), AccountTree({{path, expected[path]}}));

    auto again = open(path, false);
    ASSERT_TRUE(again) << again.error().message();
    auto back = read_all(*again, model.size());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == model) << "read back " << back->size() << " of " << model.size() << " bytes";
    ASSERT_OK(close(*again));
  }
  // Nothing else came to the account (an upload left under its temporary name, a partial file).
  EXPECT_TREE(account->tree(), expected);
}

TEST_P(ProviderConformance, ReadsAtRandomOffsetsAndLengths) {
  const Bytes content = random_bytes(3 * kChunk + 333, 7);
  account->put_file("random.bin", content, std::nullopt);
  auto fh = open("random.bin", false);
  ASSERT_TRUE(fh) << fh.error().message();
  // The fixed seed gives the same sequence of reads on every run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 150; ++i) {
    // The range reaches 999 bytes past the end, so some reads start beyond it. The lengths below
    // may be zero or run over the end.
    const std::uint64_t offset = rng() % (content.size() + 1000);
    const std::uint64_t length = rng() % 300'000;
    auto got = read(*fh, offset, length);
    ASSERT_TRUE(got) << "read " << offset << "+" << length << ": " << got.error().message();
    // Clamping gives what a file read must return. For a file of 100 bytes, 20 bytes from 90 give
    // the last 10, and a read from 105 has start and end both at 100 and gives nothing.
    const auto start = std::min<std::uint64_t>(offset, content.size());
    const auto end = std::min<std::uint64_t>(content.size(), start + length);
    const Bytes want(content.begin() + static_cast<std::ptrdiff_t>(start),
                     content.begin() + static_cast<std::ptrdiff_t>(end));
    ASSERT_TRUE(*got == want) << "read " << offset << "+" << length << " gave " << got->size() << " bytes";
  }
  ASSERT_OK(close(*fh));
  // Reading must leave the account exactly as it was.
  EXPECT_TREE(account->tree(), (AccountTree{{"random.bin", file_item(content)}}));
}

TEST_P(ProviderConformance, RenamesAndMovesInAndAcrossFolders) {
  enum class How { Rename, Replace };
  const struct {
    const char* what;
    How how;
    std::string from, to;
    // Empty when the move must succeed. Otherwise it is the kind of error expected, and the
    // account must stay unchanged.
    std::optional<ErrorKind> refused;
  } cases[] = {
      {"a file in its folder", How::Rename, "a.txt", "renamed.txt", {}},
      {"a folder in its folder", How::Rename, "dir", "dir2", {}},
      {"a file into another folder", How::Rename, "a.txt", "other/a.txt", {}},
      {"a file into another folder under a new name", How::Rename, "a.txt", "other/c.txt", {}},
      {"a file into another folder under a name its own folder holds", How::Rename, "a.txt", "other/b.txt", {}},
      {"a folder into another folder", How::Rename, "dir", "other/dir", {}},
      {"a file onto an existing name", How::Rename, "a.txt", "b.txt", ErrorKind::AlreadyExists},
      {"a folder onto an existing folder", How::Rename, "dir", "other", ErrorKind::AlreadyExists},
      {"a file over an existing one", How::Replace, "a.txt", "b.txt", {}},
      {"a file over an existing one in another folder", How::Replace, "a.txt", "other/keep.txt", {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each case works in a folder of its own, so a failed move cannot disturb the cases after it.
    const std::string top = fmt::format("mv{}", i);
    account->put_folder(top);
    account->put_file(top + "/a.txt", text("alpha"), std::nullopt);
    account->put_file(top + "/b.txt", text("beta"), std::nullopt);
    account->put_folder(top + "/dir");
    account->put_file(top + "/dir/x.txt", text("x"), std::nullopt);
    account->put_folder(top + "/other");
    account->put_file(top + "/other/keep.txt", text("keep"), std::nullopt);
    // This also contains the folders of the earlier cases, so a move that touches something
    // outside its own folder is noticed.
    const AccountTree before = account->tree();
    age_listings();

    const std::string from = top + "/" + c.from;
    const std::string to = top + "/" + c.to;
    auto done = c.how == How::Rename ? rename(from, to) : replace(from, to);
    AccountTree expected = before;
    if (c.refused) {
      EXPECT_FALSE(done);
      if (!done) {
        EXPECT_EQ(done.error().kind(), *c.refused) << done.error().message();
      }
    } else {
      EXPECT_TRUE(done) << done.error().message();
      // After a failure that was not expected, the remaining checks would only repeat it, so the
      // next case follows.
      if (!done) continue;
      // The replaced target is taken out first, then the source gets its name. Replacing b.txt by
      // a.txt thus leaves a single b.txt that holds "alpha".
      expected = moved(without(before, to), from, to);
    }
    EXPECT_TREE(account->tree(), expected);
    // The path must also resolve through the mount: the new one after a move, the old one after a
    // refusal.
    auto at = find(c.refused ? from : to);
    EXPECT_TRUE(at) << (c.refused ? from : to);
  }
}

// The listings below a moved folder stay cached: their entries must name the new place.
TEST_P(ProviderConformance, ReadsAndDeletesFilesInAMovedFolder) {
  const struct {
    const char* what;
    std::string from, to;
  } cases[] = {{"a folder renamed in its folder", "a/inner", "a/renamed"},
               {"a folder moved into another folder", "a/inner", "b/inner"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string top = fmt::format("mf{}", i);
    account->put_folder(top);
    account->put_folder(top + "/a");
    account->put_folder(top + "/b");
    account->put_folder(top + "/a/inner");
    account->put_file(top + "/a/inner/n.txt", text("nested"), std::nullopt);
    account->put_file(top + "/a/inner/gone.txt", text("gone"), std::nullopt);
    account->put_folder(top + "/a/inner/deep");
    account->put_file(top + "/a/inner/deep/d.txt", text("deeper"), std::nullopt);
  }
  AccountTree expected = account->tree();
  // Listings are aged once, before the loop, and not again inside it. Ageing them after the move
  // would make the mount fetch fresh listings and hide entries that still name the old place.
  age_listings();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string top = fmt::format("mf{}", i);
    // These two listings fill the cache for the folder and for the one below it, which is the
    // state the move has to cope with.
    ASSERT_OK(names(top + "/a/inner"));
    ASSERT_OK(names(top + "/a/inner/deep"));

    const std::string to = top + "/" + c.to;
    ASSERT_OK(rename(top + "/" + c.from, to));
    // The second file lies one level deeper, in a folder that was not itself moved by name but
    // whose path changed all the same.
    for (const auto& [path, content] : {std::pair{to + "/n.txt", text("nested")}, {to + "/deep/d.txt", text("deeper")}}) {
      auto fh = open(path, false);
      ASSERT_TRUE(fh) << path << ": " << fh.error().diagnostic();
      auto back = read_all(*fh, content.size());
      // The handle is closed before the read's result is checked, so a failed read does not leave
      // it open.
      ASSERT_OK(close(*fh));
      ASSERT_TRUE(back) << path << ": " << back.error().diagnostic();
      EXPECT_EQ(*back, content) << path;
    }
    ASSERT_OK(remove(to + "/gone.txt"));
    // The tree is carried on from case to case, so the second comparison still includes the
    // outcome of the first.
    expected = without(moved(expected, top + "/" + c.from, to), to + "/gone.txt");
    EXPECT_TREE(account->tree(), expected);
  }
}

TEST_P(ProviderConformance, DeletesFilesAndWholeTrees) {
  account->put_folder("del");
  account->put_file("del/file.txt", text("file"), std::nullopt);
  account->put_file("del/one.txt", text("one"), std::nullopt);
  account->put_file("del/two.txt", text("two"), std::nullopt);
  account->put_file("del/kept.txt", text("kept"), std::nullopt);
  account->put_folder("del/tree");
  account->put_file("del/tree/a.txt", text("a"), std::nullopt);
  account->put_folder("del/tree/sub");
  account->put_file("del/tree/sub/b.txt", text("b"), std::nullopt);
  account->put_folder("del/tree/sub/deeper");
  account->put_file("del/tree/sub/deeper/c.bin", random_bytes(50'000, 3), std::nullopt);

  auto file = remove("del/file.txt");
  ASSERT_TRUE(file) << file.error().message();
  // The folder holds files and nested folders, and a single remove has to take all of it.
  auto tree = remove("del/tree");
  ASSERT_TRUE(tree) << tree.error().message();
  auto several = remove_all({"del/one.txt", "del/two.txt"});
  ASSERT_TRUE(several) << several.error().message();
  EXPECT_TREE(account->tree(), (AccountTree{{"del", folder_item()}, {"del/kept.txt", file_item(text("kept"))}}));
  // The listings are not aged after the deletions, so the deletions themselves must have updated
  // what is cached.
  auto listed = names("del");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{"kept.txt"});
}

TEST_P(ProviderConformance, KeepsNamesWithSpacesSignsAccentsCjkAndFullLength) {
  // Names outside ASCII are spelled as UTF-8 bytes, so they do not depend on how the compiler
  // reads the source file.
  std::vector<std::string> cases = {"with space.txt", "100%.txt", "#hash.txt", "caf\xc3\xa9.txt",
                                    "\xe4\xb8\xad\xe6\x96\x87\xe5\x90\x8d.txt"};
  // The limit is counted in bytes and capped at 255. A provider allowing 300 gets 251 letters plus
  // the four bytes of ".txt", which makes exactly 255.
  const std::size_t longest = std::min<std::size_t>(limits().max_name_bytes, 255);
  cases.push_back(std::string(longest - 4, 'n') + ".txt");
  account->put_folder("names");
  account->put_folder("plain");
  AccountTree expected{{"names", folder_item()}, {"plain", folder_item()}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& name = cases[i];
    SCOPED_TRACE(name);
    // Made new with the name; given the name by a rename, then moved into a folder of that name.
    const Bytes content = text("content of " + name);
    ASSERT_NO_FATAL_FAILURE(store_file("names/" + name, content));
    expected["names/" + name] = file_item(content);
    const std::string plain = fmt::format("plain/p{}.txt", i);
    // The content is the file's first path, so after both renames it still shows which file
    // arrived.
    ASSERT_NO_FATAL_FAILURE(store_file(plain, text(plain)));
    ASSERT_OK(rename(plain, "plain/" + name));
    // Cutting the last four characters removes ".txt", so "with space.txt" goes into the folder
    // "names/with space". This puts the unusual name into a parent's path as well as into the
    // file's own.
    const std::string folder = "names/" + name.substr(0, name.size() - 4);
    ASSERT_OK(mkdir(folder));
    expected[folder] = folder_item();
    ASSERT_OK(rename("plain/" + name, folder + "/" + name));
    expected[folder + "/" + name] = file_item(text(plain));
    EXPECT_TREE(account->tree(), expected);

    auto listed = names("names");
    ASSERT_OK(listed);
    // Exactly one match means the name came back byte for byte and that no second entry was left
    // beside it.
    EXPECT_EQ(std::count(listed->begin(), listed->end(), name), 1);
    auto fh = open("names/" + name, false);
    ASSERT_OK(fh);
    auto back = read_all(*fh, content.size());
    ASSERT_OK(back);
    EXPECT_TRUE(*back == content);
    ASSERT_OK(close(*fh));
  }
}

TEST_P(ProviderConformance, RefusesMissingPathsExistingNamesAndNonEmptyFolders) {
  account->put_folder("err");
  account->put_file("err/a.txt", text("alpha"), std::nullopt);
  account->put_file("err/b.txt", text("beta"), std::nullopt);
  account->put_folder("err/full");
  account->put_file("err/full/x.txt", text("x"), std::nullopt);
  account->put_folder("err/other");
  account->put_file("err/other/y.txt", text("y"), std::nullopt);
  const AccountTree before = account->tree();

  // Success becomes an empty value, so an attempt that wrongly succeeds fails the comparison just
  // like one with the wrong error.
  auto kind_of = [](const auto& r) { return r ? std::optional<ErrorKind>() : std::optional(r.error().kind()); };
  const struct {
    const char* what;
    std::function<std::optional<ErrorKind>()> attempt;
    ErrorKind expected;
  } cases[] = {
      {"find a missing file", [&] { return kind_of(find("err/missing.txt")); }, ErrorKind::NotFound},
      {"list a missing folder", [&] { return kind_of(names("err/nowhere")); }, ErrorKind::NotFound},
      {"open a missing file", [&] { return kind_of(open("err/missing.txt", false)); }, ErrorKind::NotFound},
      {"rename a missing file", [&] { return kind_of(rename("err/missing.txt", "err/c.txt")); }, ErrorKind::NotFound},
      {"delete a missing file", [&] { return kind_of(remove("err/missing.txt")); }, ErrorKind::NotFound},
      {"delete files one of which is missing",
       [&] { return kind_of(remove_all({"err/a.txt", "err/missing.txt"})); }, ErrorKind::NotFound},
      {"create in a missing folder", [&] { return kind_of(create("err/nowhere/c.txt")); }, ErrorKind::NotFound},
      {"create over an existing file", [&] { return kind_of(create("err/a.txt")); }, ErrorKind::AlreadyExists},
      {"rename onto an existing file", [&] { return kind_of(rename("err/a.txt", "err/b.txt")); },
       ErrorKind::AlreadyExists},
      {"make a folder where a file is", [&] { return kind_of(mkdir("err/a.txt")); }, ErrorKind::IsARegularFile},
      {"rename a folder onto a folder that is not empty", [&] { return kind_of(rename("err/other", "err/full")); },
       ErrorKind::AlreadyExists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.attempt(), std::optional(c.expected));
    // Every refusal must leave the account untouched, which also lets all the attempts share one
    // set of files. For the deletion with one missing path it means that a.txt must survive.
    EXPECT_TREE(account->tree(), before);
  }
}

TEST_P(ProviderConformance, ReadsWhatChangedBehindItsBack) {
  const FileTime first{kUnixEpochIntervals + 1'750'000'000ULL * 10'000'000ULL};
  // One hour later, that is 3,600 times 10,000,000 intervals, so the difference survives a
  // provider that stores times only to the second.
  const FileTime later{first.intervals + 3600ULL * 10'000'000ULL};
  const Bytes v1 = random_bytes(300'000, 41);
  struct Case {
    const char* what;
    Bytes v2;
  };
  std::vector<Case> cases = {{"a new size", random_bytes(450'000, 42)}};
  // With the size unchanged, the write time is what gives the change away, so this runs only where
  // the account reports the times that were set.
  if (limits().reports_set_write_times) cases.push_back({"the same size with a new write time", random_bytes(300'000, 43)});
  account->put_folder("chg");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string path = fmt::format("chg/{}.bin", i);
    account->put_file(path, v1, first);
    age_listings();
    auto fh = open(path, false);
    ASSERT_TRUE(fh) << fh.error().message();
    // Reading the whole old version fills whatever is cached for the file, so that a missed change
    // would show up as old content.
    auto seen = read_all(*fh, v1.size());
    ASSERT_TRUE(seen) << seen.error().message();
    ASSERT_TRUE(*seen == v1);
    ASSERT_OK(close(*fh));

    account->put_file(path, c.v2, later);
    age_listings();
    // Listing the folder again is what brings the new size and write time to the mount before the
    // file is reopened.
    auto listed = names("chg");
    ASSERT_TRUE(listed);
    auto again = open(path, false);
    ASSERT_TRUE(again) << again.error().message();
    auto now = read_all(*again, c.v2.size());
    ASSERT_TRUE(now) << now.error().message();
    EXPECT_TRUE(*now == c.v2) << "read " << now->size() << " bytes; the old content: " << (*now == v1);
    // A read that does not start at the beginning checks that no part of the old version is still
    // served from the middle of the file.
    auto middle = read(*again, 1000, 5000);
    ASSERT_TRUE(middle);
    EXPECT_TRUE(std::equal(middle->begin(), middle->end(), c.v2.begin() + 1000)) << "a read in the middle";
    ASSERT_OK(close(*again));
    // Nothing may have been written back: the account must still hold the version put there from
    // outside.
    EXPECT_EQ(account->tree()[path], file_item(c.v2));
  }
}

TEST_P(ProviderConformance, ForgetsAnUploadedFileDeletedBehindItsBack) {
  account->put_folder("gone");
  // Both files are stored through the mount, so it knows them from its own uploads and not just
  // from a listing.
  ASSERT_NO_FATAL_FAILURE(store_file("gone/uploaded.txt", text("uploaded")));
  ASSERT_NO_FATAL_FAILURE(store_file("gone/kept.txt", text("kept")));
  EXPECT_TREE(account->tree(), (AccountTree{{"gone", folder_item()},
                                            {"gone/kept.txt", file_item(text("kept"))},
                                            {"gone/uploaded.txt", file_item(text("uploaded"))}}));

  // Deleted by someone else: once the listing is looked at again, the file is gone.
  account->remove_item("gone/uploaded.txt");
  const AccountTree left{{"gone", folder_item()}, {"gone/kept.txt", file_item(text("kept"))}};
  // Without this step the cached listing would still be valid and could go on naming the deleted
  // file.
  age_listings();
  auto listed = names("gone");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, std::vector<std::string>{"kept.txt"});
  // A direct lookup must agree with the listing, so a record left from the upload may not bring
  // the file back.
  auto found = find("gone/uploaded.txt");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), ErrorKind::NotFound);
  // The mount must not restore the deleted file by uploading it again, and the file beside it must
  // be left alone.
  EXPECT_TREE(account->tree(), left);
}

}  // namespace qv::test
