#include "api/upload_body.h"

#include <algorithm>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/localfs/apilocalfile.h"
#include "core/runtime.h"
#include "entry/entry.h"
#include "entry/entry_read.h"

namespace qv {

namespace {

ApiTask<Bytes> read_segment(EntryHandle entry, std::uint64_t pos, std::uint64_t want) {
  co_return co_await entry_lazy_read(std::move(entry), pos, want);
}

// While one segment is being sent, the next is read: at most one waits, whatever the size.
class EntryUploadBody final : public RequestBodySource {
 public:
  EntryUploadBody(EntryHandle entry, std::shared_ptr<UploadTask> task, std::uint64_t segment)
      : entry_(std::move(entry)), task_(std::move(task)), size_(entry_size(*entry_)), segment_(segment) {}
  ~EntryUploadBody() override { ahead_.abort(); }

  boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk() override {
    if (pos_ >= size_) co_return std::optional<std::string>();
    const auto ex = co_await boost::asio::this_coro::executor;
    const std::uint64_t want = std::min(segment_, size_ - pos_);
    if (!ahead_.valid()) ahead_ = spawn(ex, read_segment(entry_, pos_, want));
    JoinResult<Result<Bytes>> joined = co_await ahead_.join();
    ahead_ = {};
    if (!joined) {
      co_return fail(ErrorKind::InvalidData, fmt::format("upload of {}: the read of its content ended: {}",
                                                         debug_quote(entry_full_path(*entry_)), joined.error().text));
    }
    Result<Bytes> piece = std::move(*joined);
    if (!piece) co_return fail(piece.error());
    if (piece->empty()) {
      co_return fail(ErrorKind::UnexpectedEof, fmt::format("upload of {}: the source ended at {} of {} bytes",
                                                           debug_quote(entry_full_path(*entry_)), pos_, size_));
    }
    if (piece->size() > want) piece->resize(want);
    pos_ += piece->size();
    if (pos_ < size_) ahead_ = spawn(ex, read_segment(entry_, pos_, std::min(segment_, size_ - pos_)));
    // The transfer layer's progress report (it may hold the body while the task is paused).
    if (auto report = localfs_upload_hooks().report_progress; report && task_) co_await report(task_, pos_);
    co_return std::optional<std::string>(std::string(piece->begin(), piece->end()));
  }

 private:
  EntryHandle entry_;
  std::shared_ptr<UploadTask> task_;
  const std::uint64_t size_;
  const std::uint64_t segment_;
  std::uint64_t pos_ = 0;
  TaskHandle<Result<Bytes>> ahead_;
};

}  // namespace

std::shared_ptr<RequestBodySource> entry_upload_body(EntryHandle entry, std::shared_ptr<UploadTask> task,
                                                     std::uint64_t segment) {
  return std::make_shared<EntryUploadBody>(std::move(entry), std::move(task), std::max<std::uint64_t>(segment, 1));
}

}  // namespace qv
