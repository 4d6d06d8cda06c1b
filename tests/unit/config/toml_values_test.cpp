/*
 * Checks the typed readers for TOML values, the document parser's errors and the quoting of text.
 * The value tests are driven by a table: a small document with the single key v is parsed, its
 * node goes to a reader, and the outcome, value or error, is turned into one string to compare.
 * That common string form lets readers of different result types share one table. The quoting
 * tests go the other way, from text to TOML and back through the parser.
 */
#include "config/toml_values.h"

#include <functional>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Parses "v = <value>" and runs a reader on the value of v, rendering the outcome as text.
using Reader = std::function<std::string(const toml::node&)>;

// T, the value type, has to be named by the caller, while F is deduced, so readers with different
// result types fit the same wrapper. The returned function keeps copies of both callables and so
// can outlive this call.
template <class T, class F>
Reader render(F read, std::function<std::string(const T&)> show) {
  return [read, show](const toml::node& node) -> std::string {
    // The key is passed along because the readers put it into their messages, as in "for key `v`".
    auto r = read(node, "v");
    if (!r) return "error: " + r.error().text();
    return show(*r);
  };
}

Reader bool_reader() {
  return render<bool>(read_toml_bool, [](const bool& b) { return b ? "true" : "false"; });
}
Reader u16_reader() {
  return render<std::uint16_t>(read_toml_u16, [](const std::uint16_t& v) { return std::to_string(v); });
}
Reader u32_reader() {
  return render<std::uint32_t>(read_toml_u32, [](const std::uint32_t& v) { return std::to_string(v); });
}
Reader i32_reader() {
  return render<std::int32_t>(read_toml_i32, [](const std::int32_t& v) { return std::to_string(v); });
}
Reader u64_reader() {
  return render<std::uint64_t>(read_toml_u64, [](const std::uint64_t& v) { return std::to_string(v); });
}
Reader text_reader() {
  // The prefix makes it visible that the reader gave a filled optional and not a bare string.
  return render<std::optional<std::string>>(
      read_toml_optional_text, [](const std::optional<std::string>& v) { return "some " + *v; });
}
Reader map_reader() {
  return render<std::map<std::string, std::string>>(
      read_toml_text_map, [](const std::map<std::string, std::string>& m) {
        std::string out = "{";
        // std::map iterates in key order, so the rendered text does not depend on the order of the
        // keys in the document.
        for (const auto& [k, v] : m) out += k + "=" + v + ";";
        return out + "}";
      });
}

struct ValueCase {
  const char* name;
  Reader reader;
  std::string value;  // TOML text after "v = "
  std::string expected;
};

TEST(TomlValuesTest, ReadersAcceptTheirTypeAndRejectOthersWithPosition) {
  // The text "v = " takes four columns, so a value starts at column 5, where its errors are
  // reported. Inside a map the position and key are those of the inner value: in { a = "1", b = 2
  // } the 2 stands at column 20 and is named `v.b`. TOML integers are signed 64-bit, so the u64
  // cases end at 9223372036854775807. A datetime counts as a map with one special key, which is
  // why the map reader accepts it and the bool reader calls it a map.
  const std::vector<ValueCase> cases = {
      {"bool true", bool_reader(), "true", "true"},
      {"bool false", bool_reader(), "false", "false"},
      {"bool from integer", bool_reader(), "5",
       "error: invalid type: integer `5`, expected a boolean for key `v` at line 1 column 5"},
      {"bool from string", bool_reader(), "\"true\"",
       "error: invalid type: string \"true\", expected a boolean for key `v` at line 1 column 5"},
      {"bool from float", bool_reader(), "1.0",
       "error: invalid type: floating point `1.0`, expected a boolean for key `v` at line 1 column 5"},
      {"bool from datetime", bool_reader(), "1979-05-27T07:32:00Z",
       "error: invalid type: map, expected a boolean for key `v` at line 1 column 5"},
      {"bool from array", bool_reader(), "[true]",
       "error: invalid type: sequence, expected a boolean for key `v` at line 1 column 5"},
      {"bool from table", bool_reader(), "{}",
       "error: invalid type: map, expected a boolean for key `v` at line 1 column 5"},
      {"u16 max", u16_reader(), "65535", "65535"},
      {"u16 zero", u16_reader(), "0", "0"},
      {"u16 above max", u16_reader(), "70000",
       "error: invalid value: integer `70000`, expected u16 for key `v` at line 1 column 5"},
      {"u16 negative", u16_reader(), "-1",
       "error: invalid value: integer `-1`, expected u16 for key `v` at line 1 column 5"},
      {"u32 max", u32_reader(), "4294967295", "4294967295"},
      {"u32 above max", u32_reader(), "4294967296",
       "error: invalid value: integer `4294967296`, expected u32 for key `v` at line 1 column 5"},
      {"u32 negative", u32_reader(), "-1",
       "error: invalid value: integer `-1`, expected u32 for key `v` at line 1 column 5"},
      {"u32 hex literal", u32_reader(), "0xff", "255"},
      {"u32 from float", u32_reader(), "1.5",
       "error: invalid type: floating point `1.5`, expected u32 for key `v` at line 1 column 5"},
      {"u32 from string", u32_reader(), "\"5\"",
       "error: invalid type: string \"5\", expected u32 for key `v` at line 1 column 5"},
      {"u32 from bool", u32_reader(), "true",
       "error: invalid type: boolean `true`, expected u32 for key `v` at line 1 column 5"},
      {"i32 min", i32_reader(), "-2147483648", "-2147483648"},
      {"i32 below min", i32_reader(), "-2147483649",
       "error: invalid value: integer `-2147483649`, expected i32 for key `v` at line 1 column 5"},
      {"u64 largest TOML integer", u64_reader(), "9223372036854775807", "9223372036854775807"},
      {"u64 negative", u64_reader(), "-5",
       "error: invalid value: integer `-5`, expected u64 for key `v` at line 1 column 5"},
      {"text", text_reader(), "'C:\\x'", "some C:\\x"},
      {"text from integer", text_reader(), "5",
       "error: invalid type: integer `5`, expected a string for key `v` at line 1 column 5"},
      {"map of texts", map_reader(), "{ a = \"1\", b = \"2\" }", "{a=1;b=2;}"},
      {"empty map", map_reader(), "{}", "{}"},
      {"map value not text", map_reader(), "{ a = \"1\", b = 2 }",
       "error: invalid type: integer `2`, expected a string for key `v.b` at line 1 column 20"},
      {"map from string", map_reader(), "\"x\"",
       "error: invalid type: string \"x\", expected a map for key `v` at line 1 column 5"},
      {"map from array", map_reader(), "[]",
       "error: invalid type: sequence, expected a map for key `v` at line 1 column 5"},
      {"map from offset datetime", map_reader(), "1979-05-27T07:32:00Z",
       "{$__toml_private_datetime=1979-05-27T07:32:00Z;}"},
      {"map from local date", map_reader(), "1979-05-27", "{$__toml_private_datetime=1979-05-27;}"},
  };
  for (const auto& c : cases) {
    auto doc = parse_toml_document("v = " + c.value + "\n");
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().text();
    // The node belongs to doc, so doc has to stay alive while the reader uses it.
    const toml::node* node = doc->get("v");
    ASSERT_NE(node, nullptr) << c.name;
    EXPECT_EQ(c.reader(*node), c.expected) << c.name;
  }
}

