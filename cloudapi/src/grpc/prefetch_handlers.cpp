// The reader's locks are taken one at a time: buffer (per range), pending queue, hint table,
// pending queue again for evicted hints. No lock is held while a lookup or the reader is
// awaited.
#include "grpc/prefetch_handlers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "cache/disk_cache_store.h"
#include "core/runtime.h"
#include "core/tunables.h"
#include "crypt/crypt_format.h"
#include "fs/fs_ops.h"
#include "grpc/caller.h"
#include "grpc/file_handlers.h"
#include "grpc/file_record.h"
#include "quorvalent.pb.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

// Totals for the whole process, over all readers. They are atomics, so calls working on different
// readers add to them without sharing a lock.
std::atomic<std::uint64_t> g_hints_registered{0};
std::atomic<std::uint64_t> g_hints_cancelled{0};
std::atomic<std::uint64_t> g_ranges_skipped{0};

// The test compares against max - b, which cannot wrap, instead of a + b, which could. With b = 1
// and a at the maximum the result stays at the maximum rather than turning to 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
void saturating_increment(std::uint32_t& n) {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

// Folds the request's number into the three stored priorities: 0 and 2 stay, everything else
// becomes 1, so -4 and 7 both give 1 and the narrowing to eight bits never cuts a value.
std::uint8_t stored_priority(std::int32_t requested) {
  if (requested == 0) return 0;
  if (requested == 2) return 2;
  return 1;
}

// Reads the first chunk only, because add_prefetch_hint gives every chunk of a hint the same
// priority. A hint without chunks counts as 1.
std::uint8_t hint_priority(const PrefetchHint& hint) { return hint.events.empty() ? 1 : hint.events.front()->priority; }

// Sums the chunks and not the ranges asked for, so bytes past the end of the file, which were
// clipped off, are not counted.
std::uint64_t hint_bytes(const PrefetchHint& hint) {
  std::uint64_t total = 0;
  for (const auto& e : hint.events) total = saturating_add(total, e->len);
  return total;
}

// Takes the queued requests of these hints out of the reader's queue. Requests without a hint id
// do not match and stay. It locks events_mutex itself, so the caller must not hold that lock.
void remove_queued(EntryReader& reader, const std::set<std::uint64_t>& ids) {
  if (ids.empty()) return;
  std::unique_lock lock(reader.events_mutex);
  std::erase_if(reader.events, [&](const ReadDataEventHandle& e) { return e->hint_id && ids.contains(*e->hint_id); });
}

// The hint id on the request is what lets remove_queued find it again among the other requests of
// the queue.
ReadDataEventHandle chunk_request(std::uint64_t start, std::uint64_t len, std::uint64_t hint_id,
                                  std::uint8_t priority) {
  auto e = make_read_event(start, len, priority);
  e->hint_id = hint_id;
  return e;
}

// Whether the bytes are already in the reader's buffer or in the disk cache.
bool already_held(EntryReader& reader, std::uint64_t start, std::uint64_t len) {
  {
    // The inner block ends the buffer lock before the disk cache is asked, so the buffer is not
    // locked during that check.
    std::shared_lock lock(reader.buffer_mutex);
    if (file_buffer_find_range(reader.file_buffer, start, len)) return true;
  }
  // Without a disk cache the answer is simply no, and the range gets queued.
  auto store = disk_cache_store();
  return store && store->covers(reader.disk_cache_decision(), start, len);
}

bool downloader_served(const EntryReader& reader) { return entry_api(*reader.entry)->downloader_served(); }

// Starts the downloaders of a reader nobody has read through yet (the first read would), then
// lets those busy with background requests take the new ones and scales up under pressure.
void wake_downloaders(const EntryReaderHandle& reader, const boost::asio::any_io_executor& ex) {
  if (downloader_served(*reader)) {
    // The flag is tested and set under the same lock, so two prefetches arriving together start
    // one set of downloaders and not two.
    std::lock_guard lock(reader->downloaders_started_mutex);
    if (!reader->downloaders_started) {
      for (std::uint8_t i = 0; i < reader->max_downloaders; ++i) (void)reader->add_downloader(ex);
      reader->downloaders_started = true;
    }
  }
  reassign_for_priority(*reader);
  // Scaling up runs detached: the client's answer does not wait for it.
  spawn(ex, scale_up_downloaders(reader)).detach();
}

// The reader's target: the stored file for a file of an encrypted folder.
EntryHandle prefetch_target(const EntryHandle& entry) {
  if (auto source = entry_source_ref(*entry); source && source->underlying) return source->underlying;
  return entry;
}

// ---- handlers ------------------------------------------------------------------------------

awaitable<Reply<pb::PrefetchFileRangesResult>> prefetch_file_ranges(HandlerContext& ctx,
                                                                    const pb::PrefetchFileRangesRequest& req) {
  if (req.path().empty()) co_return reply_error(StatusCode::InvalidArgument, "path is required");
  if (req.ranges().empty()) co_return reply_error(StatusCode::InvalidArgument, "ranges is required");
  VirtualFs* fs = file_handlers_vfs();
  if (!fs) co_return reply_error(file_system_not_ready());
  // The client's path is taken relative to the caller's root before the lookup, so the same
  // request can mean different files for different callers.
  auto entry = co_await find_by_path(*fs, ctx.path_in_root(req.path()), false, true);
  if (!entry) co_return reply_error(entry.error());
  if (!entry_is_file(**entry))
    co_return reply_error(StatusCode::InvalidArgument,
                          fmt::format("prefetch target {} is not a regular file", req.path()));

  PrefetchAsk ask;
  for (const auto& r : req.ranges()) ask.ranges.push_back(ByteSpan{r.start(), r.length()});
  const EntryHandle target = prefetch_target(*entry);
  // The target differs from the entry only for a file of an encrypted folder. Its reader works on
  // the stored bytes, so the plain offsets of the client must be translated before they are queued
  // there.
  if (target != *entry) ask.ranges = stored_ranges_of_encrypted(ask.ranges, entry_size(*target));
  ask.priority = req.priority();
  ask.hint_id = req.hint_id();
  ask.ttl_seconds = req.ttl_seconds();
  ask.replace_existing = req.replace_existing();

  auto registry = entry_reader_registry();
  if (!registry) co_return reply_error(file_system_not_ready());
  auto reader = registry->get_or_create_prefetch_reader(target);
  if (!reader) co_return reply_error(reader.error());
  const PrefetchOutcome outcome = add_prefetch_hint(**reader, ask, prefetch_limits());
  // Tests the priority as sent, not as stored: 5 is stored as 1 and wakes the downloaders, while 0
  // only leaves its chunks in the queue. With no range accepted nothing new is queued, so there is
  // nobody to wake.
  if (req.priority() != 0 && outcome.accepted > 0) wake_downloaders(*reader, co_await boost::asio::this_coro::executor);

  pb::PrefetchFileRangesResult out;
  out.set_hint_id(outcome.hint_id);
  out.set_accepted_ranges(outcome.accepted);
  out.set_skipped_ranges(outcome.skipped);
  co_return out;
}

// Never fails after the argument check: nothing to cancel is an empty answer.
awaitable<Reply<pb::Empty>> cancel_file_prefetch(HandlerContext& ctx, const pb::CancelFilePrefetchRequest& req) {
  if (req.path().empty()) co_return reply_error(StatusCode::InvalidArgument, "path is required");
  VirtualFs* fs = file_handlers_vfs();
  auto registry = entry_reader_registry();
  if (!fs || !registry) co_return pb::Empty{};
  auto entry = co_await find_by_path(*fs, ctx.path_in_root(req.path()), false, true);
  if (!entry) co_return pb::Empty{};
  auto reader = registry->get_or_create_prefetch_reader(prefetch_target(*entry));
  if (!reader) co_return pb::Empty{};
  // An empty id list in the request cancels every hint of the file, following
  // cancel_prefetch_hints.
  cancel_prefetch_hints(**reader, {req.hint_ids().begin(), req.hint_ids().end()});
  co_return pb::Empty{};
}

// Cuts to whole seconds and clamps to the 32 bits of the reply field: 1.9 s gives 1, a negative
// duration gives 0.
std::uint32_t whole_secs(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(s, std::numeric_limits<std::uint32_t>::max()));
}

