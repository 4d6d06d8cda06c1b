#include "api/upload_body.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "api/localfs/apilocalfile.h"
#include "api/upload_stream.h"
#include "entry/entry.h"

namespace qv {

namespace {

// The stream reads the next segment ahead while this one is sent. A failed or short segment
// fails the body, so the request is aborted rather than ended as if the file were whole.
class EntryUploadBody final : public RequestBodySource {
 public:
  EntryUploadBody(EntryHandle entry, std::shared_ptr<UploadTask> task, std::uint64_t segment)
      : entry_(std::move(entry)), task_(std::move(task)), size_(entry_size(*entry_)), segment_(segment),
        stream_(new_upload_stream(entry_)) {}

  boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk() override {
    if (pos_ >= size_) co_return std::optional<std::string>();
    const std::uint64_t want = std::min(segment_, size_ - pos_);
    Result<Bytes> piece = co_await stream_->read_segment(pos_, want);
    if (!piece) co_return fail(piece.error());
    if (piece->size() != want) {
      co_return fail(ErrorKind::UnexpectedEof, fmt::format("upload of {}: the source ended at {} of {} bytes",
                                                           debug_quote(entry_full_path(*entry_)), pos_, size_));
    }
    pos_ += piece->size();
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
  std::unique_ptr<UploadStream> stream_;
};

}  // namespace

std::shared_ptr<RequestBodySource> entry_upload_body(EntryHandle entry, std::shared_ptr<UploadTask> task,
                                                     std::uint64_t segment) {
  return std::make_shared<EntryUploadBody>(std::move(entry), std::move(task), std::max<std::uint64_t>(segment, 1));
}

}  // namespace qv
