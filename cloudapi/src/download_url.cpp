// Placeholder definitions until this component is written.
#include "entry_read.h"

namespace qv {

// Finishes with an Unsupported error and never a record, so callers take their failure path.
ApiTask<DownloadUrlInfo> entry_get_download_url(EntryHandle, bool) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
void entry_invalidate_download_url(const Entry&) {}
// Returns a copy of the address unchanged, https included.
std::string to_http_url(std::string_view url) { return std::string(url); }
ApiTask<UrlReadResponse> read_from_url(std::optional<std::uint64_t>, EntryHandle, std::uint64_t, std::uint64_t, bool) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<HttpResponse> read_from_url_stream(std::optional<std::uint64_t>, EntryHandle, std::uint64_t, std::uint64_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
void set_download_url_clock(std::shared_ptr<const AsyncClock>) {}
// Takes the response over by move and keeps offset and length as given; length is not cut to the
// response's asked_length.
UrlRangeBody::UrlRangeBody(UrlReadResponse response, std::uint64_t offset, std::uint64_t length)
    : response_(std::move(response)), offset_(offset), length_(length) {}
ApiTask<std::optional<std::string>> UrlRangeBody::next() { co_return fail(ErrorKind::Unsupported, "not built yet"); }
}  // namespace qv