// Hints of files inside the caller's root, with paths as the caller sees them.
awaitable<Reply<pb::GetActivePrefetchHintsResult>> get_active_prefetch_hints(HandlerContext& ctx, const pb::Empty&) {
  // Plain values taken out of the hints, so each reader's hints_mutex is held only for the copying
  // and the reply is built with no lock held.
  struct Copied {
    std::string path;
    std::uint64_t id;
    std::chrono::steady_clock::time_point created;
    std::uint64_t ttl_secs;
    std::uint8_t priority;
    std::uint64_t bytes;
    std::size_t chunks;
  };
  std::vector<Copied> copied;
  if (auto registry = entry_reader_registry()) {
    for (const auto& [path, reader] : registry->snapshot()) {
      // Readers outside the caller's root are passed over before their lock is taken.
      if (!path_within_token_root(ctx.caller, path)) continue;
      std::lock_guard lock(reader->hints_mutex);
      for (const auto& [id, hint] : reader->hints.hints)
        copied.push_back(Copied{path, id, hint.created, hint.ttl_secs, hint_priority(hint), hint_bytes(hint),
                                hint.events.size()});
    }
  }
  // One clock reading serves all hints, so the ages in a reply can be compared with each other.
  const auto now = std::chrono::steady_clock::now();
  pb::GetActivePrefetchHintsResult out;
  for (const Copied& c : copied) {
    auto* info = out.add_hints();
    info->set_path(path_relative_to_root(c.path, ctx.caller.root_dir));
    info->set_hint_id(c.id);
    info->set_priority(c.priority);
    info->set_bytes(c.bytes);
    const std::uint32_t age = now > c.created ? whole_secs(now - c.created) : 0;
    info->set_age_secs(age);
    // The comparison comes before the unsigned subtraction, which would otherwise wrap. A lifetime
    // of 300 s at age 120 leaves 180; at age 300 or more it leaves 0, which a hint shows until it
    // is removed from the table.
    info->set_remaining_secs(c.ttl_secs > age ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                    c.ttl_secs - age, std::numeric_limits<std::uint32_t>::max()))
                                              : 0);
    // Counts the chunk requests the hint was cut into, so one long range counts several times.
    info->set_ranges(static_cast<std::uint32_t>(std::min<std::size_t>(c.chunks, std::numeric_limits<std::uint32_t>::max())));
  }
  // The counters under the schema's names, in field order.
  const PrefetchCounters n = prefetch_counters();
  out.set_total_requests(n.hints_registered);
  out.set_total_requested_ranges(n.hints_cancelled);
  out.set_total_scheduled_ranges(n.hints_expired);
  out.set_total_skipped_ranges(n.ranges_skipped);
  out.set_total_completed_chunks(n.scaled_downloaders);
  out.set_total_expired_hints(n.hint_wakeups);
  co_return out;
}

}  // namespace

