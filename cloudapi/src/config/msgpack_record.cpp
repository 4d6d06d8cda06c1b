/*
 * Fills a record from MessagePack bytes without knowing its C++ type: a MsgPackRecordShape
 * supplies field names, presence rules and the callbacks that read or default a field. The cursor
 * first takes a value's head (marker, plus number, length or count) and the caller then takes the
 * payload or the items. A record may arrive as a map, as an array in field order, or as binary
 * data whose bytes stand for array elements. Unlike a look-ahead reader, the cursor moves as it
 * reads and is not put back after an error.
 */
#include "config/msgpack_record.h"

#include <cstring>

#include <fmt/format.h>

#include "config/record_codec.h"
#include "core/text.h"

namespace qv {

namespace {

using Head = MsgPackCursor::Head;
using Kind = Head::Kind;

constexpr std::string_view kFillText = "failed to fill whole buffer";

// Reported when no byte is left where a value should start. data_eof covers the other case, where
// the marker was read but its number, length or payload is cut short.
MsgPackError marker_eof() {
  return MsgPackError{fmt::format("IO error while reading marker: {}", kFillText)};
}
MsgPackError data_eof() { return MsgPackError{fmt::format("IO error while reading data: {}", kFillText)}; }
MsgPackError depth_error() { return MsgPackError{"depth limit exceeded"}; }

// The caller checks that n bytes are available. The first byte ends up highest: 01 00 gives 256.
std::uint64_t read_be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int k = 0; k < n; ++k) v = (v << 8) | p[k];
  return v;
}

// Where the first invalid sequence of a text starts.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t valid = 0;
  while (valid < s.size()) {
    const auto c = static_cast<unsigned char>(s[valid]);
    // The lead byte tells how long the sequence should be, and is_valid_utf8 then judges that
    // slice alone. For the bytes 61 62 FF 63 the walk accepts two characters, then wants four
    // bytes at index 2 where only two remain, and returns 2.
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len > s.size() - valid || !is_valid_utf8(s.substr(valid, len))) break;
    valid += len;
  }
  return valid;
}

std::string describe(const Head& h) {
  switch (h.kind) {
    case Kind::Nil: return "unit value";
    case Kind::Bool: return h.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return fmt::format("integer `{}`", h.u);
    case Kind::Int: return fmt::format("integer `{}`", h.i);
    case Kind::Float: return fmt::format("floating point `{}`", format_unexpected_f64(h.f));
    // Login records hold secrets: a text is never quoted in an error.
    case Kind::Str: return "string";
    case Kind::Bin: return "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Ext: return "extension";
    case Kind::Reserved: return "reserved marker";
  }
  return "value";
}

}  // namespace

// The ranges that carry a number in the marker are handled first: 0xA3 gives "FixStr(3)" and 0xFF
// gives "FixNeg(-1)". What remains is 0xC0 to 0xDF, exactly the 32 entries of the table, whose
// order must follow the marker values.
std::string msgpack_marker_name(std::uint8_t m) {
  if (m <= 0x7F) return fmt::format("FixPos({})", m);
  if (m <= 0x8F) return fmt::format("FixMap({})", m & 0x0F);
  if (m <= 0x9F) return fmt::format("FixArray({})", m & 0x0F);
  if (m <= 0xBF) return fmt::format("FixStr({})", m & 0x1F);
  if (m >= 0xE0) return fmt::format("FixNeg({})", static_cast<int>(static_cast<std::int8_t>(m)));
  static constexpr const char* kNames[] = {
      "Null",     "Reserved", "False",    "True",   "Bin8",    "Bin16",   "Bin32",   "Ext8",
      "Ext16",    "Ext32",    "F32",      "F64",    "U8",      "U16",     "U32",     "U64",
      "I8",       "I16",      "I32",      "I64",    "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",     "Str16",    "Str32",  "Array16", "Array32", "Map16",   "Map32"};
  return kNames[m - 0xC0];
}

