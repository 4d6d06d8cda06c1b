/*
 * Checks decode_message against hand-written wire bytes, and in some tests the bytes that the
 * generated classes write. bytes builds a wire string and decode_ok turns it into a typed message,
 * recording a failure when decoding is refused; the last test calls decode_message itself to check
 * the error code and text. The tests share no state. A key is the field number times 8 plus the
 * wire type, so 0x0a is field 1 with a length-delimited value.
 */
#include "grpc/message_codec.h"

#include <gtest/gtest.h>

#include "quorvalent.pb.h"

namespace qv::grpc {
namespace {

// Takes int rather than char, so that values above 0x7f such as 0xc1 can stand in the braces
// without a narrowing error. Zero bytes are kept, since the string carries its length.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

template <class M>
M decode_ok(std::string_view wire) {
  auto m = decode_message(M::default_instance(), wire);
  EXPECT_TRUE(m) << (m ? "" : m.error().message);
  // A refusal leaves out at M's defaults: the failure is already recorded, and the caller's own
  // checks still run on a valid object. The value in m is itself a pointer, hence the double
  // dereference.
  M out;
  if (m) out.CopyFrom(**m);
  return out;
}

TEST(GrpcMessageCodec, ExplicitPresenceTellsAbsentFromZero) {
  quorvalent::FileRequest r;
  r.set_path("/a");
  EXPECT_EQ(r.SerializeAsString(), bytes({0x0a, 2, '/', 'a'}));
  // false is the default value, yet once set it is written, as 0x10 0 (field 2, varint).
  r.set_force_refresh(false);
  EXPECT_EQ(r.SerializeAsString(), bytes({0x0a, 2, '/', 'a', 0x10, 0}));

  EXPECT_FALSE(decode_ok<quorvalent::FileRequest>(bytes({0x0a, 2, '/', 'a'})).has_force_refresh());
  const auto present = decode_ok<quorvalent::FileRequest>(bytes({0x10, 0}));
  EXPECT_TRUE(present.has_force_refresh());
  EXPECT_FALSE(present.force_refresh());
}

// BackupUpdateStrategies changes only the rules it is given: Skip (0) given is not Skip left out.
TEST(GrpcMessageCodec, BackupModifyRulesHavePresence) {
  quorvalent::BackupModifyRequest r;
  r.set_source_path("/s");
  EXPECT_EQ(r.SerializeAsString(), bytes({0x0a, 2, '/', 's'}));
  r.set_file_replace_rule(quorvalent::Backup::Skip);
  r.set_file_delete_rule(quorvalent::Delete);
  // 0x20 and 0x28 are fields 4 and 5 as varints. Both values are 0, so only presence puts them on
  // the wire.
  EXPECT_EQ(r.SerializeAsString(), bytes({0x0a, 2, '/', 's', 0x20, 0, 0x28, 0}));

  const auto absent = decode_ok<quorvalent::BackupModifyRequest>(bytes({0x0a, 2, '/', 's'}));
  EXPECT_FALSE(absent.has_file_replace_rule());
  EXPECT_FALSE(absent.has_file_delete_rule());
  const auto given = decode_ok<quorvalent::BackupModifyRequest>(bytes({0x20, 0, 0x28, 0}));
  EXPECT_TRUE(given.has_file_replace_rule());
  EXPECT_EQ(given.file_replace_rule(), quorvalent::Backup::Skip);
  EXPECT_TRUE(given.has_file_delete_rule());
  // Every field the methods read as "when given" is optional in the schema.
  const auto* d = quorvalent::BackupModifyRequest::descriptor();
  for (const char* name : {"file_replace_rule", "file_delete_rule", "file_system_watch_enabled",
                           "walking_through_interval_secs"})
    EXPECT_TRUE(d->FindFieldByName(name)->has_presence()) << name;
}

TEST(GrpcMessageCodec, OneofLastAlternativeWins) {
  // extensions = "a", then min_size = 7: the rule is min_size.
  const auto rule = decode_ok<quorvalent::FileBackupRule>(bytes({0x0a, 1, 'a', 0x20, 7}));
  EXPECT_EQ(rule.rule_case(), quorvalent::FileBackupRule::kMinSize);
  EXPECT_EQ(rule.min_size(), 7u);
  // The other way round: field 4 first, then field 2. The lower number wins here, so the place on
  // the wire decides and not the field number.
  const auto back = decode_ok<quorvalent::FileBackupRule>(bytes({0x20, 7, 0x12, 1, 'b'}));
  EXPECT_EQ(back.rule_case(), quorvalent::FileBackupRule::kFileName);
  EXPECT_EQ(back.file_name(), "b");
}

TEST(GrpcMessageCodec, RepeatedScalarsPackedAndUnpacked) {
  quorvalent::DaysOfWeek days;
  days.add_days_of_week(1);
  days.add_days_of_week(5);
  EXPECT_EQ(days.SerializeAsString(), bytes({0x0a, 2, 1, 5}));  // written packed
  // 0x08 is field 1 as a single varint, 0x0a the same field as a packed run. The two forms may be
  // mixed, and values are appended in wire order.
  const auto unpacked = decode_ok<quorvalent::DaysOfWeek>(bytes({0x08, 1, 0x08, 5, 0x0a, 1, 6}));
  EXPECT_EQ(std::vector<std::uint32_t>(unpacked.days_of_week().begin(), unpacked.days_of_week().end()),
            (std::vector<std::uint32_t>{1, 5, 6}));
}

TEST(GrpcMessageCodec, UnknownFieldsAndMapsDecode) {
  // Fields 12 (varint), 13 (string) and 40 (fixed64) are not in QuorvalentFile.
  std::string wire = bytes({0x60, 1, 0x6a, 1, 'x', 0xc1, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0x12, 1, 'n'});
  // file_hashes {2: "a"}, then {2: "b"}: the later entry wins.
  wire += bytes({0xb2, 0x04, 5, 0x08, 2, 0x12, 1, 'a', 0xb2, 0x04, 5, 0x08, 2, 0x12, 1, 'b'});
  // The name comes after the unknown fields, so it is read only if each of them was skipped by its
  // exact length. The key 0xc1 0x02 is 65 + 2 * 128 = 321 = 40 * 8 + 1: field 40, wire type 1.
  const auto f = decode_ok<quorvalent::QuorvalentFile>(wire);
  EXPECT_EQ(f.name(), "n");
  ASSERT_EQ(f.file_hashes().size(), 1u);
  EXPECT_EQ(f.file_hashes().at(2), "b");
  // Fields sent to a method whose request is Empty are skipped.
  decode_ok<quorvalent::Empty>(bytes({0x0a, 1, 'z', 0x10, 3}));
}

TEST(GrpcMessageCodec, FailuresNameTheFieldChain) {
  std::string deep;
  // The groups are never closed, so the input also ends too early; the expected text shows that
  // the depth limit is met first.
  for (int i = 0; i < 101; ++i) deep += bytes({0x0b});  // field 1, start group
  struct Case {
    std::string name;
    const google::protobuf::Message* type;
    std::string wire;
    std::string text;
  };
  // The texts leave out the common prefix. The first key carries 0x10 shifted by 28 bits, 16 *
  // 2^28 = 4294967296, one more than 32 bits can hold. In the nested length case cloud_api claims
  // 2 bytes while its inner string takes 5 with its header; those bytes are in the buffer, so the
  // error is the exceeded length and not an underflow. A bad one-of alternative is reported under
  // the name of the one-of.
  const Case cases[] = {
      {"key over 32 bits", &quorvalent::FileRequest::default_instance(), bytes({0x80, 0x80, 0x80, 0x80, 0x10}),
       "invalid key value: 4294967296"},
      {"wire type 6", &quorvalent::FileRequest::default_instance(), bytes({0x0e}), "invalid wire type value: 6"},
      {"tag 0", &quorvalent::FileRequest::default_instance(), bytes({0x02, 0}), "invalid tag value: 0"},
      {"truncated varint", &quorvalent::FileRequest::default_instance(), bytes({0x10, 0x80}),
       "FileRequest.force_refresh: invalid varint"},
      {"length past the end", &quorvalent::FileRequest::default_instance(), bytes({0x0a, 5, 'a'}),
       "FileRequest.path: buffer underflow"},
      {"wrong wire type", &quorvalent::FileRequest::default_instance(), bytes({0x08, 1}),
       "FileRequest.path: invalid wire type: Varint (expected LengthDelimited)"},
      {"nested bad UTF-8", &quorvalent::QuorvalentFile::default_instance(), bytes({0x4a, 3, 0x0a, 1, 0xff}),
       "QuorvalentFile.cloud_api: CloudApi.name: invalid string value: data is not UTF-8 encoded"},
      {"nested field runs past its message", &quorvalent::QuorvalentFile::default_instance(),
       bytes({0x4a, 2, 0x0a, 3, 'a', 'b', 'c'}), "QuorvalentFile.cloud_api: delimited length exceeded"},
      {"stray end group", &quorvalent::Empty::default_instance(), bytes({0x0c}), "unexpected end group tag"},
      {"groups nested too deep", &quorvalent::Empty::default_instance(), deep, "recursion limit reached"},
      {"one-of alternative", &quorvalent::FileBackupRule::default_instance(), bytes({0x0a, 1, 0xc0}),
       "FileBackupRule.rule: invalid string value: data is not UTF-8 encoded"},
  };
  for (const Case& c : cases) {
    auto m = decode_message(*c.type, c.wire);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().code, StatusCode::Internal) << c.name;
    EXPECT_EQ(m.error().message, "failed to decode Protobuf message: " + c.text) << c.name;
  }
}

}  // namespace
}  // namespace qv::grpc
