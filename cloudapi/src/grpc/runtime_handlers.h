// The handlers that report on the running service: start-up and login state, versions and
// platform, process figures, the machine id, the log files with their download tokens, what
// the service allows, and the file system's in-memory tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

void add_runtime_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

// At most 8 bytes shown whole; a longer name as its first 4 bytes, "***" and its last 4, each
// cut moved to a character boundary so the text stays valid UTF-8.
std::string masked_user_name(std::string_view name);

struct LogFileRow {
  std::string name;
  std::chrono::system_clock::time_point modified;
  std::uint64_t size = 0;
};
// Regular files of the folder that are not empty (no folders, no links), newest first; a
// missing folder gives none. Blocking.
std::vector<LogFileRow> list_log_files(const std::filesystem::path& folder);

}  // namespace qv::grpc
