// Entry-level reads: where the bytes come from, the corrupted state, open and close.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/api.h"
#include "cache/downloader.h"
#include "entry/entry.h"
#include "entry/entry_read.h"
#include "entry/local_tmp_file.h"
#include "support/memory_provider.h"
#include "support/test_support.h"

namespace qv {
namespace {

using test::RecordingReaders;

using test::MemoryProvider;
using test::run_sync;

// Byte i is (7 * i + 3) mod 256, so the data starts 3, 10, 17. Since 7 is odd, no value repeats
// within 256 bytes; each byte of a 100-byte file is therefore distinct, and a read from a wrong
// offset can't match by chance.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// Computes the answer a correct read must give. The early return keeps b.size() - offset from
// wrapping below zero, and the length is clamped before it is added: for offset 5 and length
// UINT64_MAX on 100 bytes, min gives 95 and end is 100, where a plain sum would overflow.
Bytes slice(const Bytes& b, std::uint64_t offset, std::uint64_t length) {
  if (offset >= b.size()) return {};
  const auto end = offset + std::min<std::uint64_t>(length, b.size() - offset);
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(offset), b.begin() + static_cast<std::ptrdiff_t>(end));
}

// An account of the given data source type holding one 100-byte file "f" below a root "/".
class ReadFixture : public ::testing::Test {
 protected:
  // Ftp is one of the types whose reads go to the installed readers, so own_reads is set here to
  // make the default fixture read from the MemoryProvider itself.
  void SetUp() override { use(DataSourceType::Ftp, true); }
  // Both hooks outlive a single test. The log sink in particular may hold a reference to a local
  // vector of a test body that has already ended, so it has to be dropped here.
  void TearDown() override {
    set_entry_readers(nullptr);
    set_provider_log_sink({});
  }

  // own_reads: the provider's own read serves open files whatever the type.
  void use(DataSourceType type, bool own_reads = false) {
    provider = std::make_shared<MemoryProvider>("Mem", "u1", type);
    provider->own_reads = own_reads;
    // Assigning the new object directly would construct it first and destroy the old one
    // afterwards, so the old destructor's clearing would come last.
    registered.reset();  // its destructor clears the lookup
    registered = std::make_unique<test::RegisteredProviders>();
    registered->add(provider);
    content = pattern(100);
    provider->add("root", "f", false, content, "f1");
    root = provider->entry_of("root");
    // With the root named "/" the file's full path becomes "/f", which is the path the
    // corrupted-file messages below are compared with.
    attr_set_name(root->cells().attrib, "/");
    file = provider->entry_of("f1");
    entry_set_parent(*file, root);
  }
  std::vector<std::string> provider_calls() { return provider->account().calls_snapshot(); }

