// Listing a folder of many files through the file-system layer, against readdir + fstatat of
// the same folder in the same run: cold (the provider lists; the listing enters the directory
// cache), refreshed (the provider lists again and the listing is merged into the cached one),
// warm (the directory cache answers) and after a restart (a new cache loads the folder from its
// database). Counters give each time per iteration and its ratio to readdir + fstatat,
// the restart listing's speed against a raw SQLite scan of the same rows (load_vs_scan), and
// the time of building the folder's entries alone (entries_ratio).
//
// The folder is the local-folder provider's, seen through a wrapper that keeps listings in the
// directory cache (the local-folder provider itself bypasses it). QV_BENCH_LIST_FILES (default
// 100000) sets the size.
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
#include <thread>
#include <vector>

#include "api/localfs/apilocalfile.h"
#include "api/provider_registry.h"
#include "core/runtime.h"
#include "fs/fs_ops.h"
#include "store/dir_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The local folder's listing, kept in the directory cache.
class CachedLocalFolder : public qv::CloudStorageApi {
 public:
  explicit CachedLocalFolder(std::shared_ptr<qv::LocalFsAPI> local) : local_(std::move(local)) {}
  std::string diagnostic() const override { return "CachedLocalFolder"; }
  qv::CloudStorageApiHandle clone_box() const override { return std::make_shared<CachedLocalFolder>(*this); }
  std::string api_name() const override { return "BenchFolder"; }
  std::string api_type() const override { return "BenchFolder"; }
  std::string api_user() const override { return "bench"; }
  std::string nick_name() const override { return "bench"; }
  std::string root_id() const override { return "/"; }
  qv::DataSourceType data_source_type() const override { return local_->data_source_type(); }
  std::optional<qv::HashType> hash_type() const override { return std::nullopt; }
  qv::Capabilities capabilities() const override {
    auto caps = local_->capabilities();
    caps.bypass_dir_cache = false;
    caps.is_local = false;
    return caps;
  }
  qv::ApiTask<void> delete_by_id(std::string, bool) const override {
    co_return qv::fail(qv::ErrorKind::Unsupported, "the benchmark folder is read-only");
  }
  qv::ApiTask<std::vector<qv::EntryHandle>> get_subfiles(qv::EntryHandle folder, bool force) const override {
    return local_->get_subfiles(std::move(folder), force);
  }

 private:
  std::shared_ptr<qv::LocalFsAPI> local_;
};

struct Data {
  std::filesystem::path root;
  std::filesystem::path many;
  std::uint64_t file_count = 0;
  std::shared_ptr<qv::LocalFsAPI> local;
  std::shared_ptr<CachedLocalFolder> wrapper;
  std::unique_ptr<qv::Runtime> runtime;

  Data() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-fsbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    many = root / "many";
    const char* v = std::getenv("QV_BENCH_LIST_FILES");
    file_count = v && *v ? std::strtoull(v, nullptr, 10) : 100000;
    std::filesystem::create_directory(many);
    for (std::uint64_t i = 0; i < file_count; ++i) {
      const auto name = many / ("file-" + std::to_string(i) + ".dat");
      const int f = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (f < 0) std::abort();
      ::close(f);
    }
    local = std::make_shared<qv::LocalFsAPI>(root.string());
    wrapper = std::make_shared<CachedLocalFolder>(local);
    auto table = std::make_shared<qv::ProviderTable>();
    table->add(local);
    table->add(wrapper);
    qv::set_provider_lookup(table);
    runtime = qv::create_runtime("qv-fsbench", 2);
  }
  ~Data() {
    runtime.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::shared_ptr<qv::DirCache> open_cache() const {
    qv::DirCacheOptions o;
    o.db_dir = root / "db";
    o.persistence = [] { return true; };
    o.now = [] { return std::chrono::system_clock::now(); };
    o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    o.lifetime_secs = [](const std::string&) { return std::uint64_t{3600}; };
    o.start_maintenance = false;
    o.max_entries = 0;
    auto c = qv::DirCache::create(std::move(o));
    if (!c) std::abort();
    return *c;
  }
  // A file system whose root lists one folder, "/many", of the wrapper.
  qv::VirtualFs make_fs(std::shared_ptr<qv::DirCache> cache) const {
    qv::VirtualFs fs;
    qv::EntryAttr a;
    a.id = root.string();
    a.name = "/";
    a.filetype = qv::FileType::Directory;
    auto top = qv::entry_new(a, *wrapper);
    top->is_root = true;
    fs.root = top;
    a.id = many.string();
    a.name = "many";
    auto folder = qv::entry_new(a, *wrapper);
    qv::entry_set_parent(*folder, fs.root);
    cache->put_folder("/", qv::CachedFolder{{folder}, qv::file_time_now()});
    fs.dir_cache = std::move(cache);
    return fs;
  }
  std::size_t list(qv::VirtualFs& fs, bool force) const {
    auto r = qv::block_on(*runtime, qv::read_dir(std::nullopt, fs, "/many", force, false, false));
    return r ? r->size() : 0;
  }
};

