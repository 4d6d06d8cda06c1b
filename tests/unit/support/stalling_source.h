// A provider whose one file is the source of an upload that stalls: the upload is then
// cancelled the way the transfer queue cancels it.
#pragma once

#include <cstdint>
#include <future>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/memory_provider.h"

namespace qv::test {

// A source whose reads answer sevens up to stall_at and from there never complete (until the
// upload is cancelled); `stalled` is set at the first such read.
class StallingSource final : public MemoryProvider {
 public:
  explicit StallingSource(std::uint64_t stall_at) : MemoryProvider("Stall", "stall"), stall_at_(stall_at) {}
  std::shared_ptr<std::promise<void>> stalled = std::make_shared<std::promise<void>>();
  CloudStorageApiHandle clone_box() const override { return std::make_shared<StallingSource>(*this); }
  ApiTask<Bytes> lazy_read(EntryHandle, std::uint64_t offset, std::uint64_t length) const override {
    if (offset >= stall_at_) {
      stalled->set_value();
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
      co_await never.async_wait(boost::asio::use_awaitable);
    }
    co_return Bytes(length, 7);
  }

 private:
  std::uint64_t stall_at_;
};

}  // namespace qv::test
