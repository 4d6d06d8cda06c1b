// Built-in tuning values that environment variables of the service process can override.
// Each is read once, on first use; a missing, non-UTF-8 or unparsable value gives the default
// silently.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Parses an optional leading "+" followed by one or more ASCII digits, nothing else, without
// overflow of Max. Zero is valid.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                    std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// The variable parsed by parse_unsigned_decimal (absent when unset, not UTF-8 or invalid).
std::optional<std::uint64_t> env_unsigned(const char* name,
                                          std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// Set only when the variable holds a valid unsigned 64-bit number greater than 0.
std::optional<std::uint64_t> env_usize_or_none(const char* name);

// Downloader and reading.
std::uint64_t downloader_chunk_size_kb();    // DOWNLOADER_CHUNK_SIZE_KB, 64
std::uint64_t read_file_timeout_secs();      // READ_FILE_TIMEOUT_SEC, 60
std::uint64_t min_download_speed_kbps();     // MIN_DOWNLOAD_SPEED_KBPS, 100
std::uint64_t max_read_length_mb();          // MAX_READ_LENGTH_MB, 32
std::uint64_t session_gap_bytes();           // SESSION_GAP in KiB, 512 KiB -> bytes
std::uint8_t download_retry_times();         // DOWNLOAD_FILE_RETRY_TIMES, 5
std::uint64_t entryreader_retain_secs();     // ENTRYREADER_RETAIN_FOR_HINT_SEC, 30
std::uint64_t prefetch_max_hints();          // PREFETCH_MAX_HINTS_PER_ENTRY, 256
std::uint32_t prefetch_hint_ttl_secs();      // PREFETCH_HINT_TTL_SEC, 300

// Caps of settings (each set only when greater than 0).
std::optional<std::uint64_t> max_buffer_pool_size_setting();  // QUORVALENT_MAX_BUFFER_POOL_SIZE_MB
std::optional<std::uint64_t> max_preprocess_tasks_setting();  // QUORVALENT_MAX_PREPROCESS_TASKS
std::optional<std::uint64_t> max_transfer_tasks_setting();    // QUORVALENT_MAX_TRANSFER_TASKS

// Backup overrides (zero allowed).
std::optional<std::uint64_t> max_concurrent_walkers();   // QUORVALENT_MAX_CONCURRENT_WALKERS
std::optional<std::uint64_t> backup_queue_high_water();  // QUORVALENT_BACKUP_QUEUE_HIGH_WATER
std::optional<std::uint64_t> backup_queue_low_water();   // QUORVALENT_BACKUP_QUEUE_LOW_WATER
// The walker target: the override when set, else the setting; 0 is used as 1.
std::uint64_t backup_walker_target(std::uint64_t setting);
// The override when set, else the setting (which may itself be unset).
std::optional<std::uint64_t> backup_queue_high_water_or(std::optional<std::uint64_t> setting);
std::optional<std::uint64_t> backup_queue_low_water_or(std::optional<std::uint64_t> setting);

// The smaller of a requested value and its cap, when the cap is set.
std::uint64_t capped(std::uint64_t requested, std::optional<std::uint64_t> cap);

// PROTECTED_MOUNTPOINT: the text itself when set and valid UTF-8 (empty counts).
const std::optional<std::string>& protected_mountpoint();

// Fixed values of the same family.
inline constexpr std::uint64_t DOWNLOADER_BLOCK_BYTES = 262144;
inline constexpr std::uint64_t DOWNLOADER_CHUNK_BYTES = 2097152;
inline constexpr std::uint64_t DOWNLOADER_POOL_MODE = 2;

}  // namespace qv
