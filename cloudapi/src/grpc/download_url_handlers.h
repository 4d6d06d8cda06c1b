// GetDownloadUrlPath and AddSharedLink: the address under which the web server streams a file
// to an API client (with the provider's direct address on request), and saving a provider's
// shared link into one of its folders. The address itself comes from `download_url_path`
// (grpc/file_record.h), which file records share.
#pragma once

#include "grpc/file_record.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

void add_download_url_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

}  // namespace qv::grpc
