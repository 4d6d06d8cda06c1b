/*
 * Turns environment variables into typed settings. The text passes through parse_unsigned_decimal,
 * and the accessors differ in what they make of a bad value or a zero: a built-in default, an
 * absent result, or zero kept as a real choice. Each accessor holds its result in a function-local
 * static, whose initialisation is thread-safe, so changing the environment after the first call
 * has no effect. The helpers near the end combine these values with settings handed in by the
 * caller.
 */
#include "core/tunables.h"

#include <algorithm>

#include "core/globalvars.h"

namespace qv {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps or passes max. With max 255 and value 25,
    // digit 5 gives 250 / 10 = 25 and is accepted, while digit 6 gives 249 / 10 = 24 and is
    // refused. This needs max to be at least 9, or max - digit would itself wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> env_unsigned(const char* name, std::uint64_t max) {
  auto text = env_text(name);
  if (!text) return std::nullopt;
  return parse_unsigned_decimal(*text, max);
}

std::optional<std::uint64_t> env_usize_or_none(const char* name) {
  auto v = env_unsigned(name);
  // Zero counts as unset here, unlike in env_unsigned.
  if (v && *v > 0) return v;
  return std::nullopt;
}

namespace {
std::uint64_t env_or(const char* name, std::uint64_t def,
                     std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  // A number above max is treated like unparsable text and gives def, not max. An explicit 0 is
  // kept.
  return env_unsigned(name, max).value_or(def);
}
}  // namespace

std::uint64_t downloader_chunk_size_kb() {
  static const std::uint64_t v = env_or("DOWNLOADER_CHUNK_SIZE_KB", 64);
  return v;
}
std::uint64_t read_file_timeout_secs() {
  static const std::uint64_t v = env_or("READ_FILE_TIMEOUT_SEC", 60);
  return v;
}
std::uint64_t min_download_speed_kbps() {
  static const std::uint64_t v = env_or("MIN_DOWNLOAD_SPEED_KBPS", 100);
  return v;
}
std::uint64_t max_read_length_mb() {
  static const std::uint64_t v = env_or("MAX_READ_LENGTH_MB", 32);
  return v;
}
std::uint64_t session_gap_bytes() {
  // Saturates instead of wrapping when the KiB value times 1024 does not fit.
  static const std::uint64_t v = [] {
    std::uint64_t kib = env_or("SESSION_GAP", 512);
    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 1024;
    // The default of 512 gives 524288 bytes.
    return kib > limit ? std::numeric_limits<std::uint64_t>::max() : kib * 1024;
  }();
  return v;
}
std::uint8_t download_retry_times() {
  // The limit of 255 makes the narrowing lossless: 256 gives the default 5, where a bare cast
  // would give 0.
  static const std::uint8_t v = static_cast<std::uint8_t>(env_or("DOWNLOAD_FILE_RETRY_TIMES", 5, 255));
  return v;
}
std::uint64_t entryreader_retain_secs() {
  static const std::uint64_t v = env_or("ENTRYREADER_RETAIN_FOR_HINT_SEC", 30);
  return v;
}
std::uint64_t prefetch_max_hints() {
  static const std::uint64_t v = env_or("PREFETCH_MAX_HINTS_PER_ENTRY", 256);
  return v;
}
std::uint32_t prefetch_hint_ttl_secs() {
  static const std::uint32_t v =
      static_cast<std::uint32_t>(env_or("PREFETCH_HINT_TTL_SEC", 300, 0xFFFFFFFFu));
  return v;
}

std::optional<std::uint64_t> max_buffer_pool_size_setting() {
  // A zero is dropped, since as a cap it would bring every request passed to capped down to 0.
  static const std::optional<std::uint64_t> v = env_usize_or_none("QUORVALENT_MAX_BUFFER_POOL_SIZE_MB");
  return v;
}
std::optional<std::uint64_t> max_preprocess_tasks_setting() {
  static const std::optional<std::uint64_t> v = env_usize_or_none("QUORVALENT_MAX_PREPROCESS_TASKS");
  return v;
}
std::optional<std::uint64_t> max_transfer_tasks_setting() {
  static const std::optional<std::uint64_t> v = env_usize_or_none("QUORVALENT_MAX_TRANSFER_TASKS");
  return v;
}

std::optional<std::uint64_t> max_concurrent_walkers() {
  static const std::optional<std::uint64_t> v = env_unsigned("QUORVALENT_MAX_CONCURRENT_WALKERS");
  return v;
}
std::optional<std::uint64_t> backup_queue_high_water() {
  static const std::optional<std::uint64_t> v = env_unsigned("QUORVALENT_BACKUP_QUEUE_HIGH_WATER");
  return v;
}
std::optional<std::uint64_t> backup_queue_low_water() {
  static const std::optional<std::uint64_t> v = env_unsigned("QUORVALENT_BACKUP_QUEUE_LOW_WATER");
  return v;
}

std::uint64_t backup_walker_target(std::uint64_t setting) {
  // An override of 0 still beats the setting and then becomes 1, so a setting of 8 does not come
  // back into force.
  std::uint64_t target = max_concurrent_walkers().value_or(setting);
  return target == 0 ? 1 : target;
}
std::optional<std::uint64_t> backup_queue_high_water_or(std::optional<std::uint64_t> setting) {
  auto v = backup_queue_high_water();
  // Tests for presence, not for a nonzero number, so an override of 0 replaces the setting.
  return v ? v : setting;
}
std::optional<std::uint64_t> backup_queue_low_water_or(std::optional<std::uint64_t> setting) {
  auto v = backup_queue_low_water();
  return v ? v : setting;
}

std::uint64_t capped(std::uint64_t requested, std::optional<std::uint64_t> cap) {
  return cap ? std::min(requested, *cap) : requested;
}

const std::optional<std::string>& protected_mountpoint() {
  static const std::optional<std::string> v = env_text("PROTECTED_MOUNTPOINT");
  return v;
}

}  // namespace qv