  std::shared_ptr<MemoryProvider> provider;
  std::unique_ptr<test::RegisteredProviders> registered;
  Bytes content;
  std::shared_ptr<Entry> root;
  std::shared_ptr<Entry> file;
};

struct Window {
  std::uint64_t offset;
  std::uint64_t length;
};
// Chosen around the end of a 100-byte file: nothing asked, the last byte, a request running over
// the end, a start exactly at the end, and a length that overflows when added to its offset. On
// the 40-byte inline content the same list shifts meaning: {37, 20} yields 3 bytes and {99, 1}
// none.
const std::vector<Window> kWindows = {
    {0, 0}, {0, 1}, {0, 100}, {0, 1000}, {37, 20}, {99, 1}, {99, 50}, {100, 1}, {150, 10}, {5, UINT64_MAX},
};

TEST_F(ReadFixture, ProviderReadsReturnExactlyTheBytesOfEveryWindow) {
  for (const auto& w : kWindows) {
    SCOPED_TRACE(std::to_string(w.offset) + "+" + std::to_string(w.length));
    // The arguments after the entry are file handle, offset, length, attempts and priority;
    // nullopt leaves the number of attempts unset.
    auto r = run_sync(entry_read(file, 7, w.offset, w.length, std::nullopt, 1));
    ASSERT_TRUE(r.has_value()) << r.error().diagnostic();
    EXPECT_EQ(*r, slice(content, w.offset, w.length));
    auto l = run_sync(entry_lazy_read(file, w.offset, w.length));
    ASSERT_TRUE(l.has_value()) << l.error().diagnostic();
    EXPECT_EQ(*l, slice(content, w.offset, w.length));
  }
}

// Offset UINT64_MAX guards against a bounds check made on offset + length: adding 10 wraps to 9,
// which looks like a position inside the file. The empty call log shows that the range is settled
// before the provider is reached.
TEST_F(ReadFixture, ReadsAtOrPastTheEndAskNoProvider) {
  for (std::uint64_t offset : std::vector<std::uint64_t>{100, 101, UINT64_MAX}) {
    EXPECT_EQ(run_sync(entry_cloud_read(file, 1, offset, 10, std::nullopt, 1)), Bytes{});
    EXPECT_EQ(run_sync(entry_lazy_read_direct(file, offset, 10)), Bytes{});
  }
  EXPECT_TRUE(provider_calls().empty());
}

// Putting an operation's name into failing makes the provider return an error that names the
// operation and the entry. Equality on the whole AppError proves that neither kind nor text is
// rewritten on the way up.
TEST_F(ReadFixture, ProviderFailuresTravelUnchanged) {
  provider->account().failing.insert("read");
  provider->account().failing.insert("lazy_read");
  auto r = run_sync(entry_read(file, 1, 0, 10, std::nullopt, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AppError(ErrorKind::GeneralFailure, "read of f failed"));
  auto l = run_sync(entry_lazy_read(file, 0, 10));
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error(), AppError(ErrorKind::GeneralFailure, "lazy_read of f failed"));
}

TEST_F(ReadFixture, InlineContentIsServedWithoutTheProvider) {
  const Bytes held = pattern(40);
  // The declared size equals the length of the held bytes, so the expected clamping is the same
  // whether a read goes by the size or by the content.
  auto e = entry_new(new_entry("m1", "m", FileType::RegularFile, 40), *provider);
  e->inline_content = std::make_shared<const Bytes>(held);
  for (const auto& w : kWindows) {
    SCOPED_TRACE(std::to_string(w.offset) + "+" + std::to_string(w.length));
    EXPECT_EQ(run_sync(entry_read(e, 1, w.offset, w.length, std::nullopt, 1)), slice(held, w.offset, w.length));
    EXPECT_EQ(run_sync(entry_lazy_read(e, w.offset, w.length)), slice(held, w.offset, w.length));
  }
  EXPECT_TRUE(provider_calls().empty());
}

TEST_F(ReadFixture, CorruptedEntriesRefuseReadsAndOpens) {
  std::vector<std::pair<LogLevel, std::string>> logs;
  set_provider_log_sink([&](LogLevel l, std::string_view t) { logs.emplace_back(l, std::string(t)); });
  entry_mark_corrupted(*file);

  auto r = run_sync(entry_read(file, 1, 0, 10, std::nullopt, 1));
  ASSERT_FALSE(r.has_value());
  // The full read and the open name the file as "f", while the lazy read gives its full path "/f";
  // the texts are compared exactly, so they can't be unified without changing this test.
  EXPECT_EQ(r.error(), AppError(ErrorKind::InvalidData, "read f error, file corrupted"));
  auto l = run_sync(entry_lazy_read(file, 0, 10));
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error(), AppError(ErrorKind::InvalidData, "file /f corrupted"));
  auto o = run_sync(entry_open_file(file, 1, 0));
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error(), AppError(ErrorKind::InvalidData, "open f error: file corrupted"));

  // The linked entry of a readable entry is checked on its own by the direct lazy read.
  auto view = entry_new(new_entry("v1", "v", FileType::RegularFile, 100), *provider);
  set_link_cell(view->cells().linked_entry, EntryHandle(file));
  auto lv = run_sync(entry_lazy_read(view, 0, 10));
  ASSERT_FALSE(lv.has_value());
  EXPECT_EQ(lv.error(), AppError(ErrorKind::InvalidData, "file /f corrupted"));

  ASSERT_EQ(logs.size(), 2u);
  // The full read was refused before the lazy one, yet the first logged line is the lazy read's,
  // so a refused entry_read logs nothing.
  EXPECT_EQ(logs[0], std::make_pair(LogLevel::Error, std::string("lazy_read /f file corrupted")));
  EXPECT_TRUE(provider_calls().empty());

  // The mark expires after 600 seconds.
  file->cells().corrupted_at.set(FileTime{file_time_now().intervals - 601ULL * 10'000'000ULL});
  // The mark now lies 601 * 10'000'000 = 6'010'000'000 intervals back. At ten million intervals a
  // second that is one second past the limit, so the read succeeds although the mark was never
  // removed.
  EXPECT_TRUE(run_sync(entry_read(file, 1, 0, 10, std::nullopt, 1)).has_value());
}

