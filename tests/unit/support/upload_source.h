// A provider whose one file is an upload's source: its content in memory, a read that fails
// or ends early from a given offset, and a hook before every read (to break the peer then).
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/memory_provider.h"

namespace qv::test {

class UploadSource : public MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  std::string content;
  std::optional<std::uint64_t> fail_at;
  std::optional<std::uint64_t> end_at;
  std::function<void(std::uint64_t offset)> before_read;

  ApiTask<Bytes> lazy_read(EntryHandle, std::uint64_t offset, std::uint64_t length) const override {
    if (before_read) before_read(offset);
    if (fail_at && offset >= *fail_at) co_return fail(AppError::io(EIO, "the local copy"));
    const std::uint64_t end = std::min<std::uint64_t>(end_at.value_or(content.size()), content.size());
    if (offset >= end) co_return Bytes{};
    const auto n = std::min(length, end - offset);
    co_return Bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
                    content.begin() + static_cast<std::ptrdiff_t>(offset + n));
  }
};

}  // namespace qv::test
