/*
 * Fetches an account's clients from the shared pool; the call's first two arguments set the
 * time-out and the following of redirects.
 */
#include "api/guangya/guangya_http_clients.h"

namespace qv {

std::shared_ptr<HttpClient> guangya_api_http_client(const CloudAPIDownloaderConfig& config) {
  return get_shared_http_client(true, true, config.api_proxy);
}

std::shared_ptr<HttpClient> guangya_data_http_client(const CloudAPIDownloaderConfig& config,
                                                     bool timeout) {
  return get_shared_http_client(timeout, false, config.data_proxy);
}

}  // namespace qv
