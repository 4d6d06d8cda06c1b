// Content digests against reference values (computed with an independent implementation) for
// empty content, one byte, one block, and a few blocks with a short tail.
#include "transfers/content_hash.h"
#include "transfers/transfer_support.h"

namespace qv {
namespace {

using test::TransferFixture;

Bytes content(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
  return out;
}

TEST_F(TransferFixture, ContentHashesMatchReferenceValues) {
  struct Case {
    std::size_t size;
    std::string md5, sha1, pikpak;
  };
  const std::vector<Case> cases = {
      {0, "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {1, "8666683506aacd900bbd5a74ac4edf68", "9842926af7ca0a8cca12604f945414f07b01e13d",
       "7F6F2772815FCAB6F5257C71E712F59AAFDA6757"},
      {262144, "a5fd855858b04b5d09969b6bb3fd2bd8", "ae1983b098587ca5889acb9aaa75b98c82dd9cb0",
       "61A958C437026A91658F7D11BCE97AAA60775290"},
      {262144 * 3 + 100, "f4b2f9e1ec0a3c232c9e33bca45d8e97", "2a01ea4b775d5834fce6a6fbd83e2d00a1a35434",
       "E1CC2B9A006E5641210783FB12B755C5B4244E1B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto e = written("h" + std::to_string(c.size), content(c.size));
    auto md5 = run(hash_entry_content(e, nullptr, HashType::Md5, std::nullopt));
    ASSERT_TRUE(md5);
    EXPECT_EQ(md5->hash, c.md5);
    EXPECT_TRUE(md5->block_hashes.empty());
    EXPECT_EQ(run(hash_entry_content(e, nullptr, HashType::Sha1, std::nullopt))->hash, c.sha1);
    EXPECT_EQ(run(hash_entry_content(e, nullptr, HashType::PikPakSha1, std::nullopt))->hash, c.pikpak);
    auto blocks = run(hash_entry_content(e, nullptr, HashType::Md5, std::uint64_t{1000}));
    EXPECT_EQ(blocks->hash, c.md5);
    EXPECT_EQ(blocks->block_hashes.size(), (c.size + 999) / 1000);
    // A block larger than the content is one block equal to the whole digest.
    auto whole = run(hash_entry_content(e, nullptr, HashType::Md5, std::uint64_t{1} << 30));
    EXPECT_EQ(whole->block_hashes, c.size ? std::vector<std::string>{c.md5} : std::vector<std::string>{});
  }
  auto e = written("tail", content(262144 * 3 + 100));
  auto blocks = run(hash_entry_content(e, nullptr, HashType::Md5, std::uint64_t{1000}));
  EXPECT_EQ(blocks->block_hashes.front(), "10046f077f2082ac19676b8079f1cb1a");
  EXPECT_EQ(blocks->block_hashes.back(), "d8352cb8a86aa7f14d7b974472476541");
  // Exactly n blocks give n hashes, no empty trailing one.
  auto exact = written("exact", content(3000));
  EXPECT_EQ(run(hash_entry_content(exact, nullptr, HashType::Md5, std::uint64_t{1000}))->block_hashes.size(), 3u);
}

TEST_F(TransferFixture, PikPakBlockSizesAndStoredHashes) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  EXPECT_EQ(pikpak_block_size(128 * MiB), 256 * 1024u);
  EXPECT_EQ(pikpak_block_size(128 * MiB + 1), 512 * 1024u);
  EXPECT_EQ(pikpak_block_size(512 * MiB), MiB);
  EXPECT_EQ(pikpak_block_size(512 * MiB + 1), 2 * MiB);

  // A stored hash answers without reading; with a block size the content is always read.
  auto cloud = provider->entry_of(provider->add(entry_id(*folder), "c.bin", false, content(10)));
  insert_file_hash(cloud->cells().hashes, HashType::Sha1, "stored");
  EXPECT_EQ(run(stream_entry_for_hash(cloud, HashType::Sha1, nullptr, std::nullopt))->hash, "stored");
  // A linked entry's hash is the link's, stored on both.
  auto view = entry_new(new_entry("v", "c.bin", FileType::RegularFile, 10), *provider);
  view->cells().linked_entry.set(cloud);
  EXPECT_EQ(run(stream_entry_for_hash(view, HashType::Sha1, nullptr, std::nullopt))->hash, "stored");
  EXPECT_EQ(cached_entry_hash(*view, HashType::Sha1), "stored");

  // Cancelled tasks stop hashing.
  auto e = written("x", content(10));
  queue(e);
  auto t = task_of("/docs/x");
  t->status.set(TransferState::Cancel);
  auto r = run(hash_entry_content(e, t, HashType::Md5, std::nullopt));
  EXPECT_EQ(r.error().text(), "hashing cancelled");
  t->status.set(TransferState::Error);
  EXPECT_TRUE(run(hash_entry_content(e, t, HashType::Md5, std::nullopt)));
}

}  // namespace
}  // namespace qv
