// The encrypted-folder provider over a local-folder account: what reaches the folder on disk is
// stored names and sealed bytes only, and the views read back what was written.
#include "api/crypted/crypted_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "api/localfs/apilocalfile.h"
#include "cache/downloader.h"
#include "crypt/crypted_name.h"
#include "entry/entry_read.h"
#include "entry/entry_listing.h"
#include "support/memory_provider.h"
#include "support/sealed_bytes.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::RegisteredProviders;
using test::run_sync;

// 258 is 256 + 2, so the flags given to create_file include the kReadWrite bit that later opens
// use.
constexpr std::uint32_t kWriteCreate = 258;
constexpr std::uint32_t kReadWrite = 2;
const std::string kPassword = "correct horse";

// The bytes depend only on n and seed, so a test can rebuild the expected content instead of
// keeping it. 37 and 253 share no factor, so the run repeats after 253 bytes; with seed 1 it
// starts 1, 38, 75.
Bytes pattern(std::uint64_t n, std::uint64_t seed) {
  Bytes out(n);
  for (std::uint64_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>((k * 37 + seed) % 253);
  return out;
}

Bytes disk_bytes(const fs::path& p) { return test::file_content<Bytes>(p); }

// The plaintext of a stored file on disk, opened as any reader of the format would.
std::optional<Bytes> decode_file(const fs::path& p, const std::string& password) {
  return test::open_stored_bytes(disk_bytes(p), password);
}

// An empty needle is found in every non-empty hay, so a check that something is absent needs a
// needle with bytes in it.
bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Two entries stand for one folder on disk: base_folder_ is the stored folder as the local account
// sees it, and folder_ is its decrypted view. Tests act on folder_ through api_ and then look at
// the directory itself, so a check does not depend on the provider's own reading.
class CryptedApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes before the first open_crypted_entry. TearDown empties the two functions again,
    // because they are not members of the fixture and would outlive it.
    install_encrypted_folders();
    top_ = dir_.path() / "account";
    fs::create_directories(top_);
    local_ = std::make_shared<LocalFsAPI>(top_.string());
    providers_.add(local_);
    top_entry_ = entry_of(top_, FileType::Directory);
    // The name is kept because it cannot be worked out again: encrypting the same plaintext a
    // second time gives a different stored name.
    stored_folder_ = encrypt_file_name("Secret", kPassword).value();
    fs::create_directories(top_ / stored_folder_);
    base_folder_ = entry_of(top_ / stored_folder_, FileType::Directory);
    entry_set_parent(*base_folder_, top_entry_);
    folder_ = run_sync(open_crypted_entry(base_folder_, kPassword)).value();
    // The view gets the same parent as its base entry, so both sit directly under the account's
    // top folder.
    entry_set_parent(*folder_, top_entry_);
  }
  void TearDown() override {
    set_decrypted_view_function({});
    set_crypted_read_function({});
  }

  // The size is read from disk when the entry is made, so for a file it is the stored size, header
  // included, and p must already exist. Directories get 0 without asking the file system.
  EntryHandle entry_of(const fs::path& p, FileType type) {
    EntryAttr attr = new_entry(localfs_slash_form(p.string()), p.filename().string(), type,
                               type == FileType::Directory ? 0 : fs::file_size(p));
    return entry_new(std::move(attr), *local_);
  }

  // Only one item in the stored folder; its path.
  fs::path only_stored_file() {
    // Counts folders as well as files, but does not look inside them. A wrong count fails the test
    // without stopping it, so an empty path can come back; tests remove or move earlier items away
    // to keep the count at one.
    std::vector<fs::path> items;
    for (const auto& e : fs::directory_iterator(top_ / stored_folder_)) items.push_back(e.path());
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? fs::path() : items.front();
  }

  // A file made through the view and written whole.
  EntryHandle make_file(const std::string& name, const Bytes& content, std::uint64_t fh) {
    // The caller picks fh, and the same number has to go to write, flush and close_file. The
    // returned entry stays usable after the close and can be opened again under another number.
    auto file = run_sync(api_.create_file(folder_, name, fh, kWriteCreate, true)).value();
    entry_set_parent(*file, folder_);
    if (!content.empty()) {
      auto n = run_sync(api_.write(file, fh, 0, content));
      EXPECT_EQ(n.value(), content.size());
    }
    EXPECT_TRUE(run_sync(api_.flush(file, fh)).has_value());
    EXPECT_TRUE(run_sync(api_.close_file(file, fh)).has_value());
    return file;
  }

  // The view of the stored file at p, as a listing of the folder would open it.
  Result<EntryHandle> reopen(const fs::path& p, const std::string& password = kPassword) {
    // A new base entry is made on each call, so the view starts from the size now on disk and not
    // from what an earlier handle knew. Failures are returned as they are, for tests that expect
    // them.
    auto base = entry_of(p, FileType::RegularFile);
    entry_set_parent(*base, base_folder_);
    auto view = run_sync(open_crypted_entry(base, password));
    if (view) entry_set_parent(**view, folder_);
    return view;
  }

  // Declared first and so destroyed last, after the provider and the entries that refer to paths
  // inside it.
  test::TempDir dir_;
  fs::path top_;
  std::shared_ptr<LocalFsAPI> local_;
  RegisteredProviders providers_;
  EntryHandle top_entry_;
  std::string stored_folder_;
  EntryHandle base_folder_;
  EntryHandle folder_;
  // Not tied to one account: the same object serves views over the local folder and, in later
  // tests, over other providers.
  CryptedAPI api_;
};

