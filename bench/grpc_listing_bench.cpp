// A 100,000-entry folder listed through GetSubFiles (the gRPC dispatch in this process: the
// caller's record, the listing, a QuorvalentFile per entry, serialisation and framing, the
// whole streamed body drained) against the same listing read from the file-system layer. The
// provider answers from memory, so both sides pay the same listing and the ratio (ours / the
// layer, above 1 is faster) is the cost of the gRPC path. QV_BENCH_LIST_FILES (default 100000)
// sets the size of that run; BM_GetSubFilesPerEntry gives the cost per entry of both sides at
// 10,000, 100,000 and 1,000,000 entries, which stays flat when nothing grows with the folder.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "api/provider_registry.h"
#include "core/globalvars.h"
#include "core/runtime.h"
#include "fs/fs_ops.h"
#include "grpc/file_handlers.h"
#include "grpc/framing.h"
#include "grpc/service.h"
#include "grpc/token_store.h"
#include "one_body.h"
#include "quorvalent.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The root holds one folder per listed size ("/n<count>"), as a real parent holds few entries:
// both sides locate the folder through it.
class MemoryFolder final : public qv::CloudStorageApi {
 public:
  std::vector<qv::EntryHandle> folders;
  std::map<std::string, std::vector<qv::EntryHandle>> children;  // by folder id
  std::string diagnostic() const override { return "MemoryFolder"; }
  qv::CloudStorageApiHandle clone_box() const override { return std::make_shared<MemoryFolder>(*this); }
  std::string api_name() const override { return "BenchFolder"; }
  std::string api_type() const override { return "BenchFolder"; }
  std::string api_user() const override { return "bench"; }
  std::string nick_name() const override { return "bench"; }
  std::string root_id() const override { return "/"; }
  qv::DataSourceType data_source_type() const override { return qv::DataSourceType::Virtual; }
  std::optional<qv::HashType> hash_type() const override { return std::nullopt; }
  qv::Capabilities capabilities() const override {
    qv::Capabilities caps;
    caps.is_cloud_api = true;
    caps.bypass_dir_cache = true;
    return caps;
  }
  qv::ApiTask<void> delete_by_id(std::string, bool) const override {
    co_return qv::fail(qv::ErrorKind::Unsupported, "read-only");
  }
  qv::ApiTask<std::vector<qv::EntryHandle>> get_subfiles(qv::EntryHandle folder, bool) const override {
    if (folder->is_root) co_return folders;
    const auto it = children.find(qv::entry_id(*folder));
    co_return it == children.end() ? std::vector<qv::EntryHandle>{} : it->second;
  }
};

struct Data {
  std::filesystem::path home;
  std::shared_ptr<MemoryFolder> provider = std::make_shared<MemoryFolder>();
  qv::VirtualFs fs;
  std::unique_ptr<qv::Runtime> runtime;
  std::shared_ptr<qv::grpc::QuorvalentFileSrv> handlers = std::make_shared<qv::grpc::QuorvalentFileSrv>();
  std::string token;

