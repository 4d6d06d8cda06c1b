/*
 * Turns values into MessagePack bytes and reads them back through a cursor. The writer appends a
 * marker byte, then a big-endian length or number, then raw bytes, picking the form by comparing
 * the value with each form's limit. On the reading side, measure_next walks a whole value and
 * checks its bounds before a MsgPuck decoder or a skip relies on it, because those decoders do no
 * bounds checks of their own. The position moves only when a read or skip succeeds, so after an
 * error the cursor still stands before the same value.
 */
#include "config/msgpack_codec.h"

#include <msgpuck.h>

#include <fmt/format.h>

#include "core/text.h"

namespace qv {

namespace {

constexpr std::string_view kEofText = "error while reading data: failed to fill whole buffer";

// Serves both a cursor with no byte left and a value whose header or contents are cut short, so
// callers see one text for either case.
MsgPackError eof_error() { return MsgPackError{std::string(kEofText)}; }

// Big-endian unsigned number of `bytes` bytes at p.
std::uint64_t load_be(const std::uint8_t* p, int bytes) {
  // The caller must have checked that the bytes exist. For 01 2C, v goes from 0 to 1 and then to
  // (1 << 8) | 0x2C = 300.
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

AppError to_app_error(const MsgPackError& e) { return AppError(ErrorKind::MsgPackError, e.message); }

// ---- writer ----

namespace {

// Writes the low bytes of v, highest first, and drops the bits above them. With v = 300 and two
// bytes the shifts are 8 and 0, giving 01 2C. Dropping the upper bits is what lets integer() pass
// a sign-extended negative number.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

void MsgPackWriter::nil() { out_.push_back(0xC0); }

void MsgPackWriter::boolean(bool v) { out_.push_back(v ? 0xC3 : 0xC2); }

void MsgPackWriter::uint(std::uint64_t v) {
  // Below 0x80 the value is its own marker. Each later limit is the largest number its field can
  // hold: 127 takes one byte (7F), 128 takes two (CC 80) and 300 takes three (CD 01 2C).
  if (v < 0x80) {
    out_.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFF) {
    out_.push_back(0xCC);
    put_be(out_, v, 1);
  } else if (v <= 0xFFFF) {
    out_.push_back(0xCD);
    put_be(out_, v, 2);
  } else if (v <= 0xFFFFFFFFULL) {
    out_.push_back(0xCE);
    put_be(out_, v, 4);
  } else {
    out_.push_back(0xCF);
    put_be(out_, v, 8);
  }
}

void MsgPackWriter::integer(std::int64_t v) {
  if (v >= 0) {
    uint(static_cast<std::uint64_t>(v));
    return;
  }
  // The conversion keeps the two's complement pattern, so cutting it to the field width still
  // gives the right signed number. For example, -200 becomes D1 FF 38.
  const auto bits = static_cast<std::uint64_t>(v);
  // From -32 to -1 the low byte already lies between 0xE0 and 0xFF, the range of negative fixint
  // markers, so no separate marker is written. -33 is the first value to need one: D0 DF.
  if (v >= -32) {
    out_.push_back(static_cast<std::uint8_t>(bits));
  } else if (v >= INT8_MIN) {
    out_.push_back(0xD0);
    put_be(out_, bits, 1);
  } else if (v >= INT16_MIN) {
    out_.push_back(0xD1);
    put_be(out_, bits, 2);
  } else if (v >= INT32_MIN) {
    out_.push_back(0xD2);
    put_be(out_, bits, 4);
  } else {
    out_.push_back(0xD3);
    put_be(out_, bits, 8);
  }
}

void MsgPackWriter::str(std::string_view text) {
  const std::uint64_t n = text.size();
  // The length must fit the marker's five low bits. 31 bytes give the marker 0xBF, while 32 bytes
  // give D9 20. Lengths count bytes, not characters.
  if (n < 32) {
    out_.push_back(static_cast<std::uint8_t>(0xA0 | n));
  } else if (n < 0x100) {
    out_.push_back(0xD9);
    put_be(out_, n, 1);
  } else if (n < 0x10000) {
    out_.push_back(0xDA);
    put_be(out_, n, 2);
  } else {
    out_.push_back(0xDB);
    put_be(out_, n, 4);
  }
  out_.insert(out_.end(), text.begin(), text.end());
}

// Binary data has no form with the length inside the marker, so even an empty span writes two
// bytes, C4 00.
void MsgPackWriter::bin(std::span<const std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  if (n < 0x100) {
    out_.push_back(0xC4);
    put_be(out_, n, 1);
  } else if (n < 0x10000) {
    out_.push_back(0xC5);
    put_be(out_, n, 2);
  } else {
    out_.push_back(0xC6);
    put_be(out_, n, 4);
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

// Writes only the header. The caller must append exactly count values afterwards, since nothing
// here tracks them; a wrong number makes readers take following data as elements. Three elements
// give 0x93, sixteen give DC 00 10.
void MsgPackWriter::array_header(std::uint32_t count) {
  if (count < 16) {
    out_.push_back(static_cast<std::uint8_t>(0x90 | count));
  } else if (count < 0x10000) {
    out_.push_back(0xDC);
    put_be(out_, count, 2);
  } else {
    out_.push_back(0xDD);
    put_be(out_, count, 4);
  }
}

// The count is of entries, not values: after map_header(2), which writes 0x82, the caller owes
// four values, in the order key, value, key, value.
void MsgPackWriter::map_header(std::uint32_t count) {
  if (count < 16) {
    out_.push_back(static_cast<std::uint8_t>(0x80 | count));
  } else if (count < 0x10000) {
    out_.push_back(0xDE);
    put_be(out_, count, 2);
  } else {
    out_.push_back(0xDF);
    put_be(out_, count, 4);
  }
}

// ---- reader ----

MsgPackReader::MsgPackReader(std::span<const std::uint8_t> bytes)
    : data_(reinterpret_cast<const char*>(bytes.data())), size_(bytes.size()) {}

// Looks at the marker byte alone, so a type is no promise that the rest of the value is present.
// Callers run check_next or measure_next before decoding.
MsgPackResult<MsgPackType> MsgPackReader::peek_type() const {
  if (at_end()) return std::unexpected(eof_error());
  switch (mp_typeof(data_[pos_])) {
    case MP_NIL: return MsgPackType::Nil;
    case MP_BOOL: return MsgPackType::Bool;
    case MP_UINT: return MsgPackType::UInt;
    case MP_INT: return MsgPackType::Int;
    case MP_FLOAT: return MsgPackType::Float;
    case MP_DOUBLE: return MsgPackType::Double;
    case MP_STR: return MsgPackType::Str;
    case MP_BIN: return MsgPackType::Bin;
    case MP_ARRAY: return MsgPackType::Array;
    case MP_MAP: return MsgPackType::Map;
    case MP_EXT: return MsgPackType::Ext;
  }
  // 0xC1 is never used by the format.
  return std::unexpected(MsgPackError{fmt::format("invalid marker byte 0x{:02x}",
                                                  static_cast<unsigned char>(data_[pos_]))});
}

// Walks the value at pos front to back without trusting any header: a length or count is
// compared with the bytes that remain before it is used (every value takes at least one
// byte, so a count larger than the rest cannot be met), and the first problem met in reading
// order ends the walk. Open containers are kept on a heap stack of at most 1024 levels.
MsgPackResult<std::size_t> MsgPackReader::measure_next() const {
  const auto* in = reinterpret_cast<const std::uint8_t*>(data_);
  std::size_t pos = pos_;
  std::vector<std::uint64_t> open;  // values each enclosing container still owes
  std::uint64_t owed = 1;           // values owed at the current level
  for (;;) {
    // Finishing one value may finish several containers at once, hence a loop. For 92 01 91 02,
    // reading 02 ends the inner array and then the outer one; the stack is then empty and the
    // result is 4 bytes.
    while (owed == 0) {
      if (open.empty()) return pos - pos_;
      owed = open.back();
      open.pop_back();
    }
    --owed;
    // The value about to be read counts as a level itself: inside 1023 open containers it is still
    // accepted, inside 1024 it is refused, even when it is a plain number.
    if (open.size() + 1 > static_cast<std::size_t>(kMsgPackMaxDepth)) {
      return std::unexpected(MsgPackError{"depth limit exceeded"});
    }
    if (pos >= size_) return std::unexpected(eof_error());
    const std::uint8_t c = in[pos++];
    const std::size_t left = size_ - pos;
    // Fixed bytes after the marker, the width of a length or count field, and what it counts.
    std::size_t fixed = 0;
    int width = 0;
    // The size fields of strings, binaries and extensions count bytes, those of arrays count
    // values and those of maps count pairs. Bytes is the default, so scalars pass through the same
    // code below with n = 0.
    enum class Counts : std::uint8_t { Bytes, Values, Pairs } counts = Counts::Bytes;
    std::uint64_t n = 0;
    if (c <= 0x7F || c >= 0xE0 || c == 0xC0 || c == 0xC2 || c == 0xC3) {
      // fixint, nil, booleans
    } else if (c <= 0x8F) {
      counts = Counts::Pairs;
      n = c & 0x0F;
    } else if (c <= 0x9F) {
      counts = Counts::Values;
      n = c & 0x0F;
    } else if (c <= 0xBF) {
      n = c & 0x1F;
    } else {
      switch (c) {
        case 0xC1:
          return std::unexpected(MsgPackError{"invalid marker byte 0xc1"});
        case 0xC4: case 0xD9: width = 1; break;             // bin 8, str 8
        case 0xC5: case 0xDA: width = 2; break;             // bin 16, str 16
        case 0xC6: case 0xDB: width = 4; break;             // bin 32, str 32
        case 0xC7: width = 1; fixed = 1; break;             // ext 8: length, type
        case 0xC8: width = 2; fixed = 1; break;             // ext 16
        case 0xC9: width = 4; fixed = 1; break;             // ext 32
        case 0xCA: fixed = 4; break;                        // float 32
        case 0xCB: fixed = 8; break;                        // float 64
        case 0xCC: case 0xD0: fixed = 1; break;             // (u)int 8
        case 0xCD: case 0xD1: fixed = 2; break;             // (u)int 16
        case 0xCE: case 0xD2: fixed = 4; break;             // (u)int 32
        case 0xCF: case 0xD3: fixed = 8; break;             // (u)int 64
        case 0xD4: fixed = 2; break;                        // fixext 1: type, data
        case 0xD5: fixed = 3; break;                        // fixext 2
        case 0xD6: fixed = 5; break;                        // fixext 4
        case 0xD7: fixed = 9; break;                        // fixext 8
        case 0xD8: fixed = 17; break;                       // fixext 16
        case 0xDC: width = 2; counts = Counts::Values; break;
        case 0xDD: width = 4; counts = Counts::Values; break;
        case 0xDE: width = 2; counts = Counts::Pairs; break;
        case 0xDF: width = 4; counts = Counts::Pairs; break;
        default: break;
      }
    }
    // The length field must be checked before load_be reads it. Each check compares against the
    // bytes left rather than adding to pos, so a large size cannot wrap around.
    if (static_cast<std::size_t>(width) > left) return std::unexpected(eof_error());
    if (width > 0) n = load_be(in + pos, width);
    pos += static_cast<std::size_t>(width);
    if (fixed > size_ - pos) return std::unexpected(eof_error());
    // For an extension this steps over the type byte, which its length field does not include, so
    // n below covers the data alone.
    pos += fixed;
    const std::size_t rest = size_ - pos;
    if (counts == Counts::Bytes) {
      if (n > rest) return std::unexpected(eof_error());
      pos += static_cast<std::size_t>(n);
      continue;
    }
    const std::uint64_t values = counts == Counts::Pairs ? 2 * n : n;  // n < 2^32: no overflow
    // A header that claims four billion elements in a short input is refused here at once, without
    // looping over them.
    if (values > rest) return std::unexpected(eof_error());
    if (values == 0) continue;
    // Saves what the parent still owes after this container. The push happens even when that is 0,
    // so the stack size stays equal to the number of enclosing containers, as the depth check
    // needs.
    open.push_back(owed);
    owed = values;
  }
}


MsgPackResult<void> MsgPackReader::check_next() const {
  auto size = measure_next();
  if (!size) return std::unexpected(size.error());
  return {};
}

std::string MsgPackReader::describe_next() const {
  auto type = peek_type();
  if (!type) return "end of input";
  // The MsgPuck decoders advance the pointer they are given. They get this copy, so describing a
  // value leaves pos_ alone.
  const char* p = data_ + pos_;
  // Scalars are described with their value only when they are complete.
  const auto complete = check_next().has_value();
  switch (*type) {
    case MsgPackType::Nil: return "unit value";
    case MsgPackType::Bool: return complete && mp_decode_bool(&p) ? "boolean `true`" : "boolean `false`";
    case MsgPackType::UInt:
      return complete ? fmt::format("integer `{}`", mp_decode_uint(&p)) : "integer";
    case MsgPackType::Int:
      return complete ? fmt::format("integer `{}`", mp_decode_int(&p)) : "integer";
    case MsgPackType::Float:
      return complete ? fmt::format("floating point `{}`", mp_decode_float(&p)) : "floating point";
    case MsgPackType::Double:
      return complete ? fmt::format("floating point `{}`", mp_decode_double(&p)) : "floating point";
    case MsgPackType::Str: {
      if (!complete) return "string";
      std::uint32_t len = 0;
      const char* s = mp_decode_str(&p, &len);
      return "string " + debug_quote(to_lossy_utf8(std::string_view(s, len)));
    }
    case MsgPackType::Bin: return "byte array";
    case MsgPackType::Array: return "sequence";
    case MsgPackType::Map: return "map";
    case MsgPackType::Ext: return "extension";
  }
  return "value";
}

MsgPackError MsgPackReader::invalid_type(std::string_view expected) const {
  return MsgPackError{fmt::format("invalid type: {}, expected {}", describe_next(), expected)};
}

// A value of the wrong type is reported as such before its completeness is checked, so a truncated
// map gives an invalid-type error and not an end-of-data one.
MsgPackResult<std::string> MsgPackReader::read_text() {
  auto type = peek_type();
  if (!type) return std::unexpected(type.error());
  if (*type != MsgPackType::Str && *type != MsgPackType::Bin) {
    return std::unexpected(invalid_type("a string"));
  }
  // Has to come before the decoders below, which trust the length in the header and would return a
  // view running past the input.
  if (auto ok = check_next(); !ok) return std::unexpected(ok.error());
  const char* p = data_ + pos_;
  std::uint32_t len = 0;
  const char* s = *type == MsgPackType::Str ? mp_decode_str(&p, &len) : mp_decode_bin(&p, &len);
  std::string_view text(s, len);
  if (!is_valid_utf8(text)) {
    return std::unexpected(MsgPackError{fmt::format(
        "invalid value: {}, expected a string",
        *type == MsgPackType::Str ? "string with invalid UTF-8" : "byte array")});
  }
  // p now points just past the text. Moving pos_ only here keeps the cursor before the value when
  // the UTF-8 check fails.
  pos_ = static_cast<std::size_t>(p - data_);
  return std::string(text);
}

// The value is stepped over without decoding, so a string with invalid UTF-8 can still be skipped.
MsgPackResult<void> MsgPackReader::skip_value() {
  auto size = measure_next();
  if (!size) return std::unexpected(size.error());
  pos_ += *size;
  return {};
}

MsgPackResult<std::string> decode_msgpack_text(std::span<const std::uint8_t> bytes) {
  MsgPackReader r(bytes);
  return r.read_text();
}

// "ab" gives A2 61 62; an empty text gives the single byte A0.
std::vector<std::uint8_t> encode_msgpack_text(std::string_view text) {
  MsgPackWriter w;
  w.str(text);
  return w.take();
}

}  // namespace qv
