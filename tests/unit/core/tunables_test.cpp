/*
 * Checks how settings are read from environment variables, from the strict number rule through
 * optional caps to the accessors with their fallback values. The tests change the environment of
 * the whole process, so each variable is set or cleared before the call that depends on it.
 */
#include "core/tunables.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(TunablesTest, UnsignedDecimalRule) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  // A plus sign and leading zeros are accepted, but blanks, units and a minus sign are not, even
  // in "-0". A number above max is refused and not clamped: 300 with a max of 255 gives no value.
  const Case cases[] = {
      {"128", u64max, 128},
      {"+128", u64max, 128},
      {"0", u64max, 0},
      {"007", u64max, 7},
      {" 128", u64max, std::nullopt},
      {"128 ", u64max, std::nullopt},
      {"128KB", u64max, std::nullopt},
      {"-1", u64max, std::nullopt},
      {"-0", u64max, std::nullopt},
      {"", u64max, std::nullopt},
      {"+", u64max, std::nullopt},
      {"-", u64max, std::nullopt},
      {"1.5", u64max, std::nullopt},
      {"1e3", u64max, std::nullopt},
      {"18446744073709551615", u64max, u64max},
      {"18446744073709551616", u64max, std::nullopt},
      {"255", 255, 255},
      {"300", 255, std::nullopt},
      {"4294967295", 0xFFFFFFFFu, 4294967295u},
      {"4294967296", 0xFFFFFFFFu, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.want) << "text: '" << c.text << "'";
  }
}

TEST(TunablesTest, OptionalCapsNeedAPositiveValue) {
  ::setenv("QV_TEST_CAP", "0", 1);
  // Zero means "no cap" here, just like an unset or unreadable variable.
  EXPECT_EQ(env_usize_or_none("QV_TEST_CAP"), std::nullopt);
  ::setenv("QV_TEST_CAP", "3", 1);
  EXPECT_EQ(env_usize_or_none("QV_TEST_CAP"), 3u);
  ::setenv("QV_TEST_CAP", "x", 1);
  EXPECT_EQ(env_usize_or_none("QV_TEST_CAP"), std::nullopt);
  ::setenv("QV_TEST_CAP", "\xff", 1);  // not valid UTF-8
  EXPECT_EQ(env_unsigned("QV_TEST_CAP"), std::nullopt);
  ::unsetenv("QV_TEST_CAP");
  EXPECT_EQ(env_usize_or_none("QV_TEST_CAP"), std::nullopt);
  EXPECT_EQ(capped(8, 3), 3u);
  EXPECT_EQ(capped(2, 3), 2u);
  // Without a cap the value passes unchanged; otherwise the smaller one wins.
  EXPECT_EQ(capped(8, std::nullopt), 8u);
}

// Each accessor reads its variable once, on first use; these run before any other use.
TEST(TunablesTest, AccessorsApplyTheirDefaultsAndRanges) {
  ::setenv("DOWNLOADER_CHUNK_SIZE_KB", "+128", 1);
  ::setenv("DOWNLOAD_FILE_RETRY_TIMES", "300", 1);
  ::setenv("PREFETCH_HINT_TTL_SEC", "4294967296", 1);
  ::setenv("SESSION_GAP", "1", 1);
  ::setenv("READ_FILE_TIMEOUT_SEC", "128KB", 1);
  ::setenv("QUORVALENT_MAX_CONCURRENT_WALKERS", "0", 1);
  ::setenv("PROTECTED_MOUNTPOINT", "", 1);
  ::unsetenv("MAX_READ_LENGTH_MB");
  EXPECT_EQ(downloader_chunk_size_kb(), 128u);
  // The 300 set above is not clamped to some upper limit: the accessor answers 5, as if the text
  // were unusable.
  EXPECT_EQ(download_retry_times(), 5u);
  EXPECT_EQ(prefetch_hint_ttl_secs(), 300u);
  EXPECT_EQ(session_gap_bytes(), 1024u);
  EXPECT_EQ(read_file_timeout_secs(), 60u);
  EXPECT_EQ(max_read_length_mb(), 32u);
  EXPECT_EQ(max_concurrent_walkers(), 0u);
  // Even with the walker limit at 0, backup still gets one walker.
  EXPECT_EQ(backup_walker_target(5), 1u);
  // A variable set to nothing counts as present, unlike an unset one.
  EXPECT_EQ(protected_mountpoint(), std::optional<std::string>(""));
  // Read once: a later change has no effect.
  ::setenv("DOWNLOADER_CHUNK_SIZE_KB", "256", 1);
  EXPECT_EQ(downloader_chunk_size_kb(), 128u);
}

TEST(TunablesTest, BackupOverridesFallBackToTheSetting) {
  ::unsetenv("QUORVALENT_BACKUP_QUEUE_HIGH_WATER");
  ::setenv("QUORVALENT_BACKUP_QUEUE_LOW_WATER", "0", 1);
  EXPECT_EQ(backup_queue_high_water_or(7), 7u);
  EXPECT_EQ(backup_queue_high_water_or(std::nullopt), std::nullopt);
  // Zero is a real override here and beats the setting 7, whereas env_usize_or_none would treat it
  // as absent.
  EXPECT_EQ(backup_queue_low_water_or(7), 0u);
}

}  // namespace
}  // namespace qv