PrefetchLimits prefetch_limits() { return PrefetchLimits{prefetch_hint_ttl_secs(), prefetch_max_hints()}; }

// The values are listed by position and must follow the field order of PrefetchCounters. Each is
// loaded on its own, so under load the set is not one exact moment.
PrefetchCounters prefetch_counters() {
  return PrefetchCounters{g_hints_registered.load(), g_hints_cancelled.load(), expired_hint_count(),
                          g_ranges_skipped.load(),   scale_up_count(),         prefetch_reassign_count()};
}

// Turns plain offsets into stored ones by widening each range to whole blocks. A range from inside
// block 2 to inside block 4 has first = 2 and last = 4, so it starts two stored blocks after the
// header and is three stored blocks long.
std::vector<ByteSpan> stored_ranges_of_encrypted(const std::vector<ByteSpan>& ranges, std::uint64_t stored_size) {
  std::vector<ByteSpan> out;
  for (const ByteSpan& r : ranges) {
    // An empty range has to go before the next lines, where length - 1 would wrap.
    if (r.length == 0) continue;
    const std::uint64_t first = r.start / CRYPT_BLOCK_SIZE;
    // Uses the last byte of the range, not its end: a range covering exactly block 0 gives last =
    // 0 and does not pull in block 1.
    const std::uint64_t last = saturating_add(r.start, r.length - 1) / CRYPT_BLOCK_SIZE;
    ByteSpan stored{CRYPT_HEADER_SIZE + first * CRYPT_STORED_BLOCK_SIZE, (last - first + 1) * CRYPT_STORED_BLOCK_SIZE};
    // The last stored block may be short, so the length is cut at the file's end, and a start at
    // or past the end gives 0. With an unknown size nothing is cut here.
    if (stored_size != 0) stored.length = stored.start >= stored_size ? 0 : std::min(stored.length, stored_size - stored.start);
    if (stored.length != 0) out.push_back(stored);
  }
  return out;
}

