// Reads of one large file of a loopback proftpd through the FTP provider's readers (the file
// readers of cache/, fed piece by piece by the provider's reads on pooled connections),
// against curl fetching the same file from the same server with the same credentials in the
// same run. QV_BENCH_FILE_MIB sets the file size (1024 by default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/ftp/apiftp.h"
#include "cache/disk_cache_store.h"
#include "cache/entry_reader.h"
#include "core/runtime.h"
#include "support/proftpd_peer.h"
#include "support/memory_provider.h"
#include "support/test_support.h"

namespace {

// Times reading one file over FTP through an EntryReaderRegistry in kReadSize blocks, either in
// order on one thread or shuffled across four, and then times curl fetching the whole file. Setup
// runs once: it starts the server, writes the file, configures the provider and lists the folder
// to obtain the file's entry, leaving a message in error if a step fails. For each iteration
// run_against_curl makes a new registry, passes the offsets to read_blocks and calls curl_secs.
// Because body_byte computes the content from the offset alone, blocks can be checked without
// keeping a copy of the file.
constexpr std::uint64_t kReadSize = 1048576;
// The content repeats with this odd period, so that no two blocks look alike by alignment.
constexpr std::uint64_t kPeriod = 1048573;

std::uint64_t file_size() {
  const char* v = std::getenv("QV_BENCH_FILE_MIB");
  const std::uint64_t mib = v ? std::strtoull(v, nullptr, 10) : 1024;
  // At least 8 MiB: a setting of 2, or text that parses to 0, still gives 8,388,608 bytes.
  return std::max<std::uint64_t>(mib, 8) * 1048576;
}

// Gives letters from 'A' to 'u'. Offset 0 gives 'A', while offset 1048576, the start of the second
// block, is 3 past the period and gives 'D', so a block delivered at the wrong offset can be
// noticed.
char body_byte(std::uint64_t x) { return static_cast<char>('A' + (x % kPeriod) % 53); }

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double mib_per_s(std::uint64_t bytes, double secs) { return static_cast<double>(bytes) / secs / 1048576.0; }

// Members are destroyed in reverse order, so the entry, the provider and its registration go
// before the runtime, and the server goes last.
struct Setup {
  std::uint64_t size = file_size();
  qv::test::ProFtpd server;
  qv::Runtime runtime{"qv-bench-ftp", 4, 16};
  qv::test::RegisteredProviders registered;
  std::shared_ptr<qv::FtpAPI> api;
  qv::EntryHandle file;
  std::string error;

  Setup() {
    if (!server.ready()) {
      error = "proftpd did not start: " + server.log();
      return;
    }
    {
      // Two periods long, so that a full chunk could start at any phase without running past the
      // end. The loop advances one period at a time; an 8 MiB file is eight full chunks and a last
      // one of 24 bytes.
      std::string period(kPeriod * 2, '\0');
      for (std::uint64_t i = 0; i < period.size(); ++i) period[i] = body_byte(i);
      std::ofstream out(server.home() / "big.bin", std::ios::binary);
      for (std::uint64_t at = 0; at < size;) {
        const std::uint64_t n = std::min<std::uint64_t>(kPeriod, size - at);
        out.write(period.data() + at % kPeriod, static_cast<std::streamsize>(n));
        at += n;
      }
    }
    server.own(server.home() / "big.bin");
    qv::FtpLoginInfo login;
    login.host = "127.0.0.1";
    login.port = server.port();
    login.username = qv::test::ProFtpd::kUser;
    login.password = qv::test::ProFtpd::kPassword;
    api = std::make_shared<qv::FtpAPI>(login, qv::default_downloader_config());
    // The current settings are read back and two of them changed, so the others keep their values.
    qv::CloudAPIDownloaderConfig config = api->downloader_config();
    config.max_download_threads = 4;
    config.max_buffer_pool_size_mb = 256;
    api->set_downloader_config(config);
    registered.add(api);
    auto root = qv::test::make_vfs_root();
    auto top = qv::entry_new(qv::new_entry("/", "FTP", qv::FileType::Directory, 0), *api);
    qv::entry_set_parent(*top, root);
    auto listed = qv::block_on(runtime, api->get_subfiles(top, true));
    // Exactly one item is expected, the file just written; any other count is treated as a setup
    // failure, as front() below would otherwise be empty or ambiguous.
    if (!listed || listed->size() != 1) {
      error = listed ? "the listing does not show the file" : listed.error().message();
      return;
    }
    file = listed->front();
    qv::entry_set_parent(*file, top);
  }

