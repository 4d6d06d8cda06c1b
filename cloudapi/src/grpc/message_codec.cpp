/*
 * Decodes a protobuf message in two passes: a walk over the raw bytes that puts the first
 * malformed spot into words, then the library's own parse, which fills the message. The walk is
 * guided by the type's descriptor and keeps no field values; one cursor moves forward through the
 * buffer, and nested messages recurse with a nearer limit. Faults travel up as text, an empty
 * string meaning success, and known fields on the way up add their names. A fault from either pass
 * becomes an Internal status.
 */
#include "grpc/message_codec.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace qv::grpc {

namespace pb = google::protobuf;

namespace {

// The values are the low three bits of a field key and also index the name table below, so the two
// must keep the same order.
enum WireType : std::uint8_t { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };

std::string_view wire_type_name(unsigned w) {
  static constexpr std::string_view kNames[] = {"Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};
  return w < 6 ? kNames[w] : "Unknown";
}

WireType expected_wire_type(const pb::FieldDescriptor& f) {
  using T = pb::FieldDescriptor;
  switch (f.type()) {
    case T::TYPE_DOUBLE: case T::TYPE_FIXED64: case T::TYPE_SFIXED64: return SixtyFourBit;
    case T::TYPE_FLOAT: case T::TYPE_FIXED32: case T::TYPE_SFIXED32: return ThirtyTwoBit;
    case T::TYPE_STRING: case T::TYPE_BYTES: case T::TYPE_MESSAGE: return LengthDelimited;
    case T::TYPE_GROUP: return StartGroup;
    // Integers, bools and enums all travel as varints, the zigzag sint types included.
    default: return Varint;
  }
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned c = *p;
    int extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++p; continue; }
    if ((c & 0xe0) == 0xc0) { extra = 1; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { extra = 2; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { extra = 3; cp = c & 0x07; }
    else return false;
    // The sequence needs extra + 1 bytes; a character cut off at the end of the text is refused
    // before its missing bytes are read.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Refuses overlong forms, values above U+10FFFF and surrogates. For example C0 80 decodes to
    // 0, which fits one byte, and ED A0 80 decodes to D800, a surrogate.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

// A walk over one message's fields. `end` is the end of the whole buffer; `limit` the end of
// the message being read: a field that runs past it is "delimited length exceeded".
class Walker {
 public:
  explicit Walker(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // Reads key and value pairs until the cursor reaches `limit`. Each level puts its type and field
  // before a fault from below, so a bad field two levels down reads like "Outer.inner: Inner.name:
  // buffer underflow".
  std::string message(const pb::Descriptor& type, const char* limit, int depth) {
    while (p_ < limit) {
      std::uint64_t key = 0;
      if (!varint(key)) return "invalid varint";
      // Keeping the key within 32 bits leaves at most 29 for the field number, so the cast to int
      // below cannot overflow. Key 0x0A, for example, is field 1 with wire type 2.
      if (key > std::numeric_limits<std::uint32_t>::max()) return fmt::format("invalid key value: {}", key);
      const unsigned wire = key & 7;
      if (wire > 5) return fmt::format("invalid wire type value: {}", wire);
      const auto number = static_cast<int>(key >> 3);
      if (number == 0) return "invalid tag value: 0";
      const pb::FieldDescriptor* field = type.FindFieldByNumber(number);
      std::string err = field ? known_field(*field, wire, depth) : skip(wire, number, depth);
      if (!err.empty()) {
        if (!field) return err;
        // A member of a oneof is reported under the name of the oneof. The synthetic oneof behind
        // a proto3 optional field does not count, so such a field keeps its own name.
        const pb::OneofDescriptor* group = field->real_containing_oneof();
        std::string name = group ? group->name() : field->name();
        if (!name.empty() && name.back() == '_') name.pop_back();
        return fmt::format("{}.{}: {}", type.name(), name, err);
      }
      // Reads are bounded by the whole buffer, not by `limit`, so a value that runs into the bytes
      // after this message is noticed only here.
      if (p_ > limit) return "delimited length exceeded";
    }
    return {};
  }

 private:
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return false;
      const auto b = static_cast<unsigned char>(*p_++);
      // Nine bytes carry 63 bits, so the tenth may add only the top bit; a larger value or a
      // continuation bit there would overflow 64 bits. As a normal case, AC 02 gives 44 + (2 << 7)
      // = 300.
      if (i == 9 && b > 1) return false;
      out |= std::uint64_t{b & 0x7fu} << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  // The length of a length-delimited value, checked against the buffer.
  std::optional<std::string> length(std::size_t& len) {
    std::uint64_t n = 0;
    if (!varint(n)) return "invalid varint";
    // Compared as 64-bit values before the narrowing cast, so a huge length cannot wrap, and
    // callers may add `len` to the cursor without passing the buffer's end.
    if (n > static_cast<std::uint64_t>(end_ - p_)) return "buffer underflow";
    len = static_cast<std::size_t>(n);
    return std::nullopt;
  }

  std::string fixed(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return "buffer underflow";
    p_ += n;
    return {};
  }

  std::string known_field(const pb::FieldDescriptor& f, unsigned wire, int depth) {
    const WireType want = expected_wire_type(f);
    // A repeated scalar may arrive packed in one block or as single elements, whatever its
    // declaration says; single elements take the path below. The last packed element must end
    // exactly at `stop`: a block of 6 bytes cannot hold fixed32 values.
    if (f.is_packable() && wire == LengthDelimited) {
      std::size_t len = 0;
      if (auto e = length(len)) return *e;
      const char* stop = p_ + len;
      while (p_ < stop) {
        std::string e = scalar(want);
        if (!e.empty()) return e;
      }
      return p_ == stop ? std::string{} : "delimited length exceeded";
    }
    if (wire != want) return fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire), wire_type_name(want));
    if (want != LengthDelimited) return scalar(want);
    std::size_t len = 0;
    if (auto e = length(len)) return *e;
    const char* start = p_;
    if (f.type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      // The depth starts at 0 for the outermost message, and nested messages and skipped groups
      // both count, which bounds the recursion on the stack.
      if (depth + 1 > kRecursionLimit) return "recursion limit reached";
      std::string e = message(*f.message_type(), start + len, depth + 1);
      if (!e.empty()) return e;
      if (p_ != start + len) return "delimited length exceeded";
      return {};
    }
    p_ += len;
    // Only string fields must be UTF-8; a bytes field may hold anything.
    if (f.type() == pb::FieldDescriptor::TYPE_STRING && !valid_utf8({start, len})) {
      return "invalid string value: data is not UTF-8 encoded";
    }
    return {};
  }

  std::string scalar(WireType w) {
    switch (w) {
      case Varint: {
        std::uint64_t v = 0;
        return varint(v) ? std::string{} : "invalid varint";
      }
      case SixtyFourBit: return fixed(8);
      case ThirtyTwoBit: return fixed(4);
      default: return {};
    }
  }

  // Steps over a field the type does not know, so additional fields from a peer are accepted as
  // long as their encoding is well formed.
  std::string skip(unsigned wire, int number, int depth) {
    switch (wire) {
      case Varint: case SixtyFourBit: case ThirtyTwoBit: return scalar(static_cast<WireType>(wire));
      case LengthDelimited: {
        std::size_t len = 0;
        if (auto e = length(len)) return *e;
        p_ += len;
        return {};
      }
      case EndGroup: return "unexpected end group tag";
      case StartGroup: {
        if (depth + 1 > kRecursionLimit) return "recursion limit reached";
        while (true) {
          std::uint64_t key = 0;
          if (!varint(key)) return "invalid varint";
          if (key > std::numeric_limits<std::uint32_t>::max()) return fmt::format("invalid key value: {}", key);
          const unsigned w = key & 7;
          if (w > 5) return fmt::format("invalid wire type value: {}", w);
          const auto n = static_cast<int>(key >> 3);
          if (n == 0) return "invalid tag value: 0";
          // A group has no length and ends at an end key with its own number: group 5 is closed by
          // key 44, which is 5 << 3 | 4. An inner group consumes its own end key in the recursive
          // call.
          if (w == EndGroup) return n == number ? std::string{} : "unexpected end group tag";
          std::string e = skip(w, n, depth + 1);
          if (!e.empty()) return e;
        }
      }
      default: return fmt::format("invalid wire type value: {}", wire);
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::string check_wire_form(const pb::Descriptor& type, std::string_view bytes) {
  Walker w(bytes);
  return w.message(type, bytes.data() + bytes.size(), 0);
}

std::expected<std::unique_ptr<pb::Message>, Status> decode_message(const pb::Message& prototype,
                                                                    std::string_view bytes) {
  constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";
  std::string fault = check_wire_form(*prototype.GetDescriptor(), bytes);
  std::unique_ptr<pb::Message> m(prototype.New());
  // The library's parse reports only true or false, so it runs after the walk has had the chance
  // to name the fault, and its own refusal gets a general text.
  if (fault.empty() && !m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    fault = "invalid message";
  }
  if (!fault.empty()) return std::unexpected(Status(StatusCode::Internal, std::string(kPrefix) + fault));
  return m;
}

}  // namespace qv::grpc
