// The management service's gRPC transport against Debian's grpc++ doing the same work in the same
// run: both servers answer GetSpaceInfo (decode the request, build the reply) and stream 100,000
// SubFilesReply items from GetSubFiles, and one grpc++ client drives both over h2c on loopback.
// Reports unary calls per second with 64 calls in flight, stream items per second, and the
// ratios (ours / grpc++); the goal is 1.0 or better. The grpc++ client always announces gzip,
// so both servers compress their replies.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "core/runtime.h"
#include "grpc/grpc_web.h"
#include "grpc/method_table.h"
#include "grpc/service.h"
#include "quorvalent.grpc.pb.h"
#include "quorvalent.pb.h"
#include "server/listener.h"
#include "server/router.h"
#include "server/web_server.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Runs two servers in one process, the project's own and a grpc++ one, and has the same grpc++
// client code drive each with identical work. Both build their replies with space_of and item_of,
// so the difference measured lies in the transport and dispatch around them. Fixture starts the
// servers once on loopback ports chosen by the system. compare makes a stub for each, runs an
// untimed round on both, then alternates timed rounds and reports the two rates and their ratio. A
// round, unary_round or stream_round, returns the seconds it took, or a negative number on
// failure.
constexpr int kConcurrentCalls = 64;
constexpr int kUnaryCalls = 64 * 1000;
constexpr int kStreamItems = 100'000;

// The work both servers do for one call.
quorvalent::SpaceInfo space_of(const quorvalent::FileRequest& r) {
  quorvalent::SpaceInfo s;
  s.set_total_space(1ull << 40);
  // The 13-character path "/bench/folder" gives 53,248 bytes used. The total is never zero, which
  // lets unary_round recognise a reply that was not filled in.
  s.set_used_space(r.path().size() * 4096);
  s.set_free_space(s.total_space() - s.used_space());
  return s;
}

// Each reply carries a single file, so stream items and files count the same. Item 3 is
// "file-3.bin" with size 3072.
quorvalent::SubFilesReply item_of(const std::string& folder, int i) {
  quorvalent::SubFilesReply reply;
  quorvalent::QuorvalentFile* f = reply.add_sub_files();
  f->set_name(fmt::format("file-{}.bin", i));
  f->set_full_path_name(fmt::format("{}/file-{}.bin", folder, i));
  f->set_size(static_cast<std::uint64_t>(i) * 1024);
  return reply;
}

// Produces replies one at a time as the server asks for them, so the whole listing is never held
// in memory. It keeps its own copy of the folder, independent of the request message. After the
// last item, next() keeps returning an empty optional, which ends the stream.
class ItemStream final : public qv::grpc::MessageStream {
 public:
  explicit ItemStream(std::string folder) : folder_(std::move(folder)) {}
  asio::awaitable<std::optional<std::expected<qv::grpc::MessagePtr, qv::grpc::Status>>> next() override {
    if (next_ == kStreamItems) co_return std::nullopt;
    co_return std::make_unique<quorvalent::SubFilesReply>(item_of(folder_, next_++));
  }

 private:
  std::string folder_;
  int next_ = 0;
};

// Handlers are registered by method name and receive the base Message type. The static_casts are
// unchecked, so each name must stay paired with its request type: GetSpaceInfo with FileRequest,
// GetSubFiles with ListSubFileRequest.
std::shared_ptr<qv::grpc::QuorvalentFileSrv> our_handlers() {
  auto h = std::make_shared<qv::grpc::QuorvalentFileSrv>();
  h->set_unary("GetSpaceInfo", [](qv::grpc::CallContext&, const google::protobuf::Message& m)
                                   -> asio::awaitable<std::expected<qv::grpc::UnaryReply, qv::grpc::Status>> {
    co_return qv::grpc::UnaryReply{
        {}, std::make_unique<quorvalent::SpaceInfo>(space_of(static_cast<const quorvalent::FileRequest&>(m)))};
  });
  h->set_server_stream("GetSubFiles", [](qv::grpc::CallContext&, const google::protobuf::Message& m)
                                          -> asio::awaitable<std::expected<qv::grpc::StreamReply, qv::grpc::Status>> {
    co_return qv::grpc::StreamReply{
        {}, std::make_unique<ItemStream>(static_cast<const quorvalent::ListSubFileRequest&>(m).path())};
  });
  return h;
}

