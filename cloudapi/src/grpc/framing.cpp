/*
 * Turns messages into length-prefixed gRPC frames and back, with zlib doing the gzip work in both
 * directions. Outgoing messages go through frame_message or seal_frame, which share the size check
 * and the prefix writer. Incoming body chunks are fed by MessageReader into FrameDecoder, whose
 * buffer keeps them until next() can cut a whole message off its front. The size limit applies to
 * the length in the prefix and again to the inflated bytes.
 */
#include "grpc/framing.h"

#include <limits>
#include <new>

#include <fmt/format.h>
#include <zlib.h>


namespace asio = boost::asio;

namespace qv::grpc {

namespace {

constexpr std::size_t kInflateStep = 64 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Goes through unsigned bytes because plain char may be signed, and a byte above 0x7F would then
// be sign-extended into the higher bits. The bytes 00 00 01 02 give 258.
std::uint32_t read_be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

}  // namespace

std::expected<Encoding, Status> request_encoding(std::optional<std::string_view> header) {
  if (!header || *header == "identity") return Encoding::Identity;
  if (*header == "gzip") return Encoding::Gzip;
  Status s(StatusCode::Unimplemented, fmt::format("Content is compressed with `{}` which isn't supported", *header));
  // Tells the client which encoding it can retry with.
  s.metadata.add("grpc-accept-encoding", "gzip");
  return std::unexpected(std::move(s));
}

bool accepts_gzip(std::optional<std::string_view> header) {
  if (!header) return false;
  std::string_view rest = *header;
  while (true) {
    const std::size_t comma = rest.find(',');
    // With no comma left, substr(0, npos) is the whole rest, so the last element is compared
    // before the loop gives up. For "identity, gzip" the first pass drops nine characters and the
    // second trims " gzip" to a match.
    if (trim(rest.substr(0, comma)) == "gzip") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

Status message_too_large(std::uint64_t length, std::size_t limit) {
  return Status(StatusCode::OutOfRange,
                fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes", length, limit));
}

namespace {

// One deflate and one inflate state per thread, reset between messages: setting one up takes a
// quarter of a megabyte of fresh memory, which per message costs more than the compression.
template <int (*End)(z_streamp), int (*Reset)(z_streamp)>
class ZState {
 public:
  template <class Init>
  explicit ZState(Init init) : ready_(init(&zs_) == Z_OK) {}
  ~ZState() {
    // End may run only on a state whose init succeeded.
    if (ready_) End(&zs_);
  }
  // Null when init or reset failed. The stream belongs to the calling thread's state, and the next
  // fresh() on that thread wipes it, so it must not be kept past one message.
  z_stream* fresh() {
    if (!ready_ || Reset(&zs_) != Z_OK) return nullptr;
    return &zs_;
  }

 private:
  // Declared before ready_ because members are initialised in declaration order: the struct must
  // already be zeroed, its null allocator hooks meaning zlib's defaults, when init runs on it.
  z_stream zs_{};
  bool ready_ = false;
};

}  // namespace

std::string gzip_compress(std::string_view data) {
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own zlib wrapper; the inflater below uses the same sum.
  thread_local ZState<deflateEnd, deflateReset> deflater(
      [](z_streamp zs) { return deflateInit2(zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); });
  z_stream* zs = deflater.fresh();
  if (!zs) throw std::bad_alloc();
  std::string out;
  // Sized for the worst case up front, so no loop has to grow the output; total_out then gives the
  // length to cut it to.
  out.resize(deflateBound(zs, static_cast<uLong>(data.size())) + 32);
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs->avail_in = static_cast<uInt>(data.size());
  zs->next_out = reinterpret_cast<Bytef*>(out.data());
  zs->avail_out = static_cast<uInt>(out.size());
  deflate(zs, Z_FINISH);
  out.resize(zs->total_out);
  return out;
}

std::expected<std::string, Status> gzip_decompress(std::string_view data, std::size_t limit) {
  thread_local ZState<inflateEnd, inflateReset> inflater([](z_streamp zs) { return inflateInit2(zs, 15 + 16); });
  z_stream* zs = inflater.fresh();
  if (!zs) return std::unexpected(Status(StatusCode::Internal, "Error decompressing: zlib init failed"));
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs->avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const std::size_t had = out.size();
    out.resize(had + kInflateStep);
    // Taken again on each pass, since the resize may have moved the string's memory.
    zs->next_out = reinterpret_cast<Bytef*>(out.data() + had);
    zs->avail_out = static_cast<uInt>(kInflateStep);
    rc = inflate(zs, Z_NO_FLUSH);
    // Keeps just what inflate wrote: with 60000 bytes of the step left free, 5536 of the 65536
    // stay.
    out.resize(had + (kInflateStep - zs->avail_out));
    // Tested after each step and before the end-of-stream check, so the last piece counts too and
    // the output never runs more than one step past the limit. The size reported is what was
    // inflated so far, not the full size.
    if (out.size() > limit) return std::unexpected(message_too_large(out.size(), limit));
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) {
      // Output room is free on each call, so Z_BUF_ERROR means the input ran out before the gzip
      // trailer. Empty input ends here too.
      const std::string why = rc == Z_BUF_ERROR ? "truncated stream" : (zs->msg ? zs->msg : "invalid data");
      return std::unexpected(Status(StatusCode::Internal, "Error decompressing: " + why));
    }
  }
  return out;
}

namespace {

std::optional<Status> refuse_oversized(std::size_t payload) {
  // The prefix has four bytes for the length, so 4294967295 is the largest payload it can state.
  if (payload <= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return Status(StatusCode::ResourceExhausted,
                fmt::format("Cannot return body with more than 4GB of data but got {} bytes", payload));
}

// Fills the first kFramePrefixSize bytes of `frame` for the payload that follows them.
void write_prefix(std::string& frame, bool compressed) {
  // The frame must already hold its prefix room, or this subtraction wraps. A 263-byte frame gives
  // n = 258, written as 00 00 01 02.
  const auto n = static_cast<std::uint32_t>(frame.size() - kFramePrefixSize);
  frame[0] = compressed ? 1 : 0;
  frame[1] = static_cast<char>(n >> 24);
  frame[2] = static_cast<char>(n >> 16);
  frame[3] = static_cast<char>(n >> 8);
  frame[4] = static_cast<char>(n);
}

}  // namespace

std::expected<std::string, Status> frame_message(std::string_view message, bool gzip) {
  std::string compressed;
  std::string_view payload = message;
  if (gzip) {
    compressed = gzip_compress(message);
    payload = compressed;
  }
  // Checked after compression, because the prefix carries the length of the bytes sent, not of the
  // original message.
  if (auto refused = refuse_oversized(payload.size())) return std::unexpected(std::move(*refused));
  std::string out;
  out.reserve(kFramePrefixSize + payload.size());
  out.resize(kFramePrefixSize);
  out.append(payload);
  write_prefix(out, gzip);
  return out;
}

std::expected<std::string, Status> seal_frame(std::string buffer, bool gzip) {
  // Without this check the substr below would throw and the subtraction for the plain case would
  // wrap.
  if (buffer.size() < kFramePrefixSize)
    return std::unexpected(Status(StatusCode::Internal, "a frame without room for its prefix"));
  if (gzip) return frame_message(std::string_view(buffer).substr(kFramePrefixSize), true);
  if (auto refused = refuse_oversized(buffer.size() - kFramePrefixSize)) return std::unexpected(std::move(*refused));
  // The plain case writes into the reserved room, so the message bytes are not copied into a
  // second frame.
  write_prefix(buffer, false);
  return buffer;
}

std::size_t FrameDecoder::wanted() const {
  if (buffer_.size() < kFramePrefixSize) return kFramePrefixSize - buffer_.size();
  // With a stated length of 100 and 30 bytes held, 105 - 30 = 75 are still wanted. Zero means that
  // a whole message is already waiting.
  const std::size_t total = kFramePrefixSize + read_be32(buffer_.data() + 1);
  return total > buffer_.size() ? total - buffer_.size() : 0;
}

std::expected<std::optional<std::string>, Status> FrameDecoder::next() {
  if (buffer_.size() < kFramePrefixSize) return std::nullopt;
  const auto flag = static_cast<unsigned char>(buffer_[0]);
  if (flag > 1) {
    return std::unexpected(Status(StatusCode::Internal,
                                  fmt::format("protocol error: received message with invalid compression flag: {} (valid flags are 0 and 1)", flag)));
  }
  // The reverse is allowed: under gzip a message with flag 0 is taken as plain.
  if (flag == 1 && encoding_ == Encoding::Identity) {
    return std::unexpected(Status(StatusCode::Internal,
                                  "protocol error: received message with compressed-flag but no grpc-encoding was specified"));
  }
  const std::uint32_t length = read_be32(buffer_.data() + 1);
  // Comes before the completeness test so that a long message is refused on its prefix alone.
  // Nothing is erased here, so a further call gives the same failure.
  if (length > limit_) return std::unexpected(message_too_large(length, limit_));
  if (buffer_.size() - kFramePrefixSize < length) return std::nullopt;
  std::string message = buffer_.substr(kFramePrefixSize, length);
  // Leaves the next frame's flag byte at index 0, which the reads above rely on, and an empty
  // buffer when nothing follows, which has_partial() relies on.
  buffer_.erase(0, kFramePrefixSize + length);
  if (flag == 1) {
    // The prefix bounded the compressed size only, so the limit is applied again to the output.
    auto inflated = gzip_decompress(message, limit_);
    if (!inflated) return std::unexpected(std::move(inflated.error()));
    return std::optional<std::string>(std::move(*inflated));
  }
  // An empty message comes back as an engaged optional holding an empty string, distinct from the
  // nullopt that asks for more bytes.
  return std::optional<std::string>(std::move(message));
}

asio::awaitable<std::expected<std::optional<std::string>, Status>> MessageReader::next() {
  while (true) {
    auto message = decoder_.next();
    // Failures and messages, empty ones included, go straight out; only "more bytes needed" falls
    // through to reading.
    if (!message || *message) co_return message;
    if (ended_) {
      if (decoder_.has_partial()) {
        co_return std::unexpected(Status(StatusCode::Internal, "protocol error: the body ended inside a message"));
      }
      co_return std::optional<std::string>{};
    }
    // Ask only for what the message in progress still needs (at most one read's worth), so a
    // client cannot make us hold more than one message and one read.
    http::BodyChunk chunk = co_await body_->read(std::min<std::size_t>(std::max<std::size_t>(decoder_.wanted(), 1), 64 * 1024));
    if (!chunk) {
      const std::string& text = chunk.error().text();
      co_return std::unexpected(Status(StatusCode::Internal, text.empty() ? chunk.error().message() : text));
    }
    if (!*chunk) {
      // Remembered so that the body is not read again after its end. The extra turn of the loop
      // then decides between a clean end and a cut-off message.
      ended_ = true;
      continue;
    }
    decoder_.feed(**chunk);
  }
}

}  // namespace qv::grpc
