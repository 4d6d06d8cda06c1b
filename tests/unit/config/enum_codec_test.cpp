/*
 * Pins the JSON and debug texts of the configuration enumerations, of variants that carry a value,
 * and of the heartbeat and file change messages. Plain enumerations run through templates that
 * take the type and, where needed, its reader. Valued variants use tables of cases that are read,
 * written again and printed with debug_text. Error texts are compared whole, including line and
 * column where the message has them, so a change in where the reader stops makes a test fail.
 */
#include "config/enum_codec.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Returns the message of a failed read. A read that succeeds gives "<ok>", which matches no
// expected message, so the comparison fails and shows it without asking for an error that does not
// exist.
template <class T, class F>
std::string error_text(std::string_view text, F reader) {
  auto v = read_json_text<T>(text, reader);
  if (v) return "<ok>";
  return v.error().text();
}

// Copies the name table into owned strings so it can be compared with a literal list.
template <UnitEnum E>
std::vector<std::string> names_of() {
  std::vector<std::string> out;
  for (auto n : EnumTraits<E>::names) out.emplace_back(n);
  return out;
}

// Every name reads back as its own variant in both forms and is written as its name.
template <UnitEnum E>
void expect_round_trip() {
  const auto names = EnumTraits<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The index is used as the enumerator's number, so names must follow declaration order, with
    // values starting at 0 and no gaps. For LogLevel, index 2 must be Info.
    const E e = static_cast<E>(i);
    const std::string name(names[i]);
    EXPECT_EQ(enum_name(e), name);
    EXPECT_EQ(debug_text(e), name);
    EXPECT_EQ(read_json_text<E>("\"" + name + "\"", read_enum<E>).value(), e) << name;
    // The object form carries null as its payload; the extra spaces check that whitespace is
    // allowed around the key and before the closing brace.
    EXPECT_EQ(read_json_text<E>("{ \"" + name + "\" : null }", read_enum<E>).value(), e) << name;
    JsonWriter w;
    write_value(w, e);
    EXPECT_EQ(w.text(), "\"" + name + "\"");
  }
}

TEST(EnumsTest, UnitEnumerationNames) {
  // The lists are spelled out here because expect_round_trip takes its names from the same table
  // it tests, so a renamed or reordered entry could still pass there.
  EXPECT_EQ(names_of<LogLevel>(),
            (std::vector<std::string>{"Trace", "Debug", "Info", "Warn", "Error"}));
  EXPECT_EQ(names_of<UpdateChannel>(), (std::vector<std::string>{"Release", "Beta", "Alpha"}));
  EXPECT_EQ(names_of<DiskCacheEvictionStrategy>(),
            (std::vector<std::string>{"Lru", "LargestFirst", "SmallestFirst"}));
  EXPECT_EQ(names_of<HashType>(), (std::vector<std::string>{"Md5", "Sha1", "PikPakSha1"}));
  EXPECT_EQ(names_of<ProxyType>(),
            (std::vector<std::string>{"System", "NoProxy", "Http", "Socks5"}));
  EXPECT_EQ(names_of<CopyTaskMode>(), (std::vector<std::string>{"Copy", "Move"}));
  EXPECT_EQ(names_of<CopyTaskStatus>(),
            (std::vector<std::string>{"Pending", "Scanning", "Scanned", "Completed", "Failed",
                                      "Cancelled"}));
  EXPECT_EQ(names_of<ConflictPolicy>(),
            (std::vector<std::string>{"Overwrite", "Rename", "Skip"}));
  EXPECT_EQ(names_of<FileReplaceRule>(),
            (std::vector<std::string>{"Skip", "Overwrite", "KeepVersion"}));
  EXPECT_EQ(names_of<FileDeleteRule>(),
            (std::vector<std::string>{"Delete", "CycleBin", "Keep", "KeepVersion"}));
  EXPECT_EQ(names_of<FileCompletionRule>(),
            (std::vector<std::string>{"None", "DeleteSource", "DeleteSourceAndRemoveEmptyFolder"}));
  EXPECT_EQ(names_of<ExtensionFilterMode>(),
            (std::vector<std::string>{"Disabled", "Include", "Exclude"}));
  // The stored numbers of the settings' enumerations.
  EXPECT_EQ(static_cast<int>(LogLevel::Error), 4);
  EXPECT_EQ(static_cast<int>(UpdateChannel::Alpha), 2);
  EXPECT_EQ(static_cast<int>(ProxyType::Socks5), 3);

  expect_round_trip<LogLevel>();
  expect_round_trip<UpdateChannel>();
  expect_round_trip<DiskCacheEvictionStrategy>();
  expect_round_trip<HashType>();
  expect_round_trip<ProxyType>();
  expect_round_trip<CopyTaskMode>();
  expect_round_trip<CopyTaskStatus>();
  expect_round_trip<ConflictPolicy>();
  expect_round_trip<FileReplaceRule>();
  expect_round_trip<FileDeleteRule>();
  expect_round_trip<FileCompletionRule>();
  expect_round_trip<ExtensionFilterMode>();
}