  Data() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-grpcbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    home = tmpl;
    qv::set_data_dir(home.string());
    auto table = std::make_shared<qv::ProviderTable>();
    table->add(provider);
    qv::set_provider_lookup(table);
    auto top = qv::entry_new(qv::new_entry("/", "/", qv::FileType::Directory, 0), *provider);
    top->is_root = true;
    fs.root = top;
    qv::grpc::set_file_handlers_vfs(&fs);
    qv::grpc::add_file_handlers(*handlers);
    token = qv::grpc::TOKEN_STORE()->device_token();
    runtime = qv::create_runtime("qv-grpcbench", 2);
  }
  ~Data() {
    qv::grpc::set_file_handlers_vfs(nullptr);
    runtime.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // The path of a folder of `count` files, made on first use.
  std::string folder_of(std::uint64_t count) {
    const std::string name = "n" + std::to_string(count);
    if (!provider->children.contains(name)) {
      auto folder = qv::entry_new(qv::new_entry(name, name, qv::FileType::Directory, 0), *provider);
      qv::entry_set_parent(*folder, fs.root);
      auto& files = provider->children[name];
      files.reserve(count);
      for (std::uint64_t i = 0; i < count; ++i) {
        auto e = qv::entry_new(qv::new_entry("id-" + std::to_string(i), "file-" + std::to_string(i) + ".dat",
                                             qv::FileType::RegularFile, i),
                               *provider);
        qv::entry_set_parent(*e, folder);
        files.push_back(e);
      }
      provider->folders.push_back(folder);
    }
    return "/" + name;
  }

  std::size_t list_fs(const std::string& path) {
    auto r = qv::block_on(*runtime, qv::read_dir(std::nullopt, fs, path, false, false, false));
    return r ? r->size() : 0;
  }

  // The bytes of the whole GetSubFiles response body.
  std::size_t list_grpc(const std::string& path) {
    quorvalent::ListSubFileRequest req;
    req.set_path(path);
    qv::http::Request request;
    request.method = "POST";
    request.path = "/quorvalent.QuorvalentFileSrv/GetSubFiles";
    request.headers.add("content-type", "application/grpc");
    request.headers.add("authorization", "Bearer " + token);
    request.body = std::make_shared<qv::bench::OneBody>(*qv::grpc::frame_message(req.SerializeAsString(), false));
    const qv::grpc::QuorvalentFileSrvServer server(handlers);
    return qv::block_on(*runtime, [&]() -> boost::asio::awaitable<std::size_t> {
      auto response = co_await server.dispatch(request);
      std::size_t bytes = 0;
      if (!response.body) co_return 0;
      while (true) {
        auto chunk = co_await response.body->next();
        if (!chunk || !*chunk) break;
        bytes += (*chunk)->size();
      }
      co_return bytes;
    }());
  }
};

Data& data() {
  static Data d;
  return d;
}

struct Timing {
  double layer = 0;  // seconds per listing
  double grpc = 0;
  std::size_t bytes = 0;
};

// Both sides in turn, each iteration; the gRPC side is the iteration's time.
Timing time_both(benchmark::State& state, std::uint64_t count) {
  Data& d = data();
  const std::string path = d.folder_of(count);
  // Once untimed: the first call opens the stores the records read (file properties, tokens).
  (void)d.list_fs(path);
  (void)d.list_grpc(path);
  Timing t;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (d.list_fs(path) != count) state.SkipWithError("layer listing short");
    t.layer += seconds_since(t0);
    t0 = Clock::now();
    t.bytes = d.list_grpc(path);
    const double g = seconds_since(t0);
    t.grpc += g;
    state.SetIterationTime(g);
    if (t.bytes < count * 20) state.SkipWithError("gRPC body short");
  }
  const auto it = static_cast<double>(state.iterations());
  t.layer /= it;
  t.grpc /= it;
  state.counters["layer_s"] = t.layer;
  state.counters["grpc_s"] = t.grpc;
  state.counters["ratio"] = t.layer / t.grpc;
  state.counters["body_MB"] = static_cast<double>(t.bytes) / 1e6;
  return t;
}

std::uint64_t listed_files() {
  const char* v = std::getenv("QV_BENCH_LIST_FILES");
  return v && *v ? std::strtoull(v, nullptr, 10) : 100000;
}

void BM_GetSubFilesAgainstTheLayer(benchmark::State& state) {
  const std::uint64_t count = listed_files();
  const Timing t = time_both(state, count);
  std::printf("GetSubFiles of %llu entries: ours %.1f ms, the layer %.1f ms, ratio %.2f\n",
              static_cast<unsigned long long>(count), t.grpc * 1e3, t.layer * 1e3, t.layer / t.grpc);
}
BENCHMARK(BM_GetSubFilesAgainstTheLayer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GetSubFilesPerEntry(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  const Timing t = time_both(state, count);
  const double n = static_cast<double>(count);
  state.counters["grpc_ns_per_entry"] = t.grpc * 1e9 / n;
  state.counters["layer_ns_per_entry"] = t.layer * 1e9 / n;
  std::printf("GetSubFiles per entry at %llu entries: ours %.0f ns, the layer %.0f ns, ratio %.2f\n",
              static_cast<unsigned long long>(count), t.grpc * 1e9 / n, t.layer * 1e9 / n, t.layer / t.grpc);
}
BENCHMARK(BM_GetSubFilesPerEntry)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
