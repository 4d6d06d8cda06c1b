// A 100,000-entry folder listed through GetSubFiles (the gRPC dispatch in this process: the
// caller's record, the listing, a QuorvalentFile per entry, serialisation and framing, the
// whole streamed body drained) against the same listing read from the file-system layer. The
// provider answers from memory, so both sides pay the same listing and the ratio is the cost of
// the gRPC path. QV_BENCH_LIST_FILES (default 100000) sets the size.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
#include "quorvalent.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class MemoryFolder final : public qv::CloudStorageApi {
 public:
  std::vector<qv::EntryHandle> children;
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
  qv::ApiTask<std::vector<qv::EntryHandle>> get_subfiles(qv::EntryHandle, bool) const override {
    co_return children;
  }
};

struct Data {
  std::filesystem::path home;
  std::uint64_t file_count = 0;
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
    const char* v = std::getenv("QV_BENCH_LIST_FILES");
    file_count = v && *v ? std::strtoull(v, nullptr, 10) : 100000;
    auto table = std::make_shared<qv::ProviderTable>();
    table->add(provider);
    qv::set_provider_lookup(table);
    auto top = qv::entry_new(qv::new_entry("/", "/", qv::FileType::Directory, 0), *provider);
    top->is_root = true;
    fs.root = top;
    auto folder = qv::entry_new(qv::new_entry("many", "many", qv::FileType::Directory, 0), *provider);
    qv::entry_set_parent(*folder, fs.root);
    fs.local_entries->insert("/many", folder);
    for (std::uint64_t i = 0; i < file_count; ++i) {
      auto e = qv::entry_new(qv::new_entry("id-" + std::to_string(i), "file-" + std::to_string(i) + ".dat",
                                           qv::FileType::RegularFile, i),
                             *provider);
      qv::entry_set_parent(*e, folder);
      provider->children.push_back(e);
    }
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

  std::size_t list_fs() {
    auto r = qv::block_on(*runtime, qv::read_dir(std::nullopt, fs, "/many", false, false, false));
    return r ? r->size() : 0;
  }

  // The bytes of the whole GetSubFiles response body.
  std::size_t list_grpc() {
    quorvalent::ListSubFileRequest req;
    req.set_path("/many");
    qv::http::Request request;
    request.method = "POST";
    request.path = "/quorvalent.QuorvalentFileSrv/GetSubFiles";
    request.headers.add("content-type", "application/grpc");
    request.headers.add("authorization", "Bearer " + token);
    request.body = std::make_shared<OneBody>(*qv::grpc::frame_message(req.SerializeAsString(), false));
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

  class OneBody final : public qv::http::BodyReader {
   public:
    explicit OneBody(std::string data) : data_(std::move(data)) {}
    boost::asio::awaitable<qv::http::BodyChunk> read(std::size_t) override {
      if (done_) co_return std::optional<std::string>{};
      done_ = true;
      co_return std::optional<std::string>(data_);
    }

   private:
    std::string data_;
    bool done_ = false;
  };
};

Data& data() {
  static Data d;
  return d;
}

void BM_GetSubFilesAgainstTheLayer(benchmark::State& state) {
  Data& d = data();
  double layer = 0, grpc = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (d.list_fs() != d.file_count) state.SkipWithError("layer listing short");
    layer += seconds_since(t0);
    t0 = Clock::now();
    bytes = d.list_grpc();
    const double g = seconds_since(t0);
    grpc += g;
    state.SetIterationTime(g);
    if (bytes < d.file_count * 20) state.SkipWithError("gRPC body short");
  }
  const auto it = static_cast<double>(state.iterations());
  state.counters["layer_s"] = layer / it;
  state.counters["grpc_s"] = grpc / it;
  state.counters["ratio"] = grpc / layer;
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_GetSubFilesAgainstTheLayer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
