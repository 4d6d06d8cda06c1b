/*
 * Exercises the path and name helpers and the shared file entry type, mostly with tables of inputs
 * and expected outputs. The helper tests need no setup, since they pass strings in and compare
 * results. The entry tests run on a fixture that installs a provider table through a process-wide
 * lookup, builds a root named "/" and hangs child entries below it. They then change an entry's
 * cells (attributes, links, hashes, text slots) and read the effect through the free entry
 * functions. Entry hooks are process-wide too, so the fixture clears both hooks and lookup after
 * each test.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include "api/api.h"
#include "api/provider_registry.h"
#include "entry/entry.h"

namespace qv {
namespace {

namespace asio = boost::asio;

// ---- path helpers ------------------------------------------------------------------------

TEST(PathHelpers, ComponentsParentAndName) {
  struct Case {
    std::string path;
    std::string key;
    std::optional<std::string> parent;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"/", "/", std::nullopt, std::nullopt},
      {"", "", std::nullopt, std::nullopt},
      {"/a", "/a", "/", "a"},
      {"/a/b", "/a/b", "/a", "b"},
      {"/a//b/", "/a/b", "/a", "b"},
      {"\\a\\b", "\\a\\b", "", "\\a\\b"},
      {"/a/./b", "/a/b", "/a", "b"},
      {"/a/..", "/a/..", "/a", std::nullopt},
      {"a/b", "a/b", "a", "b"},
      {"a", "a", "", "a"},
      {"/天翼云盘/文件.txt", "/天翼云盘/文件.txt", "/天翼云盘", "文件.txt"},
      {"/A\\b", "/A\\b", "/", "A\\b"},
  };
  for (const auto& c : cases) {
    // The trace adds the input to a failure message, because the expectations sit in a loop and
    // their own location does not tell which row failed.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_key(c.path), c.key);
    EXPECT_EQ(path_parent(c.path), c.parent);
    EXPECT_EQ(path_name(c.path), c.name);
  }
}

// Equality ignores doubled or trailing slashes and "." but stays case-sensitive, also for "é"
// against "É". Nothing is resolved, so "/a/../b" differs from "/b", and a leading slash counts, so
// "/a" differs from "a".
TEST(PathHelpers, PathsCompareComponentByComponent) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a//b/", true},   {"/a/b", "\\a\\b", false},  {"/A/", "/A", true},
      {"/a/b", "/a/B", false},    {"/a", "a", false},        {"/", "//", true},
      {"/a/./b", "/a/b", true},   {"/a/../b", "/b", false},  {"/云/盘", "\\云\\盘\\", false},
      {"/Drive(u2)", "/Drive(u2)/", true}, {"/é", "/É", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal);
  }
}

// A backslash goes between parent and name unless the parent is empty or already ends in a slash
// of either kind. "0" and "a.txt" give "0\a.txt", while "/" and "a" give "/a". Slashes inside the
// parent are left alone, so "/d" yields a mixed path.
TEST(PathHelpers, WindowsJoinOfIds) {
  struct Case {
    std::string parent, name, joined;
  };
  const std::vector<Case> cases = {{"0", "a.txt", "0\\a.txt"}, {"", "a.txt", "a.txt"},
                                   {"/", "a", "/a"},           {"x\\", "a", "x\\a"},
                                   {"/d", "文件", "/d\\文件"}};
  for (const auto& c : cases) EXPECT_EQ(join_windows_path(c.parent, c.name), c.joined);
}

// Each reserved character becomes its full-width twin, and CR and LF each become one space, so
// "a\r\nb" gets two. Trailing dots and spaces are removed, which can leave nothing at all: "..."
// maps to the empty string, and a caller has to cope with that. A trailing "?" is mapped, not
// trimmed.
TEST(PathHelpers, ReservedCharactersMapToFullWidthForms) {
  struct Case {
    std::string name, mapped;
  };
  const std::vector<Case> cases = {
      {"a:b", "a：b"},
      {"what?*", "what？＊"},
      {"x/y\\z", "x／y＼z"},
      {"\"q\"<>|", "＂q＂＜＞｜"},
      {"a\r\nb", "a  b"},
      {"name. . ", "name"},
      {"...", ""},
      {"报告:2024|终稿.", "报告：2024｜终稿"},
      {"plain.txt", "plain.txt"},
      {"trailing?", "trailing？"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_windows_chars(c.name), c.mapped);
  }
}

// The result carries a number even when nothing is taken, so this is for a name already known to
// clash. The counter starts at 1 and skips taken results: with "照片(1).jpg" present the answer is
// "照片(2).jpg".
TEST(PathHelpers, UniqueSiblingNames) {
  struct Case {
    std::set<std::string> taken;
    std::string name, result;
  };
  // The number goes before the last extension only, giving "a.tar(1).gz". A leading dot does not
  // start an extension, a bare trailing dot is dropped, and a stem of bytes that are not valid
  // UTF-8 vanishes, leaving "(1).txt".
  const std::vector<Case> cases = {
      {{"a.txt"}, "a.txt", "a(1).txt"},
      {{"a.txt", "a(1).txt"}, "a.txt", "a(2).txt"},
      {{}, "README", "README(1)"},
      {{}, ".bashrc", ".bashrc(1)"},
      {{}, "a.tar.gz", "a.tar(1).gz"},
      {{"照片(1).jpg"}, "照片.jpg", "照片(2).jpg"},
      {{}, "foo.", "foo(1)"},
      {{}, "\xff\xfe.txt", "(1).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unique_sibling_name(c.taken, c.name), c.result);
  }
}

// A name must be one usable component, so empty text and text with a slash fail, while a path may
// be empty or contain slashes. Both reject a NUL byte and the components "." and "..". Three dots
// are an ordinary name, and a backslash is an ordinary character.
TEST(PathHelpers, NamesAndPathsEnteringTheFileSystemAreChecked) {
  struct Case {
    std::string text;
    bool name_ok;
    bool path_ok;
  };
  // The row with the NUL byte passes an explicit length of 3; built from the bare literal, the
  // string would end at "a" and test nothing.
  const std::vector<Case> cases = {
      {"a.txt", true, true},      {"文件.txt", true, true},  {"...", true, true},
      {".hidden", true, true},    {"", false, true},         {".", false, false},
      {"..", false, false},       {"a/b", false, true},      {"a\\b", true, true},
      {std::string("a\0b", 3), false, false},                {"/a/../b", false, false},
      {"/a/./b", false, false},   {"/天翼云盘/a", false, true}, {"/", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quote(c.text));
    auto name = validate_entry_name(c.text);
    EXPECT_EQ(name.has_value(), c.name_ok);
    // On failure the error quotes the rejected text in escaped form, so the message is compared
    // through the same quoting function.
    if (!name) {
      EXPECT_EQ(name.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(name.error().text(), "invalid file name " + debug_quote(c.text));
    }
    EXPECT_EQ(validate_vfs_path(c.text).has_value(), c.path_ok);
  }
}

// ---- entries -----------------------------------------------------------------------------

// A provider of a given name and user; optionally the local-folder kind.
class Provider final : public CloudStorageApi {
 public:
  // The local flag drives two capabilities in opposite directions, while the source type is set
  // separately. A local provider therefore has to be given both, as the fixture does with
  // LocalFile.
  Provider(std::string name, std::string user, bool local = false,
           DataSourceType source = DataSourceType::HttpUrl, bool detail = false)
      : name_(std::move(name)), user_(std::move(user)), local_(local), source_(source),
        detail_(detail) {}
  std::string diagnostic() const override { return "Provider"; }
  // Copies the whole provider into a new shared object, so the clone keeps the name, user and
  // flags but is independent of the original's lifetime.
  CloudStorageApiHandle clone_box() const override { return std::make_shared<Provider>(*this); }
  std::string api_name() const override { return name_; }
  std::string api_type() const override { return name_; }
  std::string api_user() const override { return user_; }
  std::string nick_name() const override { return {}; }
  std::string root_id() const override { return "0"; }
  DataSourceType data_source_type() const override { return source_; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  // Search is on for every instance, and detail properties follow the constructor flag. The
  // property override test relies on both being true here, so that a later false can only come
  // from the entry.
  Capabilities capabilities() const override {
    Capabilities c;
    c.is_cloud_api = !local_;
    c.is_local = local_;
    c.has_detail_properties = detail_;
    c.can_search = true;
    return c;
  }
  // Reports success without deleting anything; it exists to satisfy the interface.
  ApiTask<void> delete_by_id(std::string, bool) const override { co_return Result<void>{}; }

 private:
  std::string name_, user_;
  bool local_;
  DataSourceType source_;
  bool detail_;
};

// Holds the providers, their table and the root for each entry test. Entries carry their
// provider's name and user, and the table registered here is where a lookup by these can find the
// object.
class Entries : public ::testing::Test {
 protected:
  void SetUp() override {
    drive = std::make_shared<Provider>("Drive", "u1");
    local = std::make_shared<Provider>("LocalFsAPI", "/", true, DataSourceType::LocalFile);
    table = std::make_shared<ProviderTable>();
    table->add(drive);
    table->add(local);
    // The lookup shares this table, so providers that a test adds to it later become visible
    // without registering it again.
    set_provider_lookup(table);
    root = entry_default();
    attr_set_name(root->cells().attrib, "/");
    root->is_root = true;
  }
  // Hooks in these tests capture local variables by reference. Those are gone once the test body
  // returns, so leaving the hooks installed would let a later test call into dead objects.
  void TearDown() override {
    set_provider_lookup(nullptr);
    set_entry_hooks({});
  }

  // Creates an entry on the cloud provider with size 0 and a generated id. With a null parent the
  // entry stays detached, which several tests use on purpose.
  std::shared_ptr<Entry> child(EntryHandle parent, std::string name,
                               FileType type = FileType::Directory) {
    auto e = entry_new(new_entry(std::nullopt, std::move(name), type, 0), *drive);
    if (parent) entry_set_parent(*e, parent);
    return e;
  }

  std::shared_ptr<Provider> drive, local;
  std::shared_ptr<ProviderTable> table;
  std::shared_ptr<Entry> root;
};

// A path is built by walking up the parents. A parentless entry asked directly gives "/", whatever
// its name, yet as an ancestor it contributes that name without a leading slash: "c" below the
// detached "top" is "top/c".
TEST_F(Entries, FullPathsFollowNamesAndParents) {
  auto a = child(root, "a");
  auto b = child(a, "b", FileType::RegularFile);
  auto detached = child(nullptr, "x");
  auto top = child(nullptr, "top");
  auto under_top = child(top, "c");
  auto cn = child(root, "天翼云盘");
  auto cn_file = child(cn, "照片.jpg", FileType::RegularFile);
  struct Case {
    EntryHandle e;
    std::string path;
  };
  const std::vector<Case> cases = {{root, "/"},         {a, "/a"},          {b, "/a/b"},
                                   {detached, "/"},     {under_top, "top/c"},
                                   {cn_file, "/天翼云盘/照片.jpg"}};
  for (const auto& c : cases) EXPECT_EQ(entry_full_path(*c.e), c.path);
}

// A cached path is stamped with a modification counter and holds only while the counter has not
// moved. One counter covers entries in general, so renaming an ancestor outdates its descendants'
// paths without visiting them.
TEST_F(Entries, ARenameAnywhereMakesCachedPathsStale) {
  auto a = child(root, "a");
  auto b = child(a, "b");
  EXPECT_EQ(entry_full_path(*b), "/a/b");
  // Read after the path was computed, so it must equal the stamp in the cache. The second path
  // query must neither move the counter nor change the answer.
  const auto counter = entry_modification_counter();
  EXPECT_EQ(entry_full_path(*b), "/a/b");
  auto cached = b->cells().path_cache.get();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->counter, counter);

  attr_set_name(a->cells().attrib, "renamed");
  EXPECT_GT(entry_modification_counter(), counter);
  // Only the parent was renamed. The stamp in b is now behind the counter, which forces its path
  // to be rebuilt from the current names.
  EXPECT_EQ(entry_full_path(*b), "/renamed/b");

  auto other = child(root, "other");
  entry_set_parent(*b, other);
  EXPECT_EQ(entry_full_path(*b), "/other/b");

  // A size or id change leaves the counter alone.
  const auto before = entry_modification_counter();
  attr_set_size(b->cells().attrib, 10);
  entry_set_id(*b, "new-id");
  EXPECT_EQ(entry_modification_counter(), before);
}

// An entry with a target link has no path of its own: it answers with the target's, and its own
// path cache stays empty. Setting its id writes through to the target as well.
TEST_F(Entries, ATargetLinkLendsItsPathAndFollowsIdChanges) {
  auto target = child(child(root, "docs"), "report.docx", FileType::RegularFile);
  auto e = child(nullptr, "tmp", FileType::RegularFile);
  set_link_cell(e->cells().target_link, EntryHandle(target));
  EXPECT_EQ(entry_full_path(*e), "/docs/report.docx");
  EXPECT_FALSE(e->cells().path_cache.get().has_value());

  std::vector<std::pair<EntryKey, EntryKey>> changes;
  EntryHooks hooks;
  hooks.id_changed = [&](const EntryKey& o, const EntryKey& n) { changes.emplace_back(o, n); };
  set_entry_hooks(hooks);
  // Both ids were generated at creation, so they have to be saved before the change to check the
  // old keys later.
  const auto old_target_id = entry_id(*target);
  const auto old_id = entry_id(*e);
  entry_set_id(*e, "file-42");
  EXPECT_EQ(entry_id(*e), "file-42");
  EXPECT_EQ(entry_id(*target), "file-42");
  // One id change yields two notifications, first for the entry itself and then for its target,
  // each with that entry's own old key. Code that tracks entries by key needs both to move its
  // records.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].first, (EntryKey{"Drive", "u1", old_id}));
  EXPECT_EQ(changes[0].second, (EntryKey{"Drive", "u1", "file-42"}));
  EXPECT_EQ(changes[1].first, (EntryKey{"Drive", "u1", old_target_id}));
}

TEST_F(Entries, NewEntryDefaults) {
  const auto before = file_time_now();
  // A directory ignores the requested size of 100 and gets 0. The missing id is filled with a
  // random version 4 UUID, and the three missing times with the current time, which the readings
  // before and after must enclose.
  auto dir = new_entry(std::nullopt, "d", FileType::Directory, 100);
  const auto after = file_time_now();
  EXPECT_EQ(dir.size, 0u);
  EXPECT_TRUE(std::regex_match(dir.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << dir.id;
  for (auto t : {dir.create_time, dir.access_time, dir.write_time}) {
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);
  }
  auto file = new_entry("id", "f", FileType::RegularFile, 100, FileTime{1}, FileTime{2}, FileTime{3});
  EXPECT_EQ(file.size, 100u);
  EXPECT_EQ(file.create_time, FileTime{1});
  EXPECT_EQ(file.write_time, FileTime{3});

  auto d = entry_default();
  EXPECT_EQ(d->api_name, "BaseFsApi");
  EXPECT_EQ(d->api_user, "");
  EXPECT_EQ(entry_name(*d), "");
  EXPECT_TRUE(entry_is_dir(*d));
  EXPECT_TRUE(d->mount_visible);
  EXPECT_FALSE(d->is_root || d->qualified_id || d->is_corrupted);
}

// The "{Drive-u1}" prefix appears only when the entry was created as qualified. A plain id that
// happens to start with braces, such as "{x}y", comes back unchanged, so braces alone do not prove
// that an id is qualified.
TEST_F(Entries, InternalIdsNameTheAccountOnlyForQualifiedEntries) {
  auto plain = entry_new(new_entry("{x}y", "n", FileType::RegularFile, 0), *drive);
  EXPECT_EQ(entry_internal_id(*plain), "{x}y");
  auto qualified = entry_new_qualified(new_entry("0", "Drive", FileType::Directory, 0), *drive);
  EXPECT_EQ(entry_internal_id(*qualified), "{Drive-u1}0");
  // Root ids repeat across accounts; the entry key keeps them apart.
  Provider other("Drive", "u2");
  auto second = entry_new_qualified(new_entry("0", "Drive(u2)", FileType::Directory, 0), other);
  EXPECT_NE(entry_key(*qualified), entry_key(*second));
  EXPECT_EQ(entry_key(*qualified), (EntryKey{"Drive", "u1", "0"}));
}

// Either the plain flag or the mark makes an entry corrupted, and a time stamp limits both to 600
// seconds. The limit is inclusive: 600.0 still counts, 600.5 does not. A flag without a stamp does
// not expire, and a stamp 50 seconds in the future still counts as corrupted.
TEST_F(Entries, CorruptionMarksExpireAfter600Seconds) {
  // Time counts in steps of 100 nanoseconds, 10,000,000 to the second, so the mark lies 1,000,000
  // seconds after the Unix epoch and 600.5 seconds add 6,005,000,000 steps.
  const FileTime mark{kUnixEpochIntervals + 1'000'000ULL * 10'000'000ULL};
  auto at = [&](double secs) {
    return FileTime{mark.intervals + static_cast<std::uint64_t>(secs * 10'000'000.0)};
  };
  struct Case {
    bool fixed_flag;
    bool marked;
    std::optional<double> now_secs;  // none: no time stamp
    bool corrupted;
  };
  const std::vector<Case> cases = {
      {false, true, 0.0, true},    {false, true, 600.0, true},   {false, true, 600.5, false},
      {true, false, 600.0, true},  {true, false, 600.5, false},  {true, false, std::nullopt, true},
      {false, false, std::nullopt, false},                      {false, true, -50.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fixed_flag << c.marked << c.now_secs.value_or(-1));
    auto e = entry_new(new_entry("i", "f", FileType::RegularFile, 1), *drive);
    e->is_corrupted = c.fixed_flag;
    e->cells().corrupted_mark.set(c.marked);
    FileTime now = at(0);
    if (c.now_secs) {
      // Negative offsets are made positive and subtracted, because converting a negative double to
      // an unsigned integer is undefined. For -50 this takes 500,000,000 steps off the mark.
      e->cells().corrupted_at.set(mark);
      now = *c.now_secs >= 0 ? at(*c.now_secs)
                             : FileTime{mark.intervals - static_cast<std::uint64_t>(-*c.now_secs * 1e7)};
    }
    EXPECT_EQ(entry_is_corrupted(*e, now), c.corrupted);
  }
}

// Type 1 needs the exact lower-case ending ".qvcrypto", dot included, and type 2 comes from a
// crypt link even if the name looks plain. Other entries are 0.
TEST_F(Entries, EncryptionTypeAndCloudName) {
  struct Case {
    std::string name;
    bool linked;
    std::uint8_t type;
  };
  const std::vector<Case> cases = {
      {"report.qvcrypto", false, 1}, {"qvcrypto", false, 0}, {"a.txt", true, 2}, {"x.QVCRYPTO", false, 0}};
  for (const auto& c : cases) {
    auto e = entry_new(new_entry("i", c.name, FileType::RegularFile, 1), *drive);
    if (c.linked) {
      auto link = std::make_shared<CryptLink>();
      link->underlying = child(nullptr, "enc.qvcrypto", FileType::RegularFile);
      set_link_cell(e->cells().crypt_link, std::shared_ptr<const CryptLink>(link));
    }
    EXPECT_EQ(entry_encryption_type(*e), c.type) << c.name;
  }
  auto e = child(root, "shown.txt", FileType::RegularFile);
  EXPECT_EQ(entry_cloud_name(*e), "shown.txt");
  // Once an upload target is set, the cloud name is the last component of that path and the
  // entry's own name no longer matters. Setting it again replaces the earlier one.
  set_locked_optional_text(e->cells().upload_target, "/docs/0a1b.tmp");
  EXPECT_EQ(entry_cloud_name(*e), "0a1b.tmp");
  set_locked_optional_text(e->cells().upload_target, "/文档/草稿.tmp");
  EXPECT_EQ(entry_cloud_name(*e), "草稿.tmp");
}

// A clone shares its cells with the original, so a write through either one shows in the other;
// the test goes both ways. Code that needs an independent entry cannot get it by cloning.
TEST_F(Entries, ACopySharesEveryCell) {
  auto original = child(root, "a.txt", FileType::RegularFile);
  original->qualified_id = true;
  auto copy = entry_clone(*original);
  EXPECT_EQ(copy->api_name, "Drive");
  EXPECT_TRUE(copy->qualified_id);
  attr_set_name(copy->cells().attrib, "b.txt");
  EXPECT_EQ(entry_name(*original), "b.txt");
  insert_file_hash(copy->cells().hashes, HashType::Sha1, "abc");
  EXPECT_EQ(entry_hashes(*original).at(HashType::Sha1), "abc");
  set_locked_optional_text(original->cells().shadow_id, "upload-state");
  set_locked_optional_text(original->cells().replaced_id, "old-version-id");
  EXPECT_EQ(entry_shadow_id(*copy), "upload-state");
  EXPECT_EQ(entry_replaced_id(*copy), "old-version-id");
  EXPECT_EQ(entry_parent(*copy).get(), root.get());
}

// Covers the order in which a size is chosen. Linked entries win and are followed to the last one;
// a local entry without a target link is measured on disk, with its id as the path; otherwise the
// stored attribute counts.
TEST_F(Entries, SizesComeFromLinksLocalFilesOrAttributes) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv_entry_" + new_uuid_text());
  std::filesystem::create_directories(dir);
  const auto present = (dir / "five.bin").string();
  // The temporary stream closes at the end of the statement, so the five bytes are on disk before
  // any size is read.
  std::ofstream(present) << "12345";
  const auto empty = (dir / "empty.bin").string();
  std::ofstream(empty).flush();

  auto local_entry = [&](const std::string& path, std::uint64_t attr_size) {
    return entry_new(new_entry(path, "f", FileType::RegularFile, attr_size), *local);
  };
  auto vanished = local_entry((dir / "gone.bin").string(), 100);
  EXPECT_EQ(entry_size(*local_entry(present, 0)), 5u);
  // A missing local file counts as 0 even though its attribute says 100. The attribute itself is
  // not corrected.
  EXPECT_EQ(entry_size(*vanished), 0u);
  EXPECT_EQ(entry_attr_snapshot(*vanished).size, 100u);

  // A local file of length 0 asks the length hook.
  EXPECT_EQ(entry_size(*local_entry(empty, 9)), 0u);
  EntryHooks hooks;
  hooks.path_length = [&](const std::string& p) -> std::optional<std::uint64_t> {
    if (p == empty) return 77;
    return std::nullopt;
  };
  set_entry_hooks(hooks);
  EXPECT_EQ(entry_size(*local_entry(empty, 9)), 77u);

  // A target link makes the attribute size count even for the local provider.
  auto targeted = local_entry(present, 3);
  set_link_cell(targeted->cells().target_link, EntryHandle(child(root, "t")));
  // The file holds 5 bytes, but the attribute 3 is returned, which shows that the disk was not
  // used.
  EXPECT_EQ(entry_size(*targeted), 3u);

  // Linked entries are followed to the end of the chain.
  auto base = entry_new(new_entry("b", "b", FileType::RegularFile, 1234), *drive);
  auto middle = entry_new(new_entry("m", "m", FileType::RegularFile, 1), *drive);
  set_link_cell(middle->cells().linked_entry, EntryHandle(base));
  auto top = entry_new(new_entry("t", "t", FileType::RegularFile, 2), *drive);
  set_link_cell(top->cells().linked_entry, EntryHandle(middle));
  EXPECT_EQ(entry_size(*top), 1234u);
  // The known length falls back to the computed size until one is set. After that the stored 99
  // wins, although the chain still ends at 1234.
  EXPECT_EQ(entry_known_length(*top), 1234u);
  entry_set_known_length(top->cells().known_length, 99);
  EXPECT_EQ(entry_known_length(*top), 99u);

  // The flush clears the hashes at the end of the chain and reports that entry's key.
  insert_file_hash(base->cells().hashes, HashType::Md5, "m");
  std::vector<EntryKey> flushed;
  hooks.hashes_flushed = [&](const EntryKey& k) { flushed.push_back(k); };
  // Installs the set again with the flush hook added; the path hook stays in it.
  set_entry_hooks(hooks);
  entry_walk_links_flush(*top);
  EXPECT_TRUE(entry_hashes(*base).empty());
  EXPECT_EQ(flushed, (std::vector<EntryKey>{{"Drive", "u1", "b"}}));
  std::filesystem::remove_all(dir);
}

TEST_F(Entries, HashOfALinkChainIsComputedForItsLastEntry) {
  auto base = entry_new(new_entry("b", "b", FileType::RegularFile, 10), *drive);
  auto top = entry_new(new_entry("t", "t", FileType::RegularFile, 2), *drive);
  set_link_cell(top->cells().linked_entry, EntryHandle(base));
  asio::io_context io;
  // Runs one hash coroutine to its end and returns the outcome. Since the io_context has run out
  // of work when run() returns, the completion handler has filled the result before it is read.
  auto run = [&](EntryHandle e) {
    std::optional<Result<std::string>> out;
    asio::co_spawn(io, entry_walk_links_apply(std::move(e), HashType::Sha1),
                   [&](std::exception_ptr, Result<std::string> r) { out = std::move(r); });
    // A context that ran out of work stays stopped, so without this the second call would return
    // at once and leave the result empty.
    io.restart();
    io.run();
    return *out;
  };
  // No hash hook is installed yet, and the request fails with Unsupported instead of returning an
  // empty hash.
  auto none = run(top);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::Unsupported);

  EntryHooks hooks;
  std::vector<std::string> hashed;
  // This lambda is a coroutine and reaches its captures through the closure object, so the closure
  // has to live until the coroutine finishes.
  hooks.compute_hash = [&](EntryHandle e, HashType kind) -> asio::awaitable<Result<std::string>> {
    hashed.push_back(entry_id(*e));
    co_return std::string(kind == HashType::Sha1 ? "sha1-of-" : "?") + entry_id(*e);
  };
  std::vector<std::string> synced;
  hooks.file_properties_sync = [&](EntryHandle e) { synced.push_back(entry_id(*e)); };
  set_entry_hooks(hooks);
  EXPECT_EQ(run(top).value(), "sha1-of-b");
  EXPECT_EQ(hashed, (std::vector<std::string>{"b"}));
  entry_file_properties_sync(top);
  // Unlike hashing, the property sync does not follow the chain: the hook receives the entry that
  // was passed in.
  EXPECT_EQ(synced, (std::vector<std::string>{"t"}));
}

TEST_F(Entries, CacheRowsCarryTheSourceEntry) {
  auto e = entry_new(new_entry("id1", "名字.txt", FileType::RegularFile, 42,
                               FileTime{kUnixEpochIntervals + 15'000'000}, FileTime{5},
                               FileTime{kUnixEpochIntervals + 30'000'000}),
                     *drive);
  auto row = entry_to_cache_row(*e);
  EXPECT_EQ(row.id, "id1");
  EXPECT_EQ(row.parent_id, -1);
  EXPECT_EQ(row.name, "名字.txt");
  EXPECT_EQ(row.file_type, 4);
  EXPECT_EQ(row.size, 42u);
  EXPECT_EQ(row.create_time, 1u);
  EXPECT_EQ(row.access_time, 0u);
  EXPECT_EQ(row.write_time, 3u);
  EXPECT_EQ(row.file_hash, "{}");
  EXPECT_EQ(row.properties, std::nullopt);
  EXPECT_EQ(row.thumbnail_url, std::nullopt);

  insert_file_hash(e->cells().hashes, HashType::Sha1, "S\"1");
  insert_file_hash(e->cells().hashes, HashType::Md5, "m");
  set_entry_properties(e->cells().properties, EntryProperties{});
  set_locked_optional_text(e->cells().custom_data, "content_search");
  row = entry_to_cache_row(*e);
  // The hashes are stored as JSON text. Sha1 was inserted first but Md5 comes first, so the text
  // does not depend on insertion order, and the quote in the value is escaped.
  EXPECT_EQ(row.file_hash, R"({"Md5":"m","Sha1":"S\"1"})");
  EXPECT_EQ(row.properties, EntryProperties{});
  EXPECT_EQ(row.custom_data, "content_search");

  // A decrypted view is stored as the underlying encrypted entry.
  auto view = entry_new(new_entry("view", "plain.txt", FileType::RegularFile, 1), *drive);
  auto link = std::make_shared<CryptLink>();
  link->password = "pw";
  link->underlying = e;
  set_link_cell(view->cells().crypt_link, std::shared_ptr<const CryptLink>(link));
  auto view_row = entry_to_cache_row(*view);
  // Id, name and hashes all come from the encrypted entry, so neither the view's id nor its plain
  // name reaches the row.
  EXPECT_EQ(view_row.id, "id1");
  EXPECT_EQ(view_row.name, "名字.txt");
  EXPECT_EQ(view_row.file_hash, row.file_hash);

  // The decrypted view moves its underlying entry along with itself.
  entry_set_parent(*view, root);
  EXPECT_EQ(entry_parent(*e).get(), root.get());
}

// Properties set on an entry replace the provider's capabilities as a whole and are not merged
// with them. Even a default-constructed set turns off search, which the provider allows, so one
// flag cannot be raised without restating the others that should stay on.
TEST_F(Entries, EntryPropertiesOverrideTheProvider) {
  auto detailed = std::make_shared<Provider>("OneDrive", "u", false, DataSourceType::HttpUrl, true);
  table->add(detailed);
  auto e = entry_new(new_entry("i", "f", FileType::RegularFile, 0), *detailed);
  EXPECT_TRUE(entry_has_detail_properties(*e));
  EXPECT_TRUE(entry_flag(*e, EntryFlag::CanSearch));
  set_entry_properties(e->cells().properties, EntryProperties{});
  EXPECT_FALSE(entry_has_detail_properties(*e));
  EXPECT_FALSE(entry_flag(*e, EntryFlag::CanSearch));
  EntryProperties p;
  p.can_delete_permanently = true;
  set_entry_properties(e->cells().properties, p);
  EXPECT_TRUE(entry_flag(*e, EntryFlag::CanDeletePermanently));
  EXPECT_FALSE(entry_flag(*e, EntryFlag::CanAddShareLink));
}

// Remoteness depends on the provider's source type: the network protocols listed count, while
// LocalFile, Virtual and Grpc do not.
TEST_F(Entries, RemoteAndCloudFolderTests) {
  struct Case {
    DataSourceType source;
    bool remote;
  };
  const std::vector<Case> cases = {
      {DataSourceType::LocalFile, false}, {DataSourceType::HttpUrl, true},
      {DataSourceType::Ftp, true},        {DataSourceType::Sftp, true},
      {DataSourceType::Smb, true},        {DataSourceType::Nfs, true},
      {DataSourceType::Virtual, false},   {DataSourceType::Grpc, false}};
  for (const auto& c : cases) {
    // The source type goes into the name so that each provider has its own identity in the table
    // and does not collide with the others under user "u".
    auto p = std::make_shared<Provider>(fmt::format("P{}", data_source_type_name(c.source)), "u",
                                        false, c.source);
    table->add(p);
    auto e = entry_new(new_entry("i", "f", FileType::RegularFile, 0), *p);
    EXPECT_EQ(entry_is_remote(*e), c.remote) << data_source_type_name(c.source);
  }
  EXPECT_TRUE(entry_is_cloud_folder(*child(root, "d")));
  EXPECT_FALSE(entry_is_cloud_folder(*child(root, "f", FileType::RegularFile)));
  // The root is a directory as well, but it does not count as a cloud folder.
  EXPECT_FALSE(entry_is_cloud_folder(*root));
}

TEST_F(Entries, DiagnosticForm) {
  auto e = entry_new(new_entry("i\"d", "n", FileType::Directory, 0, FileTime{1}, FileTime{2},
                               FileTime{3}),
                     *drive);
  const std::string attr =
      R"(EntryAttr { id: "i\"d", name: "n", filetype: Directory, size: 0, create_time: SystemTime { intervals: 1 }, access_time: SystemTime { intervals: 2 }, write_time: SystemTime { intervals: 3 } })";
  EXPECT_EQ(e->diagnostic(), "Entry { attrib: RwLock { data: " + attr +
                                 " }, api: \"Drive\", has_parent: false, has_local_entry: false }");
  entry_set_parent(*e, root);
  // Holds the attribute lock for writing on this same thread. The diagnostic text therefore has to
  // print a placeholder instead of waiting, as a wait here could never end.
  std::unique_lock writer(e->cells().attrib.mutex());
  EXPECT_EQ(e->diagnostic(),
            "Entry { attrib: RwLock { data: <locked> }, api: \"Drive\", has_parent: true, "
            "has_local_entry: false }");
}

// Stored download URLs are found by account and id together. Both entries have id "0", so a store
// keyed by id alone would hand one account's URL to the other.
TEST_F(Entries, DownloadUrlsOfEqualIdsInTwoAccountsStayApart) {
  Provider second("Drive", "u2");
  table->add(std::make_shared<Provider>(second));
  auto a = entry_new(new_entry("0", "a", FileType::RegularFile, 1), *drive);
  auto b = entry_new(new_entry("0", "b", FileType::RegularFile, 1), second);
  DownloadUrlInfo info;
  info.url = "https://a.example/0";
  store_download_url(*a, info);
  EXPECT_EQ(find_download_url(*b), nullptr);
  info.url = "https://b.example/0";
  store_download_url(*b, info);
  // Stops the test on a null result, because the next line dereferences the pointer.
  ASSERT_NE(find_download_url(*a), nullptr);
  EXPECT_EQ(find_download_url(*a)->url, "https://a.example/0");
  EXPECT_EQ(find_download_url(*b)->url, "https://b.example/0");
  EXPECT_TRUE(remove_download_url(*a));
  // Removal reports whether something was there, so the second call returns false, and the other
  // account's URL survives it.
  EXPECT_FALSE(remove_download_url(*a));
  EXPECT_EQ(find_download_url(*b)->url, "https://b.example/0");
  EXPECT_TRUE(remove_download_url(*b));
}

}  // namespace
}  // namespace qv
