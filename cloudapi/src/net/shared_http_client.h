// The seam through which providers get the pooled HTTP clients (the client cache installs
// itself there at start-up) and the process-wide default User-Agent text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/settings.h"

namespace qv {

class HttpClient;

// The pooled HTTP clients: (timeout switch, API flavour, proxy). The HTTP client installs it;
// until then providers get no client.
using HttpClientFactory = std::function<std::shared_ptr<HttpClient>(
    bool timeout, bool api_client, const std::optional<CloudAPIProxyInfo>& proxy)>;
void set_http_client_factory(HttpClientFactory factory);
std::shared_ptr<HttpClient> get_shared_http_client(bool timeout, bool api_client,
                                                   const std::optional<CloudAPIProxyInfo>& proxy);

// The process-wide default user agent, settable once the process knows its own.
std::string default_user_agent();
void set_default_user_agent(std::string text);

}  // namespace qv
