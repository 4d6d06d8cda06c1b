/*
 * Converts enumerations between JSON and their C++ types. A plain enumeration is a name string,
 * while an enumeration that carries values is an object with one key, the variant's name, over its
 * payload. Reading a valued one runs through read_enum_erased, which turns the name into an index
 * and hands that index to a callback that parses the payload and stores it in the result. The
 * write_value overloads produce the same shapes from the stored alternative. Failures travel back
 * as DecodeError values, so a result is returned only when the whole value was read.
 */
#include "config/enum_codec.h"

#include <utility>

namespace qv {

// Returns the position of the name within names, which callers use as the variant's identity.
// Reordering a names list therefore changes what each index means to them.
DecodeResult<std::size_t> read_variant_name(JsonReader& r,
                                            std::span<const std::string_view> names) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error("EOF while parsing a value"));
  // The quote is only peeked at here, so a value of another kind is reported before anything of it
  // is consumed.
  if (*p != '"') return std::unexpected(r.peek_invalid_type("variant identifier"));
  r.eat();
  auto s = r.parse_str();
  if (!s) return std::unexpected(std::move(s.error()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == s->size() && names[i] == *s) return i;
  }
  // unknown_variant is built without the reader, so the error goes through fix_position before it
  // leaves.
  return std::unexpected(r.fix_position(unknown_variant(*s, names)));
}

// Accepts two forms: a bare name for a unit variant, or an object with exactly one key. It knows
// nothing of the target type: is_unit says whether an index carries no value, and payload must
// parse the value and keep it itself, since only the index is returned. A caller must therefore
// handle unit variants after the call, because payload is never run for them.
DecodeResult<std::size_t> read_enum_erased(
    JsonReader& r, std::span<const std::string_view> names,
    const std::function<bool(std::size_t)>& is_unit,
    const std::function<DecodeResult<void>(JsonReader&, std::size_t)>& payload) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*p == '"') {
    auto i = read_variant_name(r, names);
    if (!i) return i;
    // A variant that carries a value cannot be given by its name alone.
    if (!is_unit(*i)) return std::unexpected(invalid_type("unit variant", "newtype variant"));
    return i;
  }
  // Numbers, arrays, null and the like end here, as only a string or an object can name a variant.
  if (*p != '{') return std::unexpected(r.peek_error("expected value"));
  // enter can refuse the nested level, so it is asked before the brace is consumed; the matching
  // leave comes once the payload has been read.
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  r.eat();
  auto i = read_variant_name(r, names);
  if (!i) return i;
  if (auto c = r.parse_object_colon(); !c) return std::unexpected(std::move(c.error()));
  // A unit variant may also be written as an object, but its value must then satisfy read_unit.
  if (is_unit(*i)) {
    if (auto u = read_unit(r); !u) return std::unexpected(std::move(u.error()));
  } else {
    if (auto v = payload(r, *i); !v) return std::unexpected(std::move(v.error()));
  }
  r.leave();
  // Only the closing brace may follow the payload. In {"A":1,"B":2} the reader stops at the comma
  // after 1 and fails, so a second variant is never silently ignored.
  auto end = r.peek_ws();
  if (end == '}') {
    r.eat();
    return i;
  }
  if (end) return std::unexpected(r.error("expected value"));
  return std::unexpected(r.error("EOF while parsing an object"));
}

