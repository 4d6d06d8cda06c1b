// The HTTP clients of a Guangya account. Both come from the process-wide pool, chosen by the
// account's proxy settings, so accounts with one proxy share one client and its connections.
#pragma once

#include <memory>

#include "api/api.h"

namespace qv {

// API requests: with the time-out, following redirects, through the account's API proxy.
std::shared_ptr<HttpClient> guangya_api_http_client(const CloudAPIDownloaderConfig& config);

// Content transfers: the caller's time-out choice, no redirects, through the data proxy.
std::shared_ptr<HttpClient> guangya_data_http_client(const CloudAPIDownloaderConfig& config,
                                                     bool timeout);

}  // namespace qv