// Leaves the cursor just behind the head. Scalars are then fully read, but for Str, Bin and Ext
// the caller must still take h.u bytes with read_payload, and for Array and Map it must read the
// items. Skipping that step would make the next read treat payload bytes as a marker.
MsgPackResult<Head> MsgPackCursor::read_head() {
  if (pos_ >= size_) return std::unexpected(marker_eof());
  Head h;
  const std::uint8_t m = data_[pos_++];
  h.marker = m;
  // Bytes of a fixed-width part that follows the marker.
  auto take = [&](int n) -> MsgPackResult<std::uint64_t> {
    // Subtracting from the size is sound because pos_ never passes size_; when too few bytes
    // remain, pos_ stays behind the marker.
    if (size_ - pos_ < static_cast<std::size_t>(n)) return std::unexpected(data_eof());
    const std::uint64_t v = read_be(data_ + pos_, n);
    pos_ += static_cast<std::size_t>(n);
    return v;
  };
  // Also used for unsigned integers, where h.u is the number itself and not a length.
  auto set_len = [&](Kind kind, int n) -> MsgPackResult<Head> {
    auto v = take(n);
    if (!v) return std::unexpected(v.error());
    h.kind = kind;
    h.u = *v;
    return h;
  };
  if (m <= 0x7F) {
    h.kind = Kind::UInt;
    h.u = m;
    return h;
  }
  if (m >= 0xE0) {
    // The marker is the number: as a signed byte, 0xE0 is -32 and 0xFF is -1.
    h.kind = Kind::Int;
    h.i = static_cast<std::int8_t>(m);
    return h;
  }
  if (m <= 0x8F) {
    h.kind = Kind::Map;
    h.u = m & 0x0F;
    return h;
  }
  if (m <= 0x9F) {
    h.kind = Kind::Array;
    h.u = m & 0x0F;
    return h;
  }
  if (m <= 0xBF) {
    h.kind = Kind::Str;
    h.u = m & 0x1F;
    return h;
  }
  switch (m) {
    case 0xC0: h.kind = Kind::Nil; return h;
    case 0xC1: h.kind = Kind::Reserved; return h;
    case 0xC2: h.kind = Kind::Bool; h.boolean = false; return h;
    case 0xC3: h.kind = Kind::Bool; h.boolean = true; return h;
    case 0xC4: return set_len(Kind::Bin, 1);
    case 0xC5: return set_len(Kind::Bin, 2);
    case 0xC6: return set_len(Kind::Bin, 4);
    case 0xC7:
    case 0xC8:
    case 0xC9: {
      // The length comes before the type byte and does not count it. The type is consumed here, so
      // read_payload(h.u) afterwards covers exactly the data.
      auto len = take(m == 0xC7 ? 1 : m == 0xC8 ? 2 : 4);
      if (!len) return std::unexpected(len.error());
      auto type = take(1);
      if (!type) return std::unexpected(type.error());
      h.kind = Kind::Ext;
      h.u = *len;
      return h;
    }
    case 0xCA: {
      auto v = take(4);
      if (!v) return std::unexpected(v.error());
      float f = 0;
      const auto bits = static_cast<std::uint32_t>(*v);
      // Copies the bit pattern, since a cast would convert the integer's value instead. The result
      // is then widened to double, so both float widths share one kind.
      std::memcpy(&f, &bits, sizeof f);
      h.kind = Kind::Float;
      h.f = f;
      return h;
    }
    case 0xCB: {
      auto v = take(8);
      if (!v) return std::unexpected(v.error());
      double d = 0;
      const std::uint64_t bits = *v;
      std::memcpy(&d, &bits, sizeof d);
      h.kind = Kind::Float;
      h.f = d;
      return h;
    }
    case 0xCC: return set_len(Kind::UInt, 1);
    case 0xCD: return set_len(Kind::UInt, 2);
    case 0xCE: return set_len(Kind::UInt, 4);
    case 0xCF: return set_len(Kind::UInt, 8);
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3: {
      // 0xD0 to 0xD3 give widths of 1, 2, 4 and 8 bytes.
      const int n = 1 << (m - 0xD0);
      auto v = take(n);
      if (!v) return std::unexpected(v.error());
      h.kind = Kind::Int;
      // Sign-extend the n-byte value.
      const int shift = 64 - 8 * n;
      // Moves the value's sign bit to bit 63 and shifts back arithmetically. For D1 FF 38 the
      // shift is 48 and the result is -200; for eight bytes the shift is 0.
      h.i = static_cast<std::int64_t>(*v << shift) >> shift;
      return h;
    }
    case 0xD4:
    case 0xD5:
    case 0xD6:
    case 0xD7:
    case 0xD8: {
      auto type = take(1);
      if (!type) return std::unexpected(type.error());
      h.kind = Kind::Ext;
      // The size follows from the marker: 0xD4 gives 1 byte, 0xD6 gives 4 and 0xD8 gives 16.
      h.u = 1ULL << (m - 0xD4);
      return h;
    }
    case 0xD9: return set_len(Kind::Str, 1);
    case 0xDA: return set_len(Kind::Str, 2);
    case 0xDB: return set_len(Kind::Str, 4);
    case 0xDC: return set_len(Kind::Array, 2);
    case 0xDD: return set_len(Kind::Array, 4);
    case 0xDE: return set_len(Kind::Map, 2);
    default: return set_len(Kind::Map, 4);  // 0xDF
  }
}