TEST_F(CryptedApiTest, NewFilesReachTheAccountAsStoredNamesAndSealedBytes) {
  auto empty = run_sync(api_.create_file(folder_, "empty.txt", 1, kWriteCreate, true));
  ASSERT_TRUE(empty.has_value()) << empty.error().diagnostic();
  const fs::path empty_path = only_stored_file();
  // Creation alone already writes the header, so an empty file is stored as a header with no
  // blocks and can be told from a missing one.
  EXPECT_EQ(fs::file_size(empty_path), CRYPT_HEADER_SIZE);
  EXPECT_TRUE(empty_path.filename().string().ends_with(".qvcrypto"));
  ASSERT_TRUE(run_sync(api_.close_file(*empty, 1)).has_value());
  // Removed so that the next only_stored_file finds just the file made below.
  fs::remove(empty_path);

  const Bytes content = pattern(65'537, 5);
  make_file("日記.txt", content, 2);
  const fs::path stored = only_stored_file();
  // 65,613 is 76 more than the 65,537 bytes of content: the header plus what sealing adds.
  EXPECT_EQ(fs::file_size(stored), 65'613u);
  EXPECT_EQ(stored.filename().string().find("日記"), std::string::npos);
  // The content repeats every 253 bytes, so these 64 bytes would turn up many times if any longer
  // stretch were stored unsealed.
  EXPECT_FALSE(contains(disk_bytes(stored), Bytes(content.begin(), content.begin() + 64)));
  EXPECT_EQ(decode_file(stored, kPassword), content);

  auto view = reopen(stored);
  ASSERT_TRUE(view.has_value()) << view.error().diagnostic();
  EXPECT_EQ(entry_name(**view), "日記.txt");
  // The view reports the plaintext size, although its base entry was made with the larger stored
  // size.
  EXPECT_EQ(entry_size(**view), content.size());
  EXPECT_EQ(run_sync(api_.lazy_read(*view, 0, content.size())).value(), content);
  // A wrong password is noticed while opening, from the stored name or header, before any content
  // is asked for.
  auto wrong = reopen(stored, "wrong");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "invalid file name or password");
}

TEST_F(CryptedApiTest, ChangesToAStoredFileReencryptItAndOpenHandlesFollow) {
  // Three full blocks and a short one of 11 bytes, so the small write at 100 leaves blocks behind
  // it that must survive the re-encryption unchanged.
  Bytes content = pattern(3 * CRYPT_BLOCK_SIZE + 11, 1);
  auto file = make_file("a.bin", content, 1);
  const fs::path stored = only_stored_file();
  const Bytes before = disk_bytes(stored);
  const Bytes old_header(before.begin(), before.begin() + CRYPT_HEADER_SIZE);

  ASSERT_TRUE(run_sync(api_.open_file(file, 7, kReadWrite)).has_value());
  ASSERT_TRUE(run_sync(api_.write(file, 7, 100, Bytes{1, 2, 3})).has_value());
  std::copy_n(Bytes{1, 2, 3}.begin(), 3, content.begin() + 100);
  ASSERT_TRUE(run_sync(api_.flush(file, 7)).has_value());
  // The handle now writes the new stored file.
  ASSERT_TRUE(run_sync(api_.write(file, 7, content.size(), Bytes{9})).has_value());
  // The write began at the old end, so the file grows by one byte and the last block goes from 11
  // to 12.
  content.push_back(9);
  ASSERT_TRUE(run_sync(api_.close_file(file, 7)).has_value());

  const fs::path now = only_stored_file();
  // Re-encryption keeps the stored name, unlike a rename, so entries that hold the old path still
  // find the file.
  EXPECT_EQ(now, stored);
  const Bytes stored_now = disk_bytes(now);
  // The header carries the salt and nonce. It has to change with the content, since sealing
  // different bytes under the same key and nonce would break the encryption.
  EXPECT_NE(Bytes(stored_now.begin(), stored_now.begin() + CRYPT_HEADER_SIZE), old_header);
  EXPECT_EQ(decode_file(now, kPassword), content);

  ASSERT_TRUE(run_sync(api_.open_file(file, 8, kReadWrite)).has_value());
  ASSERT_TRUE(run_sync(api_.truncate(file, 8, 10, 0)).has_value());
  ASSERT_TRUE(run_sync(api_.close_file(file, 8)).has_value());
  // The stored file itself must shrink to what ten plaintext bytes need. Those ten lie before the
  // edit at 100, so they still match the start of the content.
  EXPECT_EQ(fs::file_size(only_stored_file()), crypted_stored_size(10));
  EXPECT_EQ(decode_file(only_stored_file(), kPassword), Bytes(content.begin(), content.begin() + 10));
}

// A crash during a re-encryption leaves the new stored file half written beside the old one.
TEST_F(CryptedApiTest, AnUnfinishedReplacementIsNoFileAndIsRemovedWhenOpened) {
  const Bytes content = pattern(2 * CRYPT_BLOCK_SIZE + 5, 3);
  auto file = make_file("a.bin", content, 1);
  const fs::path stored = only_stored_file();
  // What a re-encryption writes first: a header and a block, under the name it gives the new file.
  ASSERT_TRUE(run_sync(api_.open_file(file, 2, kReadWrite)).has_value());
  // Byte 1 of the pattern is (37 + 3) % 253 = 40, so writing 0 is a real change and the stored
  // bytes read afterwards are a re-encrypted copy.
  ASSERT_TRUE(run_sync(api_.write(file, 2, 1, Bytes{0})).has_value());
  ASSERT_TRUE(run_sync(api_.close_file(file, 2)).has_value());
  const Bytes reencrypted = disk_bytes(only_stored_file());
  // No real file can be called "/", so this name cannot clash with one a user gave.
  const fs::path left = top_ / stored_folder_ / encrypt_file_name("/", kPassword).value();
  // The header is whole but the data stops after 100 bytes. The stream is a temporary, closed at
  // the end of the statement, so the bytes are on disk before the file is opened.
  std::ofstream(left, std::ios::binary)
      .write(reinterpret_cast<const char*>(reencrypted.data()), CRYPT_HEADER_SIZE + 100);

  auto view = reopen(left);
  ASSERT_FALSE(view.has_value());
  // The error is of the hidden kind, which lets a listing tell a leftover from a file that failed
  // to open.
  EXPECT_TRUE(is_hidden_entry_error(view.error())) << view.error().diagnostic();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(only_stored_file(), stored);
  Bytes changed = content;
  changed[1] = 0;
  EXPECT_EQ(run_sync(api_.lazy_read(reopen(stored).value(), 0, changed.size())).value(), changed);
}

// Uploads into one folder make their destination folder side by side: each stored name is new,
// so only creations one after the other keep one stored folder per name.
TEST_F(CryptedApiTest, CreationsOfOneFolderAtOnceMakeOneStoredFolder) {
  boost::asio::io_context io;
  std::vector<Result<EntryHandle>> made;
  for (int k = 0; k < 3; ++k) {
    // The three coroutines share one io_context run by one thread, so they interleave only where
    // they suspend. The handler's ASSERT leaves just the handler; the size check after run()
    // catches a result that was not recorded.
    boost::asio::co_spawn(io, api_.create_folder(folder_, "docs"), [&](std::exception_ptr e, Result<EntryHandle> r) {
      ASSERT_FALSE(e);
      made.push_back(std::move(r));
    });
  }
  io.run();
  ASSERT_EQ(made.size(), 3u);
  // Each caller gets a folder: the later ones receive the existing folder instead of an error.
  for (const auto& r : made) {
    ASSERT_TRUE(r.has_value()) << r.error().diagnostic();
    EXPECT_EQ(entry_name(**r), "docs");
    EXPECT_TRUE(entry_is_dir(**r));
  }
  const fs::path stored = only_stored_file();
  EXPECT_TRUE(fs::is_directory(stored));
  EXPECT_EQ(decrypt_file_name(stored.filename().string(), kPassword).value_or(""), "docs");

  // A file of the name is no folder of it.
  make_file("notes", pattern(10, 1), 7);
  auto over_file = run_sync(api_.create_folder(folder_, "notes"));
  ASSERT_FALSE(over_file.has_value());
  EXPECT_EQ(over_file.error().kind(), ErrorKind::NotADirectory);
}

TEST_F(CryptedApiTest, RenameMoveAndDeleteWorkOnStoredNames) {
  auto file = make_file("a.txt", pattern(10, 1), 1);
  const fs::path first = only_stored_file();
  ASSERT_TRUE(run_sync(api_.rename_file(file, "a.txt")).has_value());
  const fs::path renamed = only_stored_file();
  // The same plaintext name is stored under a new salt.
  EXPECT_NE(renamed, first);
  EXPECT_EQ(decrypt_file_name(renamed.filename().string(), kPassword).value(), "a.txt");

  // A failed rename keeps the name the file had.
  fs::remove(renamed);
  // The stored file is gone from disk, so the base provider's rename fails, and the view must not
  // have taken the new name by then.
  EXPECT_FALSE(run_sync(api_.rename_file(file, "b.txt")).has_value());
  EXPECT_EQ(crypted_file_of(*file)->name.get(), "a.txt");

  auto moved = make_file("out.txt", pattern(100, 2), 2);
  const fs::path stored = only_stored_file();
  // The target is the plain account folder, outside the encrypted one. The file arrives under the
  // same stored name and still sealed, as the decoding below shows.
  ASSERT_TRUE(run_sync(api_.move_file(moved, top_entry_)).has_value());
  const fs::path outside = top_ / stored.filename();
  ASSERT_TRUE(fs::exists(outside));
  EXPECT_EQ(decode_file(outside, kPassword), pattern(100, 2));

  auto gone = make_file("gone.txt", pattern(5, 3), 3);
  ASSERT_TRUE(run_sync(api_.delete_files({gone}, true)).has_value());
  EXPECT_TRUE(fs::is_empty(top_ / stored_folder_));
  // The base provider's failure is the caller's.
  EXPECT_FALSE(run_sync(api_.delete_files({gone}, true)).has_value());
}

// The downloaders' record of the reads they served, each answered from the stored bytes.
class StoredBytesReaders final : public test::RecordingReaders {
 public:
  explicit StoredBytesReaders(Bytes stored) : stored_(std::move(stored)) {}
  // The base class only records the call and its result is dropped. The answer is cut at the end
  // of the stored bytes: with 100 stored, a read of 20 at 90 returns 10, and one at 100 returns
  // nothing.
  ApiTask<Bytes> read_data(std::optional<std::uint64_t> attempts, EntryHandle entry, std::uint64_t offset,
                           std::uint64_t length, std::uint8_t priority) override {
    (void)co_await RecordingReaders::read_data(attempts, std::move(entry), offset, length, priority);
    if (offset >= stored_.size()) co_return Bytes{};
    const auto end = std::min<std::uint64_t>(stored_.size(), offset + length);
    co_return Bytes(stored_.begin() + static_cast<std::ptrdiff_t>(offset),
                    stored_.begin() + static_cast<std::ptrdiff_t>(end));
  }

 private:
  Bytes stored_;
};

// A stored file of an account read through the downloaders: the view's reads reach them at the
// reader's priority (the background's would not count as handed out, and the downloader would
// not read ahead of them), its own ones at an open file's ordinary level.
TEST_F(CryptedApiTest, ReadsReachTheDownloadersAtTheCallersPriority) {
  const Bytes plain = pattern(3 * CRYPT_BLOCK_SIZE + 5, 6);
  make_file("far.bin", plain, 1);
  const fs::path on_disk = only_stored_file();
  auto remote = std::make_shared<test::MemoryProvider>("Far", "u1", DataSourceType::HttpUrl);
  remote->own_reads = false;
  providers_.add(remote);
  // The remote account holds a copy of the file sealed on disk, under the same stored names, so
  // the view opens it with the same password.
  remote->add("root", stored_folder_, true, {}, "vault");
  remote->add("vault", on_disk.filename().string(), false, disk_bytes(on_disk), "stored");
  auto vault = remote->entry_of("vault");
  auto base = remote->entry_of("stored");
  entry_set_parent(*base, vault);
  auto view = run_sync(open_crypted_entry(base, kPassword)).value();
  auto readers = std::make_shared<StoredBytesReaders>(disk_bytes(on_disk));
  set_entry_readers(readers);
  struct Case {
    std::uint8_t priority;
    std::function<Result<Bytes>()> read;
  };
  // entry_read is given a priority that must arrive unchanged; api_.read takes none, and its reads
  // must arrive at 1.
  const std::vector<Case> cases = {
      {2, [&] { return run_sync(entry_read(view, 7, 0, plain.size(), std::nullopt, 2)); }},
      {0, [&] { return run_sync(entry_read(view, 7, 0, plain.size(), std::nullopt, 0)); }},
      {1, [&] { return run_sync(api_.read(view, 7, 0, plain.size())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.priority));
    const auto before = readers->calls().size();
    auto read = c.read();
    ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
    EXPECT_EQ(*read, plain);
    const auto calls = readers->calls();
    // Without this check the loop would pass without testing anything if the read had been
    // answered without the downloaders.
    ASSERT_GT(calls.size(), before);
    for (std::size_t k = before; k < calls.size(); ++k)
      EXPECT_TRUE(calls[k].ends_with(" priority " + std::to_string(c.priority))) << calls[k];
  }
  set_entry_readers(nullptr);
}

// An account that reports the details of its items with the path it gives them.
class DetailedProvider final : public test::MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  ApiTask<FileDetailProperties> get_file_detail_properties(EntryHandle entry) const override {
    asked.push_back(entry_name(*entry));
    // The test empties the base entry's name later to get a failure from here.
    if (entry_name(*entry).empty()) co_return fail(ErrorKind::NotFound, "no such item");
    FileDetailProperties p;
    p.original_path = "//stored/" + entry_name(*entry);
    p.total_file_count = 3;
    p.total_size = 99;
    p.is_shared = true;
    co_return p;
  }
  mutable std::vector<std::string> asked;
};

TEST_F(CryptedApiTest, DetailsAreTheBaseEntrysUnderItsAccountFolder) {
  auto detailed = std::make_shared<DetailedProvider>("Detailed", "u9");
  providers_.add(detailed);
  const std::string stored = encrypt_file_name("Inner", kPassword).value();
  auto base = detailed->entry_of(detailed->add("root", stored, true));
  auto view = run_sync(open_crypted_entry(base, kPassword)).value();
  struct Case {
    std::optional<std::string> root;
    std::string path;
  } cases[] = {{"/Detailed", "/Detailed/stored/" + stored}, {std::nullopt, "/stored/" + stored}};
  // The reported "//stored/X" becomes "/Detailed/stored/X" when the account has a root path, and
  // "/stored/X" when it has none.
  for (const auto& c : cases) {
    set_account_root_path_function([&](std::string_view name, std::string_view user) -> std::optional<std::string> {
      EXPECT_EQ(name, "Detailed");
      EXPECT_EQ(user, "u9");
      return c.root;
    });
    auto details = run_sync(api_.get_file_detail_properties(view));
    ASSERT_TRUE(details.has_value()) << details.error().diagnostic();
    EXPECT_EQ(details->original_path, c.path);
    EXPECT_EQ(details->total_file_count, 3u);
    EXPECT_EQ(details->total_size, 99u);
    EXPECT_TRUE(details->is_shared);
  }
  // One question per call, asked with the stored name and not with "Inner".
  EXPECT_EQ(detailed->asked, (std::vector<std::string>{stored, stored}));
  // Changed on the base entry after the view was opened: the view passes the question to its base
  // each time, so the base provider's error comes through with its text.
  attr_set_name(base->cells().attrib, "");
  auto failed = run_sync(api_.get_file_detail_properties(view));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "no such item");
  // The function refers to locals of this test, so it has to be gone before they are.
  set_account_root_path_function({});
}

