// Reads of one large cloud file through the file readers, against references measured in the
// same run: curl fetching the same file from the same loopback server (sequential reads and
// four parallel random readers), and a direct read of the cache file (reads served from the
// disk cache). QV_BENCH_FILE_MIB sets the file size (1024 by default).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <random>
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

#include "cache/disk_cache_store.h"
#include "cache/entry_reader.h"
#include "reader_bench.h"
#include "core/runtime.h"
#include "net/http_client.h"
#include "support/memory_provider.h"
#include "support/test_support.h"

namespace {

using namespace qv::bench;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The body repeats with the pattern's period, so the server holds one small buffer.
// Serves the file at any URL, whole (200) or by "Range: bytes=s-e" (206), on four threads.
class RangeServer {
 public:
  explicit RangeServer(std::uint64_t size) : size_(size), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    period_.resize(kPeriod * 2);
    for (std::uint64_t i = 0; i < period_.size(); ++i) period_[i] = body_byte(i);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RangeServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/file", acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      // The head and the body go out as separate writes: without this the body's first
      // segment waits for the client's delayed acknowledgement.
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, session(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> session(tcp::socket s) {
    try {
      asio::streambuf buf;
      while (true) {
        const std::size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::use_awaitable);
        std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
        buf.consume(n);
        std::uint64_t start = 0, end = size_ - 1;
        std::string status = "200 OK", extra;
        if (auto at = head.find("Range: bytes="); at != std::string::npos) {
          start = std::strtoull(head.c_str() + at + 13, nullptr, 10);
          const auto dash = head.find('-', at + 13);
          if (dash != std::string::npos && std::isdigit(static_cast<unsigned char>(head[dash + 1]))) {
            end = std::min(end, static_cast<std::uint64_t>(std::strtoull(head.c_str() + dash + 1, nullptr, 10)));
          }
          status = "206 Partial Content";
          extra = fmt::format("Content-Range: bytes {}-{}/{}\r\n", start, end, size_);
        }
        const std::string reply_head =
            fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n{}Content-Type: application/octet-stream\r\n\r\n",
                        status, end - start + 1, extra);
        co_await asio::async_write(s, asio::buffer(reply_head), asio::use_awaitable);
        // The body in pieces of at most one period, each a view of the prepared bytes.
        std::vector<asio::const_buffer> pieces;
        for (std::uint64_t x = start; x <= end;) {
          const std::uint64_t n_piece = std::min(end + 1 - x, kPeriod);
          pieces.emplace_back(period_.data() + x % kPeriod, n_piece);
          x += n_piece;
          if (pieces.size() == 16 || x > end) {
            co_await asio::async_write(s, pieces, asio::use_awaitable);
            pieces.clear();
          }
        }
      }
    } catch (const std::exception&) {
    }
  }

  std::uint64_t size_;
  std::string period_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

class UrlAccount : public qv::test::MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  std::shared_ptr<qv::HttpClient> client;
  std::shared_ptr<qv::HttpClient> data_http_client(bool) const override { return client; }
};

// One account, one file on the loopback server, and a reader registry on its own runtime.
struct Setup {
  std::uint64_t size = file_size();
  RangeServer server{size};
  qv::Runtime runtime{"qv-bench-rd", 4, 16};
  qv::test::RegisteredProviders registered;
  std::shared_ptr<UrlAccount> account;
  std::shared_ptr<qv::Entry> file;
  qv::test::TempDir dir;

  Setup() {
    account = std::make_shared<UrlAccount>("BenchHttp", "bench", qv::DataSourceType::HttpUrl);
    account->client = qv::build_http_client();
    account->downloader.max_download_threads = 4;
    account->downloader.max_buffer_pool_size_mb = 256;
    registered.add(account);
    const std::string url = server.url();
    account->account().url_for = [url](const std::string&) {
      qv::DownloadUrlInfo info;
      info.url = url;
      info.user_agent = "qv-bench";
      info.obtained_at = std::chrono::system_clock::now();
      return info;
    };
    account->add("root", "big.bin", false, qv::Bytes{}, "big");
    file = qv::entry_new(qv::new_entry("big", "big.bin", qv::FileType::RegularFile, size), *account);
    auto folder = qv::test::mount_account(*account, qv::test::make_vfs_root());
    qv::entry_set_parent(*file, folder);
  }