Data& data() {
  static Data d;
  return d;
}

std::uint64_t readdir_fstatat(const Data& d) {
  DIR* dir = ::opendir(d.many.c_str());
  std::uint64_t n = 0;
  while (const dirent* de = ::readdir(dir)) {
    const std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    ::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW);
    benchmark::DoNotOptimize(st.st_size);
    ++n;
  }
  ::closedir(dir);
  return n;
}

// Building the folder's entries alone, on a thread of its own as the listings do (the share of
// the cold and restart listings that the entry model sets).
double build_entries(const Data& d) {
  double seconds = 0;
  std::thread([&] {
    const auto t0 = Clock::now();
    std::vector<qv::EntryHandle> entries;
    entries.reserve(d.file_count);
    for (std::uint64_t i = 0; i < d.file_count; ++i) {
      qv::EntryAttr a;
      a.name = "file-" + std::to_string(i) + ".dat";
      a.id = d.many.string() + "/" + a.name;
      a.filetype = qv::FileType::RegularFile;
      entries.push_back(qv::entry_new(std::move(a), *d.local));
    }
    seconds = seconds_since(t0);
  }).join();
  return seconds;
}

// The reference for the load after a restart: the same rows read straight from the files
// table (as bench/dir_cache_bench.cpp reads them).
std::uint64_t raw_scan(qv::DirCache& cache) {
  auto conn = cache.pool()->get();
  if (!conn) std::abort();
  auto id = (*conn)->prepare("SELECT id FROM cached_item WHERE path = ?");
  if (!id || !id->bind(1, std::string("/many")) || id->step().value_or(qv::sqlite::Step::Done) != qv::sqlite::Step::Row)
    std::abort();
  auto st = (*conn)->prepare("SELECT * FROM files WHERE parent_id = ? ORDER BY name");
  if (!st || !st->bind(1, id->column_int64(0))) std::abort();
  std::uint64_t rows = 0;
  while (st->step().value_or(qv::sqlite::Step::Done) == qv::sqlite::Step::Row) {
    std::string a = st->column_text(0), b = st->column_text(2), c = st->column_text(14);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(st->column_int64(4));
    ++rows;
  }
  return rows;
}

void BM_ListThroughTheLayer(benchmark::State& state) {
  Data& d = data();
  readdir_fstatat(d);
  double reference = 0, cold = 0, refresh = 0, warm = 0, restart = 0, scan = 0, entries = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (readdir_fstatat(d) != d.file_count) state.SkipWithError("direct listing short");
    reference += seconds_since(t0);

    std::error_code ec;
    std::filesystem::remove_all(d.root / "db", ec);
    auto cache = d.open_cache();
    auto fs = d.make_fs(cache);
    t0 = Clock::now();
    if (d.list(fs, true) != d.file_count) state.SkipWithError("cold listing short");
    const double c = seconds_since(t0);
    cold += c;
    state.SetIterationTime(c);

    // Listed again from the provider while the cache holds the folder: the listing is merged
    // into the cached one.
    cache->flush();
    t0 = Clock::now();
    if (d.list(fs, true) != d.file_count) state.SkipWithError("refresh listing short");
    refresh += seconds_since(t0);

    t0 = Clock::now();
    if (d.list(fs, false) != d.file_count) state.SkipWithError("warm listing short");
    warm += seconds_since(t0);

    cache->flush();
    cache->stop();
    fs.dir_cache.reset();
    cache.reset();
    auto reopened = d.open_cache();
    auto fs2 = d.make_fs(reopened);
    t0 = Clock::now();
    if (d.list(fs2, false) != d.file_count) state.SkipWithError("restart listing short");
    restart += seconds_since(t0);
    t0 = Clock::now();
    if (raw_scan(*reopened) != d.file_count) state.SkipWithError("raw scan short");
    scan += seconds_since(t0);
    reopened->stop();
    entries += build_entries(d);
  }
  const auto it = static_cast<double>(state.iterations());
  state.counters["readdir_stat_s"] = reference / it;
  state.counters["cold_s"] = cold / it;
  state.counters["refresh_s"] = refresh / it;
  state.counters["warm_s"] = warm / it;
  state.counters["restart_s"] = restart / it;
  state.counters["cold_ratio"] = cold / reference;
  state.counters["refresh_ratio"] = refresh / reference;
  state.counters["warm_ratio"] = warm / reference;
  state.counters["restart_ratio"] = restart / reference;
  state.counters["entries_ratio"] = entries / reference;
  // The load's speed as a share of the raw scan's (1: as fast as the scan).
  state.counters["scan_s"] = scan / it;
  state.counters["load_vs_scan"] = scan / restart;
  state.SetItemsProcessed(static_cast<std::int64_t>(d.file_count) * state.iterations());
}
BENCHMARK(BM_ListThroughTheLayer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
