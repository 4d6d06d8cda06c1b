// The web server's start: resolves the web root, assembles the one router (gRPC, web pages,
// WebDAV, file streaming, log download), probes the IP stacks, starts the HTTPS listener tasks
// and binds the plain-HTTP listeners with a retry budget. Every listener task serves the same
// router on the runtime that called the start.
//
// The gRPC service, the WebDAV engine and file streaming install their handlers here when
// they are part of the build; until then their routes answer 501 with a clear text.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.h"
#include "core/error.h"
#include "core/runtime.h"
#include "server/http.h"
#include "server/listener.h"

namespace qv {

class Router;

// A listener task: its outcome is the error serving ended with.
using WebServerTask = TaskHandle<Result<void>>;

// Handlers of later subsystems, built anew on every start (each start has its own service
// object and WebDAV engine).
struct WebRouteProviders {
  // "/quorvalent.QuorvalentFileSrv/{*rest}": the gRPC-web bridge, the authorisation layer and
  // the service, over the configuration.
  std::function<http::Handler(ConfigFile&)> grpc;
  // "/dav", "/dav/", "/dav/{*path}".
  std::function<http::Handler()> dav;
  // GET and HEAD "/static/{scheme}/{host}/{preview}/{*path}".
  std::function<http::Handler()> file_stream;
};
void set_web_route_providers(WebRouteProviders providers);
// Sets only the gRPC provider, leaving the others as they are.
void set_grpc_route_provider(std::function<http::Handler(ConfigFile&)> provider);
// Sets only the file-streaming provider.
void set_file_stream_route_provider(std::function<http::Handler()> provider);
// Sets only the WebDAV provider.
void set_dav_route_provider(std::function<http::Handler()> provider);

// The web root: the start option www_root, else the configured one; relative to the data
// directory; when it does not exist, "wwwroot" beside the executable, then beside the data
// directory. Logs "wwwroot resolved to {}".
std::filesystem::path resolve_www_root(const WebConfig& config);

// The router of one start, over the resolved web root.
std::shared_ptr<const http::Router> build_web_router(ConfigFile& config, const std::filesystem::path& www_root);

// A listening TCP socket for the address: address reuse on, backlog 1024. "Address in use" is
// retried every 500 ms (WARN "bind {} failed ({}), retrying...") while the budget lasts; other
// errors at once. on_retry (tests) is called after each failed attempt that will be retried.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> bind_listener_with_retry(
    boost::asio::ip::tcp::endpoint address, std::chrono::seconds budget,
    std::function<void()> on_retry = {});

// Starts the listeners from the current web settings. Fails with the settings' error, or with
// "http server could not bind port {} on any stack" (HTTPS tasks started meanwhile are
// aborted first).
boost::asio::awaitable<Result<std::vector<WebServerTask>>> start_web_server(ConfigFile& config);

// Limits the listeners give every connection; tests shorten them.
void set_web_server_limits(http::ServerLimits limits);
http::ServerLimits web_server_limits();

}  // namespace qv
