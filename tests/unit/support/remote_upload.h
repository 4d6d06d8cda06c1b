// The part every remote-behaving test provider shares: an upload reads the entry's whole
// content as the queue hands it over (the local temporary file over the stored version) and
// reports its progress, so that the provider can store it in one piece.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "api/api.h"
#include "entry/entry.h"
#include "entry/entry_read.h"
#include "transfers/upload_workers.h"

namespace qv::test {

inline constexpr std::uint64_t kUploadSegment = 1 << 20;

// Takes one segment of the content, in order.
using UploadSegmentSink = std::function<ApiTask<void>(Bytes segment)>;

// Hands the entry's content to `take` segment by segment. A source that ends before the
// entry's size is a failure, never a short file.
inline ApiTask<void> read_upload_content(EntryHandle entry, std::shared_ptr<UploadTask> task,
                                         UploadSegmentSink take) {
  const std::uint64_t size = entry_size(*entry);
  std::uint64_t pos = 0;
  while (pos < size) {
    auto segment = co_await entry_lazy_read(entry, pos, std::min(kUploadSegment, size - pos));
    if (!segment) co_return fail(segment.error());
    if (segment->empty()) {
      co_return fail(ErrorKind::UnexpectedEof,
                     fmt::format("upload of {} ended at {} of {} bytes", entry_full_path(*entry), pos, size));
    }
    if (segment->size() > size - pos) segment->resize(size - pos);
    const std::uint64_t n = segment->size();
    if (auto taken = co_await take(std::move(*segment)); !taken) co_return fail(taken.error());
    pos += n;
    if (task) co_await update_transferred_bytes(task, pos);
  }
  co_return Result<void>{};
}

}  // namespace qv::test
