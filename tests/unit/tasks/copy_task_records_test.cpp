/*
 * Checks the JSON form of a copy task's state and of the task index, in both directions. Most
 * tests start from one complete task text, leave out or replace a member, and compare the state
 * read or the start of the error text. The files outlive the process, so key names, defaults,
 * layout and file ids are pinned here. The writer must also refuse values that the reader could
 * not take back.
 */
#include "tasks/copy_task_records.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

constexpr std::string_view kTaskFileTime = R"({"secs_since_epoch": 10, "nanos_since_epoch": 0})";
constexpr std::string_view kTaskFileItem = R"({"source_path": "/a/b", "is_dir": true, "size": 0})";

// A task file with every key; `drop` leaves one key out, `extra` adds members at the end.
std::string task_json(std::string_view drop = {}, std::string_view extra = {}) {
  // The eleven counters hold 1 to 11, from total_folders to cancelled_files, so a value read into
  // the wrong counter differs from the right one.
  const std::vector<std::pair<std::string_view, std::string>> members = {
      {"task_mode", R"("Move")"},
      {"src_item", std::string(kTaskFileItem)},
      {"dst_path", R"("/x")"},
      {"ignore_exists", "false"},
      {"conflict_policy", R"("Rename")"},
      {"recursively", "false"},
      {"root_name_override", R"("C")"},
      {"delay_secs", "3"},
      {"status", R"("Scanning")"},
      {"created_at", std::string(kTaskFileTime)},
      {"updated_at", std::string(kTaskFileTime)},
      {"completed_at", "null"},
      {"total_folders", "1"},
      {"total_files", "2"},
      {"total_bytes", "3"},
      {"uploaded_bytes", "4"},
      {"processed_folders", "5"},
      {"processed_files", "6"},
      {"failed_folders", "7"},
      {"failed_files", "8"},
      {"uploaded_files", "9"},
      {"skipped_files", "10"},
      {"cancelled_files", "11"},
      {"errors", fmt::format(R"([[{}, "boom"]])", kTaskFileTime)},
      {"pause", "true"},
      {"start_time", std::string(kTaskFileTime)},
      {"end_time", "null"},
      {"stack", fmt::format("[{}]", kTaskFileItem)},
  };
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // The default empty name matches no key, so nothing is left out then.
    if (k == drop) continue;
    // More than the opening brace means a member was written, so the comma is right even when the
    // first key is the one left out.
    if (out.size() > 1) out += ",";
    out += fmt::format(R"("{}": {})", k, v);
  }
  // Dropping a key and adding it here replaces its value; adding it without dropping it makes a
  // duplicate key.
  if (!extra.empty()) out += fmt::format(",{}", extra);
  return out + "}";
}

TEST(CopyTaskRecords, ReadsEveryFieldAndWritesItBackUnchanged) {
  auto state = read_copy_task_state(task_json());
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->task_mode, CopyTaskMode::Move);
  EXPECT_EQ(state->src_item, (SourceItem{"/a/b", true, 0}));
  EXPECT_EQ(state->conflict_policy, ConflictPolicy::Rename);
  EXPECT_FALSE(state->recursively);
  EXPECT_EQ(state->root_name_override, "C");
  EXPECT_EQ(state->status, CopyTaskStatus::Scanning);
  EXPECT_EQ(state->counters.total_folders, 1u);
  EXPECT_EQ(state->counters.cancelled_files, 11u);
  ASSERT_EQ(state->errors.size(), 1u);
  EXPECT_EQ(state->errors[0].message, "boom");
  EXPECT_TRUE(state->pause);
  ASSERT_EQ(state->stack.size(), 1u);

  auto written = write_copy_task_state(*state);
  ASSERT_TRUE(written);
  // Pins the layout: two spaces of indent, with task_mode as the first key and src_item next.
  EXPECT_TRUE(written->starts_with("{\n  \"task_mode\": \"Move\",\n  \"src_item\": {\n    \"source_path\""))
      << *written;
  auto again = read_copy_task_state(*written);
  ASSERT_TRUE(again) << again.error().text();
  // Comparing the whole state also covers the fields not checked one by one above.
  EXPECT_EQ(*again, *state);
}