// A value of the wrong type gives the same error kind as a document that does not parse, so
// callers cannot tell the two apart by kind.
TEST(TomlValuesTest, ErrorsAreTomlDeserialize) {
  auto doc = parse_toml_document("v = 5\n");
  ASSERT_TRUE(doc);
  auto r = read_toml_bool(*doc->get("v"), "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TomlDeserialze);
}

// Unlike ValueCase, this holds a whole document, so a case can span lines and repeat a key.
struct SyntaxCase {
  const char* name;
  std::string document;
  std::string expected;
};

TEST(TomlValuesTest, SyntaxErrorsCarryDescriptionAndPosition) {
  // An overflowing number is reported just past its end: 1e400 covers columns 5 to 9 and the error
  // names column 10. The repeated key is reported at its second value, and the invalid byte at the
  // opening quote before it.
  const std::vector<SyntaxCase> cases = {
      {"integer beyond 64 bits", "a = 1\nb = 99999999999999999999\n",
       "integer number overflowed at line 2 column 25"},
      {"hex integer beyond 64 bits", "a = 0xffffffffffffffffff\n",
       "integer number overflowed at line 1 column 25"},
      {"float out of range", "a = 1e400\n", "floating-point number overflowed at line 1 column 10"},
      {"repeated key", "a = 1\na = 2\n",
       "Error while parsing key-value pair: cannot redefine existing integer 'a' at line 2 column 5"},
      {"invalid UTF-8", "a = \"\xff\"\n", "Encountered invalid utf-8 sequence at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto doc = parse_toml_document(c.document);
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().kind(), ErrorKind::TomlDeserialze) << c.name;
    EXPECT_EQ(doc.error().text(), c.expected) << c.name;
  }
}

TEST(TomlValuesTest, QuotedTextsReadBackUnchanged) {
  // The texts cover what quoting can get wrong: backslashes, both quote characters, TOML's
  // triple-quote delimiters, line ends, control characters and multi-byte characters.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "C:\\Users\\me\\",
      "\\\\server\\share",
      "say \"hi\"",
      "it's",
      "'''",
      "\"\"\"",
      "tab\there\nnew line\r\n",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "Grüße, 日本語, 🎉",
      "# not a comment",
  };
  for (const auto& text : texts) {
    auto quoted = toml_quote(text);
    ASSERT_TRUE(quoted) << text;
    // The quoted text goes in as it is, so toml_quote has to supply the delimiters itself.
    auto doc = parse_toml_document("v = " + *quoted + "\n");
    ASSERT_TRUE(doc) << *quoted << ": " << doc.error().text();
    auto back = read_toml_text(*doc->get("v"), "v");
    ASSERT_TRUE(back) << *quoted;
    // The comparison covers the full length, so a text cut at the zero byte or a changed line end
    // would fail.
    EXPECT_EQ(*back, text) << *quoted;
  }
}

TEST(TomlValuesTest, QuotingInvalidUtf8Fails) {
  // The byte 0xc3 opens a two-byte UTF-8 sequence, but the space after it is no continuation byte.
  // Quoting reports this with the serialize kind, not the one used for reading.
  auto quoted = toml_quote("bad \xc3 byte");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().kind(), ErrorKind::TomlSerialze);
}

}  // namespace
}  // namespace qv
