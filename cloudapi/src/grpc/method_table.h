// The methods of quorvalent.QuorvalentFileSrv, taken from the generated schema's service
// descriptor in service order: path, kind and the request and reply prototypes. Paths match
// only byte for byte (no prefix, case or trailing-slash tolerance).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

namespace qv::grpc {

inline constexpr std::string_view kServiceName = "quorvalent.QuorvalentFileSrv";
inline constexpr std::string_view kServicePathPrefix = "/quorvalent.QuorvalentFileSrv/";

enum class MethodKind : std::uint8_t { Unary, ServerStream, ClientStream };

struct MethodInfo {
  std::string name;  // "GetSubFiles"
  std::string path;  // "/quorvalent.QuorvalentFileSrv/GetSubFiles"
  MethodKind kind = MethodKind::Unary;
  const google::protobuf::Message* request = nullptr;  // prototypes
  const google::protobuf::Message* reply = nullptr;
};

// Every method in service order.
const std::vector<MethodInfo>& service_methods();
// The method whose path is exactly `path`, or null.
const MethodInfo* find_method_by_path(std::string_view path);
const MethodInfo* find_method(std::string_view name);

}  // namespace qv::grpc
