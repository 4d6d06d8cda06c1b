/*
 * Checks how backup records are read from JSON and written to it, and how statuses and paths are
 * matched, all on strings without touching a file. Reading is tested by tables whose rows pair an
 * input with a piece of the expected error, or with an empty error and a check on the record.
 * Records may come as objects with named keys or as arrays with fields in a fixed order, and the
 * rows cover both. Writing starts from sample(), looks for the keys in order in the text and reads
 * it back to compare.
 */
#include "backup/backup_records.h"

#include <gtest/gtest.h>

namespace qv::backup {
namespace {

// The nine keys a backup cannot do without. Braces are left off, and there is no comma at the end,
// so that with() can append further keys.
constexpr const char* kRequired =
    R"("source":"/L/src","destinations":[{"path":"/D/a","is_enabled":true}],)"
    R"("file_replace_rule":"KeepVersion","file_delete_rule":"Delete","filename_rules":[],)"
    R"("is_enabled":true,"file_system_watch_enabled":false,"force_walk_through_on_start":false,)"
    R"("walk_through_interval":3600)";

// extra is either empty or starts with its own comma: ,"x":1 follows directly on
// "walk_through_interval":3600 and the closing brace comes last.
std::string with(const std::string& extra) { return std::string("{") + kRequired + extra + "}"; }

// Arrays are read by position and have 13 fields in full. The long row has 14 and fails on what
// follows the last field; the short row has 8 and stops before the interval, which has no default.
TEST(BackupRecords, ReadsBackupForms) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // empty: reads
    std::function<void(const Backup&)> check;
  };
  const std::vector<Case> cases{
      {"absent optional keys take their defaults", with(""), "",
       [](const Backup& b) {
         EXPECT_TRUE(b.time_schedules.empty());
         EXPECT_FALSE(b.time_schedules_enabled);
         EXPECT_EQ(b.file_completion_rule, FileCompletionRule::None);
         EXPECT_FALSE(b.sync_delete_from_dest);
         ASSERT_EQ(b.destinations.size(), 1u);
         EXPECT_FALSE(b.destinations[0].last_finish_time);
         EXPECT_EQ(b.file_replace_rule, FileReplaceRule::KeepVersion);
       }},
      {"unknown keys are skipped", with(R"(,"colour":{"x":[1,2]})"), "", {}},
      {"enum in one-key object form", with(R"(,"file_completion_rule":{"DeleteSource":null})"), "",
       [](const Backup& b) { EXPECT_EQ(b.file_completion_rule, FileCompletionRule::DeleteSource); }},
      {"array form with every field",
       R"(["/s",[["/d",false,null]],"Skip","Keep",[[{"MinSize":5},true,true,true,false]],)"
       R"(false,true,true,0,[[1,2,3,[0,6],true]],true,"None",true])",
       "",
       [](const Backup& b) {
         // Here the optional fields are given as well, so a reader that fell back on defaults or
         // shifted a position would be caught.
         EXPECT_EQ(b.destinations[0].path, "/d");
         EXPECT_EQ(b.filename_rules[0].rule, FileRuleKind{FileRuleKind::MinSize{5}});
         // The fifth element of the rule. Its default is true, so false can only have come from
         // the text.
         EXPECT_FALSE(b.filename_rules[0].apply_to_file);
         // Days are the fourth element of a schedule, a list within the list.
         EXPECT_EQ(b.time_schedules[0].days_of_week, (std::vector<std::uint32_t>{0, 6}));
         EXPECT_TRUE(b.sync_delete_from_dest);
       }},
      {"missing interval", R"({"source":"/s","destinations":[],"file_replace_rule":"Skip",)"
                           R"("file_delete_rule":"Keep","filename_rules":[],"is_enabled":true,)"
                           R"("file_system_watch_enabled":true,"force_walk_through_on_start":true})",
       "missing field `walk_through_interval`", {}},
      {"duplicate key", with(R"(,"is_enabled":false)"), "duplicate field `is_enabled`", {}},
      {"null completion rule is not the default", with(R"(,"file_completion_rule":null)"),
       "expected value", {}},
      {"null schedules", with(R"(,"time_schedules":null)"), "invalid type: null", {}},
      {"unknown rule name", with(R"(,"file_completion_rule":"Erase")"), "unknown variant `Erase`",
       {}},
      {"long array", R"(["/s",[],"Skip","Keep",[],false,true,true,0,[],true,"None",true,1])",
       "trailing characters", {}},
      {"short array", R"(["/s",[],"Skip","Keep",[],false,true,true])",
       "struct Backup with 13 elements", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_json_text<Backup>(c.text, read_backup);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(r) << r.error().text();
      // Rows without a check hold an empty function, and calling that would throw.
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r);
      // Only a part of the message is compared, so a row need not repeat whatever else the error
      // text carries.
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

// Turns the read of any record type into a yes or no, so rows about different types fit one table.
// An error passes through unchanged; a record that reads becomes the answer of f.
template <class T, class F>
DecodeResult<bool> map_ok(DecodeResult<T> r, F f) {
  if (!r) return std::unexpected(r.error());
  return f(*r);
}

// read does the parsing and the checking together and has three outcomes: an error, true, or false
// for a record that reads but holds the wrong values.
struct ReadCase {
  const char* name;
  std::function<DecodeResult<bool>()> read;
  const char* error;  // empty: reads and the check holds
};

// A row that expects success fails in two distinct places: at the assertion with the reader's
// message if the text did not read, or at the check on *r if it read to wrong values.
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.read();
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

TEST(BackupRecords, ReadsNestedRecordForms) {
  using Case = ReadCase;
  // For rows where only the reading matters: the record is dropped and success counts as true.
  auto ok = [](auto r) -> DecodeResult<bool> {
    if (!r) return std::unexpected(r.error());
    return true;
  };
  const std::vector<Case> cases{
      {"rule defaults apply to files only",
       [&] {
         // The two apply keys are left out here: folders default to false and files to true.
         return map_ok(read_json_text<FileBackupRule>(
             R"({"rule":{"Extensions":["jpg"]},"is_blacklist":false,"is_enabled":true})",
             read_file_backup_rule),
             [](const FileBackupRule& f) { return !f.apply_to_folder && f.apply_to_file; });
       },
       ""},
      {"rule kind must be an object",
       [&] {
         // A rule kind carries a value, so its bare name is refused, unlike the completion rule of
         // a backup, which may be a plain string.
         return ok(read_json_text<FileBackupRule>(
             R"({"rule":"MinSize","is_blacklist":false,"is_enabled":true})", read_file_backup_rule));
       },
       "invalid type"},
      {"rule short array",
       [&] { return ok(read_json_text<FileBackupRule>(R"([{"MinSize":1},true])", read_file_backup_rule)); },
       "struct FileBackupRule with 5 elements"},
      {"schedule null days means every day",
       [&] {
         // Hour 25 is taken as it stands, as the reader does not check the range. A null list of
         // days leaves days_of_week without a value.
         return map_ok(read_json_text<TimeSchedule>(
             R"({"hour":25,"minute":0,"second":0,"days_of_week":null,"is_enabled":true})",
             read_time_schedule),
             [](const TimeSchedule& s) { return !s.days_of_week && s.hour == 25; });
       },
       ""},
      {"schedule missing is_enabled",
       [&] { return ok(read_json_text<TimeSchedule>(R"({"hour":1,"minute":0,"second":0})", read_time_schedule)); },
       "missing field `is_enabled`"},
      {"schedule array of four", [&] { return ok(read_json_text<TimeSchedule>("[1,2,3,null]", read_time_schedule)); },
       "struct TimeSchedule with 5 elements"},
      {"destination array of two",
       [&] { return ok(read_json_text<Destination>(R"(["/d",true])", read_destination)); },
       "struct Destination with 3 elements"},
      {"destination time form",
       [&] {
         // Seconds and nanoseconds are added: 2 and 5 give 2 s + 5 ns after the epoch. An object
         // may leave the finish time out, but the row above shows that an array must have its
         // place filled.
         return map_ok(read_json_text<Destination>(
             R"({"path":"/d","is_enabled":true,"last_finish_time":{"secs_since_epoch":2,"nanos_since_epoch":5}})",
             read_destination),
             [](const Destination& d) {
               return d.last_finish_time == TimePoint(std::chrono::seconds(2) + std::chrono::nanoseconds(5));
             });
       },
       ""},
      {"status array of one",
       [&] { return ok(read_json_text<BackupRunningStatus>(R"(["/s"])", read_backup_running_status)); },
       "struct BackupRunningStatus with 2 elements"},
      {"destination status array of one",
       [&] { return ok(read_json_text<DestinationRunningStatus>(R"(["/d"])", read_destination_running_status)); },
       "struct DestinationRunningStatus with 2 elements"},
  };
  expect_reads(cases);
}

// The record the writing tests start from. It mixes destinations with and without a finish time,
// four kinds of rule, and schedules with and without days. WritesNestedKeysInOrder and
// PathsAndTimes look for its values literally (1700000000, 7, 1024, hour 99), so a change here
// needs a change there.
Backup sample() {
  Backup b;
  b.source = "/L/src";
  b.destinations = {{"/D/a", true, std::nullopt},
                    {"/D/b", false, TimePoint(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(7))}};
  b.file_replace_rule = FileReplaceRule::Overwrite;
  b.file_delete_rule = FileDeleteRule::KeepVersion;
  b.filename_rules = {{FileRuleKind{FileRuleKind::Extensions{{"jpg", ".png"}}}, false, true, false, true},
                      {FileRuleKind{FileRuleKind::FileName{{"tmp"}}}, true, true, true, true},
                      {FileRuleKind{FileRuleKind::FileNameRegex{"^~"}}, true, false, false, true},
                      {FileRuleKind{FileRuleKind::MinSize{1024}}, true, true, false, false}};
  b.is_enabled = true;
  b.walk_through_interval = 60;
  // The second schedule has no days and an hour no clock shows; both must still be written and
  // read back unchanged.
  b.time_schedules = {{3, 30, 0, std::vector<std::uint32_t>{1, 5}, true}, {99, 0, 0, std::nullopt, false}};
  b.time_schedules_enabled = true;
  b.file_completion_rule = FileCompletionRule::DeleteSourceAndRemoveEmptyFolder;
  b.sync_delete_from_dest = true;
  return b;
}

TEST(BackupRecords, ConfigWritesKeysInOrderAndReadsBack) {
  // The second backup has only a source, so empty lists and default values are written too.
  Backup empty;
  empty.source = "/L/other";
  const std::vector<Backup> backups{sample(), empty};
  auto text = backup_config_text(backups);
  ASSERT_TRUE(text);
  auto back = parse_backup_config(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, backups);

  const std::vector<std::string_view> keys{
      "\"source\": ", "\"destinations\": ", "\"file_replace_rule\": ", "\"file_delete_rule\": ",
      "\"filename_rules\": ", "\"is_enabled\": ", "\"file_system_watch_enabled\": ",
      "\"force_walk_through_on_start\": ", "\"walk_through_interval\": ", "\"time_schedules\": ",
      "\"time_schedules_enabled\": ", "\"file_completion_rule\": ", "\"sync_delete_from_dest\": "};
  // The key order is checked in the second backup, because its lists are empty. In the first,
  // nested records have an "is_enabled" of their own, which could stand in for the backup's. From
  // the value "/L/other" the search goes back to the "source" key before it.
  const std::size_t second = text->find("\"/L/other\"");
  std::size_t at = text->rfind("\"source\"", second);
  for (std::string_view k : keys) {
    // Each search starts at the previous hit, so a key written too early is not found again and
    // the row fails.
    const std::size_t next = text->find(k, at);
    ASSERT_NE(next, std::string::npos) << k;
    EXPECT_GE(next, at) << k;
    at = next;
  }
  // An empty list stays on one line, and a missing finish time is written as null, not left out.
  EXPECT_NE(text->find("\"destinations\": [],\n"), std::string::npos);
  EXPECT_NE(text->find("\"last_finish_time\": null"), std::string::npos);
  // Fixes the layout: two spaces for a record, four for its keys.
  EXPECT_NE(text->find("\n  {\n    \"source\": \"/L/src\",\n"), std::string::npos) << *text;
}

TEST(BackupRecords, FilesRefuseTimesBeforeEpochAndTrailingText) {
  Backup b = sample();
  // One second before the epoch is enough for the whole text to be refused, though the other
  // destination has a valid time.
  b.destinations[0].last_finish_time = TimePoint(std::chrono::seconds(-1));
  auto text = backup_config_text({b});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "SystemTime must be later than UNIX_EPOCH");

  // In turn: a valid list with something after it, an object where a list belongs, and no text at
  // all.
  const std::vector<std::pair<std::string, const char*>> bad{
      {"[] x", "trailing characters"},
      {"{}", "invalid type: map"},
      {"", "EOF"},
  };
  for (const auto& [input, error] : bad) {
    SCOPED_TRACE(input);
    auto r = parse_running_status(input);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(error), std::string::npos) << r.error().text();
  }
  // Spaces, tabs and line ends around the list are skipped. The byte 0xFF cannot occur in UTF-8
  // and is read as U+FFFD, whose three bytes are EF BF BD; writing such a path is refused instead.
  auto lossy = parse_running_status(" \t\r\n[{\"source\":\"/a\xff\",\"destinations\":[]}]\n");
  ASSERT_TRUE(lossy) << lossy.error().text();
  EXPECT_EQ((*lossy)[0].source, "/a\xEF\xBF\xBD");
}