// This and the similar one-line readers below fix the type of read_enum, giving each enumeration
// an ordinary function that can be passed as a value reader, as read_conflict_policy is to
// read_optional.
DecodeResult<LogLevel> read_log_level(JsonReader& r) { return read_enum<LogLevel>(r); }
DecodeResult<UpdateChannel> read_update_channel(JsonReader& r) {
  return read_enum<UpdateChannel>(r);
}
DecodeResult<DiskCacheEvictionStrategy> read_eviction_strategy(JsonReader& r) {
  return read_enum<DiskCacheEvictionStrategy>(r);
}
DecodeResult<ProxyType> read_proxy_type(JsonReader& r) { return read_enum<ProxyType>(r); }
DecodeResult<HashType> read_hash_type(JsonReader& r) { return read_enum<HashType>(r); }
DecodeResult<CopyTaskMode> read_copy_task_mode(JsonReader& r) {
  return read_enum<CopyTaskMode>(r);
}
DecodeResult<CopyTaskStatus> read_copy_task_status(JsonReader& r) {
  return read_enum<CopyTaskStatus>(r);
}
DecodeResult<ConflictPolicy> read_conflict_policy(JsonReader& r) {
  return read_enum<ConflictPolicy>(r);
}
DecodeResult<std::optional<ConflictPolicy>> read_optional_conflict_policy(JsonReader& r) {
  return read_optional<ConflictPolicy>(r, read_conflict_policy);
}
DecodeResult<FileReplaceRule> read_file_replace_rule(JsonReader& r) {
  return read_enum<FileReplaceRule>(r);
}
DecodeResult<FileDeleteRule> read_file_delete_rule(JsonReader& r) {
  return read_enum<FileDeleteRule>(r);
}
DecodeResult<FileCompletionRule> read_file_completion_rule(JsonReader& r) {
  return read_enum<FileCompletionRule>(r);
}
DecodeResult<ExtensionFilterMode> read_extension_filter_mode(JsonReader& r) {
  return read_enum<ExtensionFilterMode>(r);
}

// Reads an object whose keys are HashType names and whose values are text. An empty object gives
// an empty map, and an unknown key fails the whole list rather than being skipped.
DecodeResult<std::map<HashType, std::string>> read_hash_list(JsonReader& r) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*p != '{') return std::unexpected(r.peek_invalid_type("a map"));
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  r.eat();
  std::map<HashType, std::string> out;
  // Errors inside the loop are kept here instead of being returned at once, so that leave and
  // end_map run on every way out of it.
  std::optional<DecodeError> err;
  bool first = true;
  const auto names = EnumTraits<HashType>::names;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) {
      err = std::move(key.error());
      break;
    }
    // A successful read that holds no key means the object has no more entries.
    if (!*key) break;
    std::optional<HashType> type = enum_from_name<HashType>(**key);
    if (!type) {
      err = r.fix_position(unknown_variant(**key, names));
      break;
    }
    if (auto c = r.parse_object_colon(); !c) {
      err = std::move(c.error());
      break;
    }
    auto v = read_text(r);
    if (!v) {
      err = std::move(v.error());
      break;
    }
    // A repeated key overwrites the earlier value: two entries for one hash type, first "a" and
    // then "b", leave a single entry "b".
    out.insert_or_assign(*type, std::move(*v));
  }
  r.leave();
  auto end = r.end_map();
  // The loop's own error wins over one from end_map, which after an early stop would merely be a
  // consequence of it.
  if (err) return std::unexpected(r.fix_position(std::move(*err)));
  if (!end) return std::unexpected(r.fix_position(std::move(end.error())));
  return out;
}

// Entries come out in the map's order of HashType values, so the text does not depend on the order
// in which they were read or inserted.
void write_value(JsonWriter& w, const std::map<HashType, std::string>& hashes) {
  w.begin_object();
  for (const auto& [type, hash] : hashes) w.member(enum_name(type), hash);
  w.end_object();
}

// ---- valued enumerations -------------------------------------------------------------------

namespace {

// Stores a parsed value in out as alternative Alt, or passes the error on and leaves out
// untouched. Alt has to be named by the caller because two alternatives can hold the same value
// type, as Extensions and FileName do; the other parameters are deduced.
template <class Alt, class Out, class V>
DecodeResult<void> assign_payload(DecodeResult<V> v, Out& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out.value = Alt{std::move(*v)};
  return {};
}

// Reads an array of two texts, the form in which TransferOperator::Backup is written.
DecodeResult<std::pair<std::string, std::string>> read_text_pair(JsonReader& r) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*p != '[') return std::unexpected(r.peek_invalid_type(kExpected));
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  r.eat();
  std::pair<std::string, std::string> out;
  // The elements are read in a lambda so that its early returns still pass through leave and
  // end_seq below.
  auto visit = [&]() -> DecodeResult<void> {
    bool first = true;
    std::string* slots[] = {&out.first, &out.second};
    for (std::size_t i = 0; i < 2; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      // The index equals the number of elements already read: [] reports length 0 and ["a"]
      // reports length 1.
      if (!*more) return std::unexpected(invalid_length(i, kExpected));
      auto t = read_text(r);
      if (!t) return std::unexpected(std::move(t.error()));
      *slots[i] = std::move(*t);
    }
    return {};
  };
  auto ret = visit();
  r.leave();
  // The loop stops after two elements without looking further, so whatever follows the second is
  // left for end_seq to judge.
  auto end = r.end_seq();
  if (!ret) return std::unexpected(r.fix_position(std::move(ret.error())));
  if (!end) return std::unexpected(r.fix_position(std::move(end.error())));
  return out;
}

