/*
 * Checks that file system changes under a watched folder turn into the right notices, and that
 * merging raw events gives the expected result. The watcher tests work on real folders and real
 * inotify events but drive reading and time by hand: change files, read what the kernel queued,
 * step the clock past the debounce time, take one batch from the inbox. Reading must come before
 * the clock step, and the ticker must already be parked on the clock. One test uses the real clock
 * and automatic reads instead. The merge tests need no file system and feed event lists straight
 * to the merging function.
 */
#include "tasks/local_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/mailbox.h"
#include "support/stepped_clock.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = LocalFileNotify::Kind;

using NoticeInbox = test::Mailbox<std::vector<LocalFileNotify>>;

// Counts this process's inotify instances by the link targets of its open descriptors. The error
// code overload keeps a descriptor that closes during the walk from throwing.
std::size_t open_inotify_descriptors() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).native() == "anon_inode:inotify") ++n;
  }
  return n;
}

// Replaces the whole content. The stream is a temporary that closes at the end of the statement,
// so the kernel has queued all events of the write when this returns.
void write_watched(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// A watcher on a temporary folder whose reads and ticks the test drives: file operations,
// then settle() reads what the kernel queued and moves the clock past the debounce time.
struct WatchFixture {
  test::TempDir tmp;
  fs::path root = tmp.path() / "watched";
  fs::path outside = tmp.path() / "outside";
  std::unique_ptr<Runtime> runtime = create_runtime("qv-watch-test", 2);
  std::shared_ptr<test::SteppedClock> clock = std::make_shared<test::SteppedClock>();
  std::shared_ptr<NoticeInbox> inbox = std::make_shared<NoticeInbox>();
  // Not owned: the on_notifier hook stores it during start(), so it is null before that and must
  // not be used once its watcher is gone.
  std::atomic<DebouncedNotifier*> notifier{nullptr};
  std::unique_ptr<FileSystemWatcher> watcher;

  WatchFixture() {
    fs::create_directories(root);
    fs::create_directories(outside);
  }
  ~WatchFixture() {
    // The watcher goes while the runtime that runs its work still exists. Resetting the runtime
    // here also ends it before the clock and the inbox, which are declared after it and would
    // otherwise be destroyed first.
    watcher.reset();
    runtime.reset();
  }

  // Builds a fresh watcher on every call, replacing an earlier one, so a test can start again
  // after a failure. With manual false the options keep their default clock and read mode.
  Result<void> start(std::size_t watch_limit = 0, bool manual = true) {
    WatcherOptions options;
    if (manual) {
      options.notifier.clock = clock;
      options.notifier.read_automatically = false;
    }
    options.notifier.watch_limit = watch_limit;
    options.on_notifier = [this](DebouncedNotifier& n) { notifier = &n; };
    watcher = std::make_unique<FileSystemWatcher>("/Local/watched", root, std::move(options));
    // The consumer shares ownership of the inbox, so a delivery does not depend on the fixture's
    // own pointer.
    auto box = inbox;
    NotifyCallback consumer = [box](fs::path source, std::vector<LocalFileNotify> notices) -> asio::awaitable<void> {
      // The consumer gets the name the watcher was created with, not the folder on disk; the paths
      // inside the notices are the disk paths.
      EXPECT_EQ(source, fs::path("/Local/watched"));
      box->push(std::move(notices));
      co_return;
    };
    return block_on(*runtime, watcher->start(std::move(consumer)));
  }

  void read_queued() { block_on(*runtime, notifier.load()->flush()); }

  // Moves the clock by d and waits until the ticker has handled it and parked again.
  void tick(std::chrono::milliseconds d = 1000ms) {
    // The count is taken before the clock moves. Taken afterwards, it could already include the
    // ticker's new park, and the wait would look for one more that does not come.
    const auto seen = clock->parks();
    clock->advance(d);
    ASSERT_TRUE(clock->wait_parks_above(seen));
  }

  // Reading first gives the events their time on the stepped clock; the tick then makes them older
  // than the debounce time, so they come out as one batch.
  std::vector<LocalFileNotify> settle() {
    read_queued();
    tick();
    auto batch = inbox->next();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function must return one.
    EXPECT_TRUE(batch.has_value()) << "no notices";
    return batch.value_or(std::vector<LocalFileNotify>{});
  }
};

std::vector<std::string> notice_texts(const std::vector<LocalFileNotify>& notices) {
  std::vector<std::string> out;
  for (const auto& n : notices) out.push_back(n.debug());
  return out;
}

TEST(LocalFileWatcher, MovesBetweenFoldersAreRenamesAndMovedFoldersStayWatched) {
  WatchFixture f;
  fs::create_directories(f.root / "a" / "sub");
  fs::create_directories(f.root / "b");
  write_watched(f.root / "a" / "f.txt", "x");
  write_watched(f.root / "a" / "sub" / "g.txt", "y");
  ASSERT_TRUE(f.start());
  // Waits until the ticker is parked on the clock for the first time, so that the first step
  // cannot come before there is anything waiting for it.
  ASSERT_TRUE(f.clock->wait_parks_above(0));

  fs::rename(f.root / "a" / "f.txt", f.root / "b" / "f.txt");
  fs::rename(f.root / "a" / "sub", f.root / "b" / "sub");
  // Written before the watcher has read the move. The watch set on a/sub reports this event, and
  // it must come out under the new path b/sub.
  write_watched(f.root / "b" / "sub" / "h.txt", "z");
  // A moved folder is one rename: g.txt, which went along inside it, gets no notice of its own.
  EXPECT_EQ(f.settle(), (std::vector<LocalFileNotify>{
                            LocalFileNotify::rename(f.root / "a" / "f.txt", f.root / "b" / "f.txt"),
                            LocalFileNotify::rename(f.root / "a" / "sub", f.root / "b" / "sub"),
                            LocalFileNotify::create(f.root / "b" / "sub" / "h.txt"),
                        }));

  // The moved folder's watch follows it: its old path reports nothing, its new one does.
  write_watched(f.root / "b" / "sub" / "g.txt", "longer");
  EXPECT_EQ(f.settle(), (std::vector<LocalFileNotify>{LocalFileNotify::modify(f.root / "b" / "sub" / "g.txt")}));
}

TEST(LocalFileWatcher, SavesByRenameAndWritesInPlace) {
  WatchFixture f;
  write_watched(f.root / "doc.txt", "old");
  write_watched(f.root / "notes.txt", "old");
  ASSERT_TRUE(f.start());
  ASSERT_TRUE(f.clock->wait_parks_above(0));

  // An editor's atomic save, and a write in place: repeated writes make one Modify.
  write_watched(f.root / "doc.txt.tmp", "new content");
  fs::rename(f.root / "doc.txt.tmp", f.root / "doc.txt");
  {
    std::ofstream out(f.root / "notes.txt", std::ios::app);
    for (int i = 0; i < 50; ++i) out << "line\n" << std::flush;
  }
  // Replacing doc.txt by rename gives no removal or change of the old file; the rename alone tells
  // that the name has new content.
  EXPECT_EQ(f.settle(), (std::vector<LocalFileNotify>{
                            LocalFileNotify::create(f.root / "doc.txt.tmp"),
                            LocalFileNotify::rename(f.root / "doc.txt.tmp", f.root / "doc.txt"),
                            LocalFileNotify::modify(f.root / "notes.txt"),
                        }));

  // Keeping a backup by rename, then writing the file anew.
  fs::rename(f.root / "notes.txt", f.root / "notes.txt~");
  write_watched(f.root / "notes.txt", "fresh");
  fs::remove(f.root / "doc.txt");
  // The name notes.txt is used again within one batch. It must stay a rename followed by a
  // creation, since merging the two into a change would lose the backup.
  EXPECT_EQ(f.settle(), (std::vector<LocalFileNotify>{
                            LocalFileNotify::rename(f.root / "notes.txt", f.root / "notes.txt~"),
                            LocalFileNotify::create(f.root / "notes.txt"),
                            LocalFileNotify::remove(f.root / "doc.txt"),
                        }));
}

TEST(LocalFileWatcher, AFolderMovedInOrFilledAtOnceReportsItsContentAndIsWatched) {
  WatchFixture f;
  ASSERT_TRUE(f.start());
  ASSERT_TRUE(f.clock->wait_parks_above(0));

  // Built elsewhere and moved in whole.
  fs::create_directories(f.outside / "album" / "2024");
  write_watched(f.outside / "album" / "cover.jpg", "c");
  write_watched(f.outside / "album" / "2024" / "one.jpg", "1");
  // The kernel reports the arrival of album itself, not of what it holds, so its content has to be
  // found by scanning the folder.
  fs::rename(f.outside / "album", f.root / "album");
  // Made inside and filled before the watcher could read the folder's creation.
  fs::create_directories(f.root / "new" / "deep" / "er");
  write_watched(f.root / "new" / "deep" / "er" / "leaf.txt", "l");

  std::vector<LocalFileNotify> got = f.settle();
  std::vector<LocalFileNotify> want = {
      LocalFileNotify::create(f.root / "album"),
      LocalFileNotify::create(f.root / "album" / "2024"),
      LocalFileNotify::create(f.root / "album" / "2024" / "one.jpg"),
      LocalFileNotify::create(f.root / "album" / "cover.jpg"),
      LocalFileNotify::create(f.root / "new"),
      LocalFileNotify::create(f.root / "new" / "deep"),
      LocalFileNotify::create(f.root / "new" / "deep" / "er"),
      LocalFileNotify::create(f.root / "new" / "deep" / "er" / "leaf.txt"),
  };
  // Directory order is the file system's: compare as sets, each path once.
  auto by_path = [](const LocalFileNotify& a, const LocalFileNotify& b) { return a.path < b.path; };
  std::sort(got.begin(), got.end(), by_path);
  // Equal length and equal entries also rule out duplicates, which could arise when a file is seen
  // both by the scan and through a new watch.
  EXPECT_EQ(got, want);

  // The new folders are watched; a folder moved out is reported gone and then ignored.
  write_watched(f.root / "album" / "2024" / "two.jpg", "2");
  write_watched(f.root / "new" / "deep" / "er" / "leaf.txt", "changed");
  fs::rename(f.root / "album", f.outside / "album-away");
  // The creation of two.jpg is still reported although its folder left in the same batch.
  EXPECT_EQ(f.settle(), (std::vector<LocalFileNotify>{
                            LocalFileNotify::create(f.root / "album" / "2024" / "two.jpg"),
                            LocalFileNotify::modify(f.root / "new" / "deep" / "er" / "leaf.txt"),
                            LocalFileNotify::remove(f.root / "album"),
                        }));
  write_watched(f.outside / "album-away" / "2024" / "three.jpg", "3");
  // The marker gives settle() a batch to wait for. As its only notice, it also shows that
  // three.jpg in the moved folder was ignored.
  write_watched(f.root / "marker", "m");
  EXPECT_EQ(f.settle(), (std::vector<LocalFileNotify>{LocalFileNotify::create(f.root / "marker")}));
}

TEST(LocalFileWatcher, AnOverflowRescansAgainstTheSnapshotAndReportsWhatChanged) {
  WatchFixture f;
  // One file for each way the rescan can judge: kept stays the same, longer changes its size,
  // retimed changes its time alone, and gone disappears.
  write_watched(f.root / "kept", "same");
  write_watched(f.root / "longer", "1");
  write_watched(f.root / "retimed", "same");
  write_watched(f.root / "gone", "g");
  fs::create_directories(f.root / "gonedir");
  write_watched(f.root / "gonedir" / "inner", "i");
  ASSERT_TRUE(f.start());
  ASSERT_TRUE(f.clock->wait_parks_above(0));

  write_watched(f.root / "longer", "1234");
  // UTIME_OMIT leaves the access time alone, so just the modification time changes while size and
  // content stay equal. A comparison by size would miss this file.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.root / "retimed").c_str(), times, 0), 0);
  fs::remove(f.root / "gone");
  fs::remove_all(f.root / "gonedir");
  write_watched(f.root / "born", "b");
  fs::create_directories(f.root / "newdir");
  write_watched(f.root / "newdir" / "child", "c");

  // The kernel's queue is lost: only the rescan can tell.
  block_on(*f.runtime, f.notifier.load()->overflow());
  f.tick();
  auto batch = f.inbox->next();
  ASSERT_TRUE(batch);
  // New and changed paths come first in path order, then removals in reverse path order, so
  // gonedir/inner is reported before the folder that held it. The unchanged file kept does not
  // appear.
  EXPECT_EQ(*batch, (std::vector<LocalFileNotify>{
                        LocalFileNotify::create(f.root / "born"),
                        LocalFileNotify::modify(f.root / "longer"),
                        LocalFileNotify::create(f.root / "newdir"),
                        LocalFileNotify::create(f.root / "newdir" / "child"),
                        LocalFileNotify::modify(f.root / "retimed"),
                        LocalFileNotify::remove(f.root / "gonedir" / "inner"),
                        LocalFileNotify::remove(f.root / "gonedir"),
                        LocalFileNotify::remove(f.root / "gone"),
                    }))
      << testing::PrintToString(notice_texts(*batch));

  // The rescan watches the folders that appeared meanwhile.
  write_watched(f.root / "newdir" / "second", "s");
  // The single notice also shows that the changes made before the rescan are not reported a second
  // time.
  EXPECT_EQ(f.settle(), (std::vector<LocalFileNotify>{LocalFileNotify::create(f.root / "newdir" / "second")}));
}

TEST(LocalFileWatcher, APathStillChangingIsHeldUntilQuiet) {
  WatchFixture f;
  write_watched(f.root / "busy", "0");
  ASSERT_TRUE(f.start());
  ASSERT_TRUE(f.clock->wait_parks_above(0));

  write_watched(f.root / "busy", "01");
  // Reads the first write while the clock is still at 0, so that the second write, read at 600 ms,
  // has an earlier one to extend.
  f.read_queued();
  f.clock->advance(600ms);
  write_watched(f.root / "busy", "012");
  f.read_queued();
  f.tick(400ms);  // a tick 400 ms after the last write: held
  write_watched(f.root / "later", "l");
  f.read_queued();
  // The clock goes from 1000 to 2000 ms. By then busy has been quiet for 1400 ms and later for
  // 1000 ms, so both come out in one batch, with the two writes to busy as one change.
  f.tick();
  auto batch = f.inbox->next();
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, (std::vector<LocalFileNotify>{LocalFileNotify::modify(f.root / "busy"),
                                                  LocalFileNotify::create(f.root / "later")}));
  EXPECT_EQ(f.inbox->size(), 0u);
}

