// GetUploadFileList over 100,000 queued tasks: pages of 100 for a token held in a folder that
// holds half of them, filtered by a substring and a status, through the gRPC dispatch of this
// process (the caller's record, the permission test, the page, serialisation and framing, the
// body drained) against the same page built in-process by the list routine. Both walk the whole
// table for the matches and the byte totals, so the ratio (in-process time / gRPC time, 1 at
// best) is the cost of the gRPC path. Beside it, one pass of the transfer dispatcher over the
// same table, which holds the same lock for its whole walk. QV_BENCH_UPLOAD_TASKS sets the
// table size (default 100000).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/settings.h"
#include "core/globalvars.h"
#include "core/runtime.h"
#include "grpc/framing.h"
#include "grpc/service.h"
#include "grpc/token_store.h"
#include "grpc/transfer_list_handlers.h"
#include "one_body.h"
#include "quorvalent.pb.h"
#include "store/transfer_tasks_db.h"
#include "transfers/transfer_dispatcher.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr const char* kRoot = "/Bench/team";

std::uint64_t task_count() {
  if (const char* v = std::getenv("QV_BENCH_UPLOAD_TASKS")) return std::strtoull(v, nullptr, 10);
  return 100000;
}

struct Data {
  std::filesystem::path home;
  std::unique_ptr<qv::Runtime> runtime;
  std::shared_ptr<qv::grpc::QuorvalentFileSrv> handlers = std::make_shared<qv::grpc::QuorvalentFileSrv>();
  qv::TransferManagerHandle manager;
  std::string token = "bench-rooted-token";
  std::uint64_t tasks = task_count();

  Data() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-uploadlist-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    home = tmpl;
    qv::set_data_dir(home.string());
    runtime = qv::create_runtime("qv-uploadlist", 2);
    manager = *qv::MAIN_DB();
    // Paused tasks: the dispatcher's pass walks and counts them but starts nothing.
    manager->tasks.write([&](qv::TaskMap& map) {
      for (std::uint64_t i = 0; i < tasks; ++i) {
        qv::UploadTaskRecord r;
        r.entry_source = qv::make_source_content({});
        r.dest_path = i % 2 ? "/Bench/other" : kRoot;
        r.filename = "file-" + std::to_string(i) + ".bin";
        r.size = i;
        const qv::TransferStatus status = i % 4 < 2 ? qv::TransferState::Pause : qv::TransferState::Ignored;
        auto t = std::make_shared<qv::UploadTask>(qv::own_process_caller("bench"), status, status, 0,
                                                  qv::TransferTaskType::Upload, r, nullptr, manager->now(),
                                                  manager->now());
        map.insert(qv::upload_task_target_path(*t), t);
      }
    });
    qv::grpc::TokenPerms perms;
    perms.allow_get_transfer_tasks = true;
    qv::grpc::TOKEN_STORE()->put_api_token(token, qv::grpc::TokenData{std::nullopt, kRoot, perms, "bench", false, false});
    qv::grpc::add_transfer_list_handlers(*handlers);
  }
  ~Data() {
    runtime.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  static quorvalent::GetUploadFileListRequest request(std::uint32_t page) {
    quorvalent::GetUploadFileListRequest req;
    req.set_items_per_page(100);
    req.set_page_number(page);
    req.set_filter("/team/file-");
    req.set_status_filter(static_cast<std::int32_t>(qv::TransferState::Pause));
    return req;
  }

  std::size_t in_process(std::uint32_t page) {
    const auto out = qv::grpc::upload_file_list(*manager, request(page), kRoot, 0);
    return static_cast<std::size_t>(out.upload_files_size());
  }

  // The records in the reply body, read back from it.
  std::size_t through_grpc(std::uint32_t page) {
    qv::http::Request req;
    req.method = "POST";
    req.path = "/quorvalent.QuorvalentFileSrv/GetUploadFileList";
    req.headers.add("content-type", "application/grpc");
    req.headers.add("authorization", "Bearer " + token);
    req.body = std::make_shared<qv::bench::OneBody>(*qv::grpc::frame_message(request(page).SerializeAsString(), false));
    const qv::grpc::QuorvalentFileSrvServer server(handlers);
    const std::string body = qv::block_on(*runtime, [&]() -> boost::asio::awaitable<std::string> {
      auto response = co_await server.dispatch(req);
      std::string bytes;
      if (!response.body) co_return bytes;
      while (true) {
        auto chunk = co_await response.body->next();
        if (!chunk || !*chunk) break;
        bytes += **chunk;
      }
      co_return bytes;
    }());
    if (body.size() < 5) return 0;
    quorvalent::GetUploadFileListResult out;
    if (!out.ParseFromArray(body.data() + 5, static_cast<int>(body.size() - 5))) return 0;
    return static_cast<std::size_t>(out.upload_files_size());
  }
};

Data& data() {
  static Data d;
  return d;
}

void BM_UploadListPage(benchmark::State& state) {
  Data& d = data();
  // A quarter of the tasks match; pages walk through them.
  const std::uint32_t pages = static_cast<std::uint32_t>(d.tasks / 4 / 100);
  if (d.through_grpc(0) != 100 || d.in_process(0) != 100) state.SkipWithError("a page is not 100 records");
  double local = 0, grpc = 0, pass = 0;
  std::uint32_t page = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (d.in_process(page) != 100) state.SkipWithError("in-process page short");
    local += seconds_since(t0);
    t0 = Clock::now();
    if (d.through_grpc(page) != 100) state.SkipWithError("gRPC page short");
    const double g = seconds_since(t0);
    grpc += g;
    state.SetIterationTime(g);
    t0 = Clock::now();
    qv::block_on(*d.runtime, [&]() -> boost::asio::awaitable<void> {
      qv::dispatcher_pass(d.manager);
      co_return;
    }());
    pass += seconds_since(t0);
    page = pages ? (page + 1) % pages : 0;
  }
  const auto it = static_cast<double>(state.iterations());
  state.counters["tasks"] = static_cast<double>(d.tasks);
  state.counters["grpc_calls_per_s"] = it / grpc;
  state.counters["in_process_per_s"] = it / local;
  state.counters["ratio"] = local / grpc;
  state.counters["dispatcher_pass_ms"] = pass / it * 1000.0;
}
BENCHMARK(BM_UploadListPage)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
