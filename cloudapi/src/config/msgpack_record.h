// Reading stored login records from MessagePack: a record is a map (keys are field names, as
// text or bytes, or unsigned field positions) or an array of its fields in declaration order.
// The rules and texts are those every login record shares:
//   - nesting is limited to 1024 levels ("depth limit exceeded"), counted for skipped values
//     too; input that ends early fails with "IO error while reading marker: ..." (no first byte
//     of a value) or "IO error while reading data: ..." (the rest missing);
//   - unknown keys and positions are skipped with their values; "duplicate field `x`";
//     "missing field `x`" for the first absent required field in declaration order;
//   - an array too short for a field without a default: "invalid length N, expected struct
//     X with M elements"; too long: "array had incorrect length, expected M";
//   - binary data as a record is an array of its single bytes;
//   - bytes after a complete record are ignored.
// Every length is checked against the input before it is used, so no input can make the
// reader read past its end or allocate more than the input's size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/msgpack_codec.h"

namespace qv {

// A cursor positioned before a value.
class MsgPackCursor {
 public:
  explicit MsgPackCursor(std::span<const std::uint8_t> bytes, bool bytes_as_elements = false)
      : data_(bytes.data()), size_(bytes.size()), bytes_as_elements_(bytes_as_elements) {}

  std::size_t offset() const { return pos_; }

  // Field values.
  MsgPackResult<std::string> text();
  // Nil gives none.
  MsgPackResult<std::optional<std::string>> optional_text();
  // Any integer encoding of a value in [0, max]; name is the type in errors ("u64").
  MsgPackResult<std::uint64_t> unsigned_int(std::uint64_t max, std::string_view name);
  MsgPackResult<bool> boolean();
  // Skips one whole value.
  MsgPackResult<void> skip();

  // Container heads; the container's levels are counted until leave().
  MsgPackResult<void> enter();
  void leave() { --depth_; }

  struct Head;
  MsgPackResult<Head> read_head();
  MsgPackResult<std::string_view> read_payload(std::uint64_t length);
  MsgPackError invalid_type_of(const Head& head, std::string_view expected);
  bool bytes_as_elements() const { return bytes_as_elements_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool bytes_as_elements_;
};

// What a marker byte announces.
struct MsgPackCursor::Head {
  enum class Kind : std::uint8_t { Nil, Bool, UInt, Int, Float, Str, Bin, Array, Map, Ext, Reserved };
  Kind kind = Kind::Nil;
  std::uint8_t marker = 0;
  bool boolean = false;
  std::uint64_t u = 0;     // UInt value; Str, Bin, Ext payload length; Array, Map count
  std::int64_t i = 0;      // Int value
  double f = 0.0;          // Float value
};

// The marker as errors name it ("FixStr(3)", "U8", "Map16").
std::string msgpack_marker_name(std::uint8_t marker);

enum class MsgPackPresence : std::uint8_t {
  Required,    // missing from a map: "missing field"; an array must reach it
  MapDefault,  // missing from a map: absent; an array must reach it
  Defaulted,   // missing anywhere: the default
};

template <class T>
struct MsgPackFieldDef {
  std::string_view key;
  MsgPackPresence presence = MsgPackPresence::Required;
  std::function<MsgPackResult<void>(MsgPackCursor&, T&)> read;
  std::function<void(T&)> absent;
};

template <class T>
struct MsgPackRecordDef {
  // "LoginInfo", "LoginInfoOld", ...
  std::string_view name;
  std::vector<MsgPackFieldDef<T>> fields;
};

namespace detail {
struct MsgPackRecordShape {
  std::string_view name;
  std::size_t field_count = 0;
  std::function<std::string_view(std::size_t)> key_of;
  std::function<MsgPackPresence(std::size_t)> presence_of;
  std::function<MsgPackResult<void>(MsgPackCursor&, std::size_t)> read_field;
  std::function<void(std::size_t)> absent;
};
MsgPackResult<void> read_msgpack_record_erased(std::span<const std::uint8_t> bytes,
                                               const MsgPackRecordShape& shape);
}  // namespace detail

// Reads a whole record; initial holds the values the fields are read into.
template <class T>
MsgPackResult<T> read_msgpack_record(std::span<const std::uint8_t> bytes,
                                     const MsgPackRecordDef<T>& def, T initial = T{}) {
  T value = std::move(initial);
  const auto& fields = def.fields;
  detail::MsgPackRecordShape shape{
      def.name, fields.size(), [&](std::size_t i) { return fields[i].key; },
      [&](std::size_t i) { return fields[i].presence; },
      [&](MsgPackCursor& c, std::size_t i) { return fields[i].read(c, value); },
      [&](std::size_t i) {
        if (fields[i].absent) fields[i].absent(value);
      }};
  if (auto r = detail::read_msgpack_record_erased(bytes, shape); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return value;
}

// ---- field builders ------------------------------------------------------------------------

template <class T>
MsgPackFieldDef<T> mp_text(std::string_view key, std::string T::*member,
                           MsgPackPresence presence = MsgPackPresence::Required) {
  return {key, presence,
          [member](MsgPackCursor& c, T& t) -> MsgPackResult<void> {
            auto v = c.text();
            if (!v) return std::unexpected(std::move(v.error()));
            t.*member = std::move(*v);
            return {};
          },
          [member](T& t) { t.*member = std::string(); }};
}

// An optional text: nil is none; absent is none too, in an array only where defaulted.
template <class T>
MsgPackFieldDef<T> mp_optional_text(std::string_view key, std::optional<std::string> T::*member,
                                    MsgPackPresence presence = MsgPackPresence::Defaulted) {
  return {key, presence,
          [member](MsgPackCursor& c, T& t) -> MsgPackResult<void> {
            auto v = c.optional_text();
            if (!v) return std::unexpected(std::move(v.error()));
            t.*member = std::move(*v);
            return {};
          },
          [member](T& t) { t.*member = std::nullopt; }};
}

template <class T, class U>
MsgPackFieldDef<T> mp_unsigned(std::string_view key, U T::*member, std::string_view type_name,
                               MsgPackPresence presence = MsgPackPresence::Required,
                               std::function<U()> dflt = {}) {
  return {key, presence,
          [member, type_name](MsgPackCursor& c, T& t) -> MsgPackResult<void> {
            auto v = c.unsigned_int(static_cast<std::uint64_t>(static_cast<U>(-1)), type_name);
            if (!v) return std::unexpected(std::move(v.error()));
            t.*member = static_cast<U>(*v);
            return {};
          },
          [member, dflt](T& t) { t.*member = dflt ? dflt() : U{}; }};
}

template <class T>
MsgPackFieldDef<T> mp_bool(std::string_view key, bool T::*member,
                           MsgPackPresence presence = MsgPackPresence::Required,
                           bool dflt = false) {
  return {key, presence,
          [member](MsgPackCursor& c, T& t) -> MsgPackResult<void> {
            auto v = c.boolean();
            if (!v) return std::unexpected(std::move(v.error()));
            t.*member = *v;
            return {};
          },
          [member, dflt](T& t) { t.*member = dflt; }};
}

// A record that is one text (later bytes ignored).
MsgPackResult<std::string> read_msgpack_text(std::span<const std::uint8_t> bytes);

}  // namespace qv
