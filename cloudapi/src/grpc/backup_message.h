// The gRPC Backup message and the backup manager's record: one conversion each way.
//
// Requests may carry any number in the rule fields; unknown numbers fall back to each rule's
// safe default (Skip, Delete, None) rather than failing the request.
#pragma once

#include <chrono>

#include "backup/backup_records.h"
#include "backup/backup_registry.h"
#include "quorvalent.pb.h"

namespace qv::grpc {

// For BackupAdd, a set dont_start_scan_after_add marks every destination finished at now.
backup::Backup backup_from_message(const quorvalent::Backup& m, bool for_add,
                                   std::chrono::system_clock::time_point now);
quorvalent::Backup backup_to_message(const backup::Backup& b);

// The run state as BackupStatus reports it: its status number and message.
struct RunStatusReply {
  int status = 0;
  std::string message;
  bool operator==(const RunStatusReply&) const = default;
};
RunStatusReply run_status_reply(const backup::BackupRunState& state);

}  // namespace qv::grpc
