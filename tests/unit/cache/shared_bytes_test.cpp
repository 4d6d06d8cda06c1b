#include "cache/shared_bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

// Taking a read's bytes must never empty a buffer somebody else still holds (the reader's
// buffered chunk, or another view), and gives exactly the viewed bytes.
TEST(SharedBytes, TakingBytesLeavesBuffersOthersHoldIntact) {
  const Bytes content{1, 2, 3, 4, 5, 6};
  struct Case {
    const char* what;
    bool writable;
    bool other_holder;
    std::size_t offset, size;
  };
  const Case cases[] = {
      {"a chunk the buffer keeps", false, true, 0, 6},
      {"a buffered chunk nobody else holds any more", false, false, 0, 6},
      {"part of a chunk", false, true, 2, 3},
      {"the read's own buffer, shared", true, true, 0, 6},
      {"the read's own buffer, alone", true, false, 0, 6},
      {"part of the read's own buffer", true, false, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto owner = std::make_shared<Bytes>(content);
    SharedBytes view = c.writable ? SharedBytes::of_own(owner) : SharedBytes(owner);
    view.offset = c.offset;
    view.size = c.size;
    std::shared_ptr<const Bytes> other = c.other_holder ? std::shared_ptr<const Bytes>(owner) : nullptr;
    owner.reset();
    const Bytes taken = std::move(view).take_bytes();
    EXPECT_EQ(taken, Bytes(content.begin() + c.offset, content.begin() + c.offset + c.size));
    if (other) {
      EXPECT_EQ(*other, content);
    }
  }
}

TEST(SharedBytes, ReusedBuffersHoldExactlyTheSizeAskedFor) {
  for (const std::size_t n : {std::size_t{1} << 20, std::size_t{100000}, std::size_t{1} << 20, std::size_t{3} << 20}) {
    auto b = recycled_bytes(n);
    EXPECT_EQ(b->size(), n);
    // A buffer far larger than asked for is not handed out.
    EXPECT_LE(b->capacity(), 2 * n);
    b->back() = 7;
  }
}

// Reads reuse the most recently released buffer first, and a full store makes room for a
// newly released buffer by dropping its oldest: the buffer reused is the one most likely
// still in the CPU's caches.
TEST(SharedBytes, TheMostRecentlyReleasedBufferIsReusedFirst) {
  constexpr std::size_t kSize = std::size_t{1} << 20;
  // More than the store keeps (64 MiB), released oldest first.
  std::vector<std::shared_ptr<Bytes>> held;
  for (int i = 0; i < 80; ++i) held.push_back(recycled_bytes(kSize));
  std::vector<const std::uint8_t*> released;
  while (!held.empty()) {
    released.push_back(held.front()->data());
    held.erase(held.begin());
  }
  for (int i = 0; i < 3; ++i) {
    auto b = recycled_bytes(kSize);
    EXPECT_EQ(b->data(), released[released.size() - 1 - static_cast<std::size_t>(i)]) << "reuse " << i;
    held.push_back(std::move(b));
  }
}

}  // namespace
}  // namespace qv
