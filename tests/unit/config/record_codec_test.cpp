/*
 * Checks the JSON record codec in both directions: reading into typed values, and writing text
 * that the reader accepts again. A read starts in read_json_text, which runs one reader function
 * over the input and also refuses anything left behind the value. read_record is such a function;
 * it is driven by a RecordDef that lists the fields with their presence rules and their own
 * readers. Error messages are compared letter for letter with line and column, so the point at
 * which the reader notices a problem is part of what these tests hold fixed. The writer is tested
 * in compact and indented form, along with its number formats and escapes.
 */
#include "config/record_codec.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv {
namespace {

// A small record with one field of each presence kind.
struct Sample {
  // The expected values below fill a Sample by position, so the order of these members matters to
  // the tables.
  std::uint64_t id = 0;
  // Absent and null both end as nullopt, so the record does not keep which of the two the input
  // had.
  std::optional<bool> flag;
  std::optional<std::string> note;
  std::string name;
  std::vector<std::string> tags;
  // Compares member by member, so a single EXPECT_EQ covers the whole record, defaults included.
  bool operator==(const Sample&) const = default;
};

// Built once on first use and then shared by reference. The order of the entries is also the order
// of the array form: id, flag, note, name, tags. Both optional kinds may be absent from an object,
// but in an array the position of flag has to be filled while note may be left off.
const RecordDef<Sample>& sample_def() {
  static const RecordDef<Sample> def{
      "Sample",
      {required("id", &Sample::id, read_u64), optional("flag", &Sample::flag, read_bool),
       optional_default("note", &Sample::note, read_text),
       defaulted("name", &Sample::name, read_text, [] { return std::string("anon"); }),
       defaulted("tags", &Sample::tags, read_text_list)}};
  return def;
}

// Binds the definition, which gives the plain reader signature that read_json_text calls.
DecodeResult<Sample> read_sample(JsonReader& r) { return read_record(r, sample_def()); }

// Turns a result into one text. Success becomes "<ok>", so a table can list good and bad inputs
// side by side, and an unexpected success shows up as an ordinary mismatch.
template <class T, class F>
std::string error_text(std::string_view text, F reader) {
  auto v = read_json_text<T>(text, reader);
  if (v) return "<ok>";
  return v.error().text();
}

struct ErrorCase {
  std::string input;
  std::string error;
};

TEST(RecordCodecTest, RecordErrorsCarryTextAndPosition) {
  // Columns count the characters consumed so far. A missing field is noticed at the closing brace,
  // column 13 in `{"flag":true}`, and a duplicate right after its second key, before the value is
  // read. Type errors on containers come before the bracket is consumed: `{"id":1,"tags":` is 15
  // characters, so the map is reported at column 15. -0 and 2^64 count as floating point, since no
  // unsigned 64-bit integer can hold them. The value of an unknown key must still be valid JSON,
  // and an array that stops before flag is refused with its length.
  const std::vector<ErrorCase> cases = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"ID":1," id":2,"id ":3})", "missing field `id` at line 1 column 24"},
      {R"({"flag":true})", "missing field `id` at line 1 column 13"},
      {R"({"id":1,})", "trailing comma at line 1 column 9"},
      {R"({"id":1,"id":1})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"flag":null,"flag":true})", "duplicate field `flag` at line 1 column 26"},
      {R"({"id":null})", "invalid type: null, expected u64 at line 1 column 10"},
      {R"({"id":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 9"},
      {R"({"id":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 8"},
      {R"({"id":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 26"},
      {R"({"id":1e400})", "number out of range at line 1 column 11"},
      {R"({"id":01})", "invalid number at line 1 column 8"},
      {R"({"id":nul})", "expected ident at line 1 column 10"},
      {R"({"id":1} x)", "trailing characters at line 1 column 10"},
      {R"({"id":1 "flag":true})", "expected `,` or `}` at line 1 column 9"},
      {R"({"id" 1})", "expected `:` at line 1 column 7"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"id":1)", "EOF while parsing an object at line 1 column 7"},
      {R"({"id":1,"zz":[1,}})", "expected value at line 1 column 17"},
      {R"({"id":1,"zz":[1,]})", "trailing comma at line 1 column 17"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1]", "invalid length 1, expected struct Sample with 5 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
      {R"([1,true,"n","x",[],2])", "trailing characters at line 1 column 20"},
      {R"([1,true,"n","x",[],])", "trailing comma at line 1 column 20"},
      {"{\n  \"id\": 1,\n  \"flag\": 1\n}",
       "invalid type: integer `1`, expected a boolean at line 3 column 11"},
      {R"({"id":1,"tags":{}})",
       "invalid type: map, expected a sequence at line 1 column 15"},
  };
  for (const auto& c : cases) {
    // The input is added to the failure text because many cases share the same message and differ
    // only in position.
    EXPECT_EQ(error_text<Sample>(c.input, read_sample), c.error) << c.input;
  }
}