class ReferenceService final : public quorvalent::QuorvalentFileSrv::Service {
  grpc::Status GetSpaceInfo(grpc::ServerContext*, const quorvalent::FileRequest* r, quorvalent::SpaceInfo* out) override {
    *out = space_of(*r);
    return grpc::Status::OK;
  }
  grpc::Status GetSubFiles(grpc::ServerContext*, const quorvalent::ListSubFileRequest* r,
                           grpc::ServerWriter<quorvalent::SubFilesReply>* writer) override {
    for (int i = 0; i < kStreamItems; ++i) {
      // Write returns false once the stream is closed, for instance when the client has gone, so
      // producing more items would be wasted work.
      if (!writer->Write(item_of(r->path(), i))) break;
    }
    return grpc::Status::OK;
  }
};

// Our server (the service behind the gRPC-web bridge on the service's route; the authorisation
// layer is left out, as the reference has none) and the grpc++ server.
class Fixture {
 public:
  // ready_ becomes true only at the end, when both servers are up. If our listener cannot be
  // bound, the constructor returns early and compare skips the benchmark.
  Fixture() {
    auto router = std::make_shared<qv::http::Router>();
    const qv::grpc::QuorvalentFileSrvServer server(our_handlers());
    // The catch-all segment sends every method under the service prefix to the same handler.
    router->route(std::string(qv::grpc::kServicePathPrefix) + "{*rest}", qv::http::Router::any_method(),
                  qv::grpc::grpc_web_layer()(server.handler()));
    auto bound = qv::block_on(rt_, qv::bind_listener_with_retry(tcp::endpoint(asio::ip::address_v4::loopback(), 0), 0s));
    if (!bound) return;
    ours_ = bound->local_endpoint().port();
    task_ = qv::spawn(rt_, qv::http::serve_connections(std::move(*bound), router, nullptr, {}));

    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&reference_);
    // Compresses replies for a client that accepts gzip, as ours does.
    builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_GZIP);
    reference_server_ = builder.BuildAndStart();
    // The builder keeps a pointer to port and fills it in during BuildAndStart, so the value can
    // be read only after that call.
    reference_port_ = port;
    ready_ = reference_server_ && port > 0;
  }
  // Both servers are stopped before any member is destroyed. The wait gives the aborted task up to
  // five seconds to end while the runtime, declared first and so destroyed last, still exists.
  ~Fixture() {
    if (reference_server_) reference_server_->Shutdown();
    task_.abort();
    task_.wait_for(5s);
  }

  bool ready() const { return ready_; }
  std::uint16_t port(bool ours) const { return ours ? ours_ : static_cast<std::uint16_t>(reference_port_); }

 private:
  qv::Runtime rt_{"qv-grpc-bench", 4, 8};
  qv::WebServerTask task_;
  std::uint16_t ours_ = 0;
  // Declared before reference_server_, so the service outlives the server that holds a pointer to
  // it.
  ReferenceService reference_;
  std::unique_ptr<grpc::Server> reference_server_;
  int reference_port_ = 0;
  bool ready_ = false;
};

std::unique_ptr<quorvalent::QuorvalentFileSrv::Stub> stub_for(std::uint16_t port) {
  return quorvalent::QuorvalentFileSrv::NewStub(
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials()));
}

