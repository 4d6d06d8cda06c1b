// Drives the service client against a server given on the command line and prints one line
// per call: "<name>: OK <fields>" or "<name>: <code> <message>".
//   grpc_client_driver <url> <insecure 0|1> <token>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "grpc/service_client.h"
#include "quorvalent.pb.h"

namespace asio = boost::asio;
using namespace qv::grpc;

namespace {

void print_status(std::string_view name, const Status& s) {
  // The name is copied into a string because %s needs a terminating NUL, which a string_view does
  // not promise.
  std::printf("%s: %d %s\n", std::string(name).c_str(), static_cast<int>(s.code), s.message.c_str());
}

// Takes its arguments by value: the coroutine outlives the expression in main that starts it, and
// references to the temporaries there would dangle after the first suspension. The calls run one
// after another, so the output order is fixed.
asio::awaitable<void> run(std::string url, bool insecure, std::string token) {
  // Kept apart from the co_await: GCC 12 mishandles temporaries in an awaiting expression.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const ClientChannel::Options options{url, insecure};
  auto channel = ClientChannel::create(ex, options);
  ServiceClient client(channel, token, "qv-test-agent/1");

  quorvalent::FindFileByPathRequest find;
  find.set_parent_path("/");
  find.set_path("a.txt");
  if (auto r = co_await client.unary("FindFileByPath", find); r) {
    // An unchecked downcast: the method name alone decides the reply type, so the two must be
    // changed together.
    const auto& f = static_cast<const quorvalent::QuorvalentFile&>(*r->message);
    // The auth and agent fields are read from the reply's id and full path name. A missing x-reply
    // header prints as empty.
    std::printf("find: OK name=%s auth=%s agent=%s reply-header=%s\n", f.name().c_str(), f.id().c_str(),
                f.full_path_name().c_str(), std::string(r->metadata.get("x-reply").value_or("")).c_str());
  } else {
    print_status("find", r.error());
  }

  quorvalent::ListSubFileRequest list;
  list.set_path("/many");
  if (auto r = co_await client.server_stream("GetSubFiles", list); r) {
    int items = 0, files = 0;
    // An empty optional ends the stream, while one holding an error prints list-end and stops. The
    // totals follow in both cases: two messages with 3 and 4 files print items=2 files=7.
    while (auto item = co_await r->items->next()) {
      if (!*item) {
        print_status("list-end", item->error());
        break;
      }
      ++items;
      files += static_cast<const quorvalent::SubFilesReply&>(***item).sub_files_size();
    }
    std::printf("list: OK items=%d files=%d\n", items, files);
  } else {
    print_status("list", r.error());
  }

  quorvalent::FileRequest space;
  space.set_path("/missing");
  if (auto r = co_await client.unary("GetSpaceInfo", space); r) {
    std::printf("space: OK\n");
  } else {
    print_status("space", r.error());
  }

  // The server answers this unary method with no message.
  if (auto r = co_await client.unary("GetFileDetailProperties", space); r) {
    std::printf("empty: OK\n");
  } else {
    print_status("empty", r.error());
  }

  google::protobuf::StringValue t;
  t.set_value("tok");
  if (auto r = co_await client.unary_without_metadata("GetApiTokenInfo", t); r) {
    const auto& info = static_cast<const quorvalent::TokenInfo&>(*r->message);
    // ShortDebugString keeps the whole message on one line, as the output format requires.
    std::printf("token: OK %s\n", info.ShortDebugString().c_str());
  } else {
    print_status("token", r.error());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: grpc_client_driver <url> <insecure 0|1> <token>\n");
    return 2;
  }
  asio::io_context io;
  asio::co_spawn(io, run(argv[1], std::string(argv[2]) == "1", argv[3]), [](std::exception_ptr e) {
    // An exception from the coroutine is handed to this callback; rethrowing lets it leave
    // io.run() and end the program instead of being lost.
    if (e) std::rethrow_exception(e);
  });
  io.run();
  // Failed calls also end here with 0, so a caller has to read the printed lines to learn how each
  // one went.
  return 0;
}
