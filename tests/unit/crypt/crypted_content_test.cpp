/*
 * Checks CryptedContent, which keeps a file encrypted in blocks, against a plain byte vector that
 * goes through the same changes. The tests drive writes, length changes, reads and flushes through
 * run_sync on a MemoryStore, which holds the stored bytes, counts replacements and can fail writes
 * or hold back a read. The store also remembers the sealed bytes per header and block, so a test
 * can ask whether one key and nonce sealed two texts. Setting reads_ahead lets the store hand out
 * handles, which turns on reading ahead and background storing. Several tests finish by opening a
 * second content on the stored bytes alone.
 */
#include "crypt/crypted_content.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "support/test_support.h"

namespace qv {
namespace {

using Bytes8 = std::vector<std::uint8_t>;
using test::run_sync;

// Another handle on the same stored file, as a read ahead gets one.
class StoreHandle final : public CryptedStore {
 public:
  // Keeps a plain reference, so the store has to outlive the handle; the tests declare the store
  // before the content for that reason.
  explicit StoreHandle(CryptedStore& to) : to_(to) {}
  std::string path() const override { return to_.path(); }
  std::uint64_t stored_size() const override { return to_.stored_size(); }
  CryptTask<Bytes8> read(std::uint64_t offset, std::uint64_t length) override { return to_.read(offset, length); }
  CryptTask<void> write(std::uint64_t offset, Bytes8 bytes) override { return to_.write(offset, std::move(bytes)); }
  CryptTask<void> flush() override { return to_.flush(); }
  CryptTask<std::unique_ptr<CryptedReplacement>> begin_replacement() override { return to_.begin_replacement(); }
  // Asks the store again instead of wrapping this handle, so a handle made from a handle still
  // points straight at the store.
  std::unique_ptr<CryptedStore> clone() const override { return to_.clone(); }

 private:
  CryptedStore& to_;
};

// A stored file in memory; a replacement is a second buffer swapped in on commit. Every state
// the stored file goes through is checked for a key and nonce that sealed two texts.
class MemoryStore final : public CryptedStore {
 public:
  // The stored image: the header first, then the sealed blocks one after another, the last one
  // possibly short.
  Bytes8 data;
  // Counted when a replacement begins, while commits counts the finished ones; the two differ
  // after a replacement that was given up.
  int replacements = 0;
  int commits = 0;
  // Writes (of either file) that fail from now on, counted down.
  int failing_writes = 0;
  // Kept apart from failing_writes so that a test can break a re-encryption while writes to the
  // stored file itself still work.
  int failing_replacement_writes = 0;
  // (salt and nonce, block index) -> the sealed bytes once seen there.
  std::map<std::pair<std::string, std::uint64_t>, std::string> seen;
  // Stays set once a second text was seen, so one look at the end of a test covers the states the
  // file went through before.
  bool nonce_reused = false;

  // The next read stops here: it gives a permit to `reached`, then waits for one of `gate`.
  std::shared_ptr<AsyncSemaphore> gate;
  // Has to be set whenever gate is, because a held read gives its permit here without looking for
  // null.
  std::shared_ptr<AsyncSemaphore> reached;
  // Gives handles of its own, so that the content reads ahead.
  bool reads_ahead = false;
  // Offsets of the reads so far.
  std::vector<std::uint64_t> read_offsets;

  std::string path() const override { return "/mem/file"; }
  std::unique_ptr<CryptedStore> clone() const override {
    // Null tells the content that it can't have a handle of its own; it then stores its blocks
    // before a write returns, and a refused write shows at once.
    if (!reads_ahead) return nullptr;
    // The cast is needed because clone is const while the handle has to be able to write to this
    // very store.
    return std::make_unique<StoreHandle>(const_cast<MemoryStore&>(*this));
  }
  std::uint64_t stored_size() const override { return data.size(); }

  CryptTask<Bytes8> read(std::uint64_t offset, std::uint64_t length) override {
    // Taking the gate out of the store means that one read is held and later ones pass. The local
    // pointer keeps the semaphore alive while the read waits, even though the store has let go of
    // it.
    if (auto held = std::exchange(gate, nullptr)) {
      reached->add_permits(1);
      auto permit = co_await held->acquire();
    }
    // Noted after the wait, so a held read appears in the list at the moment it goes on. The bytes
    // too are taken after the wait, from whatever file is stored by then.
    read_offsets.push_back(offset);
    if (offset >= data.size()) co_return Bytes8{};
    // Reads are cut at the end of the file: with 100 bytes stored, a read of 20 at offset 90 gives
    // 10. The check above has to come first, or the subtraction would wrap for an offset past the
    // end.
    const auto n = std::min<std::uint64_t>(length, data.size() - offset);
    co_return Bytes8(data.begin() + static_cast<std::ptrdiff_t>(offset),
                     data.begin() + static_cast<std::ptrdiff_t>(offset + n));
  }
  CryptTask<void> write(std::uint64_t offset, Bytes8 bytes) override {
    // Refused before anything is copied or noted, so a failed write leaves both the file and the
    // record of sealed blocks as they were. The counter goes by calls, not by bytes.
    if (failing_writes > 0) {
      --failing_writes;
      co_return fail(ErrorKind::Io, "disk full");
    }
    put(data, offset, bytes);
    note(data, offset, bytes.size());
    co_return Result<void>{};
  }
  CryptTask<void> flush() override { co_return Result<void>{}; }