TEST(CopyTaskRecords, AbsentOptionalKeysTakeTheirDefaultsAndAreWrittenAsNull) {
  // Each key is left out on its own, so a failure names the one that has become required.
  for (std::string_view key :
       {"conflict_policy", "recursively", "root_name_override", "updated_at", "completed_at", "end_time"}) {
    auto s = read_copy_task_state(task_json(key));
    ASSERT_TRUE(s) << key << ": " << s.error().text();
  }
  auto s = read_copy_task_state(task_json("conflict_policy"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->conflict_policy);
  // The full text says false, so true can come only from the default for the absent key.
  EXPECT_TRUE(read_copy_task_state(task_json("recursively"))->recursively);
  auto none = read_copy_task_state(task_json("root_name_override"));
  EXPECT_FALSE(none->root_name_override);
  auto written = write_copy_task_state(*s);
  ASSERT_TRUE(written);
  // Absent values are written as null and not left out, so a written file carries these keys.
  EXPECT_NE(written->find("\"conflict_policy\": null"), std::string::npos) << *written;
  EXPECT_NE(written->find("\"completed_at\": null"), std::string::npos);
  EXPECT_NE(written->find("\"end_time\": null"), std::string::npos);
}

TEST(CopyTaskRecords, RejectsMalformedFilesWithTheReadersTexts) {
  struct Case {
    std::string text;
    std::string error_start;
  };
  // A row that names a key twice swaps its value for a bad one, and a row that names it once
  // leaves it out. The pause row repeats a key still present. The bare array shows that a state
  // may also be given by position, but then needs all 28 values.
  const std::vector<Case> cases = {
      {task_json("errors"), "missing field `errors`"},
      {task_json("stack"), "missing field `stack`"},
      {task_json("total_files"), "missing field `total_files`"},
      {task_json("task_mode", R"("task_mode": "copy")"), "unknown variant `copy`, expected `Copy` or `Move`"},
      {task_json({}, R"("pause": false)"), "duplicate field `pause`"},
      {task_json("delay_secs", R"("delay_secs": -1)"), "invalid value: integer `-1`, expected u64"},
      {task_json("delay_secs", R"("delay_secs": "3")"), "invalid type: string \"3\", expected u64"},
      {task_json("dst_path", R"("dst_path": 5)"), "invalid type: integer `5`, expected path string"},
      {task_json("errors", fmt::format(R"("errors": [[{}]])", kTaskFileTime)),
       "invalid length 1, expected a tuple of size 2"},
      {task_json("errors", fmt::format(R"("errors": [[{}, "a", "b"]])", kTaskFileTime)), "trailing characters"},
      {task_json("errors", R"("errors": [{"at": 1}])"), "invalid type: map, expected a tuple of size 2"},
      {task_json("created_at", R"("created_at": {"secs_since_epoch": 1, "nanos_since_epoch": 0, "x": 1})"),
       "unknown field `x`, expected `secs_since_epoch` or `nanos_since_epoch`"},
      {task_json("created_at", R"("created_at": {"secs_since_epoch": 1})"), "missing field `nanos_since_epoch`"},
      {task_json("created_at", R"("created_at": {"secs_since_epoch": 18446744073709551615, "nanos_since_epoch": 0})"),
       "overflow deserializing SystemTime"},
      {"[\"Copy\"]", "invalid length 1, expected struct CopyTaskState with 28 elements"},
      {task_json() + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto s = read_copy_task_state(c.text);
    ASSERT_FALSE(s) << c.error_start;
    // Only the start is compared, as the reader may add more after it, such as the position.
    EXPECT_TRUE(s.error().text().starts_with(c.error_start)) << "got: " << s.error().text();
  }
}

TEST(CopyTaskRecords, TimeStampsCarryWholeSecondsOutOfTheNanoseconds) {
  // Both forms, by name and by position, carry 7 seconds and 1,500,000,000 nanoseconds. One whole
  // second moves over, which leaves 8.5 seconds.
  for (std::string_view text : {R"({"secs_since_epoch": 7, "nanos_since_epoch": 1500000000})", "[7, 1500000000]"}) {
    auto t = read_json_text<TaskTime>(text, read_task_time);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->time_since_epoch(), std::chrono::seconds(8) + std::chrono::milliseconds(500)) << text;
  }
}

TEST(CopyTaskRecords, WriteRefusesWhatCannotBeReadBack) {
  auto s = read_copy_task_state(task_json());
  ASSERT_TRUE(s);
  // Each defect goes into its own copy, so that neither can hide the other.
  auto bad_path = *s;
  // The byte 0xff occurs nowhere in valid UTF-8, while JSON text has to be valid UTF-8.
  bad_path.stack.push_back({"/a/\xff", false, 1});
  EXPECT_EQ(write_copy_task_state(bad_path).error().message(),
            AppError(ErrorKind::InvalidData, "path contains invalid UTF-8 characters").message());
  auto early = *s;
  // One second before the epoch cannot be written as seconds counted from it.
  early.start_time = TaskTime(-std::chrono::seconds(1));
  EXPECT_EQ(write_copy_task_state(early).error().message(),
            AppError(ErrorKind::InvalidData, "SystemTime must be later than UNIX_EPOCH").message());
}

TEST(CopyTaskRecords, IndexReadsPairsAndTheOlderMapForm) {
  auto pairs = read_task_key_pairs(R"([["a", "b"], ["c", "d"]])");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*pairs, (TaskIndex{{"a", "b"}, {"c", "d"}}));
  // Writing and reading back gives the same pairs in the same order, which matters because the
  // index holds the order of the tasks.
  EXPECT_EQ(read_task_key_pairs(write_task_index(*pairs)), pairs);
  // An empty index is this short text without line breaks, while entries are spread over indented
  // lines.
  EXPECT_EQ(write_task_index({}), "[]");
  EXPECT_EQ(write_task_index({{"a", "b"}}), "[\n  [\n    \"a\",\n    \"b\"\n  ]\n]");

  struct Case {
    std::string_view text;
    std::string_view error_start;
  };
  // A pair must have exactly two strings. The last row shows that this reader refuses the older
  // map form, which has a reader of its own below.
  for (const Case& c : {Case{R"([{"a": "b"}])", "invalid type: map, expected a tuple of size 2"},
                        Case{R"([["a"]])", "invalid length 1, expected a tuple of size 2"},
                        Case{R"([["a", "b", "c"]])", "trailing characters"},
                        Case{R"({"a": "b"})", "invalid type: map, expected a sequence"}}) {
    auto r = read_task_key_pairs(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << "got: " << r.error().text();
  }
  auto map = read_task_key_map(R"({"a": "b"})");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("a"), "b");
}

TEST(CopyTaskRecords, KeysAndFileIds) {
  EXPECT_EQ(copy_task_label("/a", "/b"), "/a:/b");
  // Repeated and trailing slashes are dropped, but the root keeps its single one, so one folder
  // gives one key however it was typed.
  EXPECT_EQ(copy_task_label("/a//b/", "/"), "/a/b:/");
  // A key shorter than sixteen characters is used whole: both slashes and the colon become '_',
  // and the suffix follows after one more.
  EXPECT_EQ(make_task_file_id("/a:/b"), "_a__b_125b2a33a3d474a6");
  // Sixteen characters, not bytes, are kept; letters of any script stay, the rest become '_'.
  const std::string id = make_task_file_id("/Äpfel-ü (1).txt:/dest");
  // The first sixteen characters end with "txt", so the colon and /dest are cut off. Counted in
  // bytes the cut would come two earlier, as Ä and ü take two bytes each.
  EXPECT_TRUE(id.starts_with("_Äpfel-ü__1__txt_")) << id;
  // The destination is part of the key, so copies of one source to two places get separate files.
  EXPECT_NE(make_task_file_id("/a:/b"), make_task_file_id("/a:/c"));
}

}  // namespace
}  // namespace qv