TEST(LocalFileWatcher, StartFailuresLeaveNoWatchBehind) {
  // Taken before the fixture exists, so the last check also covers descriptors opened by its
  // runtime.
  const std::size_t before = open_inotify_descriptors();
  {
    WatchFixture f;
    fs::create_directories(f.root / "a" / "b");
    // Three folders, room for two: the start fails whole.
    auto r = f.start(2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::AddrInUse);
    EXPECT_TRUE(r.error().text().starts_with("notify error ")) << r.error().text();
    EXPECT_NE(r.error().text().find("max_user_watches"), std::string::npos) << r.error().text();
    EXPECT_EQ(f.watcher->last_error(), r.error().text());
    EXPECT_FALSE(f.watcher->is_running());
    // The failed start must close its inotify instance itself, since the watcher object is still
    // alive here.
    EXPECT_EQ(open_inotify_descriptors(), before);

    ASSERT_TRUE(f.start(3));
    EXPECT_TRUE(f.watcher->is_running());
    EXPECT_EQ(f.notifier.load()->watch_count(), 3u);
    // A second start on a running watcher is refused with the same error kind as the exhausted
    // watch limit, so the text is what tells the two apart.
    auto again = block_on(*f.runtime, f.watcher->start([](fs::path, std::vector<LocalFileNotify>) -> asio::awaitable<void> { co_return; }));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), AppError(ErrorKind::AddrInUse, "file watcher is running"));

    fs::remove_all(f.root);
    auto missing = f.start();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("notify error No such file or directory")) << missing.error().text();
  }
  // Dropping watchers (and the runtime that ran them) releases every descriptor.
  EXPECT_EQ(open_inotify_descriptors(), before);
}

