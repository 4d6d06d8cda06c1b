// The table "transfer_tasks": column texts, row writes and reads on a real SQLite file, and the
// reader of the legacy task file.
#include <gtest/gtest.h>

#include "store/transfer_tasks_db.h"
#include "store/user_data_db.h"
#include "support/legacy_task_file.h"
#include "support/test_support.h"
#include "transfers/upload_task.h"

namespace qv {
namespace {

using test::legacy_file;
using test::legacy_task;
using test::LegacyWriter;
using test::TempDir;

TEST(TransferStoreColumns, JsonTextsMatchTheStoredForm) {
  struct Case {
    TransferSource source;
    std::string text;
  };
  const std::vector<Case> cases = {
      {make_source(SourceKind::SourcePath, "/t/a\"b\\c\n"), R"({"SourcePath":"/t/a\"b\\c\n"})"},
      {make_source_content({104, 105}), R"({"SourceContent":[104,105]})"},
      {make_source_content({}), R"({"SourceContent":[]})"},
      {make_source(SourceKind::RemotePath, "/C(a)/x"), R"({"RemotePath":"/C(a)/x"})"},
      {make_source(SourceKind::RemoteGrpc, "id\x01"), R"({"RemoteGrpc":"id\u0001"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_source_json(c.source), c.text);
    EXPECT_EQ(parse_entry_source_json(c.text), c.source) << c.text;
  }
  EXPECT_EQ(operator_json(make_operator(OperatorKind::Backup, "a", "b")), R"({"Backup":["a","b"]})");
  EXPECT_EQ(operator_json(make_operator(OperatorKind::User, "c1")), R"({"User":"c1"})");
  EXPECT_EQ(data_ranges_json({{0, 9}, {20, 29}}), "[[0,9],[20,29]]");
  EXPECT_EQ(data_ranges_json({}), "[]");
  // Blanks are accepted; other shapes are not.
  EXPECT_EQ(parse_operator_json(R"( { "User" : "x" } )"), make_operator(OperatorKind::User, "x"));
  // Each text breaks one rule: a kind without its value, an unknown kind, a number that does not
  // fit in a byte (the largest is 255), and a range with only one end.
  EXPECT_FALSE(parse_entry_source_json(R"("SourcePath")"));
  EXPECT_FALSE(parse_entry_source_json(R"({"Other":"x"})"));
  EXPECT_FALSE(parse_entry_source_json(R"({"SourceContent":[256]})"));
  EXPECT_FALSE(parse_data_ranges_json("[[1]]"));
}

// Runs the row functions on a real database file without starting any workers. dir is declared
// before pool and manager, and members are destroyed in reverse order, so the folder goes last.
class TransferStoreDb : public ::testing::Test {
 protected:
  void SetUp() override {
    UserDataDbTuning tuning;
    tuning.pool_wait = std::chrono::milliseconds(2000);
    pool = *build_user_data_db_pool(dir.path(), tuning);
    manager = *init_transfer_tasks_db(pool, std::nullopt);
  }
  std::vector<TaskRow> rows() {
    auto conn = pool->get();
    return *load_task_rows(conn->get());
  }
  // The connection is a temporary and returns to the pool at the end of the statement, so a
  // following rows() does not compete with it.
  void raw(sqlite::Sql sql) { ASSERT_TRUE(pool->get()->get().exec(sql)); }
  TempDir dir;
  std::shared_ptr<sqlite::Pool> pool;
  TransferManagerHandle manager;
};

// The fields agree with each other: 12 bytes, all of them present, give the inclusive range {0,
// 11}. upload_filename stays unset.
UploadTaskRecord sample_record() {
  UploadTaskRecord r;
  r.entry_source = make_source(SourceKind::SourcePath, "/tmp/x");
  r.dest_path = "/C(a)/d";
  r.filename = "x.txt";
  r.size = 12;
  r.upload_string = "state";
  r.local_data_range = DataRanges{{0, 11}};
  r.origin = make_operator(OperatorKind::Backup, "/src", "/dst");
  return r;
}

TEST_F(TransferStoreDb, RowsRoundTripAndKeepOrWinNewOrders) {
  const auto rec = sample_record();
  ASSERT_TRUE(persist_upload_task(*manager, "/C(a)/d/x.txt", TransferTaskType::Copy, rec));
  ASSERT_TRUE(persist_upload_task(*manager, "/C(a)/d/y.txt", TransferTaskType::Upload, rec));
  auto loaded = rows();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], (TaskRow{"/C(a)/d/x.txt", 0, TransferTaskType::Copy, rec}));
  EXPECT_EQ(loaded[1].order, 1);

