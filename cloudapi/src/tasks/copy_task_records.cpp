// Task files are read with the record tables of config/record_codec; only the strict time stamp
// and the two-element tuples need readers of their own.
#include "tasks/copy_task_records.h"

#include <array>
#include <bit>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

#include "config/enum_codec.h"
#include "core/text.h"

namespace qv {

namespace {

// Shared by the unknown-key scan and write_time, so the keys written and the keys accepted stay
// the same.
constexpr std::string_view kSecsKey = "secs_since_epoch";
constexpr std::string_view kNanosKey = "nanos_since_epoch";

// The first key of a time-stamp object that is neither of its two, with the error it gives.
std::optional<DecodeError> unknown_time_key(JsonReader probe) {
  // The reader arrives by value, so the scan advances a copy and read_task_time can still read the
  // value from its start. Anything but an object gives no error here, which leaves the array form
  // to read_system_time.
  if (probe.peek_ws() != '{') return std::nullopt;
  if (!probe.enter()) return std::nullopt;
  probe.eat();
  bool first = true;
  for (;;) {
    auto key = probe.next_key(first);
    // Malformed text and the end of the object both end the scan without an error; the real read
    // that follows judges them.
    if (!key || !*key) return std::nullopt;
    if (**key != kSecsKey && **key != kNanosKey) {
      return probe.fix_position(
          {fmt::format("unknown field `{}`, expected `{}` or `{}`", **key, kSecsKey, kNanosKey)});
    }
    if (!probe.parse_object_colon() || !probe.skip_value()) return std::nullopt;
  }
}

// [a, b] read with the two element readers; expected text "a tuple of size 2".
template <class A, class B, class FA, class FB>
DecodeResult<std::pair<A, B>> read_pair(JsonReader& r, FA&& first_reader, FB&& second_reader) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*p != '[') return std::unexpected(r.peek_invalid_type(kExpected));
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  r.eat();
  // The elements are read inside a lambda so that an early return on a bad element still reaches
  // leave and end_seq below, keeping enter and leave paired.
  auto body = [&]() -> DecodeResult<std::pair<A, B>> {
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    // The number is the count of elements found: "[]" reports length 0, and an array holding just
    // one element reports 1 further down.
    if (!*more) return std::unexpected(invalid_length(0, kExpected));
    auto a = first_reader(r);
    if (!a) return std::unexpected(std::move(a.error()));
    more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(invalid_length(1, kExpected));
    auto b = second_reader(r);
    if (!b) return std::unexpected(std::move(b.error()));
    return std::pair<A, B>(std::move(*a), std::move(*b));
  };
  auto out = body();
  r.leave();
  auto end = r.end_seq();
  // An element's error takes precedence over one from closing the array, since it is the earlier
  // cause.
  if (!out) return std::unexpected(r.fix_position(std::move(out.error())));
  if (!end) return std::unexpected(r.fix_position(std::move(end.error())));
  return out;
}

DecodeResult<std::string> read_path_text(JsonReader& r) {
  auto p = r.peek_ws();
  // A value of another type gets an error that names a path string. End of input falls through to
  // read_text, which reports it.
  if (p && *p != '"') return std::unexpected(r.peek_invalid_type("path string"));
  return read_text(r);
}

DecodeResult<CopyTaskError> read_task_error(JsonReader& r) {
  // The order in the file is time first, then message, matching the errors loop in
  // write_copy_task_state.
  auto pair = read_pair<TaskTime, std::string>(r, read_task_time, read_text);
  if (!pair) return std::unexpected(std::move(pair.error()));
  return CopyTaskError{pair->first, std::move(pair->second)};
}

DecodeResult<std::vector<CopyTaskError>> read_task_errors(JsonReader& r) {
  return read_list<CopyTaskError>(r, read_task_error);
}

DecodeResult<std::vector<SourceItem>> read_source_items(JsonReader& r) {
  return read_list<SourceItem>(r, read_source_item);
}