TEST_F(CryptedApiTest, EntriesWithoutCryptedFileFail) {
  const EntryHandle plain = top_entry_;
  auto expect_base_missing = [](const Result<void>& r, const char* what) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound) << what;
    EXPECT_EQ(r.error().text(), "base file not found") << what;
  };
  // Drops the value, so calls with different result types can share one check.
  auto to_void = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  expect_base_missing(to_void(run_sync(api_.read(plain, 1, 0, 10))), "read");
  expect_base_missing(to_void(run_sync(api_.write(plain, 1, 0, Bytes{1}))), "write");
  expect_base_missing(to_void(run_sync(api_.get_subfiles(plain, false))), "get_subfiles");
  expect_base_missing(run_sync(api_.rename_file(plain, "x")), "rename_file");
  expect_base_missing(run_sync(api_.delete_files({plain}, true)), "delete_files");
  // One entry without a crypted file fails the whole call, even beside a valid one.
  expect_base_missing(run_sync(api_.move_files({folder_, plain}, top_entry_)), "move_files");
  expect_base_missing(run_sync(api_.truncate(plain, 1, 0, 0)), "truncate");
  // Empty lists succeed, as there is no entry whose base could be missing.
  EXPECT_TRUE(run_sync(api_.delete_files({}, true)).has_value());
  EXPECT_TRUE(run_sync(api_.move_files({}, top_entry_)).has_value());
  EXPECT_TRUE(run_sync(api_.delete_by_id("anything", true)).has_value());
  EXPECT_EQ(find_cloud_api("CryptedAPI", "")->api_name(), "CryptedAPI");
  EXPECT_TRUE(api_.matches_account("CryptedAPI", ""));
  // The provider is registered under an empty user, so a lookup with any other user must not match
  // it.
  EXPECT_FALSE(api_.matches_account("CryptedAPI", "someone"));
}

}  // namespace
}  // namespace qv