  // Persisting an existing key replaces the row with a new order; an update keeps it.
  ASSERT_TRUE(persist_upload_task(*manager, "/C(a)/d/x.txt", TransferTaskType::Copy, rec));
  // x.txt had order 0 and now has 2, which sorts it behind y.txt with order 1. The updates keep
  // the order they find, so "/new" is the next to draw a number and gets 3.
  EXPECT_EQ(rows().back().key, "/C(a)/d/x.txt");
  auto changed = rec;
  changed.size = 99;
  ASSERT_TRUE(update_upload_task_row(*manager, "/C(a)/d/y.txt", TransferTaskType::Upload, changed));
  EXPECT_EQ(rows().front().record.size, 99u);
  EXPECT_EQ(rows().front().order, 1);
  // Updating a key without a row inserts one with the next order.
  ASSERT_TRUE(update_upload_task_row(*manager, "/new", TransferTaskType::Upload, changed));
  EXPECT_EQ(rows().back().key, "/new");
  EXPECT_EQ(rows().back().order, 3);

  // A key without a row is a successful false, not an error. remove_keys_from_db below likewise
  // passes over "/nothing", and only y.txt remains.
  EXPECT_EQ(delete_task_row(*manager, "/missing"), Result<bool>(false));
  EXPECT_EQ(delete_task_row(*manager, "/new"), Result<bool>(true));
  remove_keys_from_db(*manager, {"/C(a)/d/x.txt", "/nothing"});
  EXPECT_EQ(rows().size(), 1u);
}

// The order identifies one queueing of a key. When "/k" is queued again, a change or delete that
// still carries the first order must leave the newer task's row alone; it reports false, and the
// stored size stays 12.
TEST_F(TransferStoreDb, RowsOfOneTaskAreChangedByKeyAndOrder) {
  auto rec = sample_record();
  const auto first = persist_upload_task(*manager, "/k", TransferTaskType::Upload, rec);
  ASSERT_TRUE(first);
  // The key queued again: the row now belongs to the later order.
  const auto second = persist_upload_task(*manager, "/k", TransferTaskType::Upload, rec);
  ASSERT_TRUE(second);
  ASSERT_NE(*first, *second);
  // Held for the rest of the test, while rows() takes another connection each time, so the pool
  // has to provide at least two.
  auto conn = pool->get();
  rec.size = 1;
  EXPECT_EQ(update_task_row_columns_of_order(conn->get(), "/k", *first, TransferTaskType::Upload, rec), Result<bool>(false));
  EXPECT_EQ(delete_task_row_of_order(conn->get(), "/k", *first), Result<bool>(false));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].record.size, 12u);
  EXPECT_EQ(update_task_row_columns_of_order(conn->get(), "/k", *second, TransferTaskType::Upload, rec), Result<bool>(true));
  EXPECT_EQ(rows()[0].record.size, 1u);
  EXPECT_EQ(delete_task_row_of_order(conn->get(), "/k", *second), Result<bool>(true));
  EXPECT_TRUE(rows().empty());
}