TEST(EnumsTest, UnitEnumerationErrors) {
  using S = DiskCacheEvictionStrategy;
  struct Case {
    std::string input;
    std::string error;
  };
  // Columns count from 1 and point at the last character consumed or at the offending one. In
  // "lru" the closing quote is character 5; inside an object the brace moves it to 6. A second key
  // is refused at column 11, the end of the first null, before the comma is consumed. Empty input
  // reports column 0.
  const std::vector<Case> cases = {
      {"\"lru\"",
       "unknown variant `lru`, expected one of `Lru`, `LargestFirst`, `SmallestFirst` at line 1 "
       "column 5"},
      {R"({"Lru":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
      {R"({"Lru":"x"})", "invalid type: string \"x\", expected unit at line 1 column 10"},
      {R"({"Lru":null,"Lru":null})", "expected value at line 1 column 11"},
      {R"({"Lru":null)", "EOF while parsing an object at line 1 column 11"},
      {R"({"Lru" null})", "expected `:` at line 1 column 8"},
      {R"({1:null})", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"lru":null})",
       "unknown variant `lru`, expected one of `Lru`, `LargestFirst`, `SmallestFirst` at line 1 "
       "column 6"},
      {"5", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"[\"Lru\"]", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text<S>(c.input, read_enum<S>), c.error) << c.input;
  // With exactly two names the message joins them with "or"; longer lists use "expected one of".
  // Matching is case sensitive, so info does not select Info.
  EXPECT_EQ(error_text<CopyTaskMode>("\"Copi\"", read_copy_task_mode),
            "unknown variant `Copi`, expected `Copy` or `Move` at line 1 column 6");
  EXPECT_EQ(error_text<LogLevel>("\"info\"", read_log_level),
            "unknown variant `info`, expected one of `Trace`, `Debug`, `Info`, `Warn`, `Error` at "
            "line 1 column 6");
  // value() unwraps the read result, not the optional inside it: null is a successful read that
  // yields no policy.
  EXPECT_EQ(read_json_text<std::optional<ConflictPolicy>>("null", read_optional_conflict_policy)
                .value(),
            std::nullopt);
}

TEST(EnumsTest, HashListKeysAreVariantNames) {
  auto v = read_json_text<std::map<HashType, std::string>>(R"({"Sha1":"b","Md5":"a"})",
                                                           read_hash_list);
  ASSERT_TRUE(v);
  // The map is ordered by enumerator number, so Md5 (0) is written before Sha1 (1) although the
  // input had them the other way round.
  EXPECT_EQ(*v, (std::map<HashType, std::string>{{HashType::Md5, "a"}, {HashType::Sha1, "b"}}));
  JsonWriter w;
  write_value(w, *v);
  EXPECT_EQ(w.text(), R"({"Md5":"a","Sha1":"b"})");
  using Hashes = std::map<HashType, std::string>;
  // A key goes through the same name check as a value and gives the same message, here at the
  // closing quote of "md5".
  EXPECT_EQ(error_text<Hashes>(R"({"md5":"a"})", read_hash_list),
            "unknown variant `md5`, expected one of `Md5`, `Sha1`, `PikPakSha1` at line 1 column 6");
}

