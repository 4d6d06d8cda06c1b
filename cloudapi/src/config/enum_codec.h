// JSON readers (name form and object form) and writers of the enumerations of core/enums.h.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/record_codec.h"
#include "core/enums.h"

namespace qv {

// Reads a variant name (a JSON string) and gives its index; "unknown variant" otherwise, and
// the invalid-type error against "variant identifier" for a value that is not a string.
DecodeResult<std::size_t> read_variant_name(JsonReader& r, std::span<const std::string_view> names);

// Reads an enumeration in name form or object form. unit(i) gives the value of variant i when
// it carries none; payload(r, i) reads the value of a variant that carries one.
DecodeResult<std::size_t> read_enum_erased(
    JsonReader& r, std::span<const std::string_view> names,
    const std::function<bool(std::size_t)>& is_unit,
    const std::function<DecodeResult<void>(JsonReader&, std::size_t)>& payload);

template <UnitEnum E>
DecodeResult<E> read_enum(JsonReader& r) {
  auto i = read_enum_erased(
      r, EnumTraits<E>::names, [](std::size_t) { return true; },
      [](JsonReader&, std::size_t) -> DecodeResult<void> { return {}; });
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

template <UnitEnum E>
void write_value(JsonWriter& w, E e) {
  w.string(enum_name(e));
}

DecodeResult<LogLevel> read_log_level(JsonReader& r);
DecodeResult<UpdateChannel> read_update_channel(JsonReader& r);
DecodeResult<DiskCacheEvictionStrategy> read_eviction_strategy(JsonReader& r);
DecodeResult<ProxyType> read_proxy_type(JsonReader& r);
DecodeResult<HashType> read_hash_type(JsonReader& r);
DecodeResult<CopyTaskMode> read_copy_task_mode(JsonReader& r);
DecodeResult<CopyTaskStatus> read_copy_task_status(JsonReader& r);
DecodeResult<std::optional<ConflictPolicy>> read_optional_conflict_policy(JsonReader& r);
DecodeResult<ConflictPolicy> read_conflict_policy(JsonReader& r);
DecodeResult<FileReplaceRule> read_file_replace_rule(JsonReader& r);
DecodeResult<FileDeleteRule> read_file_delete_rule(JsonReader& r);
DecodeResult<FileCompletionRule> read_file_completion_rule(JsonReader& r);
DecodeResult<ExtensionFilterMode> read_extension_filter_mode(JsonReader& r);

// An entry's stored hash list: an object from hash-type name to hash text.
DecodeResult<std::map<HashType, std::string>> read_hash_list(JsonReader& r);
void write_value(JsonWriter& w, const std::map<HashType, std::string>& hashes);

DecodeResult<FileRuleKind> read_file_rule_kind(JsonReader& r);
DecodeResult<TransferSource> read_transfer_source(JsonReader& r);
DecodeResult<TransferOperator> read_transfer_operator(JsonReader& r);
DecodeResult<HeartBeatResponse> read_heart_beat_response(JsonReader& r);
DecodeResult<HeartBeatMessage> read_heart_beat_message(JsonReader& r);

void write_value(JsonWriter& w, const FileRuleKind& v);
void write_value(JsonWriter& w, const TransferSource& v);
void write_value(JsonWriter& w, const TransferOperator& v);
void write_value(JsonWriter& w, const HeartBeatResponse& v);
void write_value(JsonWriter& w, const HeartBeatMessage& v);

}  // namespace qv