// The interval must be present, while the server may be absent.
const RecordDef<HeartBeatResponse>& heart_beat_response_def() {
  static const RecordDef<HeartBeatResponse> def{
      "HeartBeatResponse",
      {optional("heart_beat_server", &HeartBeatResponse::heart_beat_server, read_text),
       required("heart_beat_interval", &HeartBeatResponse::heart_beat_interval, read_u64)}};
  return def;
}

}  // namespace

// No variant here is a unit, so a bare name is rejected. The callback fills out by reference, and
// out is returned only if the closing brace was also accepted.
DecodeResult<FileRuleKind> read_file_rule_kind(JsonReader& r) {
  FileRuleKind out;
  auto i = read_enum_erased(
      r, FileRuleKind::names, [](std::size_t) { return false; },
      [&out](JsonReader& rr, std::size_t idx) -> DecodeResult<void> {
        // The case numbers are positions in FileRuleKind::names and must be kept in step with it.
        // The default branch takes every index from 3 up, so a name appended to the list would be
        // read as MinSize until it gets its own case.
        switch (idx) {
          case 0: return assign_payload<FileRuleKind::Extensions>(read_text_list(rr), out);
          case 1: return assign_payload<FileRuleKind::FileName>(read_text_list(rr), out);
          case 2: return assign_payload<FileRuleKind::FileNameRegex>(read_text(rr), out);
          default: return assign_payload<FileRuleKind::MinSize>(read_u64(rr), out);
        }
      });
  if (!i) return std::unexpected(std::move(i.error()));
  return out;
}

// Works as read_file_rule_kind does. Three of the alternatives hold text, so the index alone
// decides between them; SourceContent is read as a list of bytes.
DecodeResult<TransferSource> read_transfer_source(JsonReader& r) {
  TransferSource out;
  auto i = read_enum_erased(
      r, TransferSource::names, [](std::size_t) { return false; },
      [&out](JsonReader& rr, std::size_t idx) -> DecodeResult<void> {
        switch (idx) {
          case 0: return assign_payload<TransferSource::SourcePath>(read_text(rr), out);
          case 1: return assign_payload<TransferSource::SourceContent>(read_byte_list(rr), out);
          case 2: return assign_payload<TransferSource::RemotePath>(read_text(rr), out);
          default: return assign_payload<TransferSource::RemoteGrpc>(read_text(rr), out);
        }
      });
  if (!i) return std::unexpected(std::move(i.error()));
  return out;
}

// Backup is the one alternative with two texts and goes through read_text_pair; the other two take
// a single text.
DecodeResult<TransferOperator> read_transfer_operator(JsonReader& r) {
  TransferOperator out;
  auto i = read_enum_erased(
      r, TransferOperator::names, [](std::size_t) { return false; },
      [&out](JsonReader& rr, std::size_t idx) -> DecodeResult<void> {
        switch (idx) {
          case 0: return assign_payload<TransferOperator::User>(read_text(rr), out);
          case 1: return assign_payload<TransferOperator::Backup>(read_text_pair(rr), out);
          default: return assign_payload<TransferOperator::RemoteUpload>(read_text(rr), out);
        }
      });
  if (!i) return std::unexpected(std::move(i.error()));
  return out;
}