// The view points into the cursor's input and copies nothing, so it is valid only while those
// bytes are. The length is compared before it is added to pos_, which rules out overflow from a
// huge length.
MsgPackResult<std::string_view> MsgPackCursor::read_payload(std::uint64_t length) {
  if (size_ - pos_ < length) return std::unexpected(data_eof());
  std::string_view out(reinterpret_cast<const char*>(data_ + pos_), static_cast<std::size_t>(length));
  pos_ += static_cast<std::size_t>(length);
  return out;
}

// Works from the head, because by the time a mismatch is known the cursor has already moved past
// it.
MsgPackError MsgPackCursor::invalid_type_of(const Head& head, std::string_view expected) {
  return MsgPackError{fmt::format("invalid type: {}, expected {}", describe(head), expected)};
}

// Must be called after a container's head and before its items. A refused call leaves depth_
// unchanged.
MsgPackResult<void> MsgPackCursor::enter() {
  if (depth_ >= kMsgPackMaxDepth) return std::unexpected(depth_error());
  ++depth_;
  return {};
}

// Accepts binary data as well as strings. Both must be UTF-8, but a failure is worded by kind:
// binary data counts as the wrong type, while a string names the index of its first bad byte.
MsgPackResult<std::string> MsgPackCursor::text() {
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->kind == Kind::Str || h->kind == Kind::Bin) {
    auto bytes = read_payload(h->u);
    if (!bytes) return std::unexpected(bytes.error());
    if (is_valid_utf8(*bytes)) return std::string(*bytes);
    if (h->kind == Kind::Bin) {
      return std::unexpected(MsgPackError{"invalid type: byte array, expected a string"});
    }
    return std::unexpected(MsgPackError{fmt::format(
        "string found to be invalid utf8: invalid utf-8 sequence from index {}",
        first_invalid_utf8(*bytes))});
  }
  return std::unexpected(invalid_type_of(*h, "a string"));
}