TEST_F(ReadFixture, LinkedEntryIsReadWhenItsTemporaryFileIsNotComplete) {
  auto view = entry_new(new_entry("v1", "v", FileType::RegularFile, 100), *provider);
  set_link_cell(view->cells().linked_entry, EntryHandle(file));
  auto tmp = std::make_shared<LocalTmpFile>();
  tmp->local = provider->entry_of("root");  // never consulted on this path
  tmp->complete = false;
  set_link_cell(view->cells().local_entry, tmp);
  EXPECT_EQ(run_sync(entry_read(view, 3, 10, 5, std::nullopt, 1)), slice(content, 10, 5));
  EXPECT_EQ(run_sync(entry_lazy_read(view, 10, 5)), slice(content, 10, 5));
  // The log names f, not v: each read of the view reached the provider once, on behalf of the
  // linked entry and with the window unchanged.
  EXPECT_EQ(provider_calls(), (std::vector<std::string>{"read f 10+5", "lazy_read f 10+5"}));
}

// The chain is view, then target through target_link, then the encrypted entry through
// linked_entry, with the password in the target's crypt_link. The installed function must receive
// the link and entry found at the end of that chain.
TEST_F(ReadFixture, DecryptedViewsGoThroughTheInstalledFunction) {
  auto encrypted = provider->entry_of("f1");
  auto link = std::make_shared<CryptLink>();
  link->password = "pw";
  link->underlying = encrypted;
  auto target = entry_new(new_entry("t1", "t", FileType::RegularFile, 100), *provider);
  set_link_cell(target->cells().linked_entry, EntryHandle(encrypted));
  set_link_cell(target->cells().crypt_link, std::shared_ptr<const CryptLink>(link));
  auto view = entry_new(new_entry("d1", "d", FileType::RegularFile, 100), *provider);
  set_link_cell(view->cells().target_link, EntryHandle(target));

  // With no function installed the read must fail as Unsupported rather than hand out the
  // encrypted bytes.
  auto none = run_sync(entry_read(view, 5, 0, 10, std::nullopt, 1));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ErrorKind::Unsupported);

  std::vector<std::string> seen;
  set_crypted_read_function([&](std::shared_ptr<const CryptLink> l, EntryHandle linked, std::uint64_t fh,
                                std::uint64_t offset, std::uint64_t length) -> ApiTask<Bytes> {
    seen.push_back(l->password + " " + entry_id(*linked) + " " + std::to_string(fh) + " " +
                   std::to_string(offset) + "+" + std::to_string(length));
    // One fixed byte, whatever length was asked, shows that the function's result is passed on as
    // it is.
    co_return Bytes{9};
  });
  EXPECT_EQ(run_sync(entry_read(view, 5, 2, 10, std::nullopt, 1)), Bytes{9});
  EXPECT_EQ(run_sync(entry_lazy_read(view, 3, 4)), Bytes{9});
  // TearDown doesn't reset this hook, and the lambda refers to the local vector seen, so it is
  // removed before the test ends.
  set_crypted_read_function({});
  // A lazy read has no file handle, so the function sees 0 in its place.
  EXPECT_EQ(seen, (std::vector<std::string>{"pw f1 5 2+10", "pw f1 0 3+4"}));
}

