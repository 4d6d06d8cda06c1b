// Reads of one large file of an SMB account through the file readers, against Samba's
// smbclient fetching the same file from the same loopback smbd in the same run. Both log in
// with the same user and password (smbclient through its PASSWD variable). QV_BENCH_FILE_MIB
// sets the file size (1024 by default), QV_BENCH_THREADS the readers' downloader threads (the
// default, 2, without it). Needs root (the smbd of the tests' support/smbd_peer.h) and smbclient.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/smb/apismb.h"
#include "core/globalvars.h"
#include "core/runtime.h"
#include "platform/captured_run.h"
#include "reader_bench.h"
#include "support/memory_provider.h"
#include "support/smbd_peer.h"
#include "support/test_support.h"

namespace {

using namespace qv::bench;

struct Setup {
  std::uint64_t size = file_size();
  qv::test::SmbdPeer peer;
  qv::test::TempDir dir;
  qv::Runtime runtime{"qv-bench-smb", 4, 16};
  qv::test::RegisteredProviders registered;
  std::shared_ptr<qv::SmbAPI> api;
  std::shared_ptr<qv::Entry> file;
  std::string error;

  Setup() {
    if (auto missing = qv::test::SmbdPeer::missing_prerequisite()) {
      error = *missing;
      return;
    }
    if (::access("/usr/bin/smbclient", X_OK) != 0) {
      error = "/usr/bin/smbclient is missing (smbclient)";
      return;
    }
    qv::set_data_dir(dir.path().string());
    if (!peer.start()) {
      error = "smbd did not start: " + peer.log();
      return;
    }
    write_pattern_file(peer.share_folder() / "big.bin", size);
    qv::SmbLoginInfo login{"127.0.0.1", qv::test::SmbdPeer::kShare, peer.port(), qv::test::SmbdPeer::kUser,
                           qv::test::SmbdPeer::kPassword};
    auto config = qv::default_downloader_config();
    if (const char* t = std::getenv("QV_BENCH_THREADS")) config.max_download_threads = static_cast<std::uint8_t>(std::atoi(t));
    api = std::make_shared<qv::SmbAPI>(login, config);
    registered.add(api);
    // Without the library's thread functions every read waits for the one before.
    std::printf("SMB reads on several connections at once: %s\n", qv::smb::reads_run_in_parallel() ? "yes" : "no");
    auto folder = qv::entry_new(qv::new_entry("/", "SMB", qv::FileType::Directory, 0), *api);
    qv::entry_set_parent(*folder, qv::test::make_vfs_root());
    file = qv::entry_new(qv::new_entry("/big.bin", "big.bin", qv::FileType::RegularFile, size), *api);
    qv::entry_set_parent(*file, folder);
  }

  double client_secs() {
    const auto start = std::chrono::steady_clock::now();
    auto run = qv::run_and_capture(
        "/usr/bin/smbclient",
        {fmt::format("//127.0.0.1/{}", qv::test::SmbdPeer::kShare), "-p", std::to_string(peer.port()), "-s", peer.conf(),
         "-U", qv::test::SmbdPeer::kUser, "-c", "get big.bin /dev/null"},
        {{"PASSWD", qv::test::SmbdPeer::kPassword}});
    if (!run || run->status != 0) return -1;
    return seconds_since(start);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_SequentialReadVsSmbclient(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  run_reads_against(state, s.runtime, s.file, s.size, false, [&] { return s.client_secs(); }, "smbclient");
}

void BM_RandomReadsVsSmbclient(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  run_reads_against(state, s.runtime, s.file, s.size, true, [&] { return s.client_secs(); }, "smbclient");
}

// The provider's own reads, one after another, without the readers: what one context gives.
void BM_ProviderReadsVsSmbclient(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  run_provider_reads_against(state, s.runtime, *s.api, s.file, s.size, [&] { return s.client_secs(); }, "smbclient");
}

BENCHMARK(BM_ProviderReadsVsSmbclient)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SequentialReadVsSmbclient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RandomReadsVsSmbclient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
