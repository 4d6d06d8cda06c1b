// Download throughput of the HTTP client from a loopback server, side by side with curl's
// command-line tool fetching the same body in the same run. Reports both rates and the ratio
// (client / curl).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "net/http_client.h"
#include "core/runtime.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// 256 MiB: the length of the served body, and the number of bytes each client download is checked
// against.
constexpr std::size_t BODY_SIZE = 256ull * 1024 * 1024;
constexpr std::size_t kChunk = 1048576;

// Answers every request on a kept-alive connection with the same prepared body.
class BodyServer {
 public:
  // Port 0 lets the system pick a free port, which url() reads back from the acceptor. The thread
  // starts last, when head_ is set and the accept loop is queued: io_.run() would return at once
  // if it had no work.
  BodyServer() : body_(BODY_SIZE, 'b'), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    head_ = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Type: application/octet-stream\r\n\r\n",
                        body_.size());
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return although the accept loop is still waiting. A std::thread destroyed
  // while joinable would end the program, hence the join.
  ~BodyServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/body", acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, session(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> session(tcp::socket s) {
    // A client that closes its connection makes the read throw; the catch ends this session alone
    // and the accept loop goes on.
    try {
      asio::streambuf buf;
      while (true) {
        // n counts the bytes up to and including the blank line, while buf may already hold more.
        // Consuming just n keeps the start of a following request for the next round.
        std::size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::use_awaitable);
        buf.consume(n);
        // Header and body go out in one gathered write, without copying the 256 MiB.
        std::array<asio::const_buffer, 2> out = {asio::buffer(head_), asio::buffer(body_)};
        co_await asio::async_write(s, out, asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  std::string body_;
  std::string head_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_DownloadVsCurl(benchmark::State& state) {
  // Static, because the framework may call this function more than once: the body is built and the
  // server started a single time.
  static BodyServer server;
  static qv::Runtime runtime("qv-bench", 2, 4);
  qv::HttpClientOptions options;
  auto client = std::make_shared<qv::HttpClient>(options);
  const std::string url = server.url();
  const std::string curl_cmd = fmt::format("curl -s -o /dev/null {}", url);
  double client_secs = 0, curl_secs = 0;
  std::uint64_t client_bytes = 0, curl_bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::uint64_t got = qv::block_on(runtime, [&]() -> asio::awaitable<std::uint64_t> {
      qv::HttpRequest req;
      req.url = url;
      auto resp = co_await client->send(std::move(req));
      if (!resp) co_return 0;
      // As the downloaders read: straight into a chunk of their size, with the next four chunks
      // as the spares the body goes on into meanwhile.
      std::deque<std::shared_ptr<std::vector<std::uint8_t>>> chunks;
      for (int i = 0; i < 5; ++i) chunks.push_back(std::make_shared<std::vector<std::uint8_t>>(kChunk));
      std::uint64_t n = 0;
      while (true) {
        auto chunk = chunks.front();
        std::vector<qv::SpareSink> spares;
        for (std::size_t i = 1; i < chunks.size(); ++i) {
          spares.push_back(qv::SpareSink{chunks[i], chunks[i]->data(), chunks[i]->size()});
        }
        auto got = co_await resp->read_into(chunk, chunk->data(), chunk->size(), 65536, std::move(spares));
        if (!got || *got == 0) break;
        n += *got;
        // Only a full chunk moves to the back, which makes the first spare the next target. After
        // a partial read the same chunk is filled again from its start; the bytes are counted, not
        // kept, so the total is the sum of the returned counts.
        if (*got == chunk->size()) {
          chunks.pop_front();
          chunks.push_back(std::move(chunk));
        }
      }
      co_return n;
    }());
    // The time covers the request and the allocation of the five chunks, as curl's covers starting
    // its process.
    const double secs = seconds_since(start);
    state.SetIterationTime(secs);
    if (got != BODY_SIZE) {
      state.SkipWithError("short download");
      break;
    }
    client_secs += secs;
    client_bytes += got;

    start = std::chrono::steady_clock::now();
    if (std::system(curl_cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    curl_secs += seconds_since(start);
    curl_bytes += BODY_SIZE;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(client_bytes));
  // A run that fails in its first iteration leaves curl_secs at 0, so nothing is divided by it.
  // Otherwise 8 downloads of 256 MiB in 1.6 s, for example, give 2048 / 1.6 = 1280 MiB/s.
  if (client_secs > 0 && curl_secs > 0) {
    const double client_rate = static_cast<double>(client_bytes) / client_secs / (1024.0 * 1024.0);
    const double curl_rate = static_cast<double>(curl_bytes) / curl_secs / (1024.0 * 1024.0);
    state.counters["client_MiBps"] = client_rate;
    state.counters["curl_MiBps"] = curl_rate;
    state.counters["ratio"] = client_rate / curl_rate;
    std::printf("client %.0f MiB/s, curl %.0f MiB/s, ratio %.2f\n", client_rate, curl_rate, client_rate / curl_rate);
  }
}

BENCHMARK(BM_DownloadVsCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
