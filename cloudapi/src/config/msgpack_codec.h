// MessagePack values for login records: a writer that always picks the shortest form, and a
// reading cursor with the reader's error texts. The byte codec is MsgPuck.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv {

// Nesting limit of every MessagePack read.
inline constexpr int kMsgPackMaxDepth = 1024;

// A read failure of the MessagePack reader; its text is what callers and users see.
struct MsgPackError {
  std::string message;
  bool operator==(const MsgPackError&) const = default;
};

template <class T>
using MsgPackResult = std::expected<T, MsgPackError>;

// The failure as the central error (kind MsgPackError).
AppError to_app_error(const MsgPackError& e);

// Appends values to a byte buffer.
class MsgPackWriter {
 public:
  void nil();
  void boolean(bool v);
  // Positive fixint, uint 8, 16, 32 or 64, whichever is shortest.
  void uint(std::uint64_t v);
  // Negative values in the shortest signed form, others as uint.
  void integer(std::int64_t v);
  // fixstr below 32 bytes, str 8 below 256, str 16 below 65,536, else str 32.
  void str(std::string_view text);
  void bin(std::span<const std::uint8_t> bytes);
  void array_header(std::uint32_t count);
  void map_header(std::uint32_t count);

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// The kind of the value at a position.
enum class MsgPackType : std::uint8_t { Nil, Bool, UInt, Int, Float, Double, Str, Bin, Array, Map, Ext };

// A cursor over a byte sequence, positioned before a value. Bytes after the last value read
// are never looked at.
class MsgPackReader {
 public:
  explicit MsgPackReader(std::span<const std::uint8_t> bytes);

  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ >= size_; }
  // The kind of the next value; the end of input is an error.
  MsgPackResult<MsgPackType> peek_type() const;

  // A text value: a str or a bin, whose bytes must be UTF-8.
  MsgPackResult<std::string> read_text();
  // Skips one complete value, nested containers included (at most 1024 levels).
  MsgPackResult<void> skip_value();

  // How an invalid-type error names the next value ("map", "integer `5`", ...), without
  // taking it.
  std::string describe_next() const;
  // "invalid type: <next value>, expected <expected>".
  MsgPackError invalid_type(std::string_view expected) const;

 private:
  // The byte length of the next value when it is complete within the input and nests at
  // most 1024 levels deep; the first problem met in reading order otherwise.
  MsgPackResult<std::size_t> measure_next() const;
  MsgPackResult<void> check_next() const;

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Reads a record that consists of one text and nothing else (later bytes are ignored).
MsgPackResult<std::string> decode_msgpack_text(std::span<const std::uint8_t> bytes);
// The text as a MessagePack str in its shortest form.
std::vector<std::uint8_t> encode_msgpack_text(std::string_view text);

}  // namespace qv
