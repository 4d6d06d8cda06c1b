// DNS messages from the network: well-formed responses with compressed names give their
// records; every crafted or cut message (compression loops, pointers forward, lengths past the
// end or past their record, over-long names, unknown label types) is refused, never read out
// of bounds.
#include "platform/dns_message.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace qv::dns {
namespace {

Wire bytes(std::initializer_list<int> v) {
  Wire out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Wire operator+(Wire a, const Wire& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Wire header(int questions, int answers, int flags = 0x8400) {
  return bytes({0x12, 0x34, flags >> 8, flags & 0xFF, 0, questions, 0, answers, 0, 0, 0, 0});
}

Wire name(std::string_view n) {
  Wire out;
  EXPECT_TRUE(append_name(out, n));
  return out;
}

Wire record_head(const Wire& owner, std::uint16_t type, std::uint16_t rclass, std::size_t length) {
  Wire out = owner;
  append_u16(out, type);
  append_u16(out, rclass);
  append_u32(out, 120);
  append_u16(out, static_cast<std::uint16_t>(length));
  return out;
}

// The service name sits at byte 12: pointers to it are 0xC0 0x0C.
const Wire kService = name("_smb._tcp.local.");

TEST(DnsMessage, AResponseWithCompressedNamesGivesItsRecords) {
  // PTR "_smb._tcp.local." -> "NAS\.1._smb._tcp.local." (instance label compressed onto the
  // service), SRV of it -> "nas.local." port 445, TXT "path=/Media" and an empty string, A and AAAA.
  Wire m = header(0, 5) + kService;
  m = m + bytes({0, 12, 0x80, 1, 0, 0, 0, 120, 0, 8, 5, 'N', 'A', 'S', '.', '1', 0xC0, 12});
  const std::size_t instance_at = m.size() - 8;  // the instance's label in the PTR data
  m = m + bytes({0xC0, static_cast<int>(instance_at)}) +
      bytes({0,    33,   0x80, 1,   0,   0,   0, 120, 0,   17,  0,   0,   0, 0,
             0x01, 0xBD, 3,    'n', 'a', 's', 5, 'l', 'o', 'c', 'a', 'l', 0});
  m = m + bytes({0xC0, static_cast<int>(instance_at)}) +
      bytes({0, 16, 0, 1, 0, 0, 0, 120, 0, 13, 11, 'p', 'a', 't', 'h', '=', '/', 'M', 'e', 'd', 'i', 'a', 0});
  const std::size_t host_at = m.size() - 13 - 10 - 2 - 11;  // "nas.local." in the SRV data
  m = m + bytes({0xC0, static_cast<int>(host_at)}) + bytes({0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 192, 168, 1, 10});
  m = m + bytes({0xC0, static_cast<int>(host_at)}) +
      bytes({0, 28, 0, 1, 0, 0, 0, 120, 0, 16, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

  auto parsed = parse_message(m);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_TRUE(parsed->is_response());
  EXPECT_EQ(parsed->id, 0x1234);
  ASSERT_EQ(parsed->records.size(), 5u);
  const auto& r = parsed->records;
  EXPECT_EQ(r[0].name, "_smb._tcp.local.");
  EXPECT_EQ(r[0].type, kTypePtr);
  EXPECT_EQ(r[0].rclass, kClassIn);  // the cache-flush bit is not part of the class
  EXPECT_EQ(r[0].target, "NAS\\.1._smb._tcp.local.");
  EXPECT_EQ(r[1].name, "NAS\\.1._smb._tcp.local.");
  EXPECT_EQ(r[1].target, "nas.local.");
  EXPECT_EQ(r[1].port, 445);
  EXPECT_EQ(r[2].strings, std::vector<std::string>{"path=/Media"});
  EXPECT_EQ(r[3].name, "nas.local.");
  EXPECT_EQ(r[3].address, "192.168.1.10");
  EXPECT_EQ(r[4].address, "fe80::1");
  // The escaped name goes back on the wire as the same labels.
  EXPECT_EQ(name(r[1].name), name("NAS\\.1._smb._tcp.local."));
  EXPECT_EQ(name(r[1].name).size(), 1 + 5 + 1 + 4 + 1 + 4 + 1 + 5 + 1u);
}

TEST(DnsMessage, CraftedOrCutMessagesAreRefused) {
  const Wire ptr_head = bytes({0, 12, 0, 1, 0, 0, 0, 120});
  Wire long_name;
  for (int i = 0; i < 5; ++i) long_name = long_name + bytes({60}) + Wire(60, 'a');
  // A record of an unknown type with no data, after a name at byte 12 that takes two bytes.
  const Wire empty_record = bytes({0, 99, 0, 1, 0, 0, 0, 120, 0, 0});
  const struct {
    const char* what;
    Wire message;
    const char* reason;
  } cases[] = {
      {"header cut short", bytes({0x12, 0x34, 0x84, 0}), "header cut short"},
      {"a pointer to itself", header(0, 1) + bytes({0xC0, 12}) + empty_record, "does not lead back"},
      {"a label, then a pointer back to it", header(0, 1) + bytes({1, 'a', 0xC0, 12}) + empty_record,
       "does not lead back"},
      {"two names pointing at each other", header(0, 1) + bytes({1, 'a', 0xC0, 16, 1, 'b', 0xC0, 12}) + empty_record,
       "does not lead back"},
      {"a pointer forward to a good name", header(0, 1) + bytes({0xC0, 24}) + empty_record + bytes({1, 'a', 0}),
       "does not lead back"},
      {"a pointer cut in half", header(0, 1) + bytes({0xC0}), "cut compression pointer"},
      {"a label past the end", header(0, 1) + bytes({10, 'a', 'b'}), "label runs past the end"},
      {"a name without its end", header(0, 1) + bytes({1, 'a'}), "name runs past the end"},
      {"an unknown label type", header(0, 1) + bytes({0x40, 0}) + empty_record, "unknown label type"},
      {"a name over 255 bytes", header(0, 1) + long_name + bytes({0}) + empty_record, "longer than 255 bytes"},
      {"a record header cut short", header(0, 1) + kService + bytes({0, 12, 0, 1}), "record header cut short"},
      {"more records than the message holds", header(0, 2) + kService + ptr_head + bytes({0, 2, 0xC0, 12}),
       "name runs past the end"},
      {"data past the end", header(0, 1) + kService + ptr_head + bytes({0, 9, 0xC0, 12}),
       "record data runs past the end"},
      {"a PTR name past its record", header(0, 1) + kService + ptr_head + bytes({0, 2, 1, 'a', 0}),
       "name runs past its record"},
      {"a short SRV record", header(0, 1) + record_head(kService, kTypeSrv, 1, 4) + bytes({0, 0, 0, 0}),
       "short SRV record"},
      {"a TXT string past its record",
       header(0, 1) + record_head(kService, kTypeTxt, 1, 3) + bytes({5, 'a', 'b'}) +
           bytes({'c', 'd', 'e'}),
       "TXT string runs past its record"},
      {"an A record of 5 bytes",
       header(0, 1) + record_head(kService, kTypeA, 1, 5) + bytes({1, 2, 3, 4, 5}),
       "A record not 4 bytes long"},
      {"an AAAA record of 4 bytes",
       header(0, 1) + record_head(kService, kTypeAaaa, 1, 4) + bytes({1, 2, 3, 4}),
       "AAAA record not 16 bytes long"},
      {"a question cut short", header(1, 0) + kService + bytes({0, 12}), "question cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_message(c.message);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().text().starts_with("malformed DNS message: ")) << parsed.error().text();
    EXPECT_NE(parsed.error().text().find(c.reason), std::string::npos) << parsed.error().text();
  }
  // The same record after a name at byte 12 is read.
  auto good = parse_message(header(0, 1) + bytes({1, 'a', 0}) + empty_record);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->records.at(0).name, "a.");
  // Unknown types are skipped by their length; a query's questions are read.
  Wire other =
      header(1, 1, 0) + kService + bytes({0, 12, 0x80, 1}) + record_head({0xC0, 12}, 99, 1, 3) + bytes({1, 2, 3});
  auto parsed = parse_message(other);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_FALSE(parsed->is_response());
  ASSERT_EQ(parsed->questions.size(), 1u);
  EXPECT_EQ(parsed->questions[0].name, "_smb._tcp.local.");
  EXPECT_EQ(parsed->questions[0].type, kTypePtr);
  ASSERT_EQ(parsed->records.size(), 1u);
  EXPECT_EQ(parsed->records[0].type, 99);
}

TEST(DnsMessage, QueriesCarryTheirQuestionsAndRefuseBadNames) {
  auto q = query_message(7, {{"_smb._tcp.local.", kTypePtr}, {"nas.local.", kTypeA}}, true);
  ASSERT_TRUE(q);
  auto parsed = parse_message(*q);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->id, 7);
  ASSERT_EQ(parsed->questions.size(), 2u);
  EXPECT_EQ(parsed->questions[1].name, "nas.local.");
  // The class asks for a unicast reply.
  EXPECT_EQ((*q)[12 + kService.size() + 2], 0x80);
  std::string five_long_labels;
  for (int i = 0; i < 5; ++i) five_long_labels.append(60, 'x').push_back('.');
  const std::string long_label = std::string(64, 'x').append(".local.");
  for (const auto& bad : std::vector<std::string>{"a..local.", long_label, five_long_labels}) {
    Wire out;
    EXPECT_FALSE(append_name(out, bad)) << bad;
    EXPECT_TRUE(out.empty());
  }
  EXPECT_TRUE(same_name("NAS.Local.", "nas.local."));
  EXPECT_FALSE(same_name("nas.local.", "nas.local"));
}

}  // namespace
}  // namespace qv::dns
