// Reads of one large file of a loopback Apache mod_dav through the WebDAV provider's readers
// (the file readers of cache/, fed by the provider's download addresses with its Basic
// header), against curl fetching the same file from the same server with the same credentials
// in the same run. QV_BENCH_FILE_MIB sets the file size (1024 by default).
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

#include "api/webdav/apiwebdav.h"
#include "cache/disk_cache_store.h"
#include "cache/entry_reader.h"
#include "reader_bench.h"
#include "core/runtime.h"
#include "support/apache_dav.h"
#include "support/memory_provider.h"
#include "support/test_support.h"

namespace {

using namespace qv::bench;


// Everything both benchmarks share. The constructor stops at the first failure and leaves its
// reason in error; an empty error means that file is ready to read.
struct Setup {
  std::uint64_t size = file_size();
  // The lambda runs at once, because the options have to be complete when the server member is
  // constructed, before the constructor body.
  qv::test::ApacheDav server{[] {
    qv::test::ApacheDav::Options o;
    o.path = "/dav/";
    return o;
  }()};
  qv::Runtime runtime{"qv-bench-dav", 4, 16};
  qv::test::RegisteredProviders registered;
  std::shared_ptr<qv::WebDavAPI> api;
  qv::EntryHandle file;
  std::string error;

  Setup() {
    if (!server.ready()) {
      error = "apache2 did not start: " + server.error_log();
      return;
    }
    write_pattern_file(server.data() / "big.bin", size);
    server.own(server.data() / "big.bin");
    auto made = qv::WebDavAPI::create(
        qv::WebDavLogin{server.url(), server.options().user, server.options().password, true});
    if (!made) {
      error = made.error().message();
      return;
    }
    api = *made;
    // Changes a copy of the current settings and hands it back, so the fields not named here keep
    // their values.
    qv::CloudAPIDownloaderConfig config = api->downloader_config();
    config.max_download_threads = 4;
    config.max_buffer_pool_size_mb = 256;
    api->set_downloader_config(config);
    registered.add(api);
    auto root = qv::test::make_vfs_root();
    auto top = qv::entry_new(qv::new_entry("/", "WebDAV", qv::FileType::Directory, 0), *api);
    qv::entry_set_parent(*top, root);
    auto listed = qv::block_on(runtime, api->get_subfiles(top, true));
    // big.bin is the one file put into the served folder, so any other count means the listing
    // cannot be relied on for front() below.
    if (!listed || listed->size() != 1) {
      error = listed ? "the listing does not show the file" : listed.error().message();
      return;
    }
    file = listed->front();
    qv::entry_set_parent(*file, top);
  }

  // Times a whole curl process, start-up included, and gives -1 on failure. -f turns an HTTP error
  // status into a non-zero exit, so an error page is not timed as a download. The file name is
  // appended directly, so the server's URL has to end in a slash.
  double curl_secs() {
    const auto start = std::chrono::steady_clock::now();
    const std::string cmd = fmt::format("curl -s -f -o /dev/null -u '{}:{}' {}big.bin", server.options().user,
                                        server.options().password, server.url());
    if (std::system(cmd.c_str()) != 0) return -1;
    return seconds_since(start);
  }

};

// Constructed by whichever benchmark runs first; the other one reuses the same server, file and
// runtime.
Setup& setup() {
  static Setup s;
  return s;
}

void run_against_curl(benchmark::State& state, bool random) {
  auto& s = setup();
  // Comes before the check of s.error so that a missing Apache is reported with its own reason and
  // not as a failed start.
  if (auto why = qv::test::ApacheDav::missing()) {
    state.SkipWithError(why->c_str());
    return;
  }
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  // The lambda may hold s by reference because it names the static Setup, which outlives the run.
  run_reads_against(state, s.runtime, s.file, s.size, random, [&] { return s.curl_secs(); }, "curl");
}

void BM_WebDavSequentialReadVsCurl(benchmark::State& state) { run_against_curl(state, false); }
void BM_WebDavRandomReadersVsCurl(benchmark::State& state) { run_against_curl(state, true); }

BENCHMARK(BM_WebDavSequentialReadVsCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WebDavRandomReadersVsCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
