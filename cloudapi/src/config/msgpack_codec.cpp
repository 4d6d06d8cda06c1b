#include "config/msgpack_codec.h"

#include <msgpuck.h>

#include <fmt/format.h>

#include "core/text.h"

namespace qv {

namespace {

constexpr std::string_view kEofText = "error while reading data: failed to fill whole buffer";

MsgPackError eof_error() { return MsgPackError{std::string(kEofText)}; }

// Walks one complete value, counting nesting; the value was checked to be complete.
bool within_depth(const char** p, int depth) {
  if (depth > kMsgPackMaxDepth) return false;
  switch (mp_typeof(**p)) {
    case MP_ARRAY: {
      const std::uint32_t n = mp_decode_array(p);
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!within_depth(p, depth + 1)) return false;
      }
      return true;
    }
    case MP_MAP: {
      const std::uint32_t n = mp_decode_map(p);
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!within_depth(p, depth + 1) || !within_depth(p, depth + 1)) return false;
      }
      return true;
    }
    default:
      mp_next(p);
      return true;
  }
}

}  // namespace

AppError to_app_error(const MsgPackError& e) { return AppError(ErrorKind::MsgPackError, e.message); }

// ---- writer ----

namespace {

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

void MsgPackWriter::nil() { out_.push_back(0xC0); }

void MsgPackWriter::boolean(bool v) { out_.push_back(v ? 0xC3 : 0xC2); }

void MsgPackWriter::uint(std::uint64_t v) {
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
  const auto bits = static_cast<std::uint64_t>(v);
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

MsgPackResult<void> MsgPackReader::check_next() const {
  if (at_end()) return std::unexpected(eof_error());
  if (static_cast<unsigned char>(data_[pos_]) == 0xC1) {
    return std::unexpected(MsgPackError{"invalid marker byte 0xc1"});
  }
  const char* p = data_ + pos_;
  if (mp_check(&p, data_ + size_) != 0) return std::unexpected(eof_error());
  p = data_ + pos_;
  if (!within_depth(&p, 1)) return std::unexpected(MsgPackError{"depth limit exceeded"});
  return {};
}

std::string MsgPackReader::describe_next() const {
  auto type = peek_type();
  if (!type) return "end of input";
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

MsgPackResult<std::string> MsgPackReader::read_text() {
  auto type = peek_type();
  if (!type) return std::unexpected(type.error());
  if (*type != MsgPackType::Str && *type != MsgPackType::Bin) {
    return std::unexpected(invalid_type("a string"));
  }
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
  pos_ = static_cast<std::size_t>(p - data_);
  return std::string(text);
}

MsgPackResult<void> MsgPackReader::skip_value() {
  if (auto ok = check_next(); !ok) return std::unexpected(ok.error());
  const char* p = data_ + pos_;
  mp_next(&p);
  pos_ = static_cast<std::size_t>(p - data_);
  return {};
}

MsgPackResult<std::string> decode_msgpack_text(std::span<const std::uint8_t> bytes) {
  MsgPackReader r(bytes);
  return r.read_text();
}

std::vector<std::uint8_t> encode_msgpack_text(std::string_view text) {
  MsgPackWriter w;
  w.str(text);
  return w.take();
}

}  // namespace qv
