// The record reader of the TOML documents (config.toml, the webhook configurations): a record
// is read from a table (keys matched exactly, undeclared ones skipped, a declared one read
// twice refused) or from an array of its values in declaration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "config/toml_values.h"
#include "core/error.h"

namespace qv::toml_record {

enum class Presence : std::uint8_t {
  Required,
  Defaulted,  // absent takes the default, also at the end of the array form
  Optional,   // absent is none; must still hold its position in the array form
};

// What a record reader needs to know about a record besides its field readers.
template <class Record>
struct RecordShape {
  std::string_view struct_text;
  std::string_view length_text;
  std::span<const std::string_view> keys;
  std::span<const Presence> presence;
  // Index of the field a key names, or keys.size() for a key to ignore.
  std::size_t (*field_id)(std::string_view key);
  Result<void> (*read_field)(std::size_t field, const toml::node& value, std::string_view path,
                             Record& out);
};

template <class Record>
Result<void> check_absent_fields(const RecordShape<Record>& shape, const std::vector<bool>& seen,
                                 const toml::node& at, std::string_view path) {
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    if (!seen[i] && shape.presence[i] == Presence::Required)
      return fail(toml_error(at, path, missing_field_message(shape.keys[i])));
  }
  return {};
}

// Object form; the record starts with its defaults, so absent fields keep them.
template <class Record>
Result<void> read_record_table(const RecordShape<Record>& shape, const toml::table& table,
                               std::string_view path, Record& out) {
  std::vector<bool> seen(shape.keys.size(), false);
  for (const auto& [key, value] : table) {
    std::size_t field = shape.field_id(key.str());
    if (field >= shape.keys.size()) continue;
    std::string value_path = toml_key_path(path, key.str());
    if (seen[field]) return fail(toml_error(value, value_path, duplicate_field_message(key.str())));
    seen[field] = true;
    if (auto r = shape.read_field(field, value, value_path, out); !r) return r;
  }
  return check_absent_fields(shape, seen, table, path);
}

// Array form: values in declaration order.
template <class Record>
Result<void> read_record_array(const RecordShape<Record>& shape, const toml::array& array,
                               std::string_view path, Record& out) {
  const std::size_t n = shape.keys.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i < array.size()) {
      if (auto r = shape.read_field(i, array[i], toml_index_path(path, i), out); !r) return r;
    } else if (shape.presence[i] != Presence::Defaulted) {
      return fail(toml_error(array, path, invalid_length_message(i, shape.length_text)));
    }
  }
  if (array.size() > n)
    return fail(toml_error(array, path, invalid_length_message(array.size(), shape.length_text)));
  return {};
}

template <class Record>
Result<Record> read_record(const RecordShape<Record>& shape, const toml::node& node,
                           std::string_view path) {
  Record out{};
  if (const auto* table = node.as_table()) {
    if (auto r = read_record_table(shape, *table, path, out); !r) return std::unexpected(r.error());
  } else if (const auto* array = node.as_array()) {
    if (auto r = read_record_array(shape, *array, path, out); !r) return std::unexpected(r.error());
  } else if (is_toml_datetime(node)) {
    // A date-time reads as a table whose only key is unknown to every record.
    std::vector<bool> seen(shape.keys.size(), false);
    if (auto r = check_absent_fields(shape, seen, node, path); !r) return std::unexpected(r.error());
  } else {
    return fail(toml_invalid_type(node, path, shape.struct_text));
  }
  return out;
}

// Stores a read value into a field, passing errors on.
template <class T>
Result<void> assign(Result<T> value, T& field) {
  if (!value) return std::unexpected(std::move(value.error()));
  field = std::move(*value);
  return {};
}

}  // namespace qv::toml_record
