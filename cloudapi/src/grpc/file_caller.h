// What the file, mount and account handlers need of the caller, in one place: the record, the
// bearer token, the permission test, paths mapped under the root and the record context for
// QuorvalentFile replies. A thin layer over the token store and caller helpers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "grpc/file_record.h"
#include "grpc/service.h"
#include "grpc/token_store.h"

namespace qv::grpc {

struct FileCaller {
  TokenData data;
  std::optional<std::string> bearer;
  bool full_access = false;
  const CallContext* context = nullptr;
};

FileCaller file_caller(const CallContext& context);

// PERMISSION_DENIED with the flag's message when the caller lacks it.
std::optional<Status> missing_permission(const FileCaller& caller, TokenFlag flag);

// The client path under the caller's root.
std::string caller_path(const FileCaller& caller, std::string_view client_path);
// Whether a path of the virtual file system lies at or below the caller's root.
bool within_caller_root(const FileCaller& caller, std::string_view path);

// The token and disk-cache rules the record builder needs for this caller.
RecordContext record_context(const FileCaller& caller);
// The record of an entry as this caller sees it (built, then made relative to the root).
quorvalent::QuorvalentFile caller_record(const FileCaller& caller, const RecordContext& context,
                                         const EntryHandle& entry);

// The status of a file-system error.
Status error_status(const AppError& error);

// The per-call request log (only tokens that switched it on write one).
void log_request(const FileCaller& caller, std::string_view method, const std::optional<Status>& failure);

using UnaryResult = std::expected<UnaryReply, Status>;
using StreamResult = std::expected<StreamReply, Status>;

inline std::unexpected<Status> failed(Status status) { return std::unexpected<Status>(std::move(status)); }

// A reply of one message.
template <class M>
std::expected<UnaryReply, Status> reply_with(M message) {
  return UnaryReply{{}, std::make_unique<M>(std::move(message))};
}

}  // namespace qv::grpc