TEST(EnumsTest, ValuedVariantsReadAndWrite) {
  struct Case {
    std::string input;
    std::string written;  // compact writer output, empty: same as input
    std::string debug;
  };
  // The FileName row has spaces in its input and therefore needs its own written text. The regex
  // row checks that a quote is escaped both in JSON and in the debug text.
  const std::vector<Case> rules = {
      {R"({"MinSize":1048576})", "", "MinSize(1048576)"},
      {R"({"Extensions":["jpg","png"]})", "", R"(Extensions(["jpg", "png"]))"},
      {R"({ "FileName" : [] })", R"({"FileName":[]})", "FileName([])"},
      {R"({"FileNameRegex":"^a\"b$"})", "", R"(FileNameRegex("^a\"b$"))"},
  };
  for (const auto& c : rules) {
    auto v = read_json_text<FileRuleKind>(c.input, read_file_rule_kind);
    // Stops the test before *v is used on a failed read.
    ASSERT_TRUE(v) << c.input << ": " << v.error().text();
    JsonWriter w;
    write_value(w, *v);
    EXPECT_EQ(w.text(), c.written.empty() ? c.input : c.written);
    EXPECT_EQ(debug_text(*v), c.debug);
  }
  // Backup holds a pair: a two-element array in JSON, and a tuple inside the variant in debug
  // text, hence the double parentheses.
  const std::vector<Case> operators = {
      {R"({"User":"u"})", "", R"(User("u"))"},
      {R"({"Backup":["a","b"]})", "", R"(Backup(("a", "b")))"},
      {R"({"RemoteUpload":"r"})", "", R"(RemoteUpload("r"))"},
  };
  for (const auto& c : operators) {
    auto v = read_json_text<TransferOperator>(c.input, read_transfer_operator);
    ASSERT_TRUE(v) << c.input << ": " << v.error().text();
    JsonWriter w;
    write_value(w, *v);
    // Compared with the input itself, so rows in this table must already be in compact form;
    // written is not consulted.
    EXPECT_EQ(w.text(), c.input);
    EXPECT_EQ(debug_text(*v), c.debug);
  }
  // SourceContent is an array of byte values, written as numbers and not as a string.
  const std::vector<Case> sources = {
      {R"({"SourcePath":"/a"})", "", R"(SourcePath("/a"))"},
      {R"({"SourceContent":[1,2]})", "", "SourceContent([1, 2])"},
      {R"({"RemoteGrpc":"g"})", "", R"(RemoteGrpc("g"))"},
  };
  for (const auto& c : sources) {
    auto v = read_json_text<TransferSource>(c.input, read_transfer_source);
    ASSERT_TRUE(v) << c.input << ": " << v.error().text();
    JsonWriter w;
    write_value(w, *v);
    EXPECT_EQ(w.text(), c.input);
    EXPECT_EQ(debug_text(*v), c.debug);
  }
}