DecodeResult<HeartBeatResponse> read_heart_beat_response(JsonReader& r) {
  return read_record(r, heart_beat_response_def());
}

// Index 2 is the only unit variant, accepted as a bare name or in object form; the rest need a
// payload.
DecodeResult<HeartBeatMessage> read_heart_beat_message(JsonReader& r) {
  HeartBeatMessage out;
  auto i = read_enum_erased(
      r, HeartBeatMessage::names, [](std::size_t idx) { return idx == 2; },
      [&out](JsonReader& rr, std::size_t idx) -> DecodeResult<void> {
        switch (idx) {
          case 0: {
            auto v = read_heart_beat_response(rr);
            if (!v) return std::unexpected(std::move(v.error()));
            // HeartBeatResponse is itself an alternative of the variant, with no wrapper around
            // it, so it is assigned directly instead of through assign_payload.
            out.value = std::move(*v);
            return {};
          }
          case 1:
            return assign_payload<HeartBeatMessage::ExitDevice>(read_optional_text(rr), out);
          case 3:
            return assign_payload<HeartBeatMessage::FileSystemChanged>(read_text(rr), out);
          default:
            return assign_payload<HeartBeatMessage::CustomeMessage>(read_text(rr), out);
        }
      });
  if (!i) return std::unexpected(std::move(i.error()));
  // The callback is not run for the unit variant, so its alternative has to be set here, whichever
  // form the input used.
  if (*i == 2) out.value = HeartBeatMessage::UserDataUpdated{};
  return out;
}

// Each alternative keeps its payload in a member called value, and the type of that member selects
// the write_value overload. A new alternative needs both the member and a matching overload.
void write_value(JsonWriter& w, const FileRuleKind& v) {
  w.begin_object();
  w.key(v.name());
  std::visit([&w](const auto& alt) { write_value(w, alt.value); }, v.value);
  w.end_object();
}

void write_value(JsonWriter& w, const TransferSource& v) {
  w.begin_object();
  w.key(v.name());
  std::visit([&w](const auto& alt) { write_value(w, alt.value); }, v.value);
  w.end_object();
}

// The pair is written by hand as a two-element array, matching read_text_pair. The last branch
// assumes RemoteUpload, and std::get throws if the variant holds anything else, so a new
// alternative needs a branch before it.
void write_value(JsonWriter& w, const TransferOperator& v) {
  w.begin_object();
  w.key(v.name());
  if (const auto* b = std::get_if<TransferOperator::Backup>(&v.value)) {
    w.begin_array();
    w.string(b->value.first);
    w.string(b->value.second);
    w.end_array();
  } else if (const auto* u = std::get_if<TransferOperator::User>(&v.value)) {
    w.string(u->value);
  } else {
    w.string(std::get<TransferOperator::RemoteUpload>(v.value).value);
  }
  w.end_object();
}

void write_value(JsonWriter& w, const HeartBeatResponse& v) {
  w.begin_object();
  w.member("heart_beat_server", v.heart_beat_server);
  w.member("heart_beat_interval", v.heart_beat_interval);
  w.end_object();
}

// The unit variant is written as its bare name and returns early, before an object is opened;
// every other alternative becomes an object with one key.
void write_value(JsonWriter& w, const HeartBeatMessage& v) {
  if (std::holds_alternative<HeartBeatMessage::UserDataUpdated>(v.value)) {
    w.string(v.name());
    return;
  }
  w.begin_object();
  w.key(v.name());
  if (const auto* h = std::get_if<HeartBeatResponse>(&v.value)) {
    write_value(w, *h);
  } else if (const auto* e = std::get_if<HeartBeatMessage::ExitDevice>(&v.value)) {
    write_value(w, e->value);
  } else if (const auto* f = std::get_if<HeartBeatMessage::FileSystemChanged>(&v.value)) {
    w.string(f->value);
  } else {
    // Reached only when the earlier tests have ruled out the other alternatives; std::get would
    // throw for one that was added without its own branch.
    w.string(std::get<HeartBeatMessage::CustomeMessage>(v.value).value);
  }
  w.end_object();
}

}  // namespace qv