  // Times the whole curl process, including its start, connection and login. Returns -1 if it
  // exits with an error.
  double curl_secs() {
    const auto start = std::chrono::steady_clock::now();
    const std::string cmd = fmt::format("curl -s -f -o /dev/null -u '{}:{}' ftp://127.0.0.1:{}/big.bin",
                                        qv::test::ProFtpd::kUser, qv::test::ProFtpd::kPassword, server.port());
    if (std::system(cmd.c_str()) != 0) return -1;
    return seconds_since(start);
  }

  bool read_blocks(qv::EntryReaderRegistry& registry, const std::vector<std::uint64_t>& offsets, int threads) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // Thread t takes offsets t, t + threads, and so on, so the threads share the list without
        // locking: with 1024 blocks and 4 threads, each reads 256. A failure in one thread stops
        // the others before their next block.
        for (std::size_t i = t; i < offsets.size() && ok; i += threads) {
          const std::uint64_t off = offsets[i];
          const std::uint64_t len = std::min(kReadSize, size - off);
          qv::PendingRead pending;
          // There are three outcomes: an error, bytes available at once, or an empty value, in
          // which case pending holds the read that finish_read must complete.
          auto now = registry.read_data_now(pending, std::nullopt, file, off, len, 1);
          qv::Result<qv::SharedBytes> r = qv::SharedBytes{};
          if (!now) {
            r = qv::fail(now.error());
          } else if (*now) {
            r = std::move(**now);
          } else {
            r = qv::block_on(runtime, registry.finish_read(std::move(pending)));
          }
          // The length is compared first, so the two index accesses stay in bounds. Checking just
          // the first and last byte keeps verification cheap inside the timed section.
          if (!r || r->size != len || r->data()[0] != static_cast<std::uint8_t>(body_byte(off)) ||
              r->data()[len - 1] != static_cast<std::uint8_t>(body_byte(off + len - 1))) {
            ok = false;
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    return ok;
  }

  std::vector<std::uint64_t> sequential_offsets() const {
    std::vector<std::uint64_t> v;
    for (std::uint64_t off = 0; off < size; off += kReadSize) v.push_back(off);
    return v;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void run_against_curl(benchmark::State& state, bool random) {
  auto& s = setup();
  if (auto why = qv::test::ProFtpd::missing(false)) {
    state.SkipWithError(why->c_str());
    return;
  }
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  qv::install_disk_cache_store(nullptr);
  double ours = 0, theirs = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // A new registry per iteration, so that readers kept by the previous one are not reused.
    auto registry = std::make_shared<qv::EntryReaderRegistry>();
    auto offsets = s.sequential_offsets();
    // The fixed seed gives the same shuffled order in each iteration.
    if (random) std::shuffle(offsets.begin(), offsets.end(), std::mt19937_64(7));
    const auto start = std::chrono::steady_clock::now();
    const bool ok = s.read_blocks(*registry, offsets, random ? 4 : 1);
    const double secs = seconds_since(start);
    // Readers are stopped after the clock is read but before the result is checked, so they are
    // also stopped when a read failed and do not run on beside curl.
    for (auto& [path, reader] : registry->snapshot()) qv::quit_entry_reader(*reader);
    if (!ok) {
      state.SkipWithError("a read failed");
      return;
    }
    // Only the provider's time is reported as the iteration time; curl's goes into the counters.
    state.SetIterationTime(secs);
    const double curl = s.curl_secs();
    if (curl <= 0) {
      state.SkipWithError("curl failed");
      return;
    }
    ours += secs;
    theirs += curl;
    bytes += s.size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // Both rates use the same byte count, so the ratio equals curl's time over ours: 1024 MiB in 2 s
  // against 1 s is 512 / 1024 = 0.5.
  const double a = mib_per_s(bytes, ours), b = mib_per_s(bytes, theirs);
  state.counters["MiBps"] = a;
  state.counters["curl_MiBps"] = b;
  state.counters["ratio"] = a / b;
  std::printf("%s: %.0f MiB/s, curl %.0f MiB/s, ratio %.2f\n", random ? "4 random readers" : "sequential read", a, b,
              a / b);
}

void BM_FtpSequentialReadVsCurl(benchmark::State& state) { run_against_curl(state, false); }
void BM_FtpRandomReadersVsCurl(benchmark::State& state) { run_against_curl(state, true); }

BENCHMARK(BM_FtpSequentialReadVsCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FtpRandomReadersVsCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