// The hints are first moved out of the table, then their chunks are marked, unqueued and their
// downloaders signalled, each step under its own lock or none.
std::size_t cancel_prefetch_hints(EntryReader& reader, const std::vector<std::uint64_t>& ids) {
  std::vector<std::pair<std::uint64_t, PrefetchHint>> removed;
  {
    std::lock_guard lock(reader.hints_mutex);
    if (ids.empty()) {
      for (auto& [id, hint] : reader.hints.hints) removed.emplace_back(id, std::move(hint));
      reader.hints.hints.clear();
    } else {
      for (std::uint64_t id : ids) {
        auto it = reader.hints.hints.find(id);
        // An unknown id is passed over, and so is the second mention of an id in the list, so the
        // result counts each removed hint once.
        if (it == reader.hints.hints.end()) continue;
        removed.emplace_back(id, std::move(it->second));
        reader.hints.hints.erase(it);
      }
    }
  }
  if (removed.empty()) return 0;
  std::set<std::uint64_t> gone;
  std::set<std::uint8_t> serving;
  for (const auto& [id, hint] : removed) {
    gone.insert(id);
    for (const auto& e : hint.events) {
      // The hint and the queue share the request objects, so setting done here is also seen by a
      // downloader that already holds one.
      e->done.store(true);
      if (auto thread = e->assigned_to()) serving.insert(*thread);
    }
  }
  remove_queued(reader, gone);
  {
    std::shared_lock lock(reader.downloaders_mutex);
    // A downloader may have gone since it was assigned, hence the lookup. The shared lock is
    // enough, as the map is only read and the flag is atomic.
    for (std::uint8_t thread : serving)
      if (auto it = reader.downloaders.find(thread); it != reader.downloaders.end()) it->second->reassign.store(true);
  }
  // Hints withdrawn by a replacement pass through here too and count as cancelled; those evicted
  // by the limit do not.
  g_hints_cancelled.fetch_add(removed.size());
  return removed.size();
}