  // Begins with an empty buffer, so whoever fills it has to write the whole file, header included.
  // The owner's data stays as it is until commit, which is what lets a failed re-encryption leave
  // the stored file whole.
  class Replacement final : public CryptedReplacement {
   public:
    explicit Replacement(MemoryStore& owner) : owner_(owner) {}
    CryptTask<void> write(std::uint64_t offset, Bytes8 bytes) override {
      if (owner_.failing_replacement_writes > 0) {
        --owner_.failing_replacement_writes;
        co_return fail(ErrorKind::Io, "disk full");
      }
      put(data_, offset, bytes);
      // Noted in the owner's record even if the replacement is later dropped, because a sealing
      // counts from the moment it is written. The header has to be written first, since note reads
      // the salt and nonce from the start of this buffer.
      owner_.note(data_, offset, bytes.size());
      co_return Result<void>{};
    }
    CryptTask<void> commit() override {
      // Moves the buffer out, so a replacement can be committed once. A read that reaches the
      // store after this gets the new file's bytes.
      owner_.data = std::move(data_);
      ++owner_.commits;
      co_return Result<void>{};
    }
    // Nothing to undo: the buffer goes away with the object and the stored file was not touched.
    CryptTask<void> abort() override { co_return Result<void>{}; }

   private:
    MemoryStore& owner_;
    Bytes8 data_;
  };
  CryptTask<std::unique_ptr<CryptedReplacement>> begin_replacement() override {
    ++replacements;
    co_return std::unique_ptr<CryptedReplacement>(std::make_unique<Replacement>(*this));
  }