TEST(LocalFileWatcher, RealClockAndAutomaticReads) {
  WatchFixture f;
  ASSERT_TRUE(f.start(0, false));
  // No read or clock step follows: the notice has to arrive through the watcher's own reads and
  // real time.
  write_watched(f.root / "first", "1");
  auto batch = f.inbox->next();
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, (std::vector<LocalFileNotify>{LocalFileNotify::create(f.root / "first")}));
}

// ---- merging of settled events ----

TEST(LocalFileWatcherMerge, EventsBecomeNotices) {
  using E = NotifyEvent;
  using M = NotifyRenameMode;
  const fs::path folder = "/w/folder";  // a folder: data events on it say nothing
  // Stands in for a look at the disk, so the made-up paths can be judged. A file named vanished
  // counts as no file in whatever folder it is.
  auto is_file = [&](const fs::path& p) { return p != folder && p.filename() != "vanished"; };
  struct Case {
    const char* name;
    std::vector<NotifyEvent> events;
    std::vector<LocalFileNotify> notices;
  };
  NotifyEvent access;
  access.kind = NotifyEventKind::Access;
  access.paths = {"/w/x"};
  // Takes a data event and changes its kind, so the kind is all that separates it from the data
  // event on the same path that does give a notice.
  NotifyEvent metadata = E::data_modified("/w/x");
  metadata.modify = NotifyModifyKind::Metadata;
  NotifyEvent pathless;
  pathless.kind = NotifyEventKind::Create;
  // A removal followed by a creation with the same file name, f in /w/a and then in /w/b, counts
  // as a move; in the opposite order both stay. With two such removals the first becomes the
  // origin and the other gives no notice. Rename origins pair like a stack, so o2 goes with d1,
  // and an origin left over becomes a removal at the end of the batch.
  const std::vector<Case> cases = {
      {"move between folders", {E::removed("/w/a/f"), E::created("/w/b/f")}, {LocalFileNotify::rename("/w/a/f", "/w/b/f")}},
      {"two removals of one name, one creation",
       {E::removed("/w/a/f"), E::removed("/w/b/f"), E::created("/w/c/f")},
       {LocalFileNotify::rename("/w/a/f", "/w/c/f")}},
      {"removal after creation is not merged",
       {E::created("/w/f"), E::removed("/w/g/f")},
       {LocalFileNotify::create("/w/f"), LocalFileNotify::remove("/w/g/f")}},
      {"origin without destination goes after the removals",
       {E::renamed(M::From, {"/w/o"}), E::removed("/w/r")},
       {LocalFileNotify::remove("/w/r"), LocalFileNotify::remove("/w/o")}},
      {"destination without origin", {E::renamed(M::To, {"/w/d"})}, {LocalFileNotify::create("/w/d")}},
      {"origins pair most recent first",
       {E::renamed(M::From, {"/w/o1"}), E::renamed(M::From, {"/w/o2"}), E::renamed(M::To, {"/w/d1"}),
        E::renamed(M::To, {"/w/d2"})},
       {LocalFileNotify::rename("/w/o2", "/w/d1"), LocalFileNotify::rename("/w/o1", "/w/d2")}},
      {"both paths equal", {E::renamed(M::Both, {"/w/s", "/w/s"})}, {LocalFileNotify::create("/w/s")}},
      {"both paths", {E::renamed(M::Both, {"/w/s", "/w/t"})}, {LocalFileNotify::rename("/w/s", "/w/t")}},
      {"both with one path", {E::renamed(M::Both, {"/w/s"})}, {}},
      {"rename of unknown direction", {E::renamed(M::Any, {"/w/u"})}, {LocalFileNotify::other("/w/u")}},
      {"data of a folder or a vanished file", {E::data_modified(folder), E::data_modified("/w/vanished")}, {}},
      {"data of a file", {E::data_modified("/w/x")}, {LocalFileNotify::modify("/w/x")}},
      {"access, metadata and pathless events", {access, metadata, pathless}, {}},
  };
  for (const auto& c : cases) {
    // Puts the case's name into failure messages, since all cases share the same expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_notifier_events(c.events, is_file), c.notices);
  }
}

TEST(LocalFileWatcherMerge, DebugText) {
  // Quotes and backslashes in paths come out escaped, so a path's end stays recognisable in the
  // text.
  EXPECT_EQ(local_file_notices_debug({LocalFileNotify::rename("/a \"q\"", "/b\\c"), LocalFileNotify::modify("/m")}),
            R"([Rename("/a \"q\"", "/b\\c"), Modify("/m")])");
}

}  // namespace
}  // namespace qv
