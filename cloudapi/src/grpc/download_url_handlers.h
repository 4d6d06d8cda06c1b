// GetDownloadUrlPath and AddSharedLink: the address under which the web server streams a file
// to an API client (with the provider's direct address on request), and saving a provider's
// shared link into one of its folders.
#pragma once

#include <string>
#include <string_view>

#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

// What the streaming address of a file carries besides its path.
struct DownloadUrlQuery {
  std::string token;       // the caller's bearer token; empty: none
  bool lazy_read = false;
  std::string cloud_name;  // the provider's display name; empty: none
  std::string membership;  // the account's first membership name; empty: none
};

// "/static/{SCHEME}/{HOST}/<true|false>/<path as one encoded segment>[?<parameters>]": the
// placeholders stay for the client to fill in; the path is the client's own (the streaming
// route maps it under the token's root again).
std::string download_url_path(std::string_view client_path, bool preview, const DownloadUrlQuery& query);

void add_download_url_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

}  // namespace qv::grpc
