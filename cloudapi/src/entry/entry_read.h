// Reading entry content: the read paths (local temporary file, links, decrypted views, memory,
// downloaders, providers), download addresses with their process-wide cache, and ranged reads
// of download addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.h"
#include "cache/shared_bytes.h"
#include "net/curl_multi.h"
#include "entry/entry.h"
#include "core/error.h"

namespace qv {

// ---- reads ------------------------------------------------------------------------------

// attempts: waits for the downloaders (none: 3); priority: passed to the downloaders.
ApiTask<Bytes> entry_read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                          std::uint64_t length, std::optional<std::uint64_t> attempts,
                          std::uint8_t priority);
ApiTask<Bytes> entry_lazy_read(EntryHandle entry, std::uint64_t offset, std::uint64_t length);
ApiTask<void> entry_open_file(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags);
DataSourceType entry_api_read_mode(const Entry& entry);

// The entry's own content, ignoring its links and its temporary file.
ApiTask<Bytes> entry_cloud_read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                                std::uint64_t length, std::optional<std::uint64_t> attempts,
                                std::uint8_t priority);
ApiTask<Bytes> entry_lazy_read_direct(EntryHandle entry, std::uint64_t offset, std::uint64_t length);
ApiTask<void> entry_open_file_direct(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags);
// Closes the handle at the provider (after one open fewer of its downloader reader).
ApiTask<void> entry_close(EntryHandle entry, std::uint64_t fh);

// A read begun off the runtime (on a mount's worker thread): `done` holds its answer when the
// bytes were at hand (the reader's buffer, the disk cache, in-memory content, the end of the
// file) or it failed at once; otherwise `rest` completes it on the runtime. The read's steps
// run once either way. Reads of decrypted views, local temporary files and providers without
// downloaders are all left to `rest`. A read of the reader's buffer comes as views of its
// segments, which stay valid while the answer is held.
struct EntryReadNow {
  std::optional<Result<SharedParts>> done;
  ApiTask<SharedParts> rest;
};
EntryReadNow entry_read_now(EntryHandle entry, std::uint64_t fh, std::uint64_t offset, std::uint64_t length,
                            std::optional<std::uint64_t> attempts, std::uint8_t priority);
// The bytes of `task` as a view that owns them.
ApiTask<SharedParts> shared_read(ApiTask<Bytes> task);

// ---- decrypted views ---------------------------------------------------------------------

// Reads a block of a decrypted view: (crypt link of the view's target, the target's linked
// encrypted entry, handle number, offset, length). Installed by the encrypted-folder code.
using CryptedReadFunction = std::function<ApiTask<Bytes>(
    std::shared_ptr<const CryptLink> link, EntryHandle linked, std::uint64_t fh,
    std::uint64_t offset, std::uint64_t length)>;
void set_crypted_read_function(CryptedReadFunction f);
// The installed function's answer; Unsupported while none is installed.
ApiTask<Bytes> crypted_read_block(std::shared_ptr<const CryptLink> link, EntryHandle linked,
                                  std::uint64_t fh, std::uint64_t offset, std::uint64_t length);

// ---- download addresses -----------------------------------------------------------------

ApiTask<DownloadUrlInfo> entry_get_download_url(EntryHandle entry, bool lazy_read);
// At most once a minute per file.
void entry_invalidate_download_url(const Entry& entry);
// An https address without a port or with 443 as its http twin; anything else unchanged.
std::string to_http_url(std::string_view url);

// A response below 400 (not a redirect) and its Content-Range value; the caller reads the body.
struct UrlReadResponse {
  HttpResponse response;
  std::optional<std::string> content_range;
  // The end of the request's time-out, when one was given; UrlRangeBody keeps to it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The bytes the request asked for: the length cut at the entry's known length.
  std::optional<std::uint64_t> asked_length;
};
ApiTask<UrlReadResponse> read_from_url(std::optional<std::uint64_t> timeout_ms, EntryHandle entry,
                                       std::uint64_t offset, std::uint64_t length, bool lazy_read);
// The body of a ranged read from the first byte asked for. A 206 answer must start at the
// requested offset (else the first next() fails); a 200 answer (range ignored) is skipped
// forward to it. next() gives none once `length` bytes came or the body ended; delivered()
// tells how many bytes came, so a caller can tell a short body from a complete one. The
// length is cut to the response's asked_length.
class UrlRangeBody {
 public:
  UrlRangeBody(UrlReadResponse response, std::uint64_t offset, std::uint64_t length);
  ApiTask<std::optional<std::string>> next();
  // As next(), the bytes received straight into data[0, room) (`owner` keeps that memory
  // alive), returning once min_fill of them are in and no more came for a moment (see
  // HttpResponse::read_into); the count, 0 at the end.
  // `spares` is the memory of the next calls, in order (HttpResponse::read_into), cut to the range.
  ApiTask<std::size_t> next_into(std::shared_ptr<void> owner, std::uint8_t* data, std::size_t room,
                                 std::size_t min_fill, std::vector<SpareSink> spares = {});
  std::uint64_t delivered() const { return delivered_; }
  // The bytes the range should hold (cut at the entry's known length when the request was).
  std::uint64_t expected() const { return length_; }

 private:
  UrlReadResponse response_;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t skipped_ = 0;
  bool checked_ = false;
  // Bytes next() gave out that a next_into call had no room for.
  std::string held_;
  std::size_t held_at_ = 0;

  Result<void> check_start();
};

// read_from_url with lazy_read false; the body is read chunk by chunk from the response.
ApiTask<HttpResponse> read_from_url_stream(std::optional<std::uint64_t> timeout_ms, EntryHandle entry,
                                           std::uint64_t offset, std::uint64_t length);

// The clock of the download-address cache and of read pauses (tests move their own).
void set_download_url_clock(std::shared_ptr<const AsyncClock> clock);

}  // namespace qv
