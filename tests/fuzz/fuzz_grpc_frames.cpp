// A request body cut into gRPC messages and each decoded as a file record: every failure must
// be a status, never a crash, and what decodes must read back the same.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzzer.h"
#include "grpc/framing.h"
#include "grpc/message_codec.h"
#include "quorvalent.pb.h"

namespace qv::fuzz {
namespace {

// The input goes to a frame decoder in one piece, and each message taken from it is decoded as a
// QuorvalentFile. A message that fails to decode is passed over and the next one tried, while a
// framing error or the lack of a further message ends the loop. One decoded record is enough for
// the input to be accepted.
std::string framed(const std::string& message, bool gzip) { return *grpc::frame_message(message, gzip); }

std::vector<Bytes> seeds() {
  quorvalent::QuorvalentFile f;
  f.set_id("id1");
  f.set_name("a.txt");
  f.set_size(12);
  f.mutable_cloud_api()->set_name("Local");
  (*f.mutable_file_hashes())[1] = "d41d8cd98f00b204e9800998ecf8427e";
  f.set_dir_cache_time_to_live_secs(0);
  f.mutable_create_time()->set_seconds(1700000000);
  const std::string one = f.SerializeAsString();
  // The second seed puts an uncompressed empty frame after a gzip one; an empty message is valid
  // protobuf with no field set.
  return {bytes_of(framed(one, false)), bytes_of(framed(one, true) + framed("", false)),
          bytes_of(framed("", false))};
}

Verdict run(Input input) {
  grpc::FrameDecoder decoder(grpc::Encoding::Gzip, 1 << 16);
  decoder.feed(text_of(input));
  bool any = false;
  while (true) {
    auto message = decoder.next();
    if (!message || !*message) break;
    auto file = grpc::decode_message(quorvalent::QuorvalentFile::default_instance(), **message);
    if (!file) {
      check(file.error().message != "failed to decode Protobuf message: invalid message",
            "the wire check passed bytes that libprotobuf refused");
      continue;
    }
    any = true;
    // The first rewrite is the reference, not the received bytes, since protobuf allows several
    // encodings of one record, such as fields in another order.
    const std::string again = (*file)->SerializeAsString();
    auto back = grpc::decode_message(quorvalent::QuorvalentFile::default_instance(), again);
    check(back && (*back)->SerializeAsString() == again, "a decoded record does not read back the same");
  }
  return any ? Verdict::Accepted : Verdict::Rejected;
}

const Register reg({"grpc_frames", seeds, {std::string("\x00\x00\x00\x00", 4), std::string("\x01", 1), "\x0a", "\x4a", "\x80\x80\x80\x80\x10"}, run, 4000});

}  // namespace
}  // namespace qv::fuzz