MsgPackResult<std::optional<std::string>> MsgPackCursor::optional_text() {
  // Peeks instead of calling read_head, so that a value other than nil is still whole for text().
  // At the end of input the check is false and text() reports the missing marker.
  if (pos_ < size_ && data_[pos_] == 0xC0) {
    ++pos_;
    return std::optional<std::string>();
  }
  if (bytes_as_elements_) {
    // An element of binary data is a byte, which is never an optional text.
    auto h = read_head();
    if (!h) return std::unexpected(h.error());
    return std::unexpected(invalid_type_of(*h, "option"));
  }
  auto v = text();
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

// max is inclusive, and name is the wording used for the expected type in errors.
MsgPackResult<std::uint64_t> MsgPackCursor::unsigned_int(std::uint64_t max, std::string_view name) {
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  switch (h->kind) {
    case Kind::UInt:
      if (h->u > max) {
        return std::unexpected(MsgPackError{fmt::format("invalid value: integer `{}`, expected {}", h->u, name)});
      }
      return h->u;
    case Kind::Int:
      // A non-negative number in a signed form is accepted, so D0 05 gives 5. The sign is tested
      // before the cast because -1 would become the largest 64-bit value and pass when max is that
      // value.
      if (h->i < 0 || static_cast<std::uint64_t>(h->i) > max) {
        return std::unexpected(MsgPackError{fmt::format("invalid value: integer `{}`, expected {}", h->i, name)});
      }
      return static_cast<std::uint64_t>(h->i);
    case Kind::Nil:
    case Kind::Bool:
    case Kind::Float:
      return std::unexpected(invalid_type_of(*h, name));
    // Strings, binaries, containers, extensions and the reserved marker are named by their marker,
    // as in "wrong msgpack marker FixStr(3)".
    default:
      return std::unexpected(MsgPackError{fmt::format("wrong msgpack marker {}", msgpack_marker_name(h->marker))});
  }
}

MsgPackResult<bool> MsgPackCursor::boolean() {
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->kind == Kind::Bool) return h->boolean;
  return std::unexpected(invalid_type_of(*h, "a boolean"));
}

// Takes one whole value. depth_ returns to its starting value on success through leave() and on
// failure through unwind(), so the caller's nesting count stays right either way.
MsgPackResult<void> MsgPackCursor::skip() {
  // Remaining items of each open container; the walk needs no recursion.
  std::vector<std::uint64_t> open;
  const int base_depth = depth_;
  auto unwind = [&] { depth_ = base_depth; };
  do {
    // Counts off the item about to be read. The count cannot be 0 here, as the loop at the bottom
    // removes finished containers first. The stack is empty only on the first pass, which reads
    // the value itself.
    if (!open.empty()) --open.back();
    auto h = read_head();
    if (!h) {
      unwind();
      return std::unexpected(h.error());
    }
    switch (h->kind) {
      case Kind::Array:
      case Kind::Map: {
        if (auto e = enter(); !e) {
          unwind();
          return e;
        }
        // A map's entries are key and value; an overflowing count simply runs out of input.
        const std::uint64_t items = h->kind == Kind::Map ? h->u * 2 : h->u;
        open.push_back(items);
        break;
      }
      case Kind::Str:
      case Kind::Bin:
      case Kind::Ext:
        if (auto p = read_payload(h->u); !p) {
          unwind();
          return std::unexpected(p.error());
        }
        break;
      case Kind::Reserved:
        unwind();
        return std::unexpected(MsgPackError{"wrong msgpack marker Reserved"});
      default:
        break;
    }
    // One item can close several containers. For 92 01 80 the counts go 2, 1, 0, then the empty
    // map pushes another 0, and both levels are popped together.
    while (!open.empty() && open.back() == 0) {
      open.pop_back();
      leave();
    }
  } while (!open.empty());
  return {};
}

