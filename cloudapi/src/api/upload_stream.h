// The source of an upload, read one segment at a time: the entry's own reads with the next
// segment read ahead (direct form), or, for content another account serves over HTTP ranges,
// one download pumped front to back into a queue of bounded bytes (pumped form). A segment
// that cannot be read whole fails: a caller never receives a cut-off part as if it were the
// content.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "api/api.h"
#include "core/clock.h"
#include "entry/entry.h"

namespace qv {

inline constexpr std::uint64_t kUploadPumpBudget = 32ULL * 1024 * 1024;
inline constexpr int kUploadPumpAttempts = 5;
inline constexpr std::chrono::milliseconds kUploadPumpRetryDelay{200};
inline constexpr std::chrono::milliseconds kUploadPumpInactivity{30'000};

// One per upload attempt, used by one task at a time; releasing it stops its tasks.
class UploadStream {
 public:
  // Chooses the form; reads nothing and starts no task.
  explicit UploadStream(EntryHandle entry);
  ~UploadStream();
  UploadStream(const UploadStream&) = delete;
  UploadStream& operator=(const UploadStream&) = delete;

  // The segment at offset. Pumped: exactly `length` bytes. Direct: what the entry's read gave,
  // cut to `length`; fewer than min(length, size - offset) is a failure. A failed read leaves
  // the stream usable (the next read starts over).
  ApiTask<Bytes> read_segment(std::uint64_t offset, std::uint64_t length);

  bool pumped() const;
  // Pumped form: bytes downloaded and not yet taken, and whether the pump holds back because
  // they fill the budget.
  std::uint64_t queued_bytes() const;
  bool pump_waits_for_room() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

std::unique_ptr<UploadStream> new_upload_stream(EntryHandle entry);

// True when the entry's content is pumped from its linked entry's download address.
bool upload_stream_pumps(const Entry& entry);

// The clock of the pump's retry pause and inactivity limit (tests move their own; none: the
// system clock).
void set_upload_stream_clock(std::shared_ptr<const AsyncClock> clock);

}  // namespace qv