TEST(RecordCodecTest, RecordFormsAndPresenceRules) {
  struct Case {
    std::string input;
    Sample expected;
  };
  // A default is used only when the field is absent, so `"name":""` stays empty and does not
  // become "anon". Field order in an object does not matter, as the case with name ahead of id
  // shows.
  const std::vector<Case> cases = {
      {R"({"id":7})", {7, std::nullopt, std::nullopt, "anon", {}}},
      {R"( { "id" : 7 , "flag" : null , "note" : null } )",
       {7, std::nullopt, std::nullopt, "anon", {}}},
      {R"({"name":"","id":7,"flag":false,"tags":["a"]})", {7, false, std::nullopt, "", {"a"}}},
      // Unknown keys of any shape are skipped, nesting included.
      {R"({"x":{"a":[1,{"b":null}],"c":-1.5e3},"id":7,"y":"z\n"})",
       {7, std::nullopt, std::nullopt, "anon", {}}},
      // The array form: a plain optional position must be filled, later ones default.
      {"[7,null]", {7, std::nullopt, std::nullopt, "anon", {}}},
      {R"([7,true,"n"])", {7, true, "n", "anon", {}}},
      {R"([7,true,null,"x",["t"]])", {7, true, std::nullopt, "x", {"t"}}},
  };
  for (const auto& c : cases) {
    auto v = read_json_text<Sample>(c.input, read_sample);
    // Stops the test before the dereference below and prints the reader's message.
    ASSERT_TRUE(v) << c.input << ": " << v.error().text();
    EXPECT_EQ(*v, c.expected) << c.input;
  }
}

TEST(RecordCodecTest, LexicalErrors) {
  const std::vector<ErrorCase> cases = {
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\uZZZZ")", "invalid escape at line 1 column 4"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\" \"b\"", "trailing characters at line 1 column 5"},
      {"1", "invalid type: integer `1`, expected a string at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[\"a\"]", "invalid type: sequence, expected a string at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text<std::string>(c.input, read_text), c.error) << c.input;
  }
}

TEST(RecordCodecTest, StringsDecodeEscapes) {
  // Escapes turn into UTF-8 bytes, so U+00E9 becomes 0xC3 0xA9. A surrogate pair is joined first:
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes. Text that already is UTF-8
  // passes through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"B\xC3\xBCro\"", "B\xC3\xBCro"},
  };
  for (const auto& [input, expected] : cases) {
    auto v = read_json_text<std::string>(input, read_text);
    ASSERT_TRUE(v) << input << ": " << v.error().text();
    EXPECT_EQ(*v, expected);
  }
}