// kUnaryCalls calls, kConcurrentCalls in flight; seconds taken, negative when a call failed.
double unary_round(quorvalent::QuorvalentFileSrv::Stub& stub) {
  // Everything one asynchronous call needs until it completes. The callback's shared_ptr keeps it
  // alive, and each call gets a new one because a ClientContext cannot be reused for another call.
  struct Lane {
    grpc::ClientContext context;
    quorvalent::FileRequest request;
    quorvalent::SpaceInfo reply;
  };
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> started{0};
  // finished and failed are guarded by m; started is atomic, as callbacks increment it without the
  // lock.
  int finished = 0;
  bool failed = false;
  // Each completed call starts the next, so kConcurrentCalls chains keep that many calls in
  // flight. A chain retires when it draws a number at or past kUnaryCalls; started therefore ends
  // at 64,064, with 64 refused draws. A chain has one call open at a time, so once all have
  // retired, no call is outstanding.
  std::function<void()> start_one = [&] {
    if (started.fetch_add(1) >= kUnaryCalls) {
      std::lock_guard lock(m);
      // Notified with the mutex held, so the waiting thread cannot return and destroy the
      // condition variable on its stack during the call.
      if (++finished == kConcurrentCalls) cv.notify_one();
      return;
    }
    auto lane = std::make_shared<Lane>();
    lane->request.set_path("/bench/folder");
    stub.async()->GetSpaceInfo(&lane->context, &lane->request, &lane->reply, [&, lane](grpc::Status s) {
      if (!s.ok() || lane->reply.total_space() == 0) {
        std::lock_guard lock(m);
        // A failure is recorded but the chain goes on, so finished still reaches its target and
        // the wait below ends.
        failed = true;
      }
      start_one();
    });
  };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kConcurrentCalls; ++i) start_one();
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return finished == kConcurrentCalls; });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lock is still held here, so reading failed is synchronised with the callbacks.
  return failed ? -1 : secs;
}

// One stream of kStreamItems items read to the end; seconds taken, negative on failure.
double stream_round(quorvalent::QuorvalentFileSrv::Stub& stub) {
  grpc::ClientContext context;
  quorvalent::ListSubFileRequest request;
  request.set_path("/bench/many");
  const auto start = std::chrono::steady_clock::now();
  auto reader = stub.GetSubFiles(&context, request);
  quorvalent::SubFilesReply item;
  int items = 0;
  while (reader->Read(&item)) ++items;
  // Read returns false both at the end of the stream and on an error; Finish tells them apart. The
  // item count also catches a stream that ended early with an OK status.
  const grpc::Status s = reader->Finish();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return s.ok() && items == kStreamItems ? secs : -1;
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <typename Round>
void compare(benchmark::State& state, const char* what, double work_per_round, Round round) {
  Fixture& f = fixture();
  if (!f.ready()) {
    state.SkipWithError("a server did not start");
    return;
  }
  // The stubs live through the warm-up and all timed rounds, so the connections opened in the
  // warm-up can be reused.
  auto ours = stub_for(f.port(true));
  auto reference = stub_for(f.port(false));
  // One round each first, so connections and threads exist before the clock runs.
  if (round(*ours) < 0 || round(*reference) < 0) {
    state.SkipWithError("a warm-up round failed");
    return;
  }
  double ours_secs = 0, reference_secs = 0;
  for (auto _ : state) {
    // The two rounds run back to back in each iteration, so slow changes in machine speed affect
    // both sides alike.
    const double a = round(*ours);
    const double b = round(*reference);
    if (a < 0 || b < 0) {
      state.SkipWithError(a < 0 ? "a call to our server failed" : "a call to the grpc++ server failed");
      return;
    }
    // Only our round counts as the iteration time; the reference's time appears in the counters
    // alone.
    state.SetIterationTime(a);
    ours_secs += a;
    reference_secs += b;
  }
  // The work is the same for both, so the ratio is the reference's time over ours. Three unary
  // iterations make 192,000 calls: 4 s against 6 s gives 48,000/s, 32,000/s and a ratio of 1.5.
  const double n = work_per_round * static_cast<double>(state.iterations());
  const double ours_rate = n / ours_secs, reference_rate = n / reference_secs;
  state.counters["ours_per_s"] = ours_rate;
  state.counters["grpcpp_per_s"] = reference_rate;
  state.counters["ratio"] = ours_rate / reference_rate;
  std::printf("%s: ours %.0f/s, grpc++ %.0f/s, ratio %.2f\n", what, ours_rate, reference_rate,
              ours_rate / reference_rate);
}

void BM_UnaryCallsVsGrpcpp(benchmark::State& state) {
  // The 64 in this label is plain text and has to be changed together with kConcurrentCalls.
  compare(state, "unary calls (64 in flight)", kUnaryCalls, unary_round);
}

void BM_ServerStreamVsGrpcpp(benchmark::State& state) {
  compare(state, "server-stream items", kStreamItems, stream_round);
}

// Manual time is needed because each iteration also runs the reference round. The three iterations
// come on top of the warm-up.
BENCHMARK(BM_UnaryCallsVsGrpcpp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ServerStreamVsGrpcpp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
