// The handlers that start and stop a provider's listener for cloud-side changes, load those
// changes, and walk a folder tree through the file-system layer counting what it holds (a
// diagnostic of listing speed and completeness).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "entry/entry.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

void add_cloud_event_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

struct WalkCounts {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t bytes = 0;
};
using FolderLister = std::function<boost::asio::awaitable<Result<std::vector<EntryHandle>>>(const std::string& path)>;
// Depth first from `path` (not counted itself); the first listing error ends the walk. `stop`
// is asked before each listing: true ends the walk with Cancelled.
boost::asio::awaitable<Result<WalkCounts>> walk_folder_tree(std::string path, FolderLister list,
                                                            std::function<bool()> stop);

}  // namespace qv::grpc