 private:
  static void put(Bytes8& to, std::uint64_t offset, const Bytes8& bytes) {
    // Grows the file when the write ends past it and fills the gap with zeros; a write never
    // shortens it. Ten bytes put at offset 50 of a 20 byte file make it 60 bytes long, with zeros
    // from 20 to 49.
    if (to.size() < offset + bytes.size()) to.resize(offset + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), to.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  // Each write stores a header or whole sealed blocks, so the part of each block a write
  // reaches is one sealing under the header of the file it went into. Blocks the write did not
  // reach are not looked at: after a shrink into a block and a grow, the short block stays in
  // place with the gap behind it until the next flush, and was sealed once all the same.
  void note(const Bytes8& file, std::uint64_t offset, std::uint64_t length) {
    // Without a full header there is nothing yet that says which key and nonce a block belongs to.
    if (file.size() < CRYPT_HEADER_SIZE) return;
    const std::string salt_nonce(file.begin(), file.begin() + 40);
    const std::uint64_t end = offset + length;
    // Starts behind the header, so a write of the header alone makes no turn of the loop: at and
    // end are then both CRYPT_HEADER_SIZE. A write of two whole blocks right after the header
    // makes two turns, for i = 0 and i = 1.
    for (std::uint64_t at = std::max(offset, CRYPT_HEADER_SIZE); at < end;) {
      const std::uint64_t i = (at - CRYPT_HEADER_SIZE) / CRYPT_STORED_BLOCK_SIZE;
      const std::uint64_t start = CRYPT_HEADER_SIZE + i * CRYPT_STORED_BLOCK_SIZE;
      const std::uint64_t stop = std::min(start + CRYPT_STORED_BLOCK_SIZE, end);
      // Taken from the start of the block even when the write begins inside it, and up to the end
      // of the write or of the block, whichever comes first.
      std::string sealed(file.begin() + static_cast<std::ptrdiff_t>(start), file.begin() + static_cast<std::ptrdiff_t>(stop));
      // An entry that exists is left alone, so later sealings are compared with the first one. A
      // new header gives a new map key, which is why a replacement may seal other text at the same
      // block index.
      auto [it, added] = seen.try_emplace({salt_nonce, i}, sealed);
      if (!added && it->second != sealed) nonce_reused = true;
      at = stop;
    }
  }
};

// Repeatable bytes from 0 to 250 that depend on place and seed: seed 1 starts 8, 139, 19 and seed
// 2 starts 15. Two seeds give different bytes at every place unless they differ by a multiple of
// 251, so stale or misplaced data shows up.
Bytes8 pattern(std::uint64_t n, std::uint64_t seed) {
  Bytes8 out(n);
  for (std::uint64_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>((k * 131 + seed * 7 + 1) % 251);
  return out;
}

// The plaintext a stored image holds under keys (its header must be theirs); none when a block
// does not open.
std::optional<Bytes8> decode(const Bytes8& stored, const CryptKeys& keys) {
  if (stored.size() < CRYPT_HEADER_SIZE) return std::nullopt;
  // A replaced file has a new header, so the keys have to be asked for again after a flush; keys
  // from before it end here.
  if (!std::equal(keys.header.begin(), keys.header.end(), stored.begin())) return std::nullopt;
  Bytes8 out;
  // A file that is only a header makes no turn and decodes to an empty vector, which is not the
  // same as nullopt. The last block may be short, and its length is then what is left of the
  // image.
  for (std::uint64_t i = 0; keys.block_offset(i) < stored.size(); ++i) {
    const auto at = keys.block_offset(i);
    const auto len = std::min<std::uint64_t>(keys.stored_block_size, stored.size() - at);
    auto plain = open_crypt_block(keys, i, std::span(stored.data() + at, len));
    if (!plain) return std::nullopt;
    out.insert(out.end(), plain->begin(), plain->end());
  }
  return out;
}

// One step of a pattern. For Truncate, `at` is the new size and len is unused; Flush uses neither.
struct Op {
  enum Kind { Write, Truncate, Flush } kind;
  std::uint64_t at = 0;
  std::uint64_t len = 0;
};
Op write_op(std::uint64_t at, std::uint64_t len) { return {Op::Write, at, len}; }
Op truncate_op(std::uint64_t size) { return {Op::Truncate, size, 0}; }
Op flush_op() { return {Op::Flush, 0, 0}; }

struct PatternCase {
  std::string name;
  std::vector<Op> ops;
  // Replacements of the stored file the pattern needs (changes to stored blocks, shrinks).
  int replacements = 0;
};

// Found by GoogleTest when it prints a parameter, so a failure shows the case's name and not a
// dump of the object.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t B = CRYPT_BLOCK_SIZE;

std::vector<PatternCase> pattern_cases() {
  std::vector<PatternCase> out;
  {
    PatternCase c{"sequential_small_writes", {}, 0};
    // Appends 163840 bytes in order. No stored block is changed on the way, so no replacement is
    // expected.
    for (std::uint64_t k = 0; k < 40; ++k) c.ops.push_back(write_op(k * 4096, 4096));
    c.ops.push_back(flush_op());
    out.push_back(c);
  }
  out.push_back({"one_write_over_blocks", {write_op(0, 3 * B + 17), flush_op()}, 0});
  // Bytes 15 to 2B + 99 were never written and have to read as zeros; the file ends at 2B + 110.
  out.push_back({"write_past_end_fills_zeros", {write_op(10, 5), write_op(2 * B + 100, 10), flush_op()}, 0});
  // Ten bytes changed inside a stored block are enough for a replacement, since sealing the new
  // text in place would use the same key and nonce again.
  out.push_back({"overwrite_of_stored_block", {write_op(0, 2 * B), flush_op(), write_op(100, 10), flush_op()}, 1});
  // The first write already stores its full blocks, before any flush, so writing block 0 again
  // costs a replacement. The write to block 1 after the flush costs the second.
  out.push_back({"overwrite_of_full_stored_block",
                 {write_op(0, 2 * B), write_op(0, B), flush_op(), write_op(B, B), flush_op()}, 2});
  // The flush sealed the last block with 70 bytes in it. Appending 100 more changes the text of
  // that block, so even an append needs a replacement here.
  out.push_back({"append_after_flush", {write_op(0, B + 70), flush_op(), write_op(B + 70, 100), flush_op()}, 1});
  out.push_back({"pending_partial_rewritten_before_flush",
                 {write_op(0, 100), write_op(50, 100), write_op(10, 5), flush_op()}, 0});
  // The two blocks that remain keep their text, yet a replacement is still expected: none of the
  // store's calls used here can shorten the file in place.
  out.push_back({"shrink_to_block_multiple", {write_op(0, 3 * B + 5), flush_op(), truncate_op(2 * B), flush_op()}, 1});
  out.push_back({"shrink_inside_block", {write_op(0, 3 * B), flush_op(), truncate_op(B + 300), flush_op()}, 1});
  // The 300 bytes behind block 0 are not stored yet, so cutting them to 10 changes nothing in the
  // stored file.
  out.push_back({"shrink_of_unstored_tail", {write_op(0, B + 300), truncate_op(B + 10), flush_op()}, 0});
  out.push_back({"grow_by_truncate", {write_op(0, 100), truncate_op(3 * B + 9), flush_op()}, 0});
  out.push_back({"write_into_zero_filled_blocks",
                 {write_op(0, 100), truncate_op(3 * B + 9), write_op(B - 3, 7), flush_op()}, 1});
  out.push_back({"shrink_into_block_then_grow_before_flush",
                 {write_op(0, 3 * B), flush_op(), truncate_op(B + 300), truncate_op(3 * B + 9), flush_op()}, 2});
  // Growing from 100 to 200 bytes adds zeros to a block that was sealed short, so its text changes
  // just as with an append.
  out.push_back({"grow_stored_partial_block", {write_op(0, 100), flush_op(), truncate_op(200), flush_op()}, 1});
  out.push_back({"truncate_to_zero_and_rewrite",
                 {write_op(0, 2 * B), flush_op(), truncate_op(0), write_op(0, B + 1), flush_op()}, 1});
  {
    // The 35 writes overlap at random, and the two replacements in all show that changes to stored
    // blocks are gathered and not paid for write by write.
    PatternCase c{"scattered_writes", {}, 2};
    std::uint64_t x = 12345;
    for (int k = 0; k < 25; ++k) {
      // Unsigned arithmetic that is meant to wrap. The start value is fixed, so every run makes
      // the same writes and a failing step can be repeated.
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      // Offsets fall below 4B and lengths between 1 and 9000, so the file ends at 4B + 8999 at
      // most and no write is empty.
      c.ops.push_back(write_op((x >> 20) % (4 * B), (x >> 50) % 9000 + 1));
    }
    c.ops.push_back(flush_op());
    for (int k = 0; k < 10; ++k) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      c.ops.push_back(write_op((x >> 20) % (4 * B), (x >> 50) % 9000 + 1));
    }
    c.ops.push_back(flush_op());
    out.push_back(c);
  }
  return out;
}

// With handles of its own, the store takes the last batch of each write in the background,
// and reads come only after flushes: writes then meet batches still on their way.
class CryptedContentPatterns : public ::testing::TestWithParam<std::tuple<PatternCase, bool>> {};

TEST_P(CryptedContentPatterns, ReadsMatchPlainReferenceAndNoNonceSealsTwoTexts) {
  const auto& [c, own_handles] = GetParam();
  MemoryStore store;
  store.reads_ahead = own_handles;
  CryptedContent content("pw", new_crypt_keys("pw"));
  // The plain reference: each write and truncate is applied here as well, and the content has to
  // agree with it after every step.
  Bytes8 ref;
  std::uint64_t seed = 0;
  for (std::size_t step = 0; step < c.ops.size(); ++step) {
    const Op& op = c.ops[step];
    SCOPED_TRACE(fmt::format("step {}", step));
    switch (op.kind) {
      case Op::Write: {
        // A new seed for every write, so that an overwrite which changed nothing would leave bytes
        // that differ from ref.
        auto bytes = pattern(op.len, ++seed);
        if (ref.size() < op.at + op.len) ref.resize(op.at + op.len, 0);
        std::copy(bytes.begin(), bytes.end(), ref.begin() + static_cast<std::ptrdiff_t>(op.at));
        ASSERT_TRUE(run_sync(content.write(store, op.at, std::move(bytes))).has_value());
        break;
      }
      case Op::Truncate:
        // Cuts the end off or fills with zeros, which is what set_len has to do to the encrypted
        // file.
        ref.resize(op.at, 0);
        ASSERT_TRUE(run_sync(content.set_len(store, op.at)).has_value());
        break;
      case Op::Flush: {
        ASSERT_TRUE(run_sync(content.flush(store)).has_value());
        // After a flush the stored file has exactly the length its plaintext calls for, with
        // nothing left behind by a shrink.
        EXPECT_EQ(store.data.size(), crypted_stored_size(ref.size()));
        auto keys = run_sync(content.keys(store));
        ASSERT_TRUE(keys.has_value());
        // A block that doesn't open makes decode return nullopt, which compares unequal to ref, an
        // empty one included.
        EXPECT_EQ(decode(store.data, *keys), ref);
        break;
      }
    }
    ASSERT_EQ(content.size(), ref.size());
    if (own_handles && op.kind != Op::Flush) continue;
    // Asks for 100 bytes past the end; the content has to stop at the file's size and not fail or
    // fill up.
    auto all = run_sync(content.read(store, 0, ref.size() + 100));
    ASSERT_TRUE(all.has_value()) << all.error().diagnostic();
    ASSERT_EQ(*all, ref);
    // Also keeps `at` inside the file: for an empty ref it would be 1, and the subtraction below
    // would wrap.
    if (ref.size() > 10) {
      // A start that is mostly not on a block boundary, with B + 7 bytes so that the read crosses
      // into another block where the file is long enough. For 163840 bytes it begins at 54614.
      const std::uint64_t at = ref.size() / 3 + 1;
      auto part = run_sync(content.read(store, at, B + 7));
      ASSERT_TRUE(part.has_value());
      const auto n = std::min<std::uint64_t>(B + 7, ref.size() - at);
      EXPECT_EQ(*part, Bytes8(ref.begin() + static_cast<std::ptrdiff_t>(at),
                              ref.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
  }
  EXPECT_FALSE(store.nonce_reused);
  EXPECT_EQ(store.replacements, c.replacements);
  // Equal to the replacements begun, so none was started and then given up.
  EXPECT_EQ(store.commits, c.replacements);

  // Reopened from its stored bytes alone, the file reads the same.
  CryptedContent reopened("pw", store.data.size());
  // The size follows from the stored length alone, before any block is read or opened.
  EXPECT_EQ(reopened.size(), ref.size());
  auto again = run_sync(reopened.read(store, 0, ref.size()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, ref);
}

INSTANTIATE_TEST_SUITE_P(Table, CryptedContentPatterns,
                         ::testing::Combine(::testing::ValuesIn(pattern_cases()), ::testing::Bool()),
                         [](const auto& info) {
                           // GoogleTest needs a name of its own for each parameter, and each case
                           // runs twice, with and without handles.
                           return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_background" : "");
                         });

// The store's check sees a second sealing under one key and nonce, whatever its length.
TEST(CryptedContent, StoreTellsTwoTextsSealedUnderOneNonce) {
  const CryptKeys keys = new_crypt_keys("pw");
  // Sealing the same text with the same keys and index gives the same bytes, as same_text_twice
  // relies on; that is why storing a block again after a failure is no reuse.
  const auto sealing = [&](std::uint64_t i, const Bytes8& plain) { return seal_crypt_block(keys, i, plain).value(); };
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, Bytes8>> writes;
    bool reused;
  };
  // The block index is part of what is compared: other_blocks puts two texts under one header and
  // is fine. In short_block_grown both writes go to block 1, first with 100 bytes and then with B,
  // and the lengths alone make them differ.
  const std::vector<Case> cases = {
      {"same_text_twice", {{0, pattern(100, 1)}, {0, pattern(100, 1)}}, false},
      {"other_blocks", {{0, pattern(B, 1)}, {1, pattern(B, 2)}}, false},
      {"other_text", {{0, pattern(100, 1)}, {0, pattern(100, 2)}}, true},
      {"short_block_grown", {{1, pattern(100, 1)}, {1, pattern(B, 1)}}, true},
  };
  for (const Case& c : cases) {
    MemoryStore store;
    // The header goes in first because the store files the blocks under its salt and nonce.
    ASSERT_TRUE(run_sync(store.write(0, Bytes8(keys.header.begin(), keys.header.end()))).has_value());
    for (const auto& [i, plain] : c.writes)
      ASSERT_TRUE(run_sync(store.write(keys.block_offset(i), sealing(i, plain))).has_value());
    EXPECT_EQ(store.nonce_reused, c.reused) << c.name;
  }
}

TEST(CryptedContent, StoredSizesOfNewFiles) {
  // Sizes on both sides of a block boundary, and the empty file.
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, B - 1, B, B + 1}) {
    MemoryStore store;
    CryptedContent content("pw", new_crypt_keys("pw"));
    // For n = 0 the flush comes without any write before it and still has to leave a file of the
    // right stored size.
    if (n > 0) {
      ASSERT_TRUE(run_sync(content.write(store, 0, pattern(n, 1))).has_value());
    }
    ASSERT_TRUE(run_sync(content.flush(store)).has_value());
    EXPECT_EQ(store.data.size(), crypted_stored_size(n)) << n;
  }
  MemoryStore store;
  CryptedContent content("pw", new_crypt_keys("pw"));
  ASSERT_TRUE(run_sync(content.write(store, 0, pattern(65'537, 1))).has_value());
  ASSERT_TRUE(run_sync(content.flush(store)).has_value());
  // Written as a number so that it doesn't depend on crypted_stored_size: 76 bytes more than the
  // plaintext, for the header and what sealing adds to the blocks.
  EXPECT_EQ(store.data.size(), 65'613u);
}

TEST(CryptedContent, ExistingFileChangedInPlaceGetsNewSaltAndReopens) {
  MemoryStore store;
  {
    CryptedContent content("pw", new_crypt_keys("pw"));
    ASSERT_TRUE(run_sync(content.write(store, 0, pattern(2 * B + 5, 1))).has_value());
    ASSERT_TRUE(run_sync(content.flush(store)).has_value());
  }
  const Bytes8 old_header(store.data.begin(), store.data.begin() + CRYPT_HEADER_SIZE);
  Bytes8 ref = pattern(2 * B + 5, 1);
  CryptedContent content("pw", store.data.size());
  // Three bytes inside block 1 of a stored file, so the content has to open the old block to keep
  // the bytes around them.
  ASSERT_TRUE(run_sync(content.write(store, B + 1, Bytes8{9, 9, 9})).has_value());
  std::fill_n(ref.begin() + B + 1, 3, 9);
  // The change is served before it is stored, and the stored file is untouched until the flush.
  EXPECT_EQ(run_sync(content.read(store, 0, ref.size())).value(), ref);
  EXPECT_EQ(store.replacements, 0);
  ASSERT_TRUE(run_sync(content.flush(store)).has_value());
  EXPECT_EQ(store.replacements, 1);
  // A new header comes with the replacement; under the old one, block 1 would have been sealed
  // with two texts.
  EXPECT_NE(Bytes8(store.data.begin(), store.data.begin() + CRYPT_HEADER_SIZE), old_header);
  EXPECT_FALSE(store.nonce_reused);
  CryptedContent reopened("pw", store.data.size());
  EXPECT_EQ(run_sync(reopened.read(store, 0, ref.size())).value(), ref);
}

TEST(CryptedContent, WrongPasswordFailsFirstBlockRead) {
  MemoryStore store;
  CryptedContent content("pw", new_crypt_keys("pw"));
  ASSERT_TRUE(run_sync(content.write(store, 0, pattern(100, 1))).has_value());
  ASSERT_TRUE(run_sync(content.flush(store)).has_value());
  CryptedContent wrong("other", store.data.size());
  // The length is known without the right password, as it comes from the stored size; the password
  // matters once a block is opened.
  EXPECT_EQ(wrong.size(), 100u);
  auto read = run_sync(wrong.read(store, 0, 100));
  ASSERT_FALSE(read.has_value());
  // The ciphertext is 16 bytes longer than its 100 bytes of plaintext, hence 116. The text is
  // compared letter by letter, odd spelling included.
  EXPECT_EQ(read.error().text(), "decrypt error while reading: offset: 0, size: 100, cpherlen: 116");
  // One byte in the middle of a stored block can't be written without opening that block first, so
  // the write fails too, with a message of its own.
  auto write = run_sync(wrong.write(store, 10, Bytes8{1}));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().text(), "decrypt error in get_buffer_by_block Error");
}

TEST(CryptedContent, FailedStoreWriteKeepsTheBytesForTheNextFlush) {
  MemoryStore store;
  CryptedContent content("pw", new_crypt_keys("pw"));
  const Bytes8 bytes = pattern(2 * B + 10, 3);
  store.failing_writes = 1;
  // The store gives out no handles here, so the full blocks are stored within the write and its
  // failure reaches the caller. The bytes are kept all the same, as the read below shows.
  EXPECT_FALSE(run_sync(content.write(store, 0, bytes)).has_value());
  EXPECT_EQ(run_sync(content.read(store, 0, bytes.size())).value(), bytes);
  // Fails the next attempt as well, to show that a failed flush doesn't drop the bytes either; the
  // flush after it finds them still there.
  store.failing_writes = 1;
  EXPECT_FALSE(run_sync(content.flush(store)).has_value());
  ASSERT_TRUE(run_sync(content.flush(store)).has_value());
  CryptedContent reopened("pw", store.data.size());
  EXPECT_EQ(run_sync(reopened.read(store, 0, bytes.size())).value(), bytes);
  EXPECT_FALSE(store.nonce_reused);
}

// A batch refused in the background waits for the next flush, which stores it or fails.
TEST(CryptedContent, FailedBackgroundStoreKeepsTheBytesForTheNextFlush) {
  struct Case {
    int failing;
    std::vector<bool> flushes;
  };
  // With one failure the background store uses it up and the first flush succeeds. With two, the
  // second one hits that flush, so it fails and the next succeeds.
  for (const Case& c : {Case{1, {true}}, Case{2, {false, true}}}) {
    SCOPED_TRACE(c.failing);
    MemoryStore store;
    store.reads_ahead = true;
    CryptedContent content("pw", new_crypt_keys("pw"));
    const Bytes8 first = pattern(B, 1);
    const Bytes8 rest = pattern(2 * B, 2);
    ASSERT_TRUE(run_sync(content.write(store, 0, first)).has_value());
    ASSERT_TRUE(run_sync(content.flush(store)).has_value());
    // Set after the first block is flushed, so that the failures meet the batch of `rest` and
    // nothing earlier.
    store.failing_writes = c.failing;
    // Accepted: the blocks are sealed and stored after the write returns.
    ASSERT_TRUE(run_sync(content.write(store, B, rest)).has_value());
    Bytes8 all = first;
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(run_sync(content.read(store, 0, all.size())).value(), all);
    for (const bool ok : c.flushes) EXPECT_EQ(run_sync(content.flush(store)).has_value(), ok);
    CryptedContent reopened("pw", store.data.size());
    EXPECT_EQ(run_sync(reopened.read(store, 0, all.size())).value(), all);
    EXPECT_FALSE(store.nonce_reused);
  }
}

TEST(CryptedContent, FailedReencryptionLeavesTheStoredFileAndRetries) {
  MemoryStore store;
  CryptedContent content("pw", new_crypt_keys("pw"));
  Bytes8 ref = pattern(3 * B, 4);
  ASSERT_TRUE(run_sync(content.write(store, 0, ref)).has_value());
  ASSERT_TRUE(run_sync(content.flush(store)).has_value());
  const Bytes8 before = store.data;
  // Accepted although it changes a stored block: the replacement is made at the flush, so the
  // failure set below shows there and not here.
  ASSERT_TRUE(run_sync(content.write(store, 5, Bytes8{7})).has_value());
  ref[5] = 7;
  store.failing_replacement_writes = 1;
  EXPECT_FALSE(run_sync(content.flush(store)).has_value());
  // The failed attempt wrote to the replacement's own buffer, so the stored file is still the old
  // one, byte for byte.
  EXPECT_EQ(store.data, before);
  EXPECT_EQ(store.commits, 0);
  // The retry makes a fresh replacement and takes the changed byte from the content, which has to
  // have kept it.
  ASSERT_TRUE(run_sync(content.flush(store)).has_value());
  EXPECT_EQ(store.commits, 1);
  CryptedContent reopened("pw", store.data.size());
  EXPECT_EQ(run_sync(reopened.read(store, 0, ref.size())).value(), ref);
  EXPECT_FALSE(store.nonce_reused);
}

boost::asio::awaitable<void> read_into(CryptedContent& content, MemoryStore& store,
                                       std::shared_ptr<std::optional<Result<Bytes8>>> out,
                                       std::shared_ptr<AsyncSemaphore> done) {
  *out = co_await content.read(store, 0, 2 * B);
  // Given after the result is stored, so whoever waits for `done` finds *out filled. Both are
  // shared pointers passed by value because the coroutine is spawned detached and has to keep them
  // alive itself.
  done->add_permits(1);
}

// A read that has taken its copy of the state and waits at the stored file while a change to
// a stored block replaces that file under new keys; the read's outcome.
boost::asio::awaitable<std::optional<Result<Bytes8>>> read_beside_reencryption(CryptedContent& content,
                                                                               MemoryStore& store) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Copied before the read starts, because the held read takes the gate out of the store and
  // nobody could open it through the store afterwards.
  auto gate = store.gate;
  auto read = std::make_shared<std::optional<Result<Bytes8>>>();
  auto done = std::make_shared<AsyncSemaphore>(0);
  boost::asio::co_spawn(executor, read_into(content, store, read, done), boost::asio::detached);
  { auto at_store = co_await store.reached->acquire(); }
  Bytes8 one(1, 1);
  // This write and the flush may read the stored file themselves; they aren't held, since the gate
  // is already taken.
  auto written = co_await content.write(store, 7, std::move(one));
  auto flushed = co_await content.flush(store);
  // Nullopt means that the intended order did not come about, which the test tells apart from a
  // read that ran and failed.
  if (!written || !flushed || store.commits != 1) co_return std::nullopt;
  // Let go after the commit, so the waiting read gets bytes of the new file although it set out
  // with the state from before the change.
  gate->add_permits(1);
  { auto finished = co_await done->acquire(); }
  co_return *read;
}

TEST(CryptedContent, ReadBesideAReencryptionGivesTheNewBytes) {
  MemoryStore store;
  CryptedContent content("pw", new_crypt_keys("pw"));
  Bytes8 ref = pattern(2 * B, 6);
  ASSERT_TRUE(run_sync(content.write(store, 0, ref)).has_value());
  ASSERT_TRUE(run_sync(content.flush(store)).has_value());
  // The byte that read_beside_reencryption writes; the pattern has 207 there, so old and new
  // content can be told apart.
  ref[7] = 1;
  // Set up after the first write and flush, so that the read under test is the one to be held.
  store.gate = std::make_shared<AsyncSemaphore>(0);
  store.reached = std::make_shared<AsyncSemaphore>(0);
  auto read = run_sync(read_beside_reencryption(content, store));
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value()) << read->error().diagnostic();
  EXPECT_EQ(**read, ref);
}

TEST(CryptedContent, FlushOfUnchangedOpenedFileTouchesNothing) {
  MemoryStore store;
  {
    CryptedContent content("pw", new_crypt_keys("pw"));
    ASSERT_TRUE(run_sync(content.write(store, 0, pattern(10, 1))).has_value());
    ASSERT_TRUE(run_sync(content.flush(store)).has_value());
  }
  const Bytes8 before = store.data;
  CryptedContent opened("pw", store.data.size());
  ASSERT_TRUE(run_sync(opened.flush(store, true)).has_value());
  // The length the file already has, so it mustn't count as a change that needs a replacement.
  ASSERT_TRUE(run_sync(opened.set_len(store, 10)).has_value());
  EXPECT_EQ(store.data, before);
  EXPECT_EQ(store.replacements, 0);
}

// Reads go part by part as the mount sends them; the parts after each sequential read are
// decrypted ahead.
constexpr std::uint64_t kPart = 2 * B;
// Where the last part read ahead after the first read starts.
constexpr std::uint64_t kDeepest = kCryptReadAheadParts * kPart;
// A file with one part more than the first read and its read ahead take.
constexpr std::uint64_t kParts = kCryptReadAheadParts + 2;

// Where the block holding a plain offset starts in the stored file. The division drops the rest,
// so B and B + 5 both give the header plus one stored block.
std::uint64_t stored_at(std::uint64_t plain_offset) {
  return CRYPT_HEADER_SIZE + plain_offset / B * CRYPT_STORED_BLOCK_SIZE;
}

// The bytes a read should give, cut at the end as a read is: 5 bytes at offset 8 of 10 give 2, and
// an offset at or past the end gives none.
Bytes8 slice(const Bytes8& bytes, std::uint64_t offset, std::uint64_t length) {
  if (offset >= bytes.size()) return {};
  const auto end = std::min<std::uint64_t>(bytes.size(), offset + length);
  return Bytes8(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

bool was_read(const MemoryStore& store, std::uint64_t plain_offset) {
  // Looks for a read that starts exactly at that block; one that begins earlier and runs over it
  // isn't found.
  return std::find(store.read_offsets.begin(), store.read_offsets.end(), stored_at(plain_offset)) !=
         store.read_offsets.end();
}

// A stored file of kParts parts written through a content of its own; the store then reads
// ahead. Its plaintext.
Bytes8 stored_for_reading(MemoryStore& store, std::uint64_t seed) {
  const Bytes8 ref = pattern(kParts * kPart, seed);
  CryptedContent content("pw", new_crypt_keys("pw"));
  EXPECT_TRUE(run_sync(content.write(store, 0, ref)).has_value());
  EXPECT_TRUE(run_sync(content.flush(store)).has_value());
  // Turned on last, so the file is written without background storing and the content opened next
  // is the one that reads ahead.
  store.reads_ahead = true;
  return ref;
}

TEST(CryptedContent, SequentialReadIsServedFromTheReadAhead) {
  MemoryStore store;
  const Bytes8 ref = stored_for_reading(store, 8);
  CryptedContent opened("pw", store.data.size());
  EXPECT_EQ(run_sync(opened.read(store, 0, kPart)).value(), slice(ref, 0, kPart));
  // The parts after it are read ahead, as far as the read ahead goes and no further.
  for (std::uint64_t k = 1; k <= kCryptReadAheadParts; ++k) EXPECT_TRUE(was_read(store, k * kPart)) << k;
  EXPECT_FALSE(was_read(store, (kCryptReadAheadParts + 1) * kPart));
  store.read_offsets.clear();
  EXPECT_EQ(run_sync(opened.read(store, kPart, kPart)).value(), slice(ref, kPart, kPart));
  // Only the part one further was read: the one asked for came from the read ahead.
  EXPECT_EQ(store.read_offsets, std::vector<std::uint64_t>{stored_at((kCryptReadAheadParts + 1) * kPart)});
  store.read_offsets.clear();
  for (std::uint64_t at = 2 * kPart; at < kParts * kPart; at += kPart)
    EXPECT_EQ(run_sync(opened.read(store, at, kPart)).value(), slice(ref, at, kPart)) << at;
  // The read ahead has already reached the last part of the file, so these reads are served
  // without going to the store.
  EXPECT_TRUE(store.read_offsets.empty());

  // After a seek the read ahead starts over from the new place, in parts of the new length.
  EXPECT_EQ(run_sync(opened.read(store, 0, B)).value(), slice(ref, 0, B));
  // Two reads in a row take the read ahead one part further each time, now in steps of B. The
  // third, at 2B, then adds just the part that is kCryptReadAheadParts behind it.
  EXPECT_EQ(run_sync(opened.read(store, B, B)).value(), slice(ref, B, B));
  store.read_offsets.clear();
  EXPECT_EQ(run_sync(opened.read(store, 2 * B, B)).value(), slice(ref, 2 * B, B));
  EXPECT_EQ(store.read_offsets, std::vector<std::uint64_t>{stored_at((2 + kCryptReadAheadParts) * B)});
}

// The kernel sends a reader's reads several at a time; one that comes before the read it
// follows is served from the read ahead all the same, and so is the one it overtook.
TEST(CryptedContent, ReadsThatComeOutOfOrderAreServedFromTheReadAhead) {
  MemoryStore store;
  const Bytes8 ref = stored_for_reading(store, 3);
  CryptedContent opened("pw", store.data.size());
  EXPECT_EQ(run_sync(opened.read(store, 0, kPart)).value(), slice(ref, 0, kPart));
  // Forgets the reads made so far, so that fetching part 1 or 2 a second time would show.
  store.read_offsets.clear();
  EXPECT_EQ(run_sync(opened.read(store, 2 * kPart, kPart)).value(), slice(ref, 2 * kPart, kPart));
  EXPECT_EQ(run_sync(opened.read(store, kPart, kPart)).value(), slice(ref, kPart, kPart));
  EXPECT_FALSE(was_read(store, kPart));
  EXPECT_FALSE(was_read(store, 2 * kPart));
  for (std::uint64_t at = 3 * kPart; at < kParts * kPart; at += kPart)
    EXPECT_EQ(run_sync(opened.read(store, at, kPart)).value(), slice(ref, at, kPart)) << at;
  // Each part was read from the store once.
  std::vector<std::uint64_t> sorted = store.read_offsets;
  // Sorting puts equal offsets side by side, where adjacent_find would find them; reaching the end
  // means that none occurs twice.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

struct ReadAheadChange {
  const char* name;
  // Changes the content after the first part was read (and the next ones read ahead), and ref
  // with it.
  std::function<CryptTask<void>(CryptedContent&, CryptedStore&, Bytes8&)> change;
};

CryptTask<void> write_into(CryptedContent& content, CryptedStore& store, Bytes8& ref, std::uint64_t at, Bytes8 bytes) {
  // The reference is changed before bytes is moved into the write. The vector is taken by value so
  // that it lives in the coroutine and not in the caller's expression.
  if (ref.size() < at + bytes.size()) ref.resize(at + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), ref.begin() + static_cast<std::ptrdiff_t>(at));
  co_return co_await content.write(store, at, std::move(bytes));
}

CryptTask<void> resize_to(CryptedContent& content, CryptedStore& store, Bytes8& ref, std::uint64_t size) {
  ref.resize(size, 0);
  co_return co_await content.set_len(store, size);
}

CryptTask<void> write_then_flush(CryptedContent& content, CryptedStore& store, Bytes8& ref, std::uint64_t at) {
  // One byte of value 7 in a stored block, so the flush stores the file under new keys while parts
  // read ahead from the old file are waiting.
  auto written = co_await write_into(content, store, ref, at, Bytes8(1, 7));
  if (!written) co_return fail(written.error());
  co_return co_await content.flush(store);
}

CryptTask<void> shrink_then_grow(CryptedContent& content, CryptedStore& store, Bytes8& ref, std::uint64_t cut_at) {
  auto cut = co_await resize_to(content, store, ref, cut_at);
  if (!cut) co_return fail(cut.error());
  // Back to the full length: what lay behind the cut has to read as zeros now, and a part read
  // ahead before the cut still holds the old bytes.
  co_return co_await resize_to(content, store, ref, kParts * kPart);
}

std::vector<ReadAheadChange> read_ahead_changes() {
  // The changes hit parts near the first read and at the far end of the read ahead, since a part
  // that isn't dropped or corrected there would give old bytes.
  return {
      {"FewBytesInTheNextPart",
       [](CryptedContent& c, CryptedStore& s, Bytes8& r) { return write_into(c, s, r, kPart + 5, Bytes8{9, 9, 9}); }},
      {"FewBytesInTheDeepestPart",
       [](CryptedContent& c, CryptedStore& s, Bytes8& r) { return write_into(c, s, r, kDeepest + 5, Bytes8{9, 9}); }},
      {"WholeBlockOfAMiddlePart",
       [](CryptedContent& c, CryptedStore& s, Bytes8& r) { return write_into(c, s, r, 2 * kPart + B, pattern(B, 9)); }},
      {"WriteThenFlushReencrypts",
       [](CryptedContent& c, CryptedStore& s, Bytes8& r) { return write_then_flush(c, s, r, kPart + 1); }},
      {"WriteThenFlushInTheDeepestPart",
       [](CryptedContent& c, CryptedStore& s, Bytes8& r) { return write_then_flush(c, s, r, kDeepest + B + 3); }},
      {"ShrinkIntoTheNextPart",
       [](CryptedContent& c, CryptedStore& s, Bytes8& r) { return resize_to(c, s, r, kPart + 100); }},
      {"ShrinkIntoTheDeepestPart",
       [](CryptedContent& c, CryptedStore& s, Bytes8& r) { return resize_to(c, s, r, kDeepest + 100); }},
      {"ShrinkThenGrowGivesZeros",
       [](CryptedContent& c, CryptedStore& s, Bytes8& r) { return shrink_then_grow(c, s, r, kPart + 100); }},
      {"ShrinkThenGrowInTheDeepestPart",
       [](CryptedContent& c, CryptedStore& s, Bytes8& r) { return shrink_then_grow(c, s, r, kDeepest + 100); }},
  };
}

void PrintTo(const ReadAheadChange& c, std::ostream* os) { *os << c.name; }

class CryptedContentReadAhead : public ::testing::TestWithParam<ReadAheadChange> {};

TEST_P(CryptedContentReadAhead, ReadAfterAChangeGivesTheNewBytes) {
  MemoryStore store;
  Bytes8 ref = stored_for_reading(store, 5);
  CryptedContent opened("pw", store.data.size());
  ASSERT_EQ(run_sync(opened.read(store, 0, kPart)).value(), slice(ref, 0, kPart));
  // Makes sure that the farthest part was fetched before the change; otherwise the cases that
  // change it would prove nothing.
  ASSERT_TRUE(was_read(store, kDeepest));
  auto changed = run_sync(GetParam().change(opened, store, ref));
  ASSERT_TRUE(changed.has_value()) << changed.error().diagnostic();
  // Goes over the original length even when the change made the file shorter. After a cut to kPart
  // + 100, the read of part 1 gives 100 bytes and later ones succeed with none.
  for (std::uint64_t at = kPart; at < kParts * kPart; at += kPart) {
    auto read = run_sync(opened.read(store, at, kPart));
    ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
    EXPECT_EQ(*read, slice(ref, at, kPart)) << "at " << at;
  }
  // The changed content has to be stored correctly too, not just served, which the reopened file
  // shows.
  ASSERT_TRUE(run_sync(opened.flush(store)).has_value());
  EXPECT_FALSE(store.nonce_reused);
  CryptedContent reopened("pw", store.data.size());
  EXPECT_EQ(run_sync(reopened.read(store, 0, ref.size())).value(), ref);
}

INSTANTIATE_TEST_SUITE_P(Table, CryptedContentReadAhead, ::testing::ValuesIn(read_ahead_changes()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CryptedContent, WrongPasswordFailsEverySequentialRead) {
  MemoryStore store;
  {
    CryptedContent content("pw", new_crypt_keys("pw"));
    ASSERT_TRUE(run_sync(content.write(store, 0, pattern(3 * kPart, 2))).has_value());
    ASSERT_TRUE(run_sync(content.flush(store)).has_value());
  }
  store.reads_ahead = true;
  CryptedContent wrong("other", store.data.size());
  // The parts after the first may fail while being read ahead; the error still has to reach the
  // read that asks for them, with that read's own offset.
  for (std::uint64_t at = 0; at < 3 * kPart; at += kPart) {
    auto read = run_sync(wrong.read(store, at, kPart));
    ASSERT_FALSE(read.has_value()) << "at " << at;
    // The length named is that of one stored block and not of the whole part, though each read
    // asks for two blocks.
    EXPECT_EQ(read.error().text(),
              fmt::format("decrypt error while reading: offset: {}, size: {}, cpherlen: {}", at, kPart,
                          CRYPT_STORED_BLOCK_SIZE));
  }
}

}  // namespace
}  // namespace qv