namespace detail {

namespace {

std::string length_text(const MsgPackRecordShape& shape) {
  return fmt::format("struct {} with {} element{}", shape.name, shape.field_count,
                     shape.field_count == 1 ? "" : "s");
}

MsgPackResult<void> read_array_fields(MsgPackCursor& c, std::uint64_t count,
                                      const MsgPackRecordShape& shape) {
  // Position decides the field. When the array is short, the remaining fields must be Defaulted:
  // with one element and three fields, where only the second is Defaulted, the error reads
  // "invalid length 2", the index of the first field that cannot be filled.
  for (std::size_t i = 0; i < shape.field_count; ++i) {
    if (i < count) {
      if (auto r = shape.read_field(c, i); !r) return r;
    } else if (shape.presence_of(i) == MsgPackPresence::Defaulted) {
      shape.absent(i);
    } else {
      return std::unexpected(MsgPackError{fmt::format("invalid length {}, expected {}", i, length_text(shape))});
    }
  }
  // Surplus elements are refused only after all known fields have been read, so an error in a
  // field is reported ahead of the wrong length.
  if (count > shape.field_count) {
    return std::unexpected(
        MsgPackError{fmt::format("array had incorrect length, expected {}", shape.field_count)});
  }
  return {};
}

MsgPackResult<void> read_map_fields(MsgPackCursor& c, std::uint64_t count,
                                    const MsgPackRecordShape& shape) {
  // Tracks fields by index, so a field given once by name and once by number is caught as a
  // duplicate.
  std::vector<bool> seen(shape.field_count, false);
  for (std::uint64_t n = 0; n < count; ++n) {
    auto key = c.read_head();
    if (!key) return std::unexpected(key.error());
    std::optional<std::size_t> index;
    using Kind = MsgPackCursor::Head::Kind;
    if (key->kind == Kind::Str || key->kind == Kind::Bin) {
      auto name = c.read_payload(key->u);
      if (!name) return std::unexpected(name.error());
      for (std::size_t i = 0; i < shape.field_count; ++i) {
        if (shape.key_of(i) == *name) index = i;
      }
    } else if (key->kind == Kind::UInt) {
      // A number outside the field range is treated like an unknown name: index stays empty and
      // the value is skipped.
      if (key->u < shape.field_count) index = static_cast<std::size_t>(key->u);
    } else {
      return std::unexpected(c.invalid_type_of(*key, "field identifier"));
    }
    if (!index) {
      // The value of an unknown key must still be consumed, or it would be read as the next key.
      // Repeated unknown keys raise no error.
      if (auto s = c.skip(); !s) return s;
      continue;
    }
    if (seen[*index]) {
      return std::unexpected(MsgPackError{fmt::format("duplicate field `{}`", shape.key_of(*index))});
    }
    seen[*index] = true;
    if (auto r = shape.read_field(c, *index); !r) return r;
  }
  // Runs as a separate pass before any absent() call, so a missing required field fails the record
  // without defaults having been applied.
  for (std::size_t i = 0; i < shape.field_count; ++i) {
    if (seen[i]) continue;
    if (shape.presence_of(i) == MsgPackPresence::Required) {
      return std::unexpected(MsgPackError{fmt::format("missing field `{}`", shape.key_of(i))});
    }
  }
  for (std::size_t i = 0; i < shape.field_count; ++i) {
    if (!seen[i]) shape.absent(i);
  }
  return {};
}

}  // namespace

MsgPackResult<void> read_msgpack_record_erased(std::span<const std::uint8_t> bytes,
                                               const MsgPackRecordShape& shape) {
  MsgPackCursor c(bytes);
  auto head = c.read_head();
  if (!head) return std::unexpected(head.error());
  using Kind = MsgPackCursor::Head::Kind;
  switch (head->kind) {
    case Kind::Map: {
      if (auto e = c.enter(); !e) return e;
      return read_map_fields(c, head->u, shape);
    }
    case Kind::Array: {
      if (auto e = c.enter(); !e) return e;
      return read_array_fields(c, head->u, shape);
    }
    case Kind::Bin: {
      auto payload = c.read_payload(head->u);
      if (!payload) return std::unexpected(payload.error());
      // The bytes become an array of byte-sized integers.
      MsgPackWriter w;
      // Each byte is written as an integer element: 05 C8 becomes 05 CC C8, which reads back as 5
      // and 200. The cast to unsigned char keeps bytes from 0x80 up from turning into huge
      // numbers.
      for (char ch : *payload) w.uint(static_cast<unsigned char>(ch));
      const std::vector<std::uint8_t> elements = w.take();
      // The cursor reads from elements, which therefore has to outlive it. The flag makes
      // optional_text() refuse these elements as options.
      MsgPackCursor items(elements, true);
      if (auto e = items.enter(); !e) return e;
      // The count is the number of original bytes, not elements.size(), since a byte of 0x80 or
      // more takes two bytes once encoded.
      return read_array_fields(items, payload->size(), shape);
    }
    default:
      return std::unexpected(c.invalid_type_of(*head, fmt::format("struct {}", shape.name)));
  }
}

}  // namespace detail

// Reads the first value only; bytes after it are neither checked nor reported.
MsgPackResult<std::string> read_msgpack_text(std::span<const std::uint8_t> bytes) {
  MsgPackCursor c(bytes);
  return c.text();
}

}  // namespace qv