TEST(RecordCodecTest, NumberReadersCheckTypeAndRange) {
  // 256 is a well-formed integer outside the range, so it is an invalid value and not an invalid
  // type. "1." and "1e" end where a digit must follow, which is an early end, while a letter in
  // that place is an invalid number. In "1x" the number is already complete and the x counts as
  // trailing input.
  const std::vector<ErrorCase> u8_cases = {
      {"255", "<ok>"},
      {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ea", "invalid number at line 1 column 3"},
      {"1x", "trailing characters at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected u8 at line 1 column 4"},
  };
  for (const auto& c : u8_cases) EXPECT_EQ(error_text<std::uint8_t>(c.input, read_u8), c.error);
  EXPECT_EQ(error_text<std::uint16_t>("65536", read_u16),
            "invalid value: integer `65536`, expected u16 at line 1 column 5");
  // read_usize fills a 64-bit value but names its own type in the message.
  EXPECT_EQ(error_text<std::uint64_t>("\"1\"", read_usize),
            "invalid type: string \"1\", expected usize at line 1 column 3");
  EXPECT_EQ(error_text<std::int32_t>("-2147483649", read_i32),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(error_text<std::int64_t>("9223372036854775808", read_i64),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(error_text<std::int64_t>("2.5", read_i64),
            "invalid type: floating point `2.5`, expected i64 at line 1 column 3");
  // null is no number here, although format_json_f64 writes NaN and infinity as null; such values
  // do not read back as a float.
  EXPECT_EQ(error_text<double>("null", read_f64),
            "invalid type: null, expected f64 at line 1 column 4");

  // Both limits must arrive exactly, which rules out a detour through double: 2^64 - 1 has no
  // exact double value.
  EXPECT_EQ(read_json_text<std::uint64_t>("18446744073709551615", read_u64).value(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_json_text<std::int64_t>("-9223372036854775808", read_i64).value(),
            std::numeric_limits<std::int64_t>::min());
  // A float field also accepts integer text, while the integer readers refuse "2.5".
  EXPECT_EQ(read_json_text<double>("3", read_f64).value(), 3.0);
  EXPECT_EQ(read_json_text<double>("-2", read_f64).value(), -2.0);
  EXPECT_EQ(read_json_text<double>("1.25e2", read_f64).value(), 125.0);
}

TEST(RecordCodecTest, BoolListAndMapReaders) {
  // Nothing is converted to a boolean, neither a number nor the quoted word.
  EXPECT_EQ(error_text<bool>("0", read_bool),
            "invalid type: integer `0`, expected a boolean at line 1 column 1");
  EXPECT_EQ(error_text<bool>("\"true\"", read_bool),
            "invalid type: string \"true\", expected a boolean at line 1 column 6");
  EXPECT_EQ(read_json_text<bool>(" false ", read_bool).value(), false);

  using Bytes = std::vector<std::uint8_t>;
  // Bytes are plain JSON numbers in an array, and every element gets the u8 range check, so 300
  // fails at its own last digit, column 6.
  EXPECT_EQ(read_json_text<Bytes>("[0, 255]", read_byte_list).value(), (Bytes{0, 255}));
  EXPECT_EQ(error_text<Bytes>("[1,300]", read_byte_list),
            "invalid value: integer `300`, expected u8 at line 1 column 6");
  EXPECT_EQ(error_text<Bytes>("[1 2]", read_byte_list), "expected `,` or `]` at line 1 column 4");
  // The two early ends differ in what was expected next. After a comma a value must follow, while
  // after an element the list itself is still open.
  EXPECT_EQ(error_text<Bytes>("[1,", read_byte_list), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(error_text<Bytes>("[1", read_byte_list), "EOF while parsing a list at line 1 column 2");
  EXPECT_EQ(read_json_text<std::vector<std::string>>("[]", read_text_list).value().size(), 0u);

  using Map = std::map<std::string, std::string>;
  // In a map a repeated key is allowed and the last value wins. A record treats the same input as
  // a duplicate field.
  EXPECT_EQ(read_json_text<Map>(R"({"a":"1","b":"2","a":"3"})", read_text_map).value(),
            (Map{{"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(error_text<Map>("[]", read_text_map),
            "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(error_text<Map>(R"({"a":1})", read_text_map),
            "invalid type: integer `1`, expected a string at line 1 column 6");
}

TEST(RecordCodecTest, OptionalReadersTakeNullAsNone) {
  EXPECT_EQ(read_json_text<std::optional<std::uint64_t>>(" null", read_optional_u64).value(),
            std::nullopt);
  EXPECT_EQ(read_json_text<std::optional<std::uint64_t>>("4", read_optional_u64).value(), 4u);
  // The leading n commits the reader to null, so the error comes at the second letter and the
  // inner number reader is not tried.
  EXPECT_EQ(error_text<std::optional<std::uint64_t>>("nil", read_optional_u64),
            "expected ident at line 1 column 2");
  // The result only tells whether there was something other than null. The content is dropped but
  // must still be valid, as the unclosed array below shows.
  EXPECT_EQ(read_json_text<bool>("null", read_optional_ignored).value(), false);
  EXPECT_EQ(read_json_text<bool>(R"({"a":[1,2]})", read_optional_ignored).value(), true);
  EXPECT_EQ(error_text<bool>(R"({"a":[1,2})", read_optional_ignored),
            "expected `,` or `]` at line 1 column 10");
}

TEST(RecordCodecTest, NestingLimitIs127OpenContainers) {
  // Opens and closes `depth` arrays, so the innermost one is empty and the depth equals the number
  // of opening brackets.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read_json_text<nlohmann::json>(nested(127), read_json_value));
  // The 128th opening bracket is the one refused, hence column 128; nothing behind it is looked
  // at.
  EXPECT_EQ(error_text<nlohmann::json>(nested(128), read_json_value),
            "recursion limit exceeded at line 1 column 128");
  // The limit holds for skipped values and for records too (the record counts as one).
  std::string skipped = R"({"id":1,"x":)" + nested(127) + "}";
  // The text before the brackets is 12 characters long and the record is container 1. The 127th
  // array is therefore container 128, at column 12 + 127 = 139.
  EXPECT_EQ(error_text<Sample>(skipped, read_sample),
            "recursion limit exceeded at line 1 column 139");
  std::string inside = R"({"id":1,"x":)" + nested(126) + "}";
  // One array fewer gives 126 + 1 = 127 containers, which is still allowed.
  EXPECT_EQ(error_text<Sample>(inside, read_sample), "<ok>");
}

TEST(RecordCodecTest, U64NumberOrText) {
  struct Case {
    std::string input;
    std::optional<std::uint64_t> value;
    std::string error;
  };
  // Quoted digits may carry a plus sign and leading zeros, but no blanks and no minus, not even
  // for zero. A JSON number that is negative or fractional gives "Invalid number", and any other
  // JSON type gives "wrong type". These errors come without a position when the value stands
  // alone.
  const std::vector<Case> cases = {
      {"5", 5, ""},
      {"\"5\"", 5, ""},
      {"\"+5\"", 5, ""},
      {"\"005\"", 5, ""},
      {"\"18446744073709551615\"", std::numeric_limits<std::uint64_t>::max(), ""},
      {"\"\"", std::nullopt, "cannot parse integer from empty string"},
      {"\" 5\"", std::nullopt, "invalid digit found in string"},
      {"\"-0\"", std::nullopt, "invalid digit found in string"},
      {"\"+\"", std::nullopt, "invalid digit found in string"},
      {"\"18446744073709551616\"", std::nullopt, "number too large to fit in target type"},
      {"-5", std::nullopt, "Invalid number"},
      {"5.0", std::nullopt, "Invalid number"},
      {"true", std::nullopt, "wrong type"},
      {"null", std::nullopt, "wrong type"},
      {"[5]", std::nullopt, "wrong type"},
  };
  for (const auto& c : cases) {
    auto v = read_json_text<std::uint64_t>(c.input, read_u64_number_or_text);
    if (c.value) {
      ASSERT_TRUE(v) << c.input << ": " << v.error().text();
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v) << c.input;
      EXPECT_EQ(v.error().text(), c.error) << c.input;
    }
  }
  // Inside a record the error gets the record's position.
  struct Holder {
    std::uint64_t n = 0;
  };
  // The lambda below holds this definition by reference, which is fine because the read finishes
  // within the same scope.
  const RecordDef<Holder> def{"Holder", {required("n", &Holder::n, read_u64_number_or_text)}};
  auto h = read_json_text<Holder>(R"({"n":"x"})",
                                  [&def](JsonReader& r) { return read_record(r, def); });
  ASSERT_FALSE(h);
  // Column 9 is the closing brace, one past the end of the text itself. A plain type mismatch,
  // such as the quoted "5" for id in the record errors, points at the last character of the value.
  EXPECT_EQ(h.error().text(), "invalid digit found in string at line 1 column 9");
}

TEST(RecordCodecTest, Rfc3339DateTimes) {
  using namespace std::chrono;
  // Builds the expected time in UTC from calendar parts, independently of the parser under test.
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s);
  };
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> value;
    std::string error;
  };
  // The offset is subtracted to get UTC: 03:04:05+08:00 is 19:04:05 on the day before. The minus
  // may also be U+2212, the bytes E2 88 92; its literal is split because "01" would otherwise be
  // read as further hex digits of \x92. Digits after the ninth decimal are cut off, not rounded,
  // and second 60 rolls into the next minute. The nanosecond cases need a system_clock with
  // nanosecond ticks, since chrono does not convert to a coarser one implicitly.
  const std::vector<Case> cases = {
      {"2024-01-02T03:04:05Z", at(2024, 1, 2, 3, 4, 5), ""},
      {"2024-01-02t03:04:05z", at(2024, 1, 2, 3, 4, 5), ""},
      {"2024-01-02 03:04:05+08:00", at(2024, 1, 1, 19, 4, 5), ""},
      {"2024-01-02T03:04:05\xE2\x88\x92" "01:30", at(2024, 1, 2, 4, 34, 5), ""},
      {"2024-01-02T03:04:05.5Z", at(2024, 1, 2, 3, 4, 5) + milliseconds(500), ""},
      {"2024-01-02T03:04:05.1234567891Z", at(2024, 1, 2, 3, 4, 5) + nanoseconds(123456789), ""},
      {"1969-12-31T23:59:59Z", system_clock::time_point(seconds(-1)), ""},
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0), ""},
      {"2024-01-02T03:04:05", std::nullopt, "premature end of input"},
      {"2024-01-02", std::nullopt, "premature end of input"},
      {"2024-01-02T03:04:05.Z", std::nullopt, "input contains invalid characters"},
      {"2024-01-02X03:04:05Z", std::nullopt, "input contains invalid characters"},
      {"2024-0a-02T03:04:05Z", std::nullopt, "input contains invalid characters"},
      {"2024-13-02T03:04:05Z", std::nullopt, "input is out of range"},
      {"2024-02-30T00:00:00Z", std::nullopt, "input is out of range"},
      {"2024-01-02T03:04:05+24:00", std::nullopt, "input is out of range"},
      {"2024-01-02T03:04:05+01:60", std::nullopt, "input is out of range"},
      {"2024-01-02T03:04:05+0100", std::nullopt, "input contains invalid characters"},
      {"2024-01-02T03:04:05Zx", std::nullopt, "trailing input"},
      {"2024-01-02T03:04:05+01:00 ", std::nullopt, "trailing input"},
  };
  for (const auto& c : cases) {
    // Works on bare text, so its errors have no line or column. The JSON reader checked after the
    // loop wants a string first and reports a position when it finds a number.
    auto v = parse_rfc3339(c.text);
    if (c.value) {
      ASSERT_TRUE(v) << c.text << ": " << v.error().text();
      EXPECT_EQ(*v, *c.value) << c.text;
    } else {
      // Malformed text and impossible dates are kept apart: "0a" as a month is an invalid
      // character, while month 13 and 30 February are out of range.
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().text(), c.error) << c.text;
    }
  }
  EXPECT_EQ(error_text<system_clock::time_point>("5", read_rfc3339_system_time),
            "invalid type: integer `5`, expected a string at line 1 column 1");
}

TEST(RecordCodecTest, SystemTimeRecord) {
  using namespace std::chrono;
  auto v = read_json_text<system_clock::time_point>(
      R"({"secs_since_epoch":10,"nanos_since_epoch":5})", read_system_time);
  ASSERT_TRUE(v);
  // Seconds and nanoseconds are simply added, counted from the clock's epoch.
  EXPECT_EQ(*v, system_clock::time_point(seconds(10) + nanoseconds(5)));
  EXPECT_EQ(error_text<system_clock::time_point>(R"({"secs_since_epoch":10})", read_system_time),
            "missing field `nanos_since_epoch` at line 1 column 23");
  // Seconds carried out of the nanoseconds count: 3 s too many, and a sum that wraps 64 bits.
  auto carried = read_json_text<system_clock::time_point>(
      R"({"secs_since_epoch":10,"nanos_since_epoch":3000000005})", read_system_time);
  ASSERT_TRUE(carried);
  EXPECT_EQ(*carried, system_clock::time_point(seconds(13) + nanoseconds(5)));
  // In all three the 4000000000 ns carry 4 s. 2^64 - 4 plus 4 wraps to exactly 0, which would pass
  // for the epoch if the carry were not checked. The third sum fits easily in 64 bits, but
  // 9223372040 s is more than a signed 64-bit count of nanoseconds can hold, which ends near
  // 9223372036.85 s.
  for (const char* text : {R"({"secs_since_epoch":18446744073709551615,"nanos_since_epoch":4000000000})",
                           R"({"secs_since_epoch":18446744073709551612,"nanos_since_epoch":4000000000})",
                           R"({"secs_since_epoch":9223372036,"nanos_since_epoch":4000000000})"}) {
    // The column equals the length of the text, since the overflow is reported at the closing
    // brace, after both fields have been read.
    EXPECT_EQ(error_text<system_clock::time_point>(text, read_system_time),
              fmt::format("overflow deserializing SystemTime at line 1 column {}", std::strlen(text)))
        << text;
  }
  EXPECT_FALSE(read_json_text<std::optional<system_clock::time_point>>("null",
                                                                      read_optional_system_time)
                   .value());
}

TEST(RecordCodecTest, JsonValueKeepsNumberKinds) {
  auto v = read_json_text<nlohmann::json>(
      R"({"b":1,"a":-2,"c":1.5,"d":[true,null,"x"],"z":-0,"a":3})", read_json_value);
  ASSERT_TRUE(v) << v.error().text();
  // Also shows that a repeated key keeps its last value: a was -2 first, and a signed number would
  // fail here.
  EXPECT_TRUE((*v)["a"].is_number_unsigned());
  EXPECT_EQ((*v)["a"].get<std::uint64_t>(), 3u);
  EXPECT_TRUE((*v)["c"].is_number_float());
  // -0 is kept as a float, because an integer would lose the sign.
  EXPECT_TRUE((*v)["z"].is_number_float());
  EXPECT_EQ((*v)["d"], nlohmann::json::parse(R"([true,null,"x"])"));
  auto neg = read_json_text<nlohmann::json>("-2", read_json_value);
  // nlohmann's is_number_integer is also true for unsigned numbers, so the second condition is
  // what proves the signed kind.
  EXPECT_TRUE(neg->is_number_integer() && !neg->is_number_unsigned());
  EXPECT_EQ(error_text<nlohmann::json>("[1,]", read_json_value),
            "trailing comma at line 1 column 4");
  EXPECT_EQ(error_text<nlohmann::json>("{\"a\":1,}", read_json_value),
            "trailing comma at line 1 column 8");
}

TEST(RecordCodecTest, FloatTexts) {
  // Whole numbers keep a ".0", so they read back as floats. 1e15 is still written out and 1e16
  // takes an exponent; on the small side 0.00001 is written out and 1e-6 is not. JSON has no text
  // for NaN or infinity, so both become null.
  const std::vector<std::pair<double, std::string>> written = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-3.25, "-3.25"},
      {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : written) EXPECT_EQ(format_json_f64(v), text);
  // This form writes 1e20 and 1e-7 out in full where format_json_f64 would use an exponent. It
  // matches the style of the type errors above, such as `18446744073709552000.0`.
  EXPECT_EQ(format_unexpected_f64(1e20), "100000000000000000000.0");
  EXPECT_EQ(format_unexpected_f64(1e-7), "0.0000001");
  EXPECT_EQ(format_unexpected_f64(2.5), "2.5");
  // Written floats read back to the same value.
  for (double v : {0.1, 1.0 / 3.0, 1e300, 5e-324, 123.456}) {
    // Exact equality means that enough digits are written. 1/3 has no finite decimal form, and
    // 5e-324 is the smallest positive double.
    EXPECT_EQ(read_json_text<double>(format_json_f64(v), read_f64).value(), v);
  }
}