// Values at the edges of what each record's reader takes, in both forms.
TEST(BackupRecords, ReadsValueEdges) {
  using Case = ReadCase;
  // Builds a row's read from a text and an optional check. Both are moved into the returned
  // function, because it runs later, in expect_reads, when the arguments are gone. Without a
  // check, any record that reads will do.
  auto backup = [](std::string text, std::function<bool(const Backup&)> check = {}) {
    return [text = std::move(text), check = std::move(check)]() -> DecodeResult<bool> {
      return map_ok(read_json_text<Backup>(text, read_backup), [&](const Backup& b) { return !check || check(b); });
    };
  };
  auto rule = [](std::string text, std::function<bool(const FileBackupRule&)> check = {}) {
    return [text = std::move(text), check = std::move(check)]() -> DecodeResult<bool> {
      return map_ok(read_json_text<FileBackupRule>(text, read_file_backup_rule),
                    [&](const FileBackupRule& f) { return !check || check(f); });
    };
  };
  auto schedule = [](std::string text, std::function<bool(const TimeSchedule&)> check = {}) {
    return [text = std::move(text), check = std::move(check)]() -> DecodeResult<bool> {
      return map_ok(read_json_text<TimeSchedule>(text, read_time_schedule),
                    [&](const TimeSchedule& t) { return !check || check(t); });
    };
  };
  // Swaps one value in the required keys. For "source" the match starts at its opening quote, and
  // 6 + 3 characters on, past two quotes and the colon, the value begins. It ends at the next
  // comma or closing brace, and the first match of the key in the text is the one changed.
  auto replaced = [](std::string key, std::string value) {
    std::string text = with("");
    const std::size_t at = text.find("\"" + key + "\":");
    const std::size_t start = at + key.size() + 3;
    const std::size_t end = text.find_first_of(",}", start);
    return text.replace(start, end - start, value);
  };
  const std::vector<Case> cases{
      {"array of nine takes the four defaults",
       backup(R"(["/s",[],"Overwrite","CycleBin",[],true,false,true,7])",
              [](const Backup& b) {
                // Nine elements reach exactly as far as the interval, the last field without a
                // default; the four after it are filled in. One element fewer is refused in the
                // next row.
                return b.walk_through_interval == 7 && b.time_schedules.empty() && !b.time_schedules_enabled &&
                       b.file_completion_rule == FileCompletionRule::None && !b.sync_delete_from_dest &&
                       b.file_delete_rule == FileDeleteRule::CycleBin;
              }),
       ""},
      {"array of eight", backup(R"(["/s",[],"Skip","Keep",[],false,true,true])"), "struct Backup with 13 elements"},
      {"first absent required key is named", backup(R"({"destinations":[],"is_enabled":true})"),
       "missing field `source`"},
      {"null required flag", backup(replaced("is_enabled", "null")), "invalid type: null"},
      {"null sync delete", backup(with(R"(,"sync_delete_from_dest":null)")), "invalid type: null"},
      {"path as a number", backup(replaced("source", "5")), "path string"},
      {"interval as text", backup(replaced("walk_through_interval", "\"60\"")), "invalid type: string"},
      {"negative interval", backup(replaced("walk_through_interval", "-1")), "invalid value"},
      {"fractional interval", backup(replaced("walk_through_interval", "1.5")), "invalid type: floating point"},
      {"destinations as an object", backup(replaced("destinations", "{}")), "a sequence"},
      {"misspelt replace rule", backup(replaced("file_replace_rule", "\"skip\"")), "unknown variant `skip`"},
      {"rule array of three takes the defaults",
       rule(R"([{"FileNameRegex":"^a"},false,true])",
            [](const FileBackupRule& f) { return !f.apply_to_folder && f.apply_to_file && f.is_enabled; }),
       ""},
      {"min size in one-key form", rule(R"({"rule":{"MinSize":1024},"is_blacklist":true,"is_enabled":true})",
                                        [](const FileBackupRule& f) {
                                          // Compares the kind together with its number, so a wrong
                                          // size fails as well as a wrong kind.
                                          return f.rule == FileRuleKind{FileRuleKind::MinSize{1024}};
                                        }),
       ""},
      {"min size as text", rule(R"({"rule":{"MinSize":"1024"},"is_blacklist":true,"is_enabled":true})"),
       "invalid type: string"},
      {"unknown rule kind", rule(R"({"rule":{"Size":1},"is_blacklist":true,"is_enabled":true})"),
       "unknown variant `Size`"},
      {"duplicate rule key", rule(R"({"rule":{"MinSize":1},"is_blacklist":true,"is_blacklist":false,"is_enabled":true})"),
       "duplicate field `is_blacklist`"},
      {"hour beyond 32 bits", schedule(R"([4294967296,0,0,null,true])"), "invalid value"},
      {"hour 99 and day 12 read as given",
       schedule(R"([99,0,0,[12],true])",
                [](const TimeSchedule& t) { return t.hour == 99 && t.days_of_week == std::vector<std::uint32_t>{12}; }),
       ""},
      {"empty days are not absent days",
       schedule(R"({"hour":1,"minute":2,"second":3,"days_of_week":[],"is_enabled":false})",
                [](const TimeSchedule& t) { return t.days_of_week && t.days_of_week->empty(); }),
       ""},
      {"absent days", schedule(R"({"hour":1,"minute":2,"second":3,"is_enabled":false})",
                               [](const TimeSchedule& t) { return !t.days_of_week; }),
       ""},
  };
  expect_reads(cases);
  // An empty list is a valid configuration, but an empty text, tested last, is not.
  auto none = parse_backup_config(" []\n");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(parse_backup_config(""));
}

