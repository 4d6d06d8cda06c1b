// Static-file throughput of the web server, side by side with nginx serving the same 1 GiB file
// from the same folder in the same run. curl fetches the file from each server in turn, over
// HTTP/1.1 and over h2 (cleartext, prior knowledge). Reports both rates and the ratio
// (ours / nginx) per protocol; the goal is 0.8 or better.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "core/runtime.h"
#include "server/listener.h"
#include "server/router.h"
#include "server/web_server.h"

// POSIX leaves the declaration of environ to the program. Fixture passes it to posix_spawnp, so
// nginx inherits this process's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Has to stay a multiple of the 1 MiB block that Fixture writes, here 1024 blocks, because fetch
// rejects a transfer whose size differs by even one byte.
constexpr std::uint64_t kFileSize = 1ull << 30;

// Binds to port 0, which sin_port holds after the zero initialisation, so the kernel picks an
// unused loopback port, and getsockname reads the choice back. The socket is closed again because
// nginx has to bind the number itself.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Probes with a plain TCP connect and sends nothing. On loopback a port without a listener refuses
// at once, so Fixture can call this in a polling loop.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The file, our server and nginx, for the whole run.
class Fixture {
 public:
  // Each early return leaves ready_ false, which the benchmark reports as a skip. The object still
  // counts as constructed then, so the destructor runs and has to cope with a half-finished
  // set-up.
  Fixture() {
    char tmpl[] = "/tmp/qv-web-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    www_ = dir_ / "www";
    fs::create_directories(www_);
    // nginx's workers may run as another user.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    {
      // The enclosing block closes the stream, and so flushes the file, before either server can
      // be asked for it.
      std::ofstream out(www_ / "big.bin", std::ios::binary);
      std::string block(1 << 20, '\0');
      // Keeps the low eight bits of i * 31 + 7: index 0 gives 7, index 1 gives 38 and index 9
      // gives 286 - 256 = 30.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
      for (std::uint64_t done = 0; done < kFileSize; done += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }

    config_ = std::make_unique<qv::ConfigFile>(dir_ / "config.toml");
    auto router = qv::build_web_router(*config_, www_);
    auto bound = qv::block_on(rt_, qv::bind_listener_with_retry(tcp::endpoint(asio::ip::address_v4::loopback(), 0), 0s));
    if (!bound) return;
    // The port was chosen by the kernel and has to be read here, since the next statement moves
    // the listener away.
    ours_ = bound->local_endpoint().port();
    task_ = qv::spawn(rt_, qv::http::serve_connections(std::move(*bound), router, nullptr, {}));

    nginx_h1_ = free_port();
    nginx_h2_ = free_port();
    const fs::path conf = dir_ / "nginx.conf";
    // The temporary stream closes at the end of this statement, so the configuration is on disk
    // before nginx starts. Doubled braces are fmt's escape for literal ones. The temp paths point
    // into the bench folder so that nginx needs no write access to its default locations.
    std::ofstream(conf) << fmt::format(
        "worker_processes 1;\n"
        "pid {0}/nginx.pid;\n"
        "error_log {0}/nginx-error.log;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{\n"
        "  access_log off;\n"
        "  sendfile on;\n"
        "  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fastcgi;\n"
        "  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;\n"
        "  default_type application/octet-stream;\n"
        "  server {{ listen 127.0.0.1:{1}; root {2}; }}\n"
        "  server {{ listen 127.0.0.1:{3} http2; root {2}; }}\n"
        "}}\n",
        dir_.string(), nginx_h1_, www_.string(), nginx_h2_);
    // Named strings, because argv keeps only their c_str() pointers, which must stay valid until
    // the spawn call.
    const std::string conf_text = conf.string(), prefix = dir_.string() + "/";
    const std::string error_log = (dir_ / "nginx-error.log").string();
    // "daemon off;" keeps nginx in the foreground as our direct child, so nginx_pid_ is the
    // process that the destructor can signal and wait for.
    const char* argv[] = {"nginx", "-p", prefix.c_str(), "-e", error_log.c_str(), "-c", conf_text.c_str(),
                          "-g", "daemon off;", nullptr};
    if (::posix_spawnp(&nginx_pid_, "nginx", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      nginx_pid_ = -1;
      return;
    }
    // Its start-up is not something we can wait on otherwise.
    for (int i = 0; i < 200 && !(accepts(nginx_h1_) && accepts(nginx_h2_)); ++i) std::this_thread::sleep_for(25ms);
    // Asked once more because the loop also ends after its 200 tries, about 5 s of sleeping, with
    // nginx still unreachable.
    ready_ = accepts(nginx_h1_) && accepts(nginx_h2_);
  }
  // nginx is stopped and reaped before the folder goes, because it keeps its pid file and error
  // log there. The served task gets at most 5 s to end after the abort.
  ~Fixture() {
    if (nginx_pid_ > 0) {
      ::kill(nginx_pid_, SIGTERM);
      int status = 0;
      ::waitpid(nginx_pid_, &status, 0);
    }
    task_.abort();
    task_.wait_for(5s);
    std::error_code ec;
    // dir_ is empty when mkdtemp failed. The error_code overload reports a failed removal through
    // ec instead of throwing out of a destructor.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  std::uint16_t ours() const { return ours_; }
  std::uint16_t nginx(bool h2) const { return h2 ? nginx_h2_ : nginx_h1_; }

 private:
  fs::path dir_, www_;
  // Declared before task_, so it is destroyed after it: the task never outlives its runtime.
  qv::Runtime rt_{"qv-web-bench", 4, 8};
  std::unique_ptr<qv::ConfigFile> config_;
  qv::WebServerTask task_;
  std::uint16_t ours_ = 0, nginx_h1_ = 0, nginx_h2_ = 0;
  pid_t nginx_pid_ = -1;
  bool ready_ = false;
};

// Seconds curl took for the whole file; negative when the transfer failed or came up short.
double fetch(std::uint16_t port, bool h2) {
  // The body goes to /dev/null, which leaves only the -w text on the pipe, for example "1073741824
  // 2" for a full h2 transfer.
  const std::string cmd = fmt::format(
      "curl -s -o /dev/null -w '%{{size_download}} %{{http_version}}' {} http://127.0.0.1:{}/big.bin",
      h2 ? "--http2-prior-knowledge" : "--http1.1", port);
  const auto start = std::chrono::steady_clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char out[128] = {};
  // Reading one byte less than the buffer keeps the final zero that sscanf needs. fread returns
  // once curl closes its output, so the clock below covers the shell, curl's start and the
  // transfer.
  const std::size_t n = std::fread(out, 1, sizeof out - 1, p);
  const int rc = ::pclose(p);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  unsigned long long size = 0;
  char version[16] = {};
  if (rc != 0 || n == 0 || std::sscanf(out, "%llu %15s", &size, version) != 2) return -1;
  // The version check keeps a transfer that ran over another protocol from being counted under
  // this label.
  if (size != kFileSize || std::string(version) != (h2 ? "2" : "1.1")) return -1;
  return secs;
}

void BM_StaticFileVsNginx(benchmark::State& state) {
  // Built on the first call and shared by both protocol runs, so the file is written and the
  // servers are started once. It is torn down at process exit.
  static Fixture fixture;
  const bool h2 = state.range(0) == 1;
  state.SetLabel(h2 ? "h2" : "HTTP/1.1");
  if (!fixture.ready()) {
    state.SkipWithError("nginx or the server did not start (is nginx installed?)");
    return;
  }
  double ours_secs = 0, nginx_secs = 0;
  int rounds = 0;
  for (auto _ : state) {
    const double a = fetch(fixture.ours(), h2);
    const double b = fetch(fixture.nginx(h2), h2);
    if (a < 0 || b < 0) {
      state.SkipWithError(a < 0 ? "our server's transfer failed" : "nginx's transfer failed");
      return;
    }
    // Only our transfer is the benchmark's reported time. nginx's time goes into the counters and
    // the printed line.
    state.SetIterationTime(a);
    ours_secs += a;
    nginx_secs += b;
    ++rounds;
  }
  // Three rounds make 3072 MiB per server. With 3 s for ours and 2.4 s for nginx the rates are
  // 1024 and 1280 MiB/s, a ratio of 0.80.
  const double mib = static_cast<double>(kFileSize) * rounds / (1024.0 * 1024.0);
  const double ours_rate = mib / ours_secs, nginx_rate = mib / nginx_secs;
  state.SetBytesProcessed(static_cast<std::int64_t>(kFileSize) * rounds);
  state.counters["ours_MiBps"] = ours_rate;
  state.counters["nginx_MiBps"] = nginx_rate;
  state.counters["ratio"] = ours_rate / nginx_rate;
  std::printf("%s: ours %.0f MiB/s, nginx %.0f MiB/s, ratio %.2f\n", h2 ? "h2" : "HTTP/1.1", ours_rate,
              nginx_rate, ours_rate / nginx_rate);
}

// Arg 0 is HTTP/1.1 and Arg 1 is h2. UseManualTime makes the library use the value given to
// SetIterationTime instead of its own clock.
BENCHMARK(BM_StaticFileVsNginx)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
