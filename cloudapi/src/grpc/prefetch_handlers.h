// Prefetch hints: a client names byte ranges of a file it will read soon; the ranges not held
// in memory or in the disk cache become queued chunk requests of the file's reader, which its
// downloaders serve. Hints are withdrawn by id, replaced, evicted by the per-reader limit or
// expire in the reader housekeeping.
#pragma once

#include <cstdint>
#include <vector>

#include "cache/entry_reader.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

void add_prefetch_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteSpan&) const = default;
};

struct PrefetchAsk {
  std::vector<ByteSpan> ranges;
  std::int32_t priority = 1;
  std::uint64_t hint_id = 0;  // 0: the reader's next id
  std::uint32_t ttl_seconds = 0;
  bool replace_existing = false;
};

// The process settings: the longest lifetime of a hint and the hints a reader keeps.
struct PrefetchLimits {
  std::uint32_t max_ttl_secs = 300;
  std::uint64_t max_hints = 256;
};
PrefetchLimits prefetch_limits();

struct PrefetchOutcome {
  std::uint64_t hint_id = 0;
  std::uint32_t accepted = 0;
  std::uint32_t skipped = 0;
};

// Registers the hint on the reader (no downloader is woken here).
PrefetchOutcome add_prefetch_hint(EntryReader& reader, const PrefetchAsk& ask, const PrefetchLimits& limits);

// Removes the listed hints (all of them for an empty list) with their queued chunk requests and
// signals the downloaders serving them; the number removed.
std::size_t cancel_prefetch_hints(EntryReader& reader, const std::vector<std::uint64_t>& ids);

// The ranges of a file of an encrypted folder as ranges of its stored file (stored_size 0:
// unknown); ranges that end up empty are dropped.
std::vector<ByteSpan> stored_ranges_of_encrypted(const std::vector<ByteSpan>& ranges, std::uint64_t stored_size);

struct PrefetchCounters {
  std::uint64_t hints_registered = 0;
  std::uint64_t hints_cancelled = 0;
  std::uint64_t hints_expired = 0;
  std::uint64_t ranges_skipped = 0;
  std::uint64_t scaled_downloaders = 0;
  std::uint64_t hint_wakeups = 0;
};
PrefetchCounters prefetch_counters();

}  // namespace qv::grpc