TEST(RecordCodecTest, WriterForms) {
  // One sequence of calls for both layouts, so compact and indented text must carry the same
  // content. Each begin needs its matching end, and inside an object a key comes before its value.
  // The caller writes no commas; the writer places them.
  auto build = [](JsonWriter& w) {
    w.begin_object();
    w.member("a", std::vector<std::string>{});
    w.key("b");
    w.begin_array();
    w.u64(1);
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("c");
    w.begin_object();
    // An empty optional is written as null and not left out, so the key is still there.
    w.member("d", std::optional<std::string>{});
    w.member("e", -5);
    w.end_object();
    w.member("s", std::string("q\"\\\n\x01/\xC3\xA9"));
    w.member("f", 2.0);
    w.end_object();
  };
  JsonWriter compact;
  build(compact);
  // The expected text is split around the accented letter, because a raw string would not turn
  // \xC3\xA9 into bytes.
  EXPECT_EQ(compact.text(),
            R"({"a":[],"b":[1,{}],"c":{"d":null,"e":-5},"s":"q\"\\\n\u0001/)"
            "\xC3\xA9"
            R"(","f":2.0})");
  JsonWriter pretty(true);
  build(pretty);
  // Indentation is two spaces a level, and empty containers stay closed on one line.
  EXPECT_EQ(pretty.text(),
            "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": {\n    \"d\": null,\n"
            "    \"e\": -5\n  },\n  \"s\": \"q\\\"\\\\\\n\\u0001/\xC3\xA9\",\n  \"f\": 2.0\n}");
  // What the writer produces, the reader takes back.
  auto v = read_json_text<nlohmann::json>(pretty.text(), read_json_value);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["s"], "q\"\\\n\x01/\xC3\xA9");
  JsonWriter again;
  write_value(again, *v);
  // Now f comes before s: nlohmann's default object sorts its keys, so the original order is lost
  // on the way through it.
  EXPECT_EQ(again.text(), R"({"a":[],"b":[1,{}],"c":{"d":null,"e":-5},"f":2.0,"s":"q\"\\\n\u0001/)"
                          "\xC3\xA9"
                          R"("})");
}

TEST(RecordCodecTest, WriterRepairsInvalidUtf8) {
  JsonWriter w;
  // 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD, and the output
  // stays valid JSON. The reader is stricter and refuses the same byte as an invalid code point.
  w.string("a\xff");
  EXPECT_EQ(w.text(), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace qv
