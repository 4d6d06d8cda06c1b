/*
 * Turns the web settings into listening sockets that all share one route table. start_web_server
 * resolves the web root, builds the router, probes the IP stacks, spawns the HTTPS tasks and then
 * binds plain HTTP itself before handing the task handles back. The route providers and connection
 * limits sit in guarded process-wide cells that are read once per start, so a setter called later
 * counts from the next start on. HTTPS trouble is logged and tolerated, while a start without a
 * single bound HTTP socket fails.
 */
#include "server/web_server.h"

#include <system_error>

#include <boost/asio/ip/v6_only.hpp>

#include <sys/stat.h>

#include "config/webdav_switches.h"
#include "core/fs_util.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "core/sync.h"
#include "server/access_logger.h"
#include "server/log_download.h"
#include "server/router.h"
#include "server/static_files.h"
#include "server/web_helpers.h"

namespace qv {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "cloudapi::web_server";
constexpr auto kBindRetryPause = std::chrono::milliseconds(500);
// With a pause of 500 ms this allows roughly 40 attempts per address. The two stacks are bound one
// after the other, so a port that stays busy on both can hold up the start for about 40 s.
constexpr auto kHttpBindBudget = std::chrono::seconds(20);

// The cell is built on first use, so a setter called during another unit's static initialisation
// still finds it constructed.
Guarded<WebRouteProviders>& route_providers() {
  static Guarded<WebRouteProviders> p;
  return p;
}

Guarded<http::ServerLimits>& limits_cell() {
  static Guarded<http::ServerLimits> l;
  return l;
}

// The coroutine reads `text` out of the closure, not out of its own frame, so the handler object
// has to stay alive until the response is made.
http::Handler unavailable(std::string what) {
  return [text = what + " is not available in this build"](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::text(501, text, "text/plain; charset=utf-8");
  };
}

// Every stat failure counts as absent, including a dangling link or a parent directory that may
// not be searched. A plain file passes as well as a directory.
bool can_stat(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

std::string bind_error_text(const error_code& ec) { return std::system_error(ec).code().message(); }

std::string stack_name(const tcp::endpoint& e) { return e.address().is_v6() ? "IPv6" : "IPv4"; }

// Debug form of a path for log lines.
std::string quoted(const fs::path& p) { return debug_quote(p.string()); }

asio::awaitable<Result<void>> serve_http_listener(tcp::acceptor acceptor, std::string address,
                                                  std::shared_ptr<const http::Router> router,
                                                  http::ServerLimits limits) {
  // Has to be read before the acceptor is moved into serve_connections, after which the log lines
  // could no longer ask it.
  const std::string stack = acceptor.local_endpoint().address().is_v6() ? "IPv6" : "IPv4";
  // The null argument stands where serve_https_listener passes its TLS context.
  Result<void> r = co_await http::serve_connections(std::move(acceptor), std::move(router), nullptr, limits);
  if (r) {
    QV_LOG_INFO(kTarget, "http {} server exited on {}", stack, address);
  } else {
    QV_LOG_ERROR(kTarget, "http {} server failed on {}: {}", stack, address, r.error().message());
  }
  co_return r;
}

// Binds inside the spawned task, so start_web_server never waits for the outcome: a failed bind
// shows up in the log and as the task's result. The parameters are taken by value because the task
// outlives the frame that spawned it.
asio::awaitable<Result<void>> serve_https_listener(tcp::endpoint address, std::shared_ptr<http::TlsContext> tls,
                                                   std::shared_ptr<const http::Router> router,
                                                   http::ServerLimits limits) {
  const std::string stack = stack_name(address);
  const std::string text = http::endpoint_text(address);
  const std::string prefix = fmt::format("https ({}) {}", http::TLS_IMPLEMENTATION_NAME, stack);
  // The IPv6 socket is IPv6-only, so an IPv4 socket that cannot bind leaves every IPv4 client
  // to whatever holds the port.
  auto report_failure = [&](const std::string& error) {
    if (!address.address().is_v6()) {
      QV_LOG_ERROR(kTarget, "{} server failed to bind on {}: {}", prefix, text, error);
    } else {
      QV_LOG_ERROR(kTarget, "{} server failed on {}: {}", prefix, text, error);
    }
  };
  // A zero budget puts the deadline at the present moment, so the first failure is final even when
  // the port is merely in use.
  Result<tcp::acceptor> bound = co_await bind_listener_with_retry(address, std::chrono::seconds(0));
  if (!bound) {
    report_failure(bound.error().message());
    co_return fail(bound.error());
  }
  QV_LOG_INFO(kTarget, "{} server started successfully on {}", prefix, text);
  Result<void> r = co_await http::serve_connections(std::move(*bound), std::move(router), std::move(tls), limits);
  if (!r) report_failure(r.error().message());
  co_return r;
}

// The link names the running binary whatever the working directory is. When it cannot be read the
// result is empty and resolve_www_root skips this fallback.
std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

void set_web_route_providers(WebRouteProviders providers) { route_providers().set(std::move(providers)); }
void set_grpc_route_provider(std::function<http::Handler(ConfigFile&)> provider) {
  route_providers().write([&](WebRouteProviders& p) { p.grpc = std::move(provider); });
}
void set_file_stream_route_provider(std::function<http::Handler()> provider) {
  route_providers().write([&](WebRouteProviders& p) { p.file_stream = std::move(provider); });
}

void set_dav_route_provider(std::function<http::Handler()> provider) {
  route_providers().write([&](WebRouteProviders& p) { p.dav = std::move(provider); });
}

void set_web_server_limits(http::ServerLimits limits) { limits_cell().set(limits); }
http::ServerLimits web_server_limits() { return limits_cell().get(); }

fs::path resolve_www_root(const WebConfig& config) {
  fs::path root = www_root_override().value_or(config.www_root);
  // With a data directory of /srv/data, a root of "web" becomes /srv/data/web, while an absolute
  // root is kept as it stands.
  if (root.is_relative()) root = data_dir() / root;
  if (!can_stat(root)) {
    if (auto dir = executable_dir()) {
      fs::path beside = *dir / "wwwroot";
      if (can_stat(beside)) root = beside;
    }
  }
  // Asks again because the fallback above may already have found a directory. For a data directory
  // /srv/data this one tries /srv/wwwroot. When it is missing too, root keeps its first value and
  // is returned although nothing exists there.
  if (!can_stat(root)) {
    fs::path beside = data_dir().parent_path() / "wwwroot";
    if (can_stat(beside)) root = beside;
  }
  QV_LOG_INFO(kTarget, "wwwroot resolved to {}", quoted(root));
  return root;
}

std::shared_ptr<const http::Router> build_web_router(ConfigFile& config, const fs::path& www_root) {
  // One copy serves the whole build, so a provider replaced meanwhile cannot leave the router with
  // a mix of old and new handlers.
  const WebRouteProviders providers = route_providers().get();
  const std::vector<http::Layer> web_layers = {http::compression_layer(), http::cache_control_layer(),
                                               http::cors_layer(http::open_cors_policy())};
  // Differs from web_layers by leaving out the cache-control layer, so streamed files and logs do
  // not get the caching headers meant for web pages.
  const std::vector<http::Layer> stream_layers = {http::compression_layer(),
                                                  http::cors_layer(http::open_cors_policy())};
  const auto any = http::Router::any_method();

  http::Router grpc;
  const http::Handler grpc_handler = providers.grpc ? providers.grpc(config) : unavailable("the gRPC service");
  grpc.route("/quorvalent.QuorvalentFileSrv/{*rest}", any, grpc_handler, {http::cors_layer(http::grpc_cors_policy())});
  // The bare service path goes to the dispatch as well, which answers it as an unknown method.
  grpc.route("/quorvalent.QuorvalentFileSrv", any, grpc_handler, {http::cors_layer(http::grpc_cors_policy())});

  http::Router web;
  web.route("/", any, http::serve_file(www_root / "index.html"), web_layers);
  web.route("/{*path}", any, http::serve_dir(www_root), web_layers);

  http::Router dav;
  // The provider is called once and its one handler serves the three patterns below. Calling it
  // for each route would build a separate handler per path.
  http::Handler dav_handler = providers.dav ? providers.dav() : unavailable("the WebDAV server");
  // No layers are passed for WebDAV, so its answers bypass the compression, cache-control and CORS
  // layers used for the pages.
  dav.route("/dav", any, dav_handler);
  dav.route("/dav/", any, dav_handler);
  dav.route("/dav/{*path}", any, dav_handler);

  http::Router streaming;
  streaming.route("/static/{scheme}/{host}/{preview}/{*path}", {"GET", "HEAD"},
                  providers.file_stream ? providers.file_stream() : unavailable("file streaming"),
                  stream_layers);
  streaming.route("/log/{log_file_name}", {"GET"}, &handle_log_download, stream_layers);

  // Filled while still mutable, then returned as a pointer to const, so the listener tasks share
  // one router that none of them changes.
  auto router = std::make_shared<http::Router>();
  router->merge(std::move(grpc));
  router->merge(std::move(web));
  router->merge(std::move(dav));
  router->merge(std::move(streaming));
  return router;
}

asio::awaitable<Result<tcp::acceptor>> bind_listener_with_retry(tcp::endpoint address, std::chrono::seconds budget,
                                                                std::function<void()> on_retry) {
  auto ex = co_await asio::this_coro::executor;
  // The steady clock keeps the budget right when the system time is changed during the retries.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  asio::steady_timer pause(ex);
  while (true) {
    // Each round begins with a new acceptor, so no state of a failed attempt carries over into the
    // next one.
    tcp::acceptor acceptor(ex);
    error_code ec;
    acceptor.open(address.protocol(), ec);
    // Every step from here to listen runs only while ec is clear, so after the chain ec holds the
    // first error. Address reuse must be set before bind, and it lets a restart take the port
    // again while old connections are still in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Each stack gets its own socket, so "[::]" and "0.0.0.0" listeners sit side by side
    // whatever the system's dual-stack default is.
    if (!ec && address.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(1024, ec);
    if (!ec) co_return Result<tcp::acceptor>(std::move(acceptor));
    // Closing reports into a variable of its own, because ec still decides below between a retry
    // and a failure.
    error_code ignore;
    acceptor.close(ignore);
    // The deadline is checked before the pause, not after it, so the last attempt can fall
    // slightly outside the budget: with 20 s, a failure at 19.9 s still sleeps and tries once more
    // at about 20.4 s.
    if (ec == asio::error::address_in_use && std::chrono::steady_clock::now() < deadline) {
      QV_LOG_WARN(kTarget, "bind {} failed ({}), retrying...", http::endpoint_text(address), bind_error_text(ec));
      if (on_retry) on_retry();
      pause.expires_after(kBindRetryPause);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    co_return Result<tcp::acceptor>(fail(AppError::io(ec)));
  }
}

// config is used by reference across suspension points, so it has to outlive this coroutine.
asio::awaitable<Result<std::vector<WebServerTask>>> start_web_server(ConfigFile& config) {
  Result<WebConfig> web = config.web_config();
  if (!web) co_return fail(web.error());
  const fs::path www_root = resolve_www_root(*web);
  std::shared_ptr<const http::Router> router = build_web_router(config, www_root);
  const http::ServerLimits limits = web_server_limits();
  auto ex = co_await asio::this_coro::executor;
  // The access log asks the WebDAV settings on every request, so a later change applies at once.
  set_dav_access_log_switch(&dav_access_log_enabled);

  // The probe goes to a blocking thread so that it does not hold up the executor that serves
  // connections.
  const StackAvailability stacks = co_await spawn_blocking([] { return probe_network_stacks(); });
  QV_LOG_INFO(kTarget, "Network availability - IPv4: {}, IPv6: {}", stacks.ipv4, stacks.ipv6);

  std::vector<WebServerTask> tasks;
  if (!web->enable_https) {
    QV_LOG_INFO(kTarget, "HTTPS server is disabled in configuration");
  } else if (web->cert_file && web->key_file) {
    const fs::path cert_path = *web->cert_file, key_path = *web->key_file;
    // The paths are captured by value because the lambda runs on another thread. The first read
    // that fails ends it, so an unreadable certificate is reported before the key is tried.
    auto read_both = [cert_path, key_path]() -> Result<std::pair<std::string, std::string>> {
      Result<std::string> cert = read_file(cert_path);
      if (!cert) return fail(cert.error());
      Result<std::string> key = read_file(key_path);
      if (!key) return fail(key.error());
      return std::pair{std::move(*cert), std::move(*key)};
    };
    Result<std::pair<std::string, std::string>> pem = co_await spawn_blocking(std::move(read_both));
    // A read error is wrapped into the same result type as a load error, so the single check below
    // covers both. Either way only HTTPS is given up and the start goes on with HTTP.
    Result<std::shared_ptr<http::TlsContext>> tls =
        pem ? http::load_tls_context(pem->first, pem->second)
            : Result<std::shared_ptr<http::TlsContext>>(fail(pem.error()));
    if (!tls) {
      QV_LOG_ERROR(kTarget, "failed to load {} config from {}/{}: {}", http::TLS_IMPLEMENTATION_NAME,
                   quoted(cert_path), quoted(key_path), tls.error().diagnostic());
    } else {
      // Captures by reference, which holds because it is called only inside this block. The
      // spawned coroutine receives its own shared pointers to the TLS context and the router, so
      // it does not depend on these locals.
      auto start_https = [&](tcp::endpoint address) {
        QV_LOG_INFO(kTarget, "attempting to start https ({}) server on {}", http::TLS_IMPLEMENTATION_NAME,
                    http::endpoint_text(address));
        tasks.push_back(spawn(ex, serve_https_listener(address, *tls, router, limits)));
      };
      if (stacks.ipv6) start_https(tcp::endpoint(asio::ip::address_v6::any(), web->https_port));
      if (stacks.ipv4) start_https(tcp::endpoint(asio::ip::address_v4::any(), web->https_port));
    }
  }

  bool bound = false;
  // Awaited by the caller, unlike the HTTPS start, because the result of the bind decides whether
  // the whole start succeeds. The coroutine works through the closure's references, so start_http
  // must stay in scope until each call has finished.
  auto start_http = [&](tcp::endpoint address) -> asio::awaitable<void> {
    const std::string text = http::endpoint_text(address);
    const bool v6 = address.address().is_v6();
    QV_LOG_INFO(kTarget, "attempting to start http server on {}", text);
    // Each stack has a socket of its own (the IPv6 one is IPv6-only): IPv4 is never covered
    // by the IPv6 socket, so it gets the whole budget and its failure is an error.
    Result<tcp::acceptor> acceptor = co_await bind_listener_with_retry(address, kHttpBindBudget);
    if (acceptor) {
      QV_LOG_INFO(kTarget, "http {} listener bound on {}", v6 ? "IPv6" : "IPv4", text);
      bound = true;
      tasks.push_back(spawn(ex, serve_http_listener(std::move(*acceptor), text, router, limits)));
    } else {
      QV_LOG_ERROR(kTarget, "http {} listener failed to bind on {}: {}", v6 ? "IPv6" : "IPv4", text,
                   acceptor.error().message());
    }
  };
  // The calls run strictly one after the other, so `tasks` and `bound` are never changed by two of
  // them at once.
  if (stacks.ipv6) co_await start_http(tcp::endpoint(asio::ip::address_v6::any(), web->http_port));
  if (stacks.ipv4) co_await start_http(tcp::endpoint(asio::ip::address_v4::any(), web->http_port));

  // One stack is enough: if IPv6 binds and the IPv4 port is taken, the start succeeds with IPv6
  // alone. A probe that finds no stack ends here too, without any attempt. The HTTPS tasks need an
  // explicit abort, since releasing a handle does not stop its task.
  if (!bound) {
    for (WebServerTask& t : tasks) t.abort();
    co_return fail(ErrorKind::GeneralFailure,
                   fmt::format("http server could not bind port {} on any stack", web->http_port));
  }
  co_return tasks;
}

}  // namespace qv
