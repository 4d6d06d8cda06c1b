// An entry's content as a streamed request body of exactly its size: read segment by segment
// from the entry's upload source, each segment reported as taken. A source that ends early or
// fails fails the body, and with it the request: a peer never receives a cut-off file as if
// it were whole.
#pragma once

#include <cstdint>
#include <memory>

#include "api/api.h"
#include "net/curl_multi.h"

namespace qv {

inline constexpr std::uint64_t kUploadBodySegment = 16ULL * 1024 * 1024;

// The body of the entry's content (entry_size bytes); `task` gets the progress.
std::shared_ptr<RequestBodySource> entry_upload_body(EntryHandle entry, std::shared_ptr<UploadTask> task,
                                                     std::uint64_t segment = kUploadBodySegment);

}  // namespace qv
