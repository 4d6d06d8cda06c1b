// Loading and serving a cached folder of 100,000 entries, beside a plain SQLite scan of the
// same rows in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "api/api.h"
#include "api/provider_registry.h"
#include "store/dir_cache.h"

namespace {

using namespace qv;

// Builds one cache database on disk, with kEntries rows under "/A/big", and times three ways of
// getting at them: a raw SQLite scan, a load into a DirCache, and a lookup of the folder once it
// is loaded. The Fixture behind fixture() writes the rows once, through a first DirCache, and the
// benchmarks then open caches of their own over the same directory. The load benchmark takes its
// ratio from a scan run inside its own loop, while the lookup benchmark divides by the scan rate
// the Fixture measured during setup.
constexpr int kEntries = 100000;

// A provider with fixed answers, there so that entries have an API to be created with. It lists
// nothing itself: the listings are merged in by Fixture. delete_by_id reports success without
// deleting anything.
class Account final : public CloudStorageApi {
 public:
  std::string diagnostic() const override { return "Account"; }
  CloudStorageApiHandle clone_box() const override { return std::make_shared<Account>(*this); }
  std::string api_name() const override { return "Drive"; }
  std::string api_type() const override { return "Drive"; }
  std::string api_user() const override { return "u"; }
  std::string nick_name() const override { return {}; }
  std::string root_id() const override { return "0"; }
  DataSourceType data_source_type() const override { return DataSourceType::HttpUrl; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override { return {}; }
  ApiTask<void> delete_by_id(std::string, bool) const override { co_return Result<void>{}; }
};

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<Account> api = std::make_shared<Account>();
  std::shared_ptr<Entry> root;
  std::shared_ptr<Entry> account;
  double plain_rows_per_sec = 0;

  // Entries are linked from the top down (root, account, big, files) and "/A" is merged before
  // "/A/big", so a parent is in place before its children. The flush has to precede
  // measure_plain_scan, which reads the rows from the database and not from the cache's memory.
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto table = std::make_shared<ProviderTable>();
    table->add(api);
    set_provider_lookup(table);
    root = entry_default();
    attr_set_name(root->cells().attrib, "/");
    account = entry_new(new_entry("acct", "A", FileType::Directory, 0), *api);
    entry_set_parent(*account, root);
    auto cache = open();
    auto big = entry_new(new_entry("big", "big", FileType::Directory, 0), *api);
    entry_set_parent(*big, account);
    cache->merge_listing_into_cache("/A", {big}, false, false);
    std::vector<EntryHandle> children;
    children.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) {
      // Entry i has size i, and its number is not zero-padded, so ordering by name differs from
      // insertion order: "file-10.dat" sorts before "file-2.dat".
      auto e = entry_new(new_entry("id" + std::to_string(i), "file-" + std::to_string(i) + ".dat",
                                   FileType::RegularFile, static_cast<std::uint64_t>(i)),
                         *api);
      entry_set_parent(*e, big);
      children.push_back(std::move(e));
    }
    cache->merge_listing_into_cache("/A/big", std::move(children), false, false);
    cache->flush();
    plain_rows_per_sec = measure_plain_scan(*cache);
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // runs at process exit because the fixture is a static.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Each call makes a separate DirCache over the same directory and seeds "/" with the shared
  // account entry. Maintenance stays off so that it cannot run inside a timed loop.
  std::shared_ptr<DirCache> open() {
    DirCacheOptions o;
    o.db_dir = dir;
    o.persistence = [] { return true; };
    o.start_maintenance = false;
    auto c = DirCache::create(std::move(o)).value();
    c->put_folder("/", CachedFolder{{account}, file_time_now()});
    return c;
  }

  // The reference: the same rows read straight from the files table.
  static std::int64_t plain_scan(DirCache& cache) {
    auto conn = cache.pool()->get().value();
    auto id = conn->prepare("SELECT id FROM cached_item WHERE path = ?").value();
    (void)id.bind(1, std::string("/A/big"));
    (void)id.step();
    const auto parent = id.column_int64(0);
    // The columns are read by position below (0, 2, 4 and 14), so a change in the column order of
    // files changes what this scan measures.
    auto st = conn->prepare("SELECT * FROM files where parent_id = ? order by name").value();
    (void)st.bind(1, parent);
    std::int64_t rows = 0;
    // A failing step is turned into Done, so an error ends the scan with a lower row count.
    while (st.step().value_or(sqlite::Step::Done) == sqlite::Step::Row) {
      std::string a = st.column_text(0), b = st.column_text(2), c = st.column_text(14);
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      benchmark::DoNotOptimize(c);
      benchmark::DoNotOptimize(st.column_int64(4));
      ++rows;
    }
    return rows;
  }
  static double measure_plain_scan(DirCache& cache) {
    const auto start = std::chrono::steady_clock::now();
    std::int64_t rows = 0;
    // Three passes are averaged by total rows over total time, 300,000 rows when each pass is
    // complete.
    for (int i = 0; i < 3; ++i) rows += plain_scan(cache);
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    return static_cast<double>(rows) / d.count();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PlainSqliteScan(benchmark::State& state) {
  auto& f = fixture();
  auto cache = f.open();
  std::int64_t rows = 0;
  for (auto _ : state) rows += Fixture::plain_scan(*cache);
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_PlainSqliteScan)->Unit(benchmark::kMillisecond);

// Each load is paired with a plain scan of the same rows right after it, so that the ratio
// holds while the machine's speed drifts.
void BM_LoadCachedFolder(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t rows = 0, scanned = 0;
  double seconds = 0, scan_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new cache per iteration makes the load go to the database instead of finding the folder
    // left by the previous round. Opening it is untimed.
    auto cache = f.open();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (!cache->load_items_from_db("/A/big")) state.SkipWithError("load failed");
    // This separate clock covers the load alone; the library's timer also includes the get_folder
    // call below.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rows += static_cast<std::int64_t>(cache->get_folder("/A/big")->children.size());
    state.PauseTiming();
    const auto scan_start = std::chrono::steady_clock::now();
    scanned += Fixture::plain_scan(*cache);
    scan_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - scan_start).count();
    // Dropped while timing is paused, so that releasing the cache is not charged to the load.
    cache.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(rows);
  // Guards the divisions. For example, 100,000 rows loaded in 0.2 s and scanned in 0.1 s give
  // 500,000 / 1,000,000 = 0.5.
  if (seconds > 0 && scanned > 0)
    state.counters["ratio_to_plain_scan"] =
        (static_cast<double>(rows) / seconds) / (static_cast<double>(scanned) / scan_seconds);
}
BENCHMARK(BM_LoadCachedFolder)->Unit(benchmark::kMillisecond);

void BM_ServeCachedFolder(benchmark::State& state) {
  auto& f = fixture();
  auto cache = f.open();
  (void)cache->load_items_from_db("/A/big");
  std::int64_t rows = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto folder = cache->get_folder("/A/big");
    // Counts the children without visiting them, so the rate reflects handing out the folder, not
    // walking its entries.
    rows += static_cast<std::int64_t>(folder->children.size());
    benchmark::DoNotOptimize(folder);
  }
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  state.SetItemsProcessed(rows);
  state.counters["ratio_to_plain_scan"] = (static_cast<double>(rows) / d.count()) / f.plain_rows_per_sec;
}
BENCHMARK(BM_ServeCachedFolder)->Unit(benchmark::kMillisecond);

}  // namespace
