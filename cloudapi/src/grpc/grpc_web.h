// The gRPC-web bridge in front of the dispatch: a request of content type
// "application/grpc-web[+proto]" or "application/grpc-web-text[+proto]" (over HTTP/1.1 or h2)
// is passed on as native gRPC, and its answer comes back with the status as a trailer frame
// (flag 0x80, then "name:value\r\n" lines) at the end of the body, since browsers cannot read
// HTTP trailers. The text form is base64 in both directions; a request whose base64 is broken
// fails with INTERNAL. Other requests pass through unchanged.
#pragma once

#include <string>
#include <string_view>

#include "server/http.h"

namespace qv::grpc {

// The trailer frame that carries the fields.
std::string web_trailer_frame(const http::Headers& fields);

http::Layer grpc_web_layer();

}  // namespace qv::grpc
