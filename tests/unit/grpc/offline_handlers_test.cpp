// The fixed mappings between the offline-download replies and requests and the provider's
// values, and the delay of the folder refresh after an add.
#include "grpc/offline_handlers.h"

#include <gtest/gtest.h>

#include "quorvalent.pb.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;

TEST(OfflineMappings, StatusFilterAndRecordFollowTheirTables) {
  const std::pair<std::int32_t, std::int32_t> statuses[] = {{0, 3}, {1, 0}, {2, 1}, {3, 2}, {4, 4}, {9, 9}};
  for (auto [provider, client] : statuses) EXPECT_EQ(offline_status_for_client(provider), client) << provider;
  const std::pair<std::int32_t, std::int32_t> filters[] = {{0, 1}, {1, 0}, {2, 2}, {3, 3}, {4, 0}, {7, 0}, {-1, 0}};
  for (auto [client, provider] : filters) EXPECT_EQ(offline_clear_filter(client), provider) << client;

  OfflineFile task;
  task.name = "movie.mkv";
  task.size = 42;
  task.url = "magnet:?xt=urn:btih:abc";
  task.status = 0;
  task.info_hash = "abc";
  task.add_time = 1700000000;
  task.parent_id = "folder-1";
  task.percend_done = 12.5;
  task.peers = 3;
  pb::OfflineFile out;
  fill_offline_file(out, task);
  EXPECT_EQ(out.name(), "movie.mkv");
  EXPECT_EQ(out.size(), 42u);
  EXPECT_EQ(out.url(), task.url);
  EXPECT_EQ(out.status(), 3);
  EXPECT_EQ(out.info_hash(), "abc");
  EXPECT_EQ(out.file_id(), "");
  EXPECT_EQ(out.add_time(), 1700000000u);
  EXPECT_EQ(out.parent_id(), "folder-1");
  EXPECT_DOUBLE_EQ(out.percend_done(), 12.5);
  EXPECT_EQ(out.peers(), 3u);
}

TEST(OfflineMappings, TheFolderIsListedAgainAfterTheDelay) {
  struct Case {
    std::optional<std::uint64_t> asked;
    std::optional<std::chrono::seconds> delay;
  };
  const Case cases[] = {{std::nullopt, std::chrono::seconds(10)}, {0, std::nullopt}, {5, std::chrono::seconds(5)}};
  for (const Case& c : cases) {
    pb::AddOfflineFileRequest req;
    if (c.asked) req.set_check_folder_after_secs(*c.asked);
    EXPECT_EQ(offline_refresh_delay(req), c.delay) << c.asked.value_or(99);
  }
}

}  // namespace
}  // namespace qv::grpc
