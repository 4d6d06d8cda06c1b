// The local-folder provider against the same data read directly, in the same run: reading a
// large file in 1 MiB requests (pread) and listing a folder of many files (readdir). The
// counters give each side's time per iteration and the ratio provider / direct.
//
// The data is made in a temporary folder on first use and removed at exit. Sizes:
// QV_BENCH_READ_MIB (default 1024) and QV_BENCH_LIST_FILES (default 100000).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/localfs/apilocalfile.h"
#include "api/provider_registry.h"
#include "core/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
// Both sides ask for the same amount at a time, so a 1024 MiB file costs each 1024 full requests,
// if none comes back short, and one more that finds the end.
constexpr std::uint64_t kRequest = 1 << 20;

// The fallback covers an unset or empty variable only; text without a number gives 0.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The benchmark's data and the provider over it.
struct Data {
  std::filesystem::path root;
  std::filesystem::path big_file;
  std::filesystem::path many;
  std::uint64_t big_size = 0;
  std::uint64_t file_count = 0;
  std::shared_ptr<qv::LocalFsAPI> api;
  std::unique_ptr<qv::Runtime> runtime;

  Data() {
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    big_file = root / "big.bin";
    many = root / "many";
    big_size = env_number("QV_BENCH_READ_MIB", 1024) << 20;
    file_count = env_number("QV_BENCH_LIST_FILES", 100000);

    const int fd = ::open(big_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<unsigned char> chunk(8 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<unsigned char>(i * 131 + 7);
    for (std::uint64_t off = 0; off < big_size; off += chunk.size()) {
      // The last piece may be shorter: 10 MiB is written as 8 MiB and 2 MiB. A short write counts
      // as a failure and aborts.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), big_size - off));
      if (::pwrite(fd, chunk.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) std::abort();
    }
    ::close(fd);

    std::filesystem::create_directory(many);
    // Empty files with distinct names, so file_count is exactly what a full listing must return.
    for (std::uint64_t i = 0; i < file_count; ++i) {
      const auto name = many / ("file-" + std::to_string(i) + ".dat");
      const int f = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (f < 0) std::abort();
      ::close(f);
    }

    api = std::make_shared<qv::LocalFsAPI>(root.string());
    auto table = std::make_shared<qv::ProviderTable>();
    table->add(api);
    qv::set_provider_lookup(table);
    runtime = qv::create_runtime("qv-bench", 2);
  }
  ~Data() {
    // The runtime goes before the files its tasks worked on. The error_code form keeps a failed
    // removal from throwing out of the destructor.
    runtime.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Builds the entry from the path alone, without looking at the disk. The size isn't filled in;
  // read_provider finds the end of the file by reading until nothing comes.
  qv::EntryHandle entry(const std::filesystem::path& path, qv::FileType type) const {
    qv::EntryAttr a;
    a.id = path.string();
    a.name = path.filename().string();
    a.filetype = type;
    return qv::entry_new(a, *api);
  }
};

Data& data() {
  static Data d;
  return d;
}

std::uint64_t read_direct(const Data& d) {
  const int fd = ::open(d.big_file.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<unsigned char> buf(kRequest);
  std::uint64_t total = 0;
  for (;;) {
    // The offset advances by what pread returned, so a short read loses nothing. An error ends the
    // loop as the end of the file does, and shows as a total below big_size.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(total));
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
  return total;
}

std::uint64_t read_provider(const Data& d) {
  auto file = d.entry(d.big_file, qv::FileType::RegularFile);
  // The coroutine reaches d and file through the closure, so the closure is a named local that
  // outlives block_on.
  auto task = [&]() -> boost::asio::awaitable<std::uint64_t> {
    // The same 1 goes to open_file, read and close_file and has to change in all three together.
    if (!co_await d.api->open_file(file, 1, 0)) co_return 0;
    std::uint64_t total = 0;
    for (;;) {
      // A failed read and the end of the file both leave the loop by break, so close_file runs
      // either way once the file is open.
      auto bytes = co_await d.api->read(file, 1, total, kRequest);
      if (!bytes || bytes->empty()) break;
      total += bytes->size();
      benchmark::DoNotOptimize(bytes->data());
    }
    co_await d.api->close_file(file, 1);
    co_return total;
  };
  return qv::block_on(*d.runtime, task());
}

std::uint64_t list_direct(const Data& d, bool with_stat) {
  DIR* dir = ::opendir(d.many.c_str());
  std::uint64_t n = 0;
  while (const dirent* de = ::readdir(dir)) {
    const std::string_view name(de->d_name);
    // readdir returns the two dot entries as well; counting them would make the total file_count +
    // 2.
    if (name == "." || name == "..") continue;
    if (with_stat) {
      // Looked up relative to the open folder, so the kernel need not walk the full path for each
      // file, and a symbolic link is examined itself.
      struct stat st {};
      ::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW);
      benchmark::DoNotOptimize(st.st_size);
    }
    ++n;
  }
  ::closedir(dir);
  return n;
}

std::uint64_t list_provider(const Data& d) {
  auto folder = d.entry(d.many, qv::FileType::Directory);
  auto listed = qv::block_on(*d.runtime, d.api->get_subfiles(folder, false));
  return listed ? listed->size() : 0;
}

void BM_ReadLargeFile(benchmark::State& state) {
  Data& d = data();
  read_direct(d);  // the page cache holds the file for both sides
  double direct = 0, provider = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (read_direct(d) != d.big_size) state.SkipWithError("direct read short");
    direct += seconds_since(t0);
    t0 = Clock::now();
    if (read_provider(d) != d.big_size) state.SkipWithError("provider read short");
    const double p = seconds_since(t0);
    provider += p;
    state.SetIterationTime(p);
  }
  const auto it = static_cast<double>(state.iterations());
  state.counters["direct_s"] = direct / it;
  state.counters["provider_s"] = provider / it;
  // A ratio of times, so above 1 means the provider is slower: 0.3 s against 0.2 s gives 1.5. The
  // sums can be divided as they are, since both cover the same iterations.
  state.counters["ratio"] = provider / direct;
  state.SetBytesProcessed(static_cast<std::int64_t>(d.big_size) * state.iterations());
}
BENCHMARK(BM_ReadLargeFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ListLargeFolder(benchmark::State& state) {
  Data& d = data();
  // An untimed pass with stat, so that the first timed listing isn't the one that fills the
  // kernel's name and inode caches.
  list_direct(d, true);
  double readdir_only = 0, readdir_stat = 0, provider = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (list_direct(d, false) != d.file_count) state.SkipWithError("direct listing short");
    readdir_only += seconds_since(t0);
    t0 = Clock::now();
    list_direct(d, true);
    readdir_stat += seconds_since(t0);
    t0 = Clock::now();
    if (list_provider(d) != d.file_count) state.SkipWithError("provider listing short");
    const double p = seconds_since(t0);
    provider += p;
    state.SetIterationTime(p);
  }
  const auto it = static_cast<double>(state.iterations());
  state.counters["readdir_s"] = readdir_only / it;
  state.counters["readdir_stat_s"] = readdir_stat / it;
  state.counters["provider_s"] = provider / it;
  // Two baselines: names alone, and names plus one fstatat per file. With 40 ms, 160 ms and a
  // provider time of 200 ms the ratios are 200 / 40 = 5 and 200 / 160 = 1.25.
  state.counters["ratio"] = provider / readdir_only;
  state.counters["ratio_vs_stat"] = provider / readdir_stat;
  state.SetItemsProcessed(static_cast<std::int64_t>(d.file_count) * state.iterations());
}
BENCHMARK(BM_ListLargeFolder)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