PrefetchOutcome add_prefetch_hint(EntryReader& reader, const PrefetchAsk& ask, const PrefetchLimits& limits) {
  // A lifetime of 0 or above the limit becomes the limit. With a limit of 300, 60 stays 60, while
  // 0 and 900 both give 300.
  const std::uint32_t ttl =
      ask.ttl_seconds >= 1 && ask.ttl_seconds <= limits.max_ttl_secs ? ask.ttl_seconds : limits.max_ttl_secs;
  const std::uint8_t priority = stored_priority(ask.priority);
  if (ask.replace_existing) cancel_prefetch_hints(reader, {});
  PrefetchOutcome out;
  if (ask.hint_id != 0) {
    // A reused id first drops the old hint with its queued chunks; overwriting the table entry
    // alone would leave those chunks in the queue.
    cancel_prefetch_hints(reader, {ask.hint_id});
    out.hint_id = ask.hint_id;
  } else {
    std::lock_guard lock(reader.hints_mutex);
    out.hint_id = reader.hints.next_hint_id++;
  }

  const std::uint64_t file_length = reader.file_length;
  PrefetchHint hint;
  for (const ByteSpan& r : ask.ranges) {
    // Also guarantees that the end computed next lies after the start, so an accepted range yields
    // at least one chunk.
    if (r.length == 0 || r.start >= file_length) {
      saturating_increment(out.skipped);
      continue;
    }
    // The saturating sum lets a client ask for "everything from here" with a huge length: it is
    // cut to the file's end instead of wrapping to a small number.
    const std::uint64_t end = std::min(saturating_add(r.start, r.length), file_length);
    if (already_held(reader, r.start, end - r.start)) {
      saturating_increment(out.skipped);
      continue;
    }
    // The step equals the length just queued, so the loop lands exactly on the end. A range of two
    // and a half chunks gives three requests, the last half as long.
    for (std::uint64_t at = r.start; at < end; at += std::min(DOWNLOADER_CHUNK_BYTES, end - at))
      hint.events.push_back(chunk_request(at, std::min(DOWNLOADER_CHUNK_BYTES, end - at), out.hint_id, priority));
    saturating_increment(out.accepted);
  }
  g_ranges_skipped.fetch_add(out.skipped);
  // With nothing left to fetch no hint is registered, though the id is still returned and any
  // replaced hints are already gone.
  if (hint.events.empty()) return out;

  {
    std::unique_lock lock(reader.events_mutex);
    // The handles are copied into the queue, since the hint keeps its own to report and cancel
    // them later.
    reader.events.insert(reader.events.end(), hint.events.begin(), hint.events.end());
    // Keeps the queue ordered by offset; the stable sort leaves requests with the same start in
    // order of arrival.
    std::stable_sort(reader.events.begin(), reader.events.end(),
                     [](const ReadDataEventHandle& a, const ReadDataEventHandle& b) { return a->start < b->start; });
  }
  // Evicted chunks are gathered under hints_mutex and dealt with after it is released, so the
  // queue lock is never taken inside it.
  std::set<std::uint64_t> evicted;
  std::vector<ReadDataEventHandle> evicted_events;
  {
    std::lock_guard lock(reader.hints_mutex);
    hint.created = std::chrono::steady_clock::now();
    hint.ttl_secs = ttl;
    reader.hints.hints[out.hint_id] = std::move(hint);
    g_hints_registered.fetch_add(1);
    auto& table = reader.hints.hints;
    // The new hint is in the table already and can be the one evicted: with a limit of 2 and
    // priorities 1, 2 and a new 0, the new one goes, although the outcome still reports its ranges
    // as accepted.
    if (table.size() > limits.max_hints) {
      // Lowest priority first, then oldest.
      std::vector<std::map<std::uint64_t, PrefetchHint>::iterator> order;
      for (auto it = table.begin(); it != table.end(); ++it) order.push_back(it);
      std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        const auto pa = hint_priority(a->second);
        const auto pb = hint_priority(b->second);
        return pa != pb ? pa < pb : a->second.created < b->second.created;
      });
      const std::size_t excess = table.size() - static_cast<std::size_t>(limits.max_hints);
      for (std::size_t i = 0; i < excess; ++i) {
        evicted.insert(order[i]->first);
        // Copied before the erase, which destroys the hint. Erasing from a std::map leaves the
        // other iterators in the order list valid.
        evicted_events.insert(evicted_events.end(), order[i]->second.events.begin(), order[i]->second.events.end());
        table.erase(order[i]);
      }
    }
  }
  for (const auto& e : evicted_events) e->done.store(true);
  remove_queued(reader, evicted);
  return out;
}

// The method names are the ones clients call and must stay as the service schema has them.
void add_prefetch_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<pb::PrefetchFileRangesRequest, pb::PrefetchFileRangesResult>(service, env, "PrefetchFileRanges",
                                                                              prefetch_file_ranges);
  register_unary<pb::CancelFilePrefetchRequest, pb::Empty>(service, env, "CancelFilePrefetch", cancel_file_prefetch);
  register_unary<pb::Empty, pb::GetActivePrefetchHintsResult>(service, env, "GetActivePrefetchHints",
                                                              get_active_prefetch_hints);
}

}  // namespace qv::grpc
