// Loopback peers for the HTTP client tests: a small HTTP/1.1 server (Boost.Beast) whose answers
// come from a handler, a server that answers every connection with one raw text, a SOCKS5 proxy
// with optional user/password authentication and an HTTP CONNECT proxy. Each runs its own
// io_context on one thread. Beast and the socket code live in http_test_server.cpp, so the tests
// that use these peers do not compile them again.
#pragma once

#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {

// Byte i of a generated body.
inline char pattern_byte(std::uint64_t i) { return static_cast<char>('a' + i % 23); }
inline std::string pattern_body(std::uint64_t offset, std::uint64_t n) {
  // One period byte by byte, then doubling copies of whole periods: a loop over every byte costs
  // seconds a megabyte in the sanitizer builds.
  constexpr std::uint64_t period = 23;
  std::string s(n, '\0');
  const std::uint64_t head = std::min(n, period);
  for (std::uint64_t i = 0; i < head; ++i) s[i] = pattern_byte(offset + i);
  for (std::uint64_t done = head; done < n;) {
    const std::uint64_t take = std::min(done, n - done);
    std::memcpy(s.data() + done, s.data(), take);
    done += take;
  }
  return s;
}

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t connection = 0;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

struct Reply {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Reply() = default;
  Reply(unsigned s, Headers h = {}, std::string b = {}, std::optional<std::uint64_t> generated = std::nullopt)
      : status(s), headers(std::move(h)), body(std::move(b)), generated_size(generated) {}

  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A generated body of this many pattern bytes (from pattern offset `generated_offset`).
  std::optional<std::uint64_t> generated_size;
  std::uint64_t generated_offset = 0;
  // Never answer (the connection stays open until the server stops).
  bool hang = false;
  // Wait for release_held() before the head, or between the head and the body.
  enum class Hold : std::uint8_t { No, BeforeHead, BeforeBody };
  Hold hold = Hold::No;
  // Wait this long before the head.
  std::chrono::milliseconds delay{0};
  // A generated body is sent at about this rate (0: at once), and the connection is closed
  // once this many of its bytes are out.
  std::uint64_t bytes_per_second = 0;
  std::optional<std::uint64_t> drop_after;
};

class TestHttpServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit TestHttpServer(Handler handler);
  ~TestHttpServer();

  std::uint16_t port() const;
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
  }
  std::vector<SeenRequest> requests() const;
  std::uint64_t connections_accepted() const;
  std::uint64_t connections_closed() const;
  std::uint64_t body_bytes_sent() const;
  // Requests whose reply has not been written whole yet (held, delayed or being sent).
  std::uint64_t replies_in_progress() const;

  // Lets every held reply (and those held later) go on.
  void release_held();
  // Wait until this many requests have arrived, or this many connections have closed; false
  // when the limit passed first.
  bool wait_for_requests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const;
  bool wait_for_closed(std::uint64_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const;

  // Waits (bounded) until pred holds.
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return test::eventually(std::move(pred), limit);
  }

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Answers every connection with one fixed raw text once its request head has arrived, then
// closes it.
class TestRawServer {
 public:
  explicit TestRawServer(std::string raw);
  ~TestRawServer();
  std::uint16_t port() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A SOCKS5 proxy (RFC 1928/1929): no authentication, or user/password when credentials are
// given. Connects only to loopback targets.
class TestSocks5Proxy {
 public:
  explicit TestSocks5Proxy(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt);
  ~TestSocks5Proxy();
  std::uint16_t port() const;
  std::uint64_t tunnels() const;
  std::uint64_t refused() const;
  // The host names or addresses clients asked for.
  std::vector<std::string> targets() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// An HTTP CONNECT proxy: tunnels to loopback ports and records each CONNECT line with its
// Proxy-Authorization value.
class TestConnectProxy {
 public:
  TestConnectProxy();
  ~TestConnectProxy();
  std::uint16_t port() const;
  // "authority|Proxy-Authorization" of each tunnel asked for.
  std::vector<std::string> connects() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qv::test