TEST_F(TransferStoreDb, DamagedColumnsDecodeToTheirFallbacks) {
  // The values are given by position, so their number and sequence must follow the table's
  // columns. In this row the type "copy" fails on its case and falls back to Upload, the source
  // lacks its value and becomes an empty SourcePath, and the unreadable origin is dropped.
  raw("INSERT INTO transfer_tasks VALUES ('/a', 5, 'copy', '\"SourcePath\"', 'd', 'f', 3, NULL, NULL, NULL, '[]', "
      "'not json')");
  raw("INSERT INTO transfer_tasks VALUES ('/b', 6, 'RemoteUpload', '{\"RemoteGrpc\":\"g\"}', 'd', 'f', 'x', 'u', "
      "'s', 'h', NULL, '{\"RemoteUpload\":\"r\"}')");
  raw("INSERT INTO transfer_tasks VALUES (7, 'no order', 'Copy', '', '', '', 0, NULL, NULL, NULL, NULL, NULL)");
  auto loaded = rows();
  ASSERT_EQ(loaded.size(), 2u);  // the row without a text key and integer order is skipped
  EXPECT_EQ(loaded[0].type, TransferTaskType::Upload);
  EXPECT_EQ(loaded[0].record.entry_source, make_source(SourceKind::SourcePath, ""));
  // "[]" gives a range list that is present but empty, whereas the NULL in row "/b" gives none at
  // all. The two must stay distinct.
  EXPECT_EQ(loaded[0].record.local_data_range, DataRanges{});
  EXPECT_FALSE(loaded[0].record.origin);
  EXPECT_EQ(loaded[1].type, TransferTaskType::RemoteUpload);
  EXPECT_EQ(loaded[1].record.size, 0u);
  EXPECT_EQ(loaded[1].record.upload_filename, "u");
  EXPECT_FALSE(loaded[1].record.local_data_range);
  EXPECT_EQ(loaded[1].record.origin, make_operator(OperatorKind::RemoteUpload, "r"));
}

TEST(TransferStoreLegacy, ReadsTasksAndRejectsDamagedOnes) {
  const auto file = legacy_file({{"/C(a)/d/x.txt", legacy_task(0, "/tmp/t", "/C(a)/d", "x.txt", 10)},
                                 {"/C(b)/y", legacy_task(1, "/C(a)/y", "/C(b)", "y", 4, "copy-7")}});
  auto map = read_legacy_task_file(file);
  ASSERT_TRUE(map) << map.error().message();
  ASSERT_EQ(map->size(), 2u);
  auto first = read_legacy_upload_task((*map)[0].second);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, TransferTaskType::Upload);
  EXPECT_EQ(first->second.entry_source, make_source(SourceKind::SourcePath, "/tmp/t"));
  EXPECT_EQ(first->second.upload_string, "resume");
  EXPECT_EQ(first->second.local_data_range, (DataRanges{{0, 9}}));
  auto second = read_legacy_upload_task((*map)[1].second);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->second.origin, make_operator(OperatorKind::User, "copy-7"));

  auto bad_type = legacy_task(3, "/t", "/d", "n", 1);
  // The source index is 3, one past the last of the three known kinds.
  EXPECT_NE(read_legacy_upload_task(bad_type).error().message().find("variant index 0 <= i < 3"), std::string::npos);
  auto shortened = legacy_task(0, "/t", "/d", "n", 1);
  LegacyWriter w;
  // Written by hand so that the record stops after the two paths; the error must then name the
  // struct and its expected number of fields.
  w.u32(0).u32(0).text("/t").text("/d");
  EXPECT_NE(read_legacy_upload_task(w.out).error().message().find("struct UploadTask with 9 elements"),
            std::string::npos);
  // Cutting 3 bytes leaves the last part of an otherwise valid record incomplete.
  shortened.resize(shortened.size() - 3);
  EXPECT_FALSE(read_legacy_upload_task(shortened));

  // A length prefix beyond the file fails the file as a whole, without allocating it.
  LegacyWriter huge;
  // One record is announced, and its key claims a length of 2^64 - 1 bytes. Adding that to a read
  // position would overflow, so it has to be compared with the bytes that remain.
  huge.u64(1).u64(~0ULL);
  EXPECT_FALSE(read_legacy_task_file(huge.out));
  LegacyWriter many;
  // Here the record count itself is absurd, 2^60 with nothing behind it, so it must not be used to
  // reserve memory up front.
  many.u64(1ULL << 60);
  EXPECT_FALSE(read_legacy_task_file(many.out));
  // Invalid UTF-8 in a key.
  LegacyWriter bad_key;
  // The byte 0xff cannot occur anywhere in UTF-8.
  bad_key.u64(1).bytes({0xff}).bytes({}).u64(0);
  EXPECT_FALSE(read_legacy_task_file(bad_key.out));
}

}  // namespace
}  // namespace qv
