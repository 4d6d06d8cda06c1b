// The offline-download methods: links handed to a provider that downloads them on its own
// side, its task list, quota and task control. The provider is the one of a folder (mapped
// under the caller's root) or, without a path, the account named by cloud name and id, which a
// caller held in a root folder finds only when the account's folder lies inside that root.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "api/api.h"
#include "fs/fs_tasks.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace quorvalent {
class OfflineFile;
}

namespace qv::grpc {

void add_offline_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

// The client's status of a provider's task status (0 to 4); other values pass unchanged.
std::int32_t offline_status_for_client(std::int32_t provider_status);
// The provider's filter of a client's ClearOfflineFiles filter (0 to 3; others: 0).
std::int32_t offline_clear_filter(std::int32_t client_filter);
void fill_offline_file(quorvalent::OfflineFile& out, const OfflineFile& task);
// The wait before the folder of an add is listed again (tests give their own); none puts the
// timer back.
void set_offline_refresh_sleep(FsSleep sleep);

}  // namespace qv::grpc