  double curl_secs() {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(fmt::format("curl -s -o /dev/null {}", server.url()).c_str()) != 0) return -1;
    return seconds_since(start);
  }

  // Reads the blocks at `offsets` through `registry`, from `threads` threads splitting them;
  // false when a read fails or returns wrong bytes.
};

Setup& setup() {
  static Setup s;
  return s;
}

void run_against_curl(benchmark::State& state, bool random) {
  auto& s = setup();
  run_reads_against(state, s.runtime, s.file, s.size, random, [&] { return s.curl_secs(); }, "curl");
}

void BM_SequentialReadVsCurl(benchmark::State& state) { run_against_curl(state, false); }
void BM_RandomReadersVsCurl(benchmark::State& state) { run_against_curl(state, true); }

// The file is read once to fill the disk cache; then fresh readers read it from the cache,
// against reads of the cache file itself with the same block size.
void BM_CachedReadVsDirectRead(benchmark::State& state) {
  auto& s = setup();
  const std::string root = (s.dir.path() / "file_buffer_cache").string();
  auto store = std::make_shared<qv::DiskCacheStore>(root, 0, [](std::string_view) {
    return std::optional<qv::DiskCacheFolderSetting>(qv::DiskCacheFolderSetting{});
  });
  qv::install_disk_cache_store(store);
  {
    // The writers drop chunks when the disk falls behind the downloads (a busy machine): read
    // the blocks the cache still misses again, while each pass still gains some.
    const auto decision = store->rules_allow(*s.file);
    std::size_t last_missing = SIZE_MAX;
    for (int pass = 0; pass < 30 && !store->covers(decision, 0, s.size); ++pass) {
      std::vector<std::uint64_t> missing;
      for (auto off : block_offsets(s.size)) {
        if (!store->covers(decision, off, std::min(kReadSize, s.size - off))) missing.push_back(off);
      }
      if (missing.size() >= last_missing && pass >= 6) break;
      last_missing = missing.size();
      auto filler = std::make_shared<qv::EntryReaderRegistry>();
      if (!read_blocks(s.runtime, *filler, s.file, s.size, missing, 1)) {
        state.SkipWithError("filling read failed");
        return;
      }
      for (auto& [path, reader] : filler->snapshot()) qv::quit_entry_reader(*reader);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (store->writer_count() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!store->covers(decision, 0, s.size)) {
      state.SkipWithError("the cache did not take the whole file (disk full or writes dropped)");
      return;
    }
  }
  const std::string path = store->path_of(qv::cache_identity_text(store->rules_allow(*s.file)));
  double ours = 0, direct = 0;
  std::uint64_t bytes = 0;
  std::vector<char> block(kReadSize);
  auto read_directly = [&] {
    const auto d0 = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (std::uint64_t off = 0; fd >= 0 && off < s.size; off += kReadSize) {
      if (::pread(fd, block.data(), std::min(kReadSize, s.size - off), static_cast<off_t>(64 + off)) <= 0) break;
    }
    if (fd >= 0) ::close(fd);
    return seconds_since(d0);
  };
  // Both sides read from the page cache: one untimed pass brings the file in.
  (void)read_directly();
  for (auto _ : state) {
    const double direct_secs = read_directly();

    auto registry = std::make_shared<qv::EntryReaderRegistry>();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = read_blocks(s.runtime, *registry, s.file, s.size, block_offsets(s.size), 1);
    const double secs = seconds_since(start);
    for (auto& [p, reader] : registry->snapshot()) qv::quit_entry_reader(*reader);
    if (!ok) {
      state.SkipWithError("a cached read failed");
      return;
    }
    state.SetIterationTime(secs);
    ours += secs;
    direct += direct_secs;
    bytes += s.size;
  }
  qv::install_disk_cache_store(nullptr);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  report(state, "cached read", mib_per_s(bytes, ours), mib_per_s(bytes, direct), "direct");
}

BENCHMARK(BM_SequentialReadVsCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RandomReadersVsCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CachedReadVsDirectRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
