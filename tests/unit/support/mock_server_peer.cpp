/*
 * Runs a Python mock server as a child process for the lifetime of one object and sends it HTTP
 * requests. The constructor picks a port, starts the script and waits for the port to accept;
 * url() and call() then address that port, and the destructor kills the whole process group.
 */
#include "support/mock_server_peer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/runtime.h"
#include "net/http_client.h"
#include "support/loopback_peer.h"

namespace qv::test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::filesystem::path mock_dir() { return std::filesystem::path(QV_TEST_FIXTURES).parent_path() / "mock_servers"; }

Runtime& peer_runtime() {
  static Runtime rt("qv-mock-peer", 1, 2);
  return rt;
}

}  // namespace

std::optional<std::string> MockServerPeer::missing() {
  if (::access(kPython, X_OK) != 0) return std::string("python3 is not installed (package python3)");
  return std::nullopt;
}

MockServerPeer::MockServerPeer(std::string script) {
  const auto& d = dir_.path();
  port_ = free_loopback_port();
  pid_ = spawn_peer({kPython, (mock_dir() / script).string(), "--root", (d / "content").string(), "--port",
                     std::to_string(port_)},
                    d / "mock.log");
  // A failed spawn (-1) skips the wait; otherwise the port is polled with a limit of 30 seconds.
  if (pid_ > 0) ready_ = eventually([this] { return loopback_port_open(port_); }, std::chrono::seconds(30));
}

MockServerPeer::~MockServerPeer() {
  // Without a child, -pid_ would be 1 and the signal would aim at process 1.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string MockServerPeer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::string MockServerPeer::log() const { return file_content(dir_.path() / "mock.log"); }

std::optional<std::string> MockServerPeer::call(const std::string& method, const std::string& path_and_query,
                                                const std::string& body) const {
  static HttpClient client(HttpClientOptions{});
  HttpRequest request;
  request.method = method;
  request.url = url(path_and_query);
  // A body passed along with GET is dropped.
  if (method != "GET") request.body = body;
  return block_on(peer_runtime(), [&]() -> boost::asio::awaitable<std::optional<std::string>> {
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::nullopt;
    const auto status = response->status();
    auto text = co_await response->text();
    // A transport error, an unreadable body and a status such as 404 all give none; 204 gives an
    // empty string.
    if (!text || status < 200 || status > 299) co_return std::nullopt;
    co_return std::move(*text);
  }());
}

}  // namespace qv::test
