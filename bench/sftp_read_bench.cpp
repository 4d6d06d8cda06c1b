// Reads of one large file of an SFTP account through the file readers, against OpenSSH's sftp
// client fetching the same file from the same loopback sshd in the same run. Both log in with
// the same key. QV_BENCH_FILE_MIB sets the file size (1024 by default), QV_BENCH_THREADS the
// readers' downloader threads (the SFTP default, 2, without it). Needs root (the sshd
// of the tests' support/sshd_peer.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/sftp/apisftp.h"
#include "cache/disk_cache_store.h"
#include "cache/entry_reader.h"
#include "reader_bench.h"
#include "core/globalvars.h"
#include "core/runtime.h"
#include "support/memory_provider.h"
#include "support/sshd_peer.h"
#include "support/test_support.h"

namespace {

using namespace qv::bench;

struct Setup {
  std::uint64_t size = file_size();
  qv::test::SshdPeer peer;
  qv::test::TempDir dir;
  std::string key_file;
  qv::Runtime runtime{"qv-bench-sftp", 4, 16};
  qv::test::RegisteredProviders registered;
  std::shared_ptr<qv::SftpAPI> api;
  std::shared_ptr<qv::Entry> file;
  std::string error;

  Setup() {
    if (auto missing = qv::test::SshdPeer::missing_prerequisite()) {
      error = *missing;
      return;
    }
    qv::set_data_dir(dir.path().string());
    if (!peer.start()) {
      error = "sshd did not start: " + peer.log();
      return;
    }
    write_pattern_file(peer.data_folder() / "big.bin", size);
    const std::string key = peer.make_client_key("ed25519", "openssh", "");
    key_file = (dir.path() / "client_key").string();
    {
      std::ofstream out(key_file);
      out << key;
    }
    std::filesystem::permissions(key_file, std::filesystem::perms(0600));
    qv::SftpLoginInfo login{"127.0.0.1", peer.port(), qv::test::SshdPeer::kUser, {}, key, {},
                            peer.data_folder().string()};
    auto config = qv::sftp_default_downloader_config();
    if (const char* t = std::getenv("QV_BENCH_THREADS")) config.max_download_threads = static_cast<std::uint8_t>(std::atoi(t));
    api = std::make_shared<qv::SftpAPI>(login, config);
    registered.add(api);
    auto folder = qv::entry_new(qv::new_entry("/", "SFTP", qv::FileType::Directory, 0), *api);
    qv::entry_set_parent(*folder, qv::test::make_vfs_root());
    file = qv::entry_new(qv::new_entry("/big.bin", "big.bin", qv::FileType::RegularFile, size), *api);
    qv::entry_set_parent(*file, folder);
  }

  double client_secs() {
    const std::string batch = (dir.path() / "batch").string();
    {
      std::ofstream out(batch);
      out << fmt::format("get {} /dev/null\n", (peer.data_folder() / "big.bin").string());
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string command = fmt::format(
        "sftp -q -b {} -P {} -i {} -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "{}@127.0.0.1 > /dev/null 2>&1",
        batch, peer.port(), key_file, qv::test::SshdPeer::kUser);
    if (qv::test::run_shell(command) != 0) return -1;
    return seconds_since(start);
  }
};

Setup* made = nullptr;

Setup& setup() {
  static Setup s;
  made = &s;
  return s;
}

void BM_SequentialReadVsSftpClient(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  run_reads_against(state, s.runtime, s.file, s.size, false, [&] { return s.client_secs(); }, "sftp");
}

// The provider's own reads, one after another, without the readers: what one connection gives.
void BM_ProviderReadsVsSftpClient(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  run_provider_reads_against(state, s.runtime, *s.api, s.file, s.size, [&] { return s.client_secs(); }, "sftp client");
}

BENCHMARK(BM_ProviderReadsVsSftpClient)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SequentialReadVsSftpClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

// The sessions close before exit: OpenSSL, first set up by the first connection, installs its
// exit handler after the static Setup, so that handler runs first and the session's goodbye
// would need an RNG that is gone.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (made && made->api) made->api->close_all_connections();
  return 0;
}