TEST_F(ReadFixture, DownloaderServedTypesReadOpenAndCloseThroughTheReaders) {
  struct Case {
    DataSourceType type;
    bool served;
  };
  for (const auto& c : std::vector<Case>{{DataSourceType::HttpUrl, true},
                                         {DataSourceType::Sftp, true},
                                         {DataSourceType::Smb, true},
                                         {DataSourceType::Nfs, true},
                                         {DataSourceType::Ftp, true},
                                         {DataSourceType::LocalFile, false},
                                         {DataSourceType::Virtual, false},
                                         {DataSourceType::Grpc, false}}) {
    SCOPED_TRACE(std::string(data_source_type_name(c.type)));
    // own_reads stays false, so the type alone decides who serves the read. Each round also gets a
    // new provider with an empty call log.
    use(c.type);
    auto readers = std::make_shared<RecordingReaders>();
    set_entry_readers(readers);
    auto r = run_sync(entry_read(file, 4, 10, 20, 1, 2));
    ASSERT_TRUE(r.has_value()) << r.error().diagnostic();
    ASSERT_TRUE(run_sync(entry_open_file(file, 4, 0)).has_value());
    ASSERT_TRUE(run_sync(entry_close(file, 4)).has_value());
    if (c.served) {
      // These bytes come from the readers; the file's own content at offset 10 starts with 10 * 7
      // + 3 = 73.
      EXPECT_EQ(*r, (Bytes{1, 2, 3}));
      EXPECT_EQ(readers->calls(),
                (std::vector<std::string>{"read f 10+20 attempts 1 priority 2", "open f", "close f"}));
      // Only the read is diverted to the readers. Open and close still reach the provider as well.
      EXPECT_EQ(provider_calls(), (std::vector<std::string>{"open_file f fh 4", "close_file f fh 4"}));
    } else {
      EXPECT_EQ(*r, slice(content, 10, 20));
      EXPECT_TRUE(readers->calls().empty());
      EXPECT_EQ(provider_calls(),
                (std::vector<std::string>{"read f 10+20", "open_file f fh 4", "close_file f fh 4"}));
    }
  }
}

TEST_F(ReadFixture, FoldersAreNeverRegisteredWithTheReaders) {
  use(DataSourceType::HttpUrl);
  auto readers = std::make_shared<RecordingReaders>();
  set_entry_readers(readers);
  ASSERT_TRUE(run_sync(entry_open_file(root, 2, 0)).has_value());
  ASSERT_TRUE(run_sync(entry_close(root, 2)).has_value());
  EXPECT_TRUE(readers->calls().empty());
}

// The readers are opened before the provider, so their refusal leaves the provider's call log
// empty. The close then takes its error from the provider.
TEST_F(ReadFixture, OpenAndCloseFailuresAreReturned) {
  use(DataSourceType::HttpUrl);
  auto readers = std::make_shared<RecordingReaders>();
  readers->fail_open = true;
  set_entry_readers(readers);
  auto o = run_sync(entry_open_file(file, 2, 0));
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error(), AppError(ErrorKind::NotRegulaFile, "open refused"));
  EXPECT_TRUE(provider_calls().empty());  // nothing opened at the provider

  provider->account().failing.insert("close_file");
  auto c = run_sync(entry_close(file, 2));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), AppError(ErrorKind::GeneralFailure, "close_file of f failed"));
}

// The local entry is a second object for the same stored file, renamed "tmp" so that the call log
// tells the two opens apart.
TEST_F(ReadFixture, WrittenFileOpensTemporaryFileThenSourceAndStopsAtTheFirstFailure) {
  auto local = provider->entry_of("f1");
  attr_set_name(local->cells().attrib, "tmp");
  auto tmp = std::make_shared<LocalTmpFile>();
  tmp->local = local;
  tmp->source = file;
  set_link_cell(file->cells().local_entry, tmp);
  ASSERT_TRUE(run_sync(entry_open_file(file, 9, 2)).has_value());
  EXPECT_EQ(provider_calls(), (std::vector<std::string>{"open_file tmp fh 9", "open_file f fh 9"}));

  // This key adds the entry name to the operation, so only the temporary file's open fails. Its
  // being the last call then proves that the source was not opened after it.
  provider->account().failing.insert("open_file tmp");
  auto o = run_sync(entry_open_file(file, 10, 2));
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(provider_calls().back(), "open_file tmp fh 10");
  set_link_cell(file->cells().local_entry, std::shared_ptr<LocalTmpFile>());  // breaks the cycle
}

}  // namespace
}  // namespace qv
