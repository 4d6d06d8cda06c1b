// One large written file through the whole upload road (queued task, its row, the dispatcher,
// the upload worker, the local-folder provider's upload and the completion) against `cp` of
// the same file in the same run. Each iteration: `cp` writes the file's temporary copy (the
// reference time), then that copy is uploaded (the measured time). Counters: cp_s, upload_s
// and ratio upload / cp; the provider's copy is on the disk when it ends (synced before each
// progress record), so cp_sync_s (cp, then fdatasync of the copy) and ratio_to_cp_sync
// compare with a copy that is on the disk too, and speed_to_cp_sync is its inverse (the
// upload's throughput over that copy's, above 1 is faster).
//
// Size: QV_BENCH_UPLOAD_MIB (default 1024). Data lives in a temporary folder removed at exit.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/download_task_info.h"
#include "api/localfs/apilocalfile.h"
#include "api/provider_registry.h"
#include "config/settings.h"
#include "core/globalvars.h"
#include "core/runtime.h"
#include "entry/local_tmp_file.h"
#include "store/user_data_db.h"
#include "transfers/transfer_dispatcher.h"
#include "transfers/upload_queue.h"
#include "transfers/upload_workers.h"

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

bool sync_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool run_cp(const std::filesystem::path& from, const std::filesystem::path& to) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("cp", "cp", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Data {
  std::filesystem::path root, source, temp, cloud;
  std::uint64_t size = 0;
  std::shared_ptr<qv::LocalFsAPI> dest;
  qv::EntryHandle dest_root;
  std::shared_ptr<qv::sqlite::Pool> pool;
  qv::TransferManagerHandle manager;
  std::unique_ptr<qv::Runtime> runtime;
  int count = 0;

  Data() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-upload-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    source = root / "source.bin";
    temp = root / "data" / "temp";
    cloud = root / "cloud";
    std::filesystem::create_directories(temp);
    std::filesystem::create_directories(cloud);
    size = env_number("QV_BENCH_UPLOAD_MIB", 1024) << 20;

    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<unsigned char> chunk(8 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<unsigned char>(i * 131 + 7);
    for (std::uint64_t off = 0; off < size; off += chunk.size()) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - off));
      if (::pwrite(fd, chunk.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) std::abort();
    }
    ::close(fd);

    qv::set_data_dir((root / "data").string());
    auto s = qv::system_settings_clone();
    s.temp_file_location = temp;
    s.upload_delay_secs = 0;
    s.upload_ignored_extensions = {};
    qv::replace_system_settings(s);
    pool = *qv::build_user_data_db_pool(root / "data");
    manager = *qv::init_transfer_tasks_db(pool, std::nullopt);
    dest = std::make_shared<qv::LocalFsAPI>(cloud.string());
    auto table = std::make_shared<qv::ProviderTable>();
    table->add(dest);
    qv::set_provider_lookup(table);
    qv::EntryAttr a;
    a.id = cloud.string();
    a.filetype = qv::FileType::Directory;
    dest_root = qv::entry_new_qualified(a, *dest);
    qv::install_localfs_upload_hooks(manager);
    runtime = qv::create_runtime("qv-bench", 4);
  }
  ~Data() {
    qv::set_localfs_upload_hooks({});
    manager.reset();
    runtime.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Queues the temporary file as a written file of the cloud folder and runs the dispatcher
  // until its task is gone; true when the cloud copy has the whole size.
  bool upload(const std::filesystem::path& tmp, const std::string& name) {
    auto task = [&]() -> boost::asio::awaitable<void> {
      auto e = qv::entry_new(qv::new_entry(std::nullopt, name, qv::FileType::RegularFile, 0), *dest);
      qv::entry_set_parent(*e, dest_root);
      std::vector<qv::ByteRange> ranges{{0, size - 1}};
      if (!co_await qv::entry_bind_local_file(e, tmp.string(), ranges)) co_return;
      co_await qv::add_upload_task(qv::own_process_caller("bench"), manager, e, true);
    };
    qv::block_on(*runtime, task());
    for (int i = 0; i < 100 && qv::upload_task_count(*manager) > 0; ++i) {
      qv::block_on(*runtime, [](qv::TransferManagerHandle m) -> boost::asio::awaitable<void> {
        qv::dispatcher_pass(m);
        co_return;
      }(manager));
      for (const auto& [k, t] : qv::snapshot_upload_tasks(*manager)) {
        if (auto w = t->worker.get()) (void)w->wait_for(std::chrono::minutes(10));
      }
    }
    std::error_code ec;
    return qv::upload_task_count(*manager) == 0 && std::filesystem::file_size(cloud / name, ec) == size;
  }
};

Data& data() {
  static Data d;
  return d;
}

void BM_UploadLargeFile(benchmark::State& state) {
  Data& d = data();
  run_cp(d.source, d.root / "warm.bin");  // the page cache holds the source for every copy
  std::filesystem::remove(d.root / "warm.bin");
  double cp = 0, cp_sync = 0, upload = 0;
  for (auto _ : state) {
    const std::string name = "up" + std::to_string(d.count++) + ".bin";
    const auto tmp = d.temp / name;
    auto t0 = Clock::now();
    if (!run_cp(d.source, tmp)) state.SkipWithError("cp failed");
    cp += seconds_since(t0);
    {
      const auto synced = d.root / "synced.bin";
      const auto t1 = Clock::now();
      if (!run_cp(d.source, synced) || !sync_file(synced)) state.SkipWithError("cp with sync failed");
      cp_sync += seconds_since(t1);
      std::filesystem::remove(synced);
    }
    t0 = Clock::now();
    if (!d.upload(tmp, name)) state.SkipWithError("upload incomplete");
    const double u = seconds_since(t0);
    upload += u;
    state.SetIterationTime(u);
    std::filesystem::remove(d.cloud / name);
  }
  const auto it = static_cast<double>(state.iterations());
  state.counters["cp_s"] = cp / it;
  state.counters["upload_s"] = upload / it;
  state.counters["cp_sync_s"] = cp_sync / it;
  state.counters["ratio"] = upload / cp;
  state.counters["ratio_to_cp_sync"] = upload / cp_sync;
  state.counters["speed_to_cp_sync"] = cp_sync / upload;
  state.SetBytesProcessed(static_cast<std::int64_t>(d.size) * state.iterations());
}
BENCHMARK(BM_UploadLargeFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