const RecordDef<SourceItem>& source_item_def() {
  // Built once on first use and shared afterwards; initialisation of a function-local static is
  // thread-safe.
  static const RecordDef<SourceItem> def{"SourceItem",
                                         {required("source_path", &SourceItem::source_path, read_path_text),
                                          required("is_dir", &SourceItem::is_dir, read_bool),
                                          required("size", &SourceItem::size, read_u64)}};
  return def;
}

// Counter fields read into the nested counters record.
FieldDef<CopyTaskState> counter(std::string_view key, std::uint64_t CopyTaskCounters::*member) {
  return {key, Presence::Required,
          [member](JsonReader& r, CopyTaskState& s) -> DecodeResult<void> {
            auto v = read_u64(r);
            if (!v) return std::unexpected(std::move(v.error()));
            s.counters.*member = *v;
            return {};
          },
          {}};
}

const RecordDef<CopyTaskState>& copy_task_state_def() {
  using S = CopyTaskState;
  using C = CopyTaskCounters;
  // The keys here must match those in write_copy_task_state. A new persisted field needs an entry
  // in both places, and making it required would reject task files written before it existed.
  static const RecordDef<S> def{
      "CopyTaskState",
      {required("task_mode", &S::task_mode, read_copy_task_mode),
       required("src_item", &S::src_item, read_source_item),
       required("dst_path", &S::dst_path, read_path_text),
       required("ignore_exists", &S::ignore_exists, read_bool),
       optional("conflict_policy", &S::conflict_policy, read_conflict_policy),
       defaulted("recursively", &S::recursively, read_bool, true),
       optional("root_name_override", &S::root_name_override, read_text),
       required("delay_secs", &S::delay_secs, read_u64),
       required("status", &S::status, read_copy_task_status),
       required("created_at", &S::created_at, read_task_time),
       optional("updated_at", &S::updated_at, read_task_time),
       optional("completed_at", &S::completed_at, read_task_time),
       counter("total_folders", &C::total_folders),
       counter("total_files", &C::total_files),
       counter("total_bytes", &C::total_bytes),
       counter("uploaded_bytes", &C::uploaded_bytes),
       counter("processed_folders", &C::processed_folders),
       counter("processed_files", &C::processed_files),
       counter("failed_folders", &C::failed_folders),
       counter("failed_files", &C::failed_files),
       counter("uploaded_files", &C::uploaded_files),
       counter("skipped_files", &C::skipped_files),
       counter("cancelled_files", &C::cancelled_files),
       required("errors", &S::errors, read_task_errors),
       required("pause", &S::pause, read_bool),
       required("start_time", &S::start_time, read_task_time),
       optional("end_time", &S::end_time, read_task_time),
       required("stack", &S::stack, read_source_items)}};
  return def;
}

// ---- writing ---------------------------------------------------------------------------------

struct WriteFailure {
  // Thrown by write_time and write_path from any nesting depth and caught in
  // write_copy_task_state, so the writers in between need no error returns.
  std::string text;
};

