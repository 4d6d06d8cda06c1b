// The disk-cache scan run again and again, as a start-up that is retried runs it: the store it
// runs on must keep exactly its owners.
#include "cache/disk_cache_store.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "support/test_support.h"

namespace qv {
namespace {

TEST(DiskCacheScan, RepeatedScansLeaveTheStoresOwnersAsTheyWere) {
  test::TempDir dir;
  Runtime runtime("qv-dscan-t", 2, 4);
  std::filesystem::create_directories(dir.path() / "cache");
  auto store = std::make_shared<DiskCacheStore>((dir.path() / "cache").string(), 0, nullptr);
  // Spare owners, so that a scan that drops one too many shows as a count, not as a crash.
  const std::vector<std::shared_ptr<DiskCacheStore>> spares(4, store);
  const long owners = store.use_count();
  for (int round = 1; round <= 3; ++round) {
    block_on(runtime, store->scan());
    EXPECT_EQ(store.use_count(), owners) << "after scan " << round;
  }
  EXPECT_TRUE(store->stats().scan_complete);
}

}  // namespace
}  // namespace qv
