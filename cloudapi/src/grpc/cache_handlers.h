// The handlers of the two caches: the disk cache of file buffers (its per-folder rules, its
// statistics, purge and eviction strategy) and the directory cache (expiry, per-folder
// lifetimes, the size and vacuum of its database).
#pragma once

#include "core/enums.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"
#include "store/file_properties.h"

namespace quorvalent {
class SetFolderDiskCacheRequest;
}

namespace qv::grpc {

void add_cache_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

// The rule a request stores: filter numbers other than 1 and 2 are no filter, extensions in
// lower case (ASCII letters; other characters unchanged).
DiskCacheFolderSetting folder_rule_from_request(const quorvalent::SetFolderDiskCacheRequest& req);
// 1 LargestFirst, 2 SmallestFirst, any other number Lru.
DiskCacheEvictionStrategy eviction_strategy_from(int number);

}  // namespace qv::grpc
