// Content digests of an entry for rapid uploads: MD5 (optionally with per-block MD5s), SHA-1
// and the block-chained SHA-1 (PikPakSha1), read through the entry on behalf of a task, and
// the resolution that reuses stored hashes and linked entries before reading anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "transfers/upload_task.h"

namespace qv {

struct ContentHash {
  std::string hash;
  std::vector<std::string> block_hashes;
  bool operator==(const ContentHash&) const = default;
};

// Block size of PikPakSha1 for a content size.
std::uint64_t pikpak_block_size(std::uint64_t size);

// Incremental digests, fed chunk by chunk.
class ContentHasher {
 public:
  ContentHasher(HashType kind, std::optional<std::uint64_t> block_size, std::uint64_t total_size);
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;
  void update(const std::uint8_t* data, std::size_t n);
  ContentHash finish();
  // Bytes per read of the file route.
  std::uint64_t read_length() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

inline constexpr std::chrono::milliseconds kHashStreamInactivity{30'000};

// The clock of the stream route's pauses and inactivity limit (tests move their own; none:
// the system clock).
void set_hash_stream_clock(std::shared_ptr<const AsyncClock> clock);
// True when the entry is hashed from a download stream: an HttpUrl provider that does not copy
// with the multi-thread downloader, no local temporary file, no decrypted view over a link.
bool hash_via_download_stream(const Entry& entry);
using StreamConsumer = std::function<void(const std::uint8_t* data, std::size_t n)>;
// Hands every non-empty chunk of the content, in order, to the consumer; reported in
// ACTIVE_DOWNLOAD_TASKS while it runs.
ApiTask<void> feed_entry_stream(EntryHandle entry, UploadTaskHandle task, const StreamConsumer& consumer);

// Reads the whole content through the entry (file route, or the stream route above): stops with "hashing cancelled" when
// the task is cancelled, holds while it is paused, reports progress through the task.
ApiTask<ContentHash> hash_entry_content(EntryHandle entry, UploadTaskHandle task, HashType kind,
                                        std::optional<std::uint64_t> block_size);
// Stored hash, linked entry, or the content; stores what it computed on the entry.
ApiTask<ContentHash> stream_entry_for_hash(EntryHandle entry, HashType kind, UploadTaskHandle task,
                                           std::optional<std::uint64_t> block_size);
bool entry_hashes_distrusted(const Entry& entry);
std::optional<std::string> cached_entry_hash(const Entry& entry, HashType kind);

}  // namespace qv
