// Decoding of request and reply messages with the error texts callers see. libprotobuf's parser
// only says yes or no, and it skips a known field that arrives with the wrong wire type; so a
// descriptor-driven walk checks the wire form first and names the failure with the chain of
// enclosing message fields ("Outer.field: Inner.field: reason"), then libprotobuf parses.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "grpc/status.h"

namespace qv::grpc {

inline constexpr int kRecursionLimit = 100;

// The wire form's fault, with its field chain, or empty when the bytes decode as `type`.
std::string check_wire_form(const google::protobuf::Descriptor& type, std::string_view bytes);

// A new message of the prototype's type decoded from the bytes, or INTERNAL
// "failed to decode Protobuf message: ...".
std::expected<std::unique_ptr<google::protobuf::Message>, Status> decode_message(
    const google::protobuf::Message& prototype, std::string_view bytes);

}  // namespace qv::grpc