void write_time(JsonWriter& w, TaskTime t) {
  const auto since = t.time_since_epoch();
  // Checked before the casts below, where a negative count would wrap to a huge unsigned number.
  // The epoch itself is accepted.
  if (since.count() < 0) throw WriteFailure{"SystemTime must be later than UNIX_EPOCH"};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  w.begin_object();
  // A time 1.5 seconds after the epoch is written as 1 second and 500000000 nanoseconds; the
  // remainder is always below one full second.
  w.member(kSecsKey, static_cast<std::uint64_t>(ns / 1'000'000'000));
  w.member(kNanosKey, static_cast<std::uint64_t>(ns % 1'000'000'000));
  w.end_object();
}

void write_optional_time(JsonWriter& w, const std::optional<TaskTime>& t) {
  if (t) {
    write_time(w, *t);
  } else {
    // The caller has already written the key, so a value must follow; null stands for an unset
    // time.
    w.null();
  }
}

void write_path(JsonWriter& w, std::string_view path) {
  // Invalid bytes fail the write instead of being replaced, because a replaced path would name a
  // different item once the task is loaded again.
  if (!is_valid_utf8(path)) throw WriteFailure{"path contains invalid UTF-8 characters"};
  w.string(path);
}

void write_source_item(JsonWriter& w, const SourceItem& item) {
  w.begin_object();
  w.key("source_path");
  write_path(w, item.source_path);
  w.member("is_dir", item.is_dir);
  w.member("size", item.size);
  w.end_object();
}

// Unicode letters and digits by the C.UTF-8 character classes.
bool is_unicode_alnum(char32_t c) {
  // ASCII is decided here without the locale, so these characters give the same answer on each
  // system.
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Created once and kept for the life of the process. Using a separate locale object leaves the
  // program's global locale untouched.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Without that locale, no character beyond ASCII counts as a letter or digit, and
  // make_task_file_id turns them all into '_'.
  if (utf8 == static_cast<locale_t>(nullptr)) return false;
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

std::string slash_path_text(std::string_view path) {
  const std::string text = to_lossy_utf8(path);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A slash is skipped when the output already ends in one, so "//a///b/" becomes "/a/b/" here
    // and "/a/b" after the trim below.
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  // One pop is enough because repeated slashes have already been collapsed. The size test keeps
  // "/" itself.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

DecodeResult<TaskTime> read_task_time(JsonReader& r) {
  // Runs before the ordinary read, so an unknown key found by the scan is reported ahead of other
  // faults in the object, such as a value of the wrong type.
  if (auto unknown = unknown_time_key(r)) return std::unexpected(std::move(*unknown));
  return read_system_time(r);
}

DecodeResult<SourceItem> read_source_item(JsonReader& r) { return read_record(r, source_item_def()); }

DecodeResult<CopyTaskState> read_copy_task_state(std::string_view text) {
  return read_json_text<CopyTaskState>(text, [](JsonReader& r) { return read_record(r, copy_task_state_def()); });
}

// Writes into a local JsonWriter whose text is handed out only at the end, so a failure halfway
// drops everything written so far. Members go out in the same order as the table in
// copy_task_state_def.
Result<std::string> write_copy_task_state(const CopyTaskState& s) {
  JsonWriter w(true);
  try {
    w.begin_object();
    w.member("task_mode", s.task_mode);
    w.key("src_item");
    write_source_item(w, s.src_item);
    w.key("dst_path");
    write_path(w, s.dst_path);
    w.member("ignore_exists", s.ignore_exists);
    w.member("conflict_policy", s.conflict_policy);
    w.member("recursively", s.recursively);
    w.member("root_name_override", s.root_name_override);
    w.member("delay_secs", s.delay_secs);
    w.member("status", s.status);
    w.key("created_at");
    write_time(w, s.created_at);
    w.key("updated_at");
    write_optional_time(w, s.updated_at);
    w.key("completed_at");
    write_optional_time(w, s.completed_at);
    const CopyTaskCounters& c = s.counters;
    w.member("total_folders", c.total_folders);
    w.member("total_files", c.total_files);
    w.member("total_bytes", c.total_bytes);
    w.member("uploaded_bytes", c.uploaded_bytes);
    w.member("processed_folders", c.processed_folders);
    w.member("processed_files", c.processed_files);
    w.member("failed_folders", c.failed_folders);
    w.member("failed_files", c.failed_files);
    w.member("uploaded_files", c.uploaded_files);
    w.member("skipped_files", c.skipped_files);
    w.member("cancelled_files", c.cancelled_files);
    w.key("errors");
    w.begin_array();
    for (const auto& e : s.errors) {
      // Each error is a two-element array, the form read_task_error expects, not an object with
      // named members.
      w.begin_array();
      write_time(w, e.at);
      w.string(e.message);
      w.end_array();
    }
    w.end_array();
    w.member("pause", s.pause);
    w.key("start_time");
    write_time(w, s.start_time);
    w.key("end_time");
    write_optional_time(w, s.end_time);
    w.key("stack");
    w.begin_array();
    // Written from first to last, so the stack keeps its order across a save and a load.
    for (const auto& item : s.stack) write_source_item(w, item);
    w.end_array();
    w.end_object();
  } catch (const WriteFailure& f) {
    // The thrown text becomes the error's message unchanged. Other exception types are not caught
    // here and pass on to the caller.
    return fail(ErrorKind::InvalidData, f.text);
  }
  return w.take();
}

DecodeResult<TaskIndex> read_task_key_pairs(std::string_view text) {
  // The result is a list, so the index can carry the order of the tasks as well as their file ids.
  return read_json_text<TaskIndex>(text, [](JsonReader& r) {
    return read_list<std::pair<std::string, std::string>>(
        r, [](JsonReader& rr) { return read_pair<std::string, std::string>(rr, read_text, read_text); });
  });
}

DecodeResult<std::map<std::string, std::string>> read_task_key_map(std::string_view text) {
  // A std::map sorts by key, so this form does not carry the order in which the tasks stood in the
  // file.
  return read_json_text<std::map<std::string, std::string>>(text, read_text_map);
}

// Writes the pairs in the order given, in the array form read_task_key_pairs reads; an empty index
// becomes an empty array.
std::string write_task_index(const TaskIndex& index) {
  JsonWriter w(true);
  w.begin_array();
  for (const auto& [key, id] : index) {
    w.begin_array();
    w.string(key);
    w.string(id);
    w.end_array();
  }
  w.end_array();
  return w.take();
}

std::string copy_task_label(std::string_view source_path, std::string_view dest_path) {
  // Both sides are normalised first, so "/a//b/" and "/x/" give "/a/b:/x", the same label as
  // "/a/b" and "/x".
  return slash_path_text(source_path) + ":" + slash_path_text(dest_path);
}

std::uint64_t siphash13_zero_keys(std::string_view bytes) {
  // The start values, rotation counts and round counts all shape the result. Changing any of them
  // would give existing keys different hashes, and with them different ids from make_task_file_id.
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Shifting the bytes together reads them as little-endian on any host. The cast through
    // unsigned char stops bytes from 0x80 up being sign-extended over the rest of the word.
    for (std::size_t k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    v3 ^= m;
    // One round per eight-byte block, the 1 in SipHash-1-3; the three rounds after the 0xff step
    // are the 3.
    round();
    v0 ^= m;
  }
  // The closing block holds the length modulo 256 in its top byte and up to seven leftover bytes
  // below. Ten bytes make one full block, then 10 << 56 combined with bytes 8 and 9. It is mixed
  // in even when nothing is left over, so empty input is hashed too.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string make_task_file_id(std::string_view key) {
  // Only the readable prefix uses the repaired text; the hash further down covers the key's raw
  // bytes.
  const std::string text = to_lossy_utf8(key);
  std::string out;
  std::size_t pos = 0;
  // Counts code points, not bytes, so a multi-byte letter is copied whole and the prefix may be
  // longer than 16 bytes.
  for (int taken = 0; taken < 16 && pos < text.size(); ++taken) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    if (c == U'-' || is_unicode_alnum(c)) {
      out.append(text, start, pos - start);
    } else {
      // Slashes, dots and colons end up here, so the id cannot contain a path separator. "/a b"
      // gives the prefix "_a_b".
      out.push_back('_');
    }
  }
  std::string hashed(key);
  // This extra byte is part of the hashed input; leaving it out would change the id computed for a
  // key. The byte 0xff never occurs in valid UTF-8.
  hashed.push_back(static_cast<char>(0xff));
  // Keys that share their first 16 characters are told apart by the hash alone. It is printed
  // without leading zeros, so its length varies up to 16 digits.
  return fmt::format("{}_{:x}", out, siphash13_zero_keys(hashed));
}

}  // namespace qv