// Every nested record is written with all its keys in declaration order, and what is written
// reads back as the same records; a path that is not UTF-8 cannot be written.
TEST(BackupRecords, WritesNestedKeysInOrder) {
  auto text = backup_config_text({sample()});
  ASSERT_TRUE(text);
  // Values are included where they pick out a record: "/D/b" is the second destination and hour 99
  // the second schedule. The rule search starts at the first rule, and "MinSize": 1024 then
  // carries it to the fourth, whose flags follow.
  const std::vector<std::pair<const char*, std::vector<std::string_view>>> records{
      {"destination", {"\"path\": \"/D/b\"", "\"is_enabled\": false", "\"last_finish_time\": {",
                       "\"secs_since_epoch\": 1700000000", "\"nanos_since_epoch\": 7"}},
      {"rule", {"\"rule\": {", "\"MinSize\": 1024", "\"is_blacklist\": true", "\"is_enabled\": true",
                "\"apply_to_folder\": false", "\"apply_to_file\": false"}},
      {"schedule", {"\"hour\": 99", "\"minute\": 0", "\"second\": 0", "\"days_of_week\": null",
                    "\"is_enabled\": false"}},
  };
  for (const auto& [name, keys] : records) {
    SCOPED_TRACE(name);
    std::size_t at = text->find(keys.front());
    ASSERT_NE(at, std::string::npos) << *text;
    for (std::string_view k : keys) {
      // As each search goes on from the last hit, a key missing or out of order ends in npos or in
      // a later record.
      const std::size_t next = text->find(k, at);
      ASSERT_NE(next, std::string::npos) << k;
      at = next;
    }
  }
  // What is written reads back as the same record.
  auto back = parse_backup_config(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->at(0), sample());

  auto status = save_running_status(running_status_of({sample()}));
  ASSERT_TRUE(status);
  // A destination's status has its path directly followed by its finish time; the enabled flag is
  // left to the configuration.
  EXPECT_NE(status->find("\"source\": \"/L/src\",\n    \"destinations\": [\n      {\n        \"path\": \"/D/a\",\n"
                         "        \"last_finish_time\": null\n"),
            std::string::npos)
      << *status;

  Backup bad = sample();
  // Writing refuses the path rather than replacing the byte, which would make the file name a
  // different folder.
  bad.destinations[0].path = "/D/\xff";
  auto refused = backup_config_text({bad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "path contains invalid UTF-8 characters");
  // The byte 0xC3 opens a two-byte character that never gets its second byte, so a cut-off
  // sequence is refused as well as an impossible byte.
  BackupRunningStatus bad_status{"/s\xc3", {}};
  auto refused_status = save_running_status({bad_status});
  ASSERT_FALSE(refused_status);
  EXPECT_EQ(refused_status.error().text(), "path contains invalid UTF-8 characters");
}

TEST(BackupRecords, StatusMergesByPathComponents) {
  std::vector<Backup> backups{sample()};
  const TimePoint t(std::chrono::seconds(42));
  // The first status matches despite the trailing slash, the backslashes and the doubled slash,
  // since paths are compared by component. "/L/gone" belongs to no backup here.
  const std::vector<BackupRunningStatus> statuses{
      {"/L/src/", {{"\\D\\a", t}, {"/D//b", std::nullopt}, {"/D/c", t}}},
      {"/L/src", {{"/D/a", std::nullopt}}},  // a later match never counts
      {"/L/gone", {{"/D/a", t}}},
  };
  merge_running_status(backups, statuses);
  // Were the second status for the same source to count, its empty time would have replaced the 42
  // seconds.
  EXPECT_EQ(backups[0].destinations[0].last_finish_time, t);
  // sample() gives /D/b a finish time, so its absence shows that a status without a time clears
  // the one already there.
  EXPECT_FALSE(backups[0].destinations[1].last_finish_time);

  auto text = save_running_status(running_status_of(backups));
  ASSERT_TRUE(text);
  auto back = parse_running_status(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, running_status_of(backups));
}

TEST(BackupRecords, PathsAndTimes) {
  // Either kind of slash separates, and repeated or trailing ones do not count, but upper and
  // lower case differ.
  EXPECT_TRUE(same_path("/a/b/", "\\a\\\\b"));
  EXPECT_FALSE(same_path("/a/b", "/a/B"));
  // As text "/a-b" would come first, because "-" sorts before "/". By component "a" is compared
  // with "a-b" and is the smaller.
  EXPECT_TRUE(path_less("/a/b", "/a-b"));  // by component, not by text
  EXPECT_EQ(relative_to("/a/b/c", "/a/"), "b/c");
  // The same path gives an empty text, which is a result. "/ab/c" gives none, as it shares only
  // letters with "/a" and not a component.
  EXPECT_EQ(relative_to("/a", "/a"), "");
  EXPECT_FALSE(relative_to("/ab/c", "/a"));

  Backup b = sample();
  // Removal matches by component too, so the trailing slash does not save "/D/a".
  remove_destinations(b, {"/D/a/"});
  ASSERT_EQ(b.destinations.size(), 1u);
  EXPECT_EQ(b.destinations[0].path, "/D/b");

  // Zero or negative seconds give the epoch itself, and the nanoseconds are dropped: (0, 500) is
  // not 500 ns after it.
  EXPECT_EQ(system_time_from_unix(0, 500), TimePoint{});
  EXPECT_EQ(system_time_from_unix(-5, 0), TimePoint{});
  // Nanoseconds beyond a full second carry over: 1 s + 1500000000 ns makes 2500 ms.
  EXPECT_EQ(system_time_from_unix(1, 1500000000), TimePoint(std::chrono::milliseconds(2500)));
  // A list of days is shown inside Some(...), and an absent one as None, so the two stay distinct
  // in the text.
  EXPECT_EQ(debug_text(sample().time_schedules[0]),
            "TimeSchedule { hour: 3, minute: 30, second: 0, days_of_week: Some([1, 5]), is_enabled: true }");
  EXPECT_EQ(debug_text(sample().time_schedules[1]),
            "TimeSchedule { hour: 99, minute: 0, second: 0, days_of_week: None, is_enabled: false }");
}

}  // namespace
}  // namespace qv::backup