TEST(EnumsTest, ValuedVariantErrors) {
  // A bare name is refused when the variant needs a payload, and this message carries no position.
  EXPECT_EQ(error_text<FileRuleKind>("\"MinSize\"", read_file_rule_kind),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(error_text<FileRuleKind>(R"({"MinSize":-1})", read_file_rule_kind),
            "invalid value: integer `-1`, expected u64 at line 1 column 13");
  EXPECT_EQ(error_text<FileRuleKind>(R"({"MaxSize":1})", read_file_rule_kind),
            "unknown variant `MaxSize`, expected one of `Extensions`, `FileName`, "
            "`FileNameRegex`, `MinSize` at line 1 column 10");
  // Too few elements are noticed at the closing bracket, column 15. Too many are noticed where the
  // third element starts, column 20, and give a different message.
  EXPECT_EQ(error_text<TransferOperator>(R"({"Backup":["a"]})", read_transfer_operator),
            "invalid length 1, expected a tuple of size 2 at line 1 column 15");
  EXPECT_EQ(error_text<TransferOperator>(R"({"Backup":["a","b","c"]})", read_transfer_operator),
            "trailing characters at line 1 column 20");
  EXPECT_EQ(error_text<TransferOperator>(R"({"User":null})", read_transfer_operator),
            "invalid type: null, expected a string at line 1 column 12");
  // 300 does not fit in a u8, whose largest value is 255, so it is rejected instead of being cut
  // down; the column is that of its last digit.
  EXPECT_EQ(error_text<TransferSource>(R"({"SourceContent":[300]})", read_transfer_source),
            "invalid value: integer `300`, expected u8 at line 1 column 21");
}

TEST(EnumsTest, HeartBeatMessages) {
  using M = HeartBeatMessage;
  auto read = [](std::string_view text) { return read_json_text<M>(text, read_heart_beat_message); };
  // UserDataUpdated has no payload and is accepted both as a bare string and as an object with
  // null.
  EXPECT_EQ(read("\"UserDataUpdated\"").value(), M{M::UserDataUpdated{}});
  EXPECT_EQ(read(R"({"UserDataUpdated":null})").value(), M{M::UserDataUpdated{}});
  // ExitDevice has an optional payload, so null means no device and still selects the variant.
  EXPECT_EQ(read(R"({"ExitDevice":null})").value(), M{M::ExitDevice{}});
  EXPECT_EQ(read(R"({"ExitDevice":"d1"})").value(), M{M::ExitDevice{"d1"}});
  EXPECT_EQ(read(R"({"CustomeMessage":"hi"})").value(), M{M::CustomeMessage{"hi"}});
  // A missing heart_beat_server key reads as nullopt. The array form is positional, with the
  // server first and the interval second.
  EXPECT_EQ(read(R"({"HeartBeatResponse":{"heart_beat_interval":30}})").value(),
            (M{HeartBeatResponse{std::nullopt, 30}}));
  EXPECT_EQ(read(R"({"HeartBeatResponse":["s",30]})").value(), (M{HeartBeatResponse{"s", 30}}));

  // Even though its payload may be null, ExitDevice must be given in object form.
  EXPECT_EQ(read("\"ExitDevice\"").error().text(),
            "invalid type: unit variant, expected newtype variant");
  // The accepted key is spelled CustomeMessage; the spelling without the extra e is an unknown
  // variant, so renaming it would change the format.
  EXPECT_EQ(read(R"({"CustomMessage":"hi"})").error().text(),
            "unknown variant `CustomMessage`, expected one of `HeartBeatResponse`, `ExitDevice`, "
            "`UserDataUpdated`, `FileSystemChanged`, `CustomeMessage` at line 1 column 16");
  // With [30] the number lands in the server slot and fails as a string. With [null] that slot is
  // validly empty, and the error is the absent interval, reported at the closing bracket.
  EXPECT_EQ(read(R"({"HeartBeatResponse":[30]})").error().text(),
            "invalid type: integer `30`, expected a string at line 1 column 24");
  EXPECT_EQ(read(R"({"HeartBeatResponse":[null]})").error().text(),
            "invalid length 1, expected struct HeartBeatResponse with 2 elements at line 1 "
            "column 27");

  // UserDataUpdated is written as a bare string, while an ExitDevice without a device keeps its
  // object form with null, the only one of the two its reader accepts.
  const std::vector<std::pair<M, std::string>> written = {
      {M{M::UserDataUpdated{}}, R"("UserDataUpdated")"},
      {M{M::ExitDevice{}}, R"({"ExitDevice":null})"},
      {M{HeartBeatResponse{"s", 5}},
       R"({"HeartBeatResponse":{"heart_beat_server":"s","heart_beat_interval":5}})"},
      {M{M::FileSystemChanged{"/x"}}, R"({"FileSystemChanged":"/x"})"},
  };
  for (const auto& [m, text] : written) {
    JsonWriter w;
    write_value(w, m);
    EXPECT_EQ(w.text(), text);
    // Reading the written text back must give an equal message, so writer and reader have to
    // change together.
    EXPECT_EQ(read(text).value(), m);
  }
  // The name appears twice because the variant wraps a struct of the same name; the optional
  // server prints as Some("s").
  EXPECT_EQ(debug_text(M{HeartBeatResponse{"s", 5}}),
            R"(HeartBeatResponse(HeartBeatResponse { heart_beat_server: Some("s"), heart_beat_interval: 5 }))");
  EXPECT_EQ(debug_text(M{M::ExitDevice{}}), "ExitDevice(None)");
  EXPECT_EQ(debug_text(M{M::UserDataUpdated{}}), "UserDataUpdated");
}

TEST(EnumsTest, ChangeNoticeDebugTexts) {
  // Create prints a single path and leaves out the empty second one, while Rename prints both.
  // Quotes within a path are escaped.
  FsChangeNotice create{FsChangeNotice::Kind::Create, false, "/a/b \"c\".txt", ""};
  EXPECT_EQ(debug_text(create), R"(Create(false, "/a/b \"c\".txt"))");
  FsChangeNotice rename{FsChangeNotice::Kind::Rename, true, "/old", "/new"};
  EXPECT_EQ(debug_text(rename), R"(Rename(true, "/old", "/new"))");
  // Passing true selects the multi-line layout: one field per line, indented by four spaces, with
  // a comma after the last field too.
  EXPECT_EQ(debug_text(rename, true), "Rename(\n    true,\n    \"/old\",\n    \"/new\",\n)");
}

}  // namespace
}  // namespace qv
