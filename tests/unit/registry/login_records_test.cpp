/*
 * These tests fix how saved logins are read from and written to MessagePack. Small lambdas write
 * records by hand, in shapes the current writers do not produce, and two helpers compare either
 * the value read or the exact error text. The general rules are tested on one record type first,
 * then each type's own shapes and defaults follow. Functions named load_ accept one shape, while
 * the read_ functions of types with an older shape try that one after the current one fails, so
 * their final error is usually the older shape's. The last tests cover the 115 token push and the
 * masking of secrets.
 */
#include "registry/login_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "config/msgpack_codec.h"

namespace qv {
namespace {

using ByteList = std::vector<std::uint8_t>;
// A fixed time of reading, passed to loaders that fill in a missing expiry with the current time.
// With it the expected record can be written down exactly instead of depending on the clock.
constexpr std::uint64_t kNow = 1'700'000'000;

// Builds MessagePack bytes.
ByteList mp(const std::function<void(MsgPackWriter&)>& f) {
  MsgPackWriter w;
  f(w);
  return w.take();
}

// Takes its first argument by value, so appending leaves the caller's bytes alone. It serves to
// add raw bytes to a record, such as trailing data or a float encoding.
ByteList cat(ByteList a, const ByteList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Compares the whole message, not a part of it, so a change of wording or an added prefix in the
// reader fails these tests.
template <class T>
::testing::AssertionResult fails_with(const MsgPackResult<T>& r, std::string_view text) {
  if (r) return ::testing::AssertionFailure() << "read, expected failure \"" << text << "\"";
  if (r.error().message != text) {
    return ::testing::AssertionFailure() << "error \"" << r.error().message << "\", expected \"" << text << "\"";
  }
  return ::testing::AssertionSuccess();
}

// T needs operator== and diagnostic(). Since diagnostic() masks secrets, a mismatch in a token
// prints as *** on failure and the differing value has to be found another way.
template <class T>
::testing::AssertionResult reads_as(const MsgPackResult<T>& r, const T& expected) {
  if (!r) return ::testing::AssertionFailure() << "failed: " << r.error().message;
  if (!(*r == expected)) return ::testing::AssertionFailure() << "read " << r->diagnostic();
  return ::testing::AssertionSuccess();
}

// ---- the shared reading rules, on the Xunlei open-platform record ----

TEST(LoginRecordRules, MapAndArrayFormsOfTheXunleiOpenRecord) {
  // Four maps that look different have to give this one record. In the stored array its fields
  // stand at positions 0, 1 and 2: refresh token, access token, expiry.
  const XunleiOpenLoginInfo want{"r", "a", 99};
  const ByteList any_order = mp([](MsgPackWriter& w) {
    // The header counts pairs, not items, so three here stands for six values. A count that does
    // not match the writes after it would shift everything the reader sees.
    w.map_header(3);
    w.str("expires"), w.uint(99);
    w.str("access_token"), w.str("a");
    w.str("refresh_token"), w.str("r");
  });
  // An unsigned integer key selects a field by its position in the record, so 2 is the expiry and
  // 0 the refresh token.
  const ByteList by_position = mp([](MsgPackWriter& w) {
    w.map_header(3);
    w.uint(2), w.uint(99);
    w.uint(0), w.str("r");
    w.uint(1), w.str("a");
  });
  // The unknown key holds a map whose value is an array of nil and binary data. The reader has to
  // skip all of it, or it would take the inner items for the next key. Names and positions may
  // also be mixed in one map.
  const ByteList extra_nested = mp([](MsgPackWriter& w) {
    w.map_header(4);
    w.str("refresh_token"), w.str("r");
    w.str("future"), w.map_header(1), w.str("k"), w.array_header(2), w.nil(), w.bin(ByteList{1, 2});
    w.str("access_token"), w.str("a");
    w.uint(2), w.uint(99);
  });
  // Binary data is accepted in place of text, both for a field name and for a token.
  const ByteList bin_key = mp([](MsgPackWriter& w) {
    w.map_header(3);
    w.bin(ByteList{'r', 'e', 'f', 'r', 'e', 's', 'h', '_', 't', 'o', 'k', 'e', 'n'}), w.str("r");
    w.uint(1), w.bin(ByteList{'a'});
    w.uint(2), w.integer(99);  // a signed encoding of a positive value is an unsigned value
  });
  for (const ByteList& b : {any_order, by_position, extra_nested, bin_key}) {
    EXPECT_TRUE(reads_as(load_xunlei_open_login(b), want));
  }
  EXPECT_TRUE(reads_as(load_xunlei_open_login(want.to_msgpack()), want));
  // Bytes after a complete record are ignored.
  EXPECT_TRUE(reads_as(load_xunlei_open_login(cat(want.to_msgpack(), ByteList{0xC1, 0xFF})), want));
  // The value lies above the signed 64-bit range, so it would turn negative or be refused if it
  // passed through a signed integer on the way.
  const ByteList huge_expiry = mp([](MsgPackWriter& w) {
    w.array_header(3), w.str("r"), w.str("a"), w.uint(0xFFFFFFFFFFFFFFF0ULL);
  });
  EXPECT_TRUE(reads_as(load_xunlei_open_login(huge_expiry), XunleiOpenLoginInfo{"r", "a", 0xFFFFFFFFFFFFFFF0ULL}));
}

// Each input goes to the same loader and has to fail with the exact text. The rows go from damaged
// bytes, through a wrong outer type and wrong structure, to wrong values in single fields and
// wrong keys.
TEST(LoginRecordRules, FailuresCarryTheReadersTexts) {
  const ByteList good = XunleiOpenLoginInfo{"refresh", "access", 7}.to_msgpack();
  // The array marker is one byte and "refresh" takes eight with its own marker, which makes nine.
  // The tenth byte announces six characters for "access", and only two of them remain.
  const ByteList cut(good.begin(), good.begin() + 12);  // inside the access token
  struct Case {
    std::string what;
    ByteList bytes;
    std::string error;
  };
  // The two huge rows announce 4294967295 entries or bytes with next to nothing behind them, and
  // must end as plain read failures. Binary data as the whole record is read as a sequence of
  // numbers, so 'h' arrives as integer 104 where a token is expected. A signed zero is refused as
  // a key although an unsigned zero selects the first field.
  const std::vector<Case> cases = {
      {"empty input", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"cut inside a text", cut, "IO error while reading data: failed to fill whole buffer"},
      {"cut before a value", ByteList(good.begin(), good.begin() + 1),
       "IO error while reading marker: failed to fill whole buffer"},
      {"str8 without its length", {0x91, 0xD9}, "IO error while reading data: failed to fill whole buffer"},
      {"huge map count", {0xDF, 0xFF, 0xFF, 0xFF, 0xFF}, "IO error while reading marker: failed to fill whole buffer"},
      {"huge text length", {0x91, 0xDB, 0xFF, 0xFF, 0xFF, 0xFF, 'a'},
       "IO error while reading data: failed to fill whole buffer"},
      {"nil", {0xC0}, "invalid type: unit value, expected struct LoginInfo"},
      {"integer", {0x05}, "invalid type: integer `5`, expected struct LoginInfo"},
      {"text", mp([](MsgPackWriter& w) { w.str("x"); }), "invalid type: string, expected struct LoginInfo"},
      {"binary data", mp([](MsgPackWriter& w) { w.bin(ByteList{'h', 'i', 'j'}); }),
       "invalid type: integer `104`, expected a string"},
      {"missing expires", mp([](MsgPackWriter& w) {
         // Both tokens are present and only the expiry is missing; this record type has no default
         // for it.
         w.map_header(2), w.str("refresh_token"), w.str("r"), w.str("access_token"), w.str("a");
       }),
       "missing field `expires`"},
      {"missing in declaration order", mp([](MsgPackWriter& w) { w.map_header(1), w.str("expires"), w.uint(1); }),
       "missing field `refresh_token`"},
      {"duplicate", mp([](MsgPackWriter& w) {
         // The repeated name is an error even though both values are valid: neither the first nor
         // the last one wins. The remaining pair names the expiry by position.
         w.map_header(3), w.str("access_token"), w.str("a"), w.str("access_token"), w.str("b"), w.uint(2), w.uint(1);
       }),
       "duplicate field `access_token`"},
      {"two elements", mp([](MsgPackWriter& w) { w.array_header(2), w.str("r"), w.str("a"); }),
       "invalid length 2, expected struct LoginInfo with 3 elements"},
      {"four elements", mp([](MsgPackWriter& w) { w.array_header(4), w.str("r"), w.str("a"), w.uint(1), w.nil(); }),
       "array had incorrect length, expected 3"},
      {"negative expiry", mp([](MsgPackWriter& w) { w.array_header(3), w.str("r"), w.str("a"), w.integer(-1); }),
       "invalid value: integer `-1`, expected u64"},
      {"expiry as text", mp([](MsgPackWriter& w) { w.array_header(3), w.str("r"), w.str("a"), w.str("1"); }),
       "wrong msgpack marker FixStr(1)"},
      {"expiry as nil", mp([](MsgPackWriter& w) { w.array_header(3), w.str("r"), w.str("a"), w.nil(); }),
       "invalid type: unit value, expected u64"},
      {"expiry as boolean", mp([](MsgPackWriter& w) { w.array_header(3), w.str("r"), w.str("a"), w.boolean(true); }),
       "invalid type: boolean `true`, expected u64"},
      {"expiry as float", cat(mp([](MsgPackWriter& w) { w.array_header(3), w.str("r"), w.str("a"); }),
                              ByteList{0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}),
       "invalid type: floating point `1.5`, expected u64"},
      {"token as integer", mp([](MsgPackWriter& w) { w.array_header(3), w.uint(4), w.str("a"), w.uint(1); }),
       "invalid type: integer `4`, expected a string"},
      {"token as map", mp([](MsgPackWriter& w) { w.array_header(3), w.map_header(0), w.str("a"), w.uint(1); }),
       "invalid type: map, expected a string"},
      {"signed key", ByteList{0x81, 0xD0, 0x00, 0xA1, 'r'},
       "invalid type: integer `0`, expected field identifier"},
      {"nil key", {0x81, 0xC0, 0xA1, 'r'}, "invalid type: unit value, expected field identifier"},
  };
  for (const auto& c : cases) EXPECT_TRUE(fails_with(load_xunlei_open_login(c.bytes), c.error)) << c.what;
  // An array of three whose first text has two bytes, 'o' and 0xFF. The second can never occur in
  // UTF-8, and the index in the message counts within the text, not within the record.
  auto bad_utf8 = load_xunlei_open_login(ByteList{0x93, 0xA2, 'o', 0xFF, 0xA1, 'a', 0x01});
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().message, "string found to be invalid utf8: invalid utf-8 sequence from index 1");
}

TEST(LoginRecordRules, NestingIsLimitedAlsoInSkippedValues) {
  // Builds a map whose first key is unknown and holds a nil inside the given number of one-element
  // arrays. The real fields follow it, so the record can only load if the reader skips the nest
  // completely and finds the next key.
  auto nested = [](int levels) {
    ByteList b{0x84};  // map of 4: the three fields and an unknown one
    b.insert(b.end(), {0xA1, 'x'});
    for (int i = 0; i < levels; ++i) b.push_back(0x91);
    b.push_back(0xC0);
    auto rest = mp([](MsgPackWriter& w) { w.uint(0), w.str("r"), w.uint(1), w.str("a"), w.uint(2), w.uint(3); });
    return cat(b, rest);
  };
  // The record itself is one level: 1023 more fit, 1024 do not.
  EXPECT_TRUE(load_xunlei_open_login(nested(1023)));
  EXPECT_TRUE(fails_with(load_xunlei_open_login(nested(1024)), "depth limit exceeded"));
  // An input far beyond the limit must give the same error as one just past it. This guards
  // against skipping by unbounded recursion, which could exhaust the stack.
  EXPECT_TRUE(fails_with(load_xunlei_open_login(nested(100000)), "depth limit exceeded"));
}

// No byte sequence may crash the readers or make them read past the input: every prefix of
// every stored form, and many damaged copies, are read under the sanitizers.
TEST(LoginRecordRules, HostileBytesAreReadSafely) {
  // The last sample is written by hand to reach paths the stored forms do not: mixed name and
  // position keys, a number too large for a port, and an unknown key with a nested map whose key
  // is nil.
  const std::vector<ByteList> samples = {
      XunleiOpenLoginInfo{"r", "a", 1}.to_msgpack(),
      SftpLoginInfo{"h", 22, "u", "p", "k", std::nullopt, "/r", false}.to_msgpack(),
      Cloud189LoginInfo{"u", "p", "k", "s", std::nullopt, "f", "a", "r"}.to_msgpack(),
      S3LoginInfo{"id", "secret", "r", "b", "http://e/", true, 2}.to_msgpack(),
      mp([](MsgPackWriter& w) {
        w.map_header(3), w.str("host"), w.str("h"), w.uint(1), w.uint(70000), w.str("x"), w.array_header(2),
            w.map_header(1), w.nil(), w.nil(), w.bin(ByteList{1});
      }),
  };
  // Every sample goes through every reader, so most of the calls see a record of another type.
  // Only success is turned into a bool and then dropped, because any answer is acceptable as long
  // as the read ends properly.
  const std::vector<std::function<bool(const ByteList&)>> readers = {
      [](const ByteList& b) { return load_xunlei_open_login(b).has_value(); },
      [](const ByteList& b) { return read_webdav_login_record(b).has_value(); },
      [](const ByteList& b) { return read_quorvalent_login_record(b).has_value(); },
      [](const ByteList& b) { return load_api123_login(b).has_value(); },
      [](const ByteList& b) { return load_xunlei_login(b).has_value(); },
      [](const ByteList& b) { return load_baidu_login(b).has_value(); },
      [](const ByteList& b) { return read_onedrive_login_record(b).has_value(); },
      [](const ByteList& b) { return load_guangya_login(b).has_value(); },
      [](const ByteList& b) { return read_189_login_record(b).has_value(); },
      [](const ByteList& b) { return load_aliyun_open_login(b).has_value(); },
      [](const ByteList& b) { return read_gdrive_login_record(b).has_value(); },
      [](const ByteList& b) { return load_ftp_login(b).has_value(); },
      [](const ByteList& b) { return load_smb_login(b).has_value(); },
      [](const ByteList& b) { return read_s3_login_record(b).has_value(); },
      [](const ByteList& b) { return load_sftp_login(b).has_value(); },
      [](const ByteList& b) { return read_msgpack_text(b).has_value(); },
  };
  // The fixed seed gives the same damaged copies on each run, so a failure can be repeated.
  std::mt19937 rng(12);
  std::size_t runs = 0;
  for (const ByteList& sample : samples) {
    // The upper bound is inclusive: the first round reads an empty input and the last the whole
    // record.
    for (std::size_t n = 0; n <= sample.size(); ++n) {
      // Each prefix in a buffer of its own size, so a read past it is caught.
      const ByteList prefix(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(n));
      for (const auto& read : readers) {
        (void)read(prefix);
        ++runs;
      }
    }
    for (int round = 0; round < 300; ++round) {
      ByteList damaged = sample;
      // One to three bytes are overwritten. Positions and values are drawn freely, so two edits
      // can hit the same byte or write what was already there.
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
      for (const auto& read : readers) {
        (void)read(damaged);
        ++runs;
      }
    }
  }
  // Guards against loops that silently do nothing. The damaged copies alone make 5 samples times
  // 300 rounds times 16 readers, which is 24000, and the prefixes come on top.
  EXPECT_GT(runs, 20000u);
}

// ---- every record type: its samples, shapes and fallbacks ----

TEST(LoginRecords, EveryTypeRoundTripsThroughItsStoredForm) {
  EXPECT_TRUE(reads_as(load_xunlei_open_login(XunleiOpenLoginInfo{"r", "a", 5}.to_msgpack()),
                       XunleiOpenLoginInfo{"r", "a", 5}));
  // Both values of the last flag are needed because some types store a shorter array when it is
  // true. The neighbouring flags are set to the opposite value where there are any, so a swap of
  // two booleans would show.
  for (bool sync : {true, false}) {
    const WebDavLoginInfo w{"https://dav.example/x", "u", "p", sync};
    EXPECT_TRUE(reads_as(read_webdav_login_record(w.to_msgpack()), w));
    const QuorvalentLoginInfo q{"https://other:50051", "tok", !sync, sync};
    EXPECT_TRUE(reads_as(read_quorvalent_login_record(q.to_msgpack()), q));
    const FtpLoginInfo f{"ftp.example", 2121, "u", "p", sync, !sync, sync ? std::optional<std::string>("/r") : std::nullopt, sync};
    EXPECT_TRUE(reads_as(load_ftp_login(f.to_msgpack()), f));
    const SmbLoginInfo s{"nas", "share", 445, "u", "p", "WORK", std::nullopt, sync};
    EXPECT_TRUE(reads_as(load_smb_login(s.to_msgpack()), s));
    // The password is absent but the last optional text is empty. The two must stay distinct: an
    // empty text has to come back as empty and not as missing.
    const SftpLoginInfo sf{"h", 2222, "u", std::nullopt, "KEY", "pp", "", sync};
    EXPECT_TRUE(reads_as(load_sftp_login(sf.to_msgpack()), sf));
  }
  // One record type serves both 123pan and the 115 open platform, so the same bytes must load
  // through either function.
  const TokenLoginInfo t{"a", "r", 1234};
  EXPECT_TRUE(reads_as(load_api123_login(t.to_msgpack()), t));
  EXPECT_TRUE(reads_as(load_115open_login(t.to_msgpack()), t));
  EXPECT_TRUE(reads_as(load_xunlei_login(XunleiLoginInfo{"r", 9}.to_msgpack()), XunleiLoginInfo{"r", 9}));
  EXPECT_TRUE(reads_as(load_baidu_login(BaiduLoginInfo{"r", "a", 9}.to_msgpack()), BaiduLoginInfo{"r", "a", 9}));
  EXPECT_TRUE(reads_as(read_onedrive_login_record(OneDriveLoginInfo{"r", 9}.to_msgpack()), OneDriveLoginInfo{"r", 9}));
  const GuangyaLoginInfo g{"a", "r", 9, "dev"};
  EXPECT_TRUE(reads_as(load_guangya_login(g.to_msgpack()), g));
  // Absent and present optional values alternate, so a reader that skipped a nil without moving on
  // would put the later texts in the wrong fields.
  const Cloud189LoginInfo c{"u", std::nullopt, "k", "s", "fk", std::nullopt, "a", "r"};
  EXPECT_TRUE(reads_as(read_189_login_record(c.to_msgpack()), c));
  // The two times differ, so exchanging them would be noticed.
  const AliyunOpenLoginInfo al{"r", "d1", 5, 6};
  EXPECT_TRUE(reads_as(load_aliyun_open_login(al.to_msgpack()), al));
  const GDriveLoginInfo gd{"r", "id", std::nullopt};
  EXPECT_TRUE(reads_as(read_gdrive_login_record(gd.to_msgpack()), gd));
  const S3LoginInfo s3{"id", "secret", "eu", "b", "https://s3.example:9000/", true, 2};
  EXPECT_TRUE(reads_as(read_s3_login_record(s3.to_msgpack()), s3));
}

// A round trip cannot notice when writer and reader change together. These exact bytes can, and
// they are what keeps records stored earlier readable.
TEST(LoginRecords, StoredFormsAreShortestArrays) {
  // SFTP: 7 elements when synchronised, 8 ending in false otherwise; ports in shortest form.
  EXPECT_EQ((SftpLoginInfo{"h", 22, "u", {}, {}, {}, {}, true}.to_msgpack()),
            (ByteList{0x97, 0xA1, 'h', 0x16, 0xA1, 'u', 0xC0, 0xC0, 0xC0, 0xC0}));
  // Port 2222 is 0x08AE and needs the two-byte form after 0xCD, while port 22 above fits in the
  // single byte 0x16. The four 0xC0 bytes are the absent optional values, kept so that the closing
  // false stays in eighth place.
  EXPECT_EQ((SftpLoginInfo{"h", 2222, "u", {}, {}, {}, {}, false}.to_msgpack()),
            (ByteList{0x98, 0xA1, 'h', 0xCD, 0x08, 0xAE, 0xA1, 'u', 0xC0, 0xC0, 0xC0, 0xC0, 0xC2}));
  // Nothing is left out here: the absent endpoint is a nil, and the signature version is written
  // even at 4, the value used when it is missing.
  EXPECT_EQ((S3LoginInfo{"a", "b", "c", "d", std::nullopt, false, 4}.to_msgpack()),
            (ByteList{0x97, 0xA1, 'a', 0xA1, 'b', 0xA1, 'c', 0xA1, 'd', 0xC0, 0xC2, 0x04}));
  // An expiry of 300 is 0x012C, too large for one byte, so it takes the marker 0xCD and two bytes,
  // high byte first.
  EXPECT_EQ((TokenLoginInfo{"a", "r", 300}.to_msgpack()), (ByteList{0x93, 0xA1, 'a', 0xA1, 'r', 0xCD, 0x01, 0x2C}));
}

// Goes through the types one by one with three questions: which trailing or missing fields get a
// default, which are required, and which error remains once every accepted shape has failed.
TEST(LoginRecords, ShapesAndFallbacksOfEachType) {
  using W = MsgPackWriter;
  // WebDAV
  EXPECT_TRUE(reads_as(read_webdav_login_record(mp([](W& w) { w.array_header(3), w.str("s"), w.str("u"), w.str("p"); })),
                       WebDavLoginInfo{"s", "u", "p", true}));
  // With a fourth element the flag is read from the record; in the three-element form above it
  // defaults to true.
  EXPECT_TRUE(reads_as(read_webdav_login_record(mp([](W& w) {
                         w.array_header(4), w.str("s"), w.str("u"), w.str("p"), w.boolean(false);
                       })),
                       WebDavLoginInfo{"s", "u", "p", false}));
  EXPECT_TRUE(reads_as(read_webdav_login_record(mp([](W& w) {
                         w.map_header(3), w.uint(0), w.str("s"), w.uint(1), w.str("u"), w.uint(2), w.str("p");
                       })),
                       WebDavLoginInfo{"s", "u", "p", true}));
  // The map form has the same required fields as the array form, and the error names the missing
  // one.
  EXPECT_TRUE(fails_with(read_webdav_login_record(mp([](W& w) {
                           w.map_header(2), w.str("server_url"), w.str("s"), w.str("username"), w.str("u");
                         })),
                         "missing field `password`"));
  // Remote instance
  EXPECT_TRUE(reads_as(read_quorvalent_login_record(mp([](W& w) { w.array_header(2), w.str("g"), w.str("t"); })),
                       QuorvalentLoginInfo{"g", "t", false, true}));
  // The map gives three of the four fields, and the last one, which is absent, becomes true.
  EXPECT_TRUE(reads_as(read_quorvalent_login_record(mp([](W& w) {
                         w.map_header(3), w.str("grpc_url"), w.str("g"), w.str("token"), w.str("t"),
                             w.str("insecure_tls"), w.boolean(true);
                       })),
                       QuorvalentLoginInfo{"g", "t", true, true}));
  // A text is not converted to a boolean, and the failure is not replaced by the default either. A
  // default stands in for a missing field, not for a bad one.
  EXPECT_TRUE(fails_with(read_quorvalent_login_record(mp([](W& w) {
                           w.map_header(3), w.str("grpc_url"), w.str("g"), w.str("token"), w.str("t"),
                               w.str("insecure_tls"), w.str("yes");
                         })),
                         "invalid type: string, expected a boolean"));
  EXPECT_TRUE(reads_as(read_quorvalent_login_record(mp([](W& w) {
                         w.map_header(2), w.uint(0), w.str("g"), w.uint(1), w.str("t");
                       })),
                       QuorvalentLoginInfo{"g", "t", false, true}));
  EXPECT_TRUE(fails_with(read_quorvalent_login_record(mp([](W& w) { w.map_header(1), w.str("grpc_url"), w.str("g"); })),
                         "missing field `token`"));
  // The current shape has already failed when this error arises, so it names the older struct and
  // its three elements. The next check gives the same bytes to the loader for the current shape
  // alone and gets that shape's text.
  EXPECT_TRUE(fails_with(read_quorvalent_login_record(mp([](W& w) { w.array_header(1), w.str("g"); })),
                         "invalid length 1, expected struct LoginInfoV1 with 3 elements"));
  EXPECT_TRUE(fails_with(load_quorvalent_login(mp([](W& w) { w.array_header(1), w.str("g"); })),
                         "invalid length 1, expected struct LoginInfo with 4 elements"));
  // 123pan and 115 open platform
  EXPECT_TRUE(reads_as(load_api123_login(mp([](W& w) { w.array_header(0); }), kNow), TokenLoginInfo{"", "", kNow}));
  // Every field of this record has a default: an empty text for a token and the time of reading
  // for the expiry. A shortened array fills the rest that way.
  EXPECT_TRUE(reads_as(load_api123_login(mp([](W& w) { w.array_header(2), w.str("a"), w.str("r"); }), kNow),
                       TokenLoginInfo{"a", "r", kNow}));
  // Too many elements are an error, although too few are not.
  EXPECT_TRUE(fails_with(load_115open_login(mp([](W& w) {
                           w.array_header(4), w.str("a"), w.str("r"), w.uint(1), w.uint(2);
                         })),
                         "array had incorrect length, expected 3"));
  // The unknown key and its empty array are skipped, and the missing access token becomes an empty
  // text.
  EXPECT_TRUE(reads_as(load_115open_login(mp([](W& w) {
                         w.map_header(2), w.str("refresh_token"), w.str("r"), w.str("other"), w.array_header(0);
                       }), kNow),
                       TokenLoginInfo{"", "r", kNow}));
  EXPECT_TRUE(reads_as(load_115open_login(mp([](W& w) { w.map_header(1), w.uint(1), w.str("r"); }), kNow),
                       TokenLoginInfo{"", "r", kNow}));
  // Defaults do not soften the rule on repeated fields.
  EXPECT_TRUE(fails_with(load_api123_login(mp([](W& w) {
                           w.map_header(2), w.str("access_token"), w.str("a"), w.str("access_token"), w.str("b");
                         })),
                         "duplicate field `access_token`"));
  // Xunlei
  EXPECT_TRUE(reads_as(load_xunlei_login(mp([](W& w) { w.array_header(0); }), kNow), XunleiLoginInfo{"", kNow}));
  EXPECT_TRUE(fails_with(load_xunlei_login(mp([](W& w) { w.array_header(3), w.str("r"), w.uint(1), w.uint(2); })),
                         "array had incorrect length, expected 2"));
  // A map may leave out any field, so here the expiry comes from the record and the refresh token
  // is empty.
  EXPECT_TRUE(reads_as(load_xunlei_login(mp([](W& w) { w.map_header(1), w.str("expires"), w.uint(77); }), kNow),
                       XunleiLoginInfo{"", 77}));
  EXPECT_TRUE(reads_as(load_xunlei_login(mp([](W& w) { w.map_header(1), w.uint(0), w.str("r"); }), kNow),
                       XunleiLoginInfo{"r", kNow}));
  // Baidu Netdisk
  EXPECT_TRUE(reads_as(load_baidu_login(mp([](W& w) { w.array_header(2), w.str("r"), w.str("a"); }), kNow),
                       BaiduLoginInfo{"r", "a", kNow}));
  // The stored name of this expiry is expires_in. The next check uses expires instead, which is an
  // unknown key for this type: its 5 is ignored and the time of reading is used.
  EXPECT_TRUE(reads_as(load_baidu_login(mp([](W& w) {
                         w.map_header(2), w.str("access_token"), w.str("a"), w.str("expires_in"), w.uint(5);
                       }), kNow),
                       BaiduLoginInfo{"", "a", 5}));
  EXPECT_TRUE(reads_as(load_baidu_login(mp([](W& w) { w.map_header(1), w.str("expires"), w.uint(5); }), kNow),
                       BaiduLoginInfo{"", "", kNow}));
  EXPECT_TRUE(fails_with(load_baidu_login(mp([](W& w) {
                           w.array_header(4), w.str("r"), w.str("a"), w.uint(1), w.uint(1);
                         })),
                         "array had incorrect length, expected 3"));
  // OneDrive: the older shape takes over, with the time of reading as expiry.
  EXPECT_TRUE(reads_as(read_onedrive_login_record(mp([](W& w) { w.array_header(2), w.str("r"), w.uint(8); }), kNow),
                       OneDriveLoginInfo{"r", 8}));
  // The current shape has no defaults and refuses a single element. The next check reads the same
  // bytes through read_onedrive_login_record and succeeds, as the older shape consists of the
  // refresh token alone.
  EXPECT_TRUE(fails_with(load_onedrive_login(mp([](W& w) { w.array_header(1), w.str("r"); })),
                         "invalid length 1, expected struct LoginInfo with 2 elements"));
  EXPECT_TRUE(reads_as(read_onedrive_login_record(mp([](W& w) { w.array_header(1), w.str("r"); }), kNow),
                       OneDriveLoginInfo{"r", kNow}));
  EXPECT_TRUE(reads_as(read_onedrive_login_record(mp([](W& w) { w.map_header(1), w.str("refresh_token"), w.str("r"); }), kNow),
                       OneDriveLoginInfo{"r", kNow}));
  // Both shapes refuse three elements. The remaining error speaks of one expected element because
  // the older shape was tried last.
  EXPECT_TRUE(fails_with(read_onedrive_login_record(mp([](W& w) {
                           w.array_header(3), w.str("r"), w.uint(1), w.uint(2);
                         })),
                         "array had incorrect length, expected 1"));
  // An empty map passes as the older shape, whose refresh token defaults to an empty text.
  EXPECT_TRUE(reads_as(read_onedrive_login_record(mp([](W& w) { w.map_header(0); }), kNow), OneDriveLoginInfo{"", kNow}));
  // Guangya
  EXPECT_TRUE(reads_as(load_guangya_login(mp([](W& w) { w.array_header(3), w.str("a"), w.str("r"), w.uint(3); }), kNow),
                       GuangyaLoginInfo{"a", "r", 3, ""}));
  // The operating system key is not a field of this record and is skipped, while the device id is
  // taken.
  EXPECT_TRUE(reads_as(load_guangya_login(mp([](W& w) {
                         w.map_header(2), w.str("device_id"), w.str("d"), w.str("device_os_type"), w.uint(1);
                       }), kNow),
                       GuangyaLoginInfo{"", "", kNow, "d"}));
  // An id has 32 lower-case hexadecimal digits, and two calls in a row must differ.
  const std::string device = guangya_random_device_id();
  EXPECT_EQ(device.size(), 32u);
  EXPECT_EQ(device.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(device, guangya_random_device_id());
  // 189 cloud
  EXPECT_TRUE(reads_as(read_189_login_record(mp([](W& w) {
                         w.array_header(8), w.str("u"), w.nil(), w.str("k"), w.str("s"), w.nil(), w.nil(), w.str("a"),
                             w.str("r");
                       })),
                       Cloud189LoginInfo{"u", {}, "k", "s", {}, {}, "a", "r"}));
  // Four elements are the older shape, which ends at the session secret. The family keys stay
  // absent and both tokens become empty texts.
  EXPECT_TRUE(reads_as(read_189_login_record(mp([](W& w) {
                         w.array_header(4), w.str("u"), w.str("p"), w.str("k"), w.str("s");
                       })),
                       Cloud189LoginInfo{"u", "p", "k", "s", {}, {}, "", ""}));
  // Without the two tokens the current shape fails and the older one takes over. It does not know
  // the family keys, so their values are lost although the record contains them.
  EXPECT_TRUE(reads_as(read_189_login_record(mp([](W& w) {
                         w.map_header(6), w.str("user_name"), w.str("u"), w.str("password"), w.str("p"),
                             w.str("session_key"), w.str("k"), w.str("session_secret"), w.str("s"),
                             w.str("family_session_key"), w.str("fk"), w.str("famili_session_secret"), w.str("fs");
                       })),
                       Cloud189LoginInfo{"u", "p", "k", "s", {}, {}, "", ""}));
  EXPECT_TRUE(fails_with(read_189_login_record(mp([](W& w) {
                           w.map_header(2), w.str("user_name"), w.str("u"), w.str("session_key"), w.str("k");
                         })),
                         "missing field `session_secret`"));
  // No field of the older shape may be missing from an array, so an empty one is refused and the
  // error counts from zero.
  EXPECT_TRUE(fails_with(read_189_login_record(mp([](W& w) { w.array_header(0); })),
                         "invalid length 0, expected struct LoginInfoOld with 4 elements"));
  // The same kind of four-element record that the read_ function accepts is refused when only the
  // current shape is tried.
  EXPECT_TRUE(fails_with(load_189_login(mp([](W& w) { w.array_header(4), w.str("u"), w.nil(), w.str("k"), w.str("s"); })),
                         "invalid length 4, expected struct LoginInfo with 8 elements"));
  // Nine pairs with keys 0 to 8. The text at position i is the letter i places after 'a', so key 2
  // gives "c" and key 7 gives "h"; positions 1, 4 and 5 are the optional fields and get nil. Key 8
  // lies past the last field and is treated as unknown.
  EXPECT_TRUE(reads_as(read_189_login_record(mp([](W& w) {
                         w.map_header(9);
                         for (std::uint64_t i = 0; i < 8; ++i) {
                           w.uint(i);
                           if (i == 1 || i == 4 || i == 5) w.nil(); else w.str(std::string(1, static_cast<char>('a' + i)));
                         }
                         w.uint(8), w.str("ignored");
                       })),
                       Cloud189LoginInfo{"a", {}, "c", "d", {}, {}, "g", "h"}));
  EXPECT_TRUE(fails_with(read_189_login_record(mp([](W& w) {
                           w.map_header(2), w.str("user_name"), w.str("u"), w.str("user_name"), w.str("v");
                         })),
                         "duplicate field `user_name`"));
  // Aliyun Drive open platform
  EXPECT_TRUE(reads_as(load_aliyun_open_login(mp([](W& w) { w.map_header(1), w.str("default_drive_id"), w.str("d1"); }), kNow),
                       AliyunOpenLoginInfo{"", "d1", kNow, kNow}));
  // The drive id is the one required field here; the check before this one shows the refresh token
  // and both times falling back to defaults.
  EXPECT_TRUE(fails_with(load_aliyun_open_login(mp([](W& w) { w.map_header(1), w.str("refresh_token"), w.str("r"); })),
                         "missing field `default_drive_id`"));
  // A third element fills the first of the two times, and the second falls back to the time of
  // reading.
  EXPECT_TRUE(reads_as(load_aliyun_open_login(mp([](W& w) { w.array_header(3), w.str("r"), w.str("d"), w.uint(4); }), kNow),
                       AliyunOpenLoginInfo{"r", "d", 4, kNow}));
  // Both lengths give the same text. The refresh token at position 0 has a default, so an empty
  // array fails only at position 1, the drive id. The number in the message is the position that
  // could not be filled, not the count of elements.
  for (int n : {0, 1}) {
    EXPECT_TRUE(fails_with(load_aliyun_open_login(mp([n](W& w) {
                             w.array_header(static_cast<std::uint32_t>(n));
                             if (n == 1) w.str("r");
                           })),
                           "invalid length 1, expected struct LoginInfo with 4 elements"));
  }
  EXPECT_TRUE(fails_with(load_aliyun_open_login(mp([](W& w) {
                           w.array_header(5), w.str("r"), w.str("d"), w.uint(1), w.uint(1), w.uint(1);
                         })),
                         "array had incorrect length, expected 4"));
  // Google Drive
  EXPECT_TRUE(reads_as(read_gdrive_login_record(mp([](W& w) { w.array_header(3), w.str("r"), w.nil(), w.nil(); })),
                       GDriveLoginInfo{"r", {}, {}}));
  // An explicit nil counts as an element, so the three-element record above is complete while this
  // one is too short for the current shape. The older shape accepts it in the next check.
  EXPECT_TRUE(fails_with(load_gdrive_login(mp([](W& w) { w.array_header(1), w.str("r"); })),
                         "invalid length 1, expected struct LoginInfo with 3 elements"));
  EXPECT_TRUE(reads_as(read_gdrive_login_record(mp([](W& w) { w.array_header(1), w.str("r"); })), GDriveLoginInfo{"r", {}, {}}));
  EXPECT_TRUE(reads_as(read_gdrive_login_record(mp([](W& w) { w.array_header(0); })), GDriveLoginInfo{}));
  // Two elements fit neither shape: the current one needs three and the older one at most one.
  EXPECT_TRUE(fails_with(read_gdrive_login_record(mp([](W& w) { w.array_header(2), w.str("r"), w.str("id"); })),
                         "array had incorrect length, expected 1"));
  EXPECT_TRUE(reads_as(read_gdrive_login_record(mp([](W& w) { w.map_header(0); })), GDriveLoginInfo{}));
  // The repeated client_id makes the current shape fail. The older shape knows only the refresh
  // token and skips both client_id pairs as unknown, so the record loads without a client id
  // instead of reporting the duplicate.
  EXPECT_TRUE(reads_as(read_gdrive_login_record(mp([](W& w) {
                         w.map_header(3), w.str("refresh_token"), w.str("r"), w.str("client_id"), w.str("a"),
                             w.str("client_id"), w.str("b");
                       })),
                       GDriveLoginInfo{"r", {}, {}}));
  // FTP
  EXPECT_TRUE(reads_as(load_ftp_login(mp([](W& w) { w.array_header(4), w.str("h"), w.uint(21), w.str("u"), w.str("p"); })),
                       FtpLoginInfo{"h", 21, "u", "p", false, true, {}, true}));
  // The password at position 3 is required, so the shortest FTP record has four elements, as in
  // the check before.
  EXPECT_TRUE(fails_with(load_ftp_login(mp([](W& w) { w.array_header(3), w.str("h"), w.uint(21), w.str("u"); })),
                         "invalid length 3, expected struct LoginInfo with 8 elements"));
  // FTP has no default port; a map without one fails, unlike SMB below.
  EXPECT_TRUE(fails_with(load_ftp_login(mp([](W& w) {
                           w.map_header(3), w.str("host"), w.str("h"), w.str("username"), w.str("u"), w.str("password"),
                               w.str("p");
                         })),
                         "missing field `port`"));
  // SMB
  EXPECT_TRUE(fails_with(load_smb_login(mp([](W& w) { w.array_header(2), w.str("s"), w.str("d"); })),
                         "invalid length 3, expected struct LoginInfo with 8 elements"));
  // The check before this one has two elements and reports length 3, because the port at position
  // 2 has a default and the username at position 3 is the first field that cannot be filled. Here
  // the share at position 1 is already missing.
  EXPECT_TRUE(fails_with(load_smb_login(mp([](W& w) { w.array_header(1), w.str("s"); })),
                         "invalid length 1, expected struct LoginInfo with 8 elements"));
  EXPECT_TRUE(fails_with(load_smb_login(mp([](W& w) { w.array_header(4), w.str("s"), w.str("d"), w.uint(445), w.str("u"); })),
                         "invalid length 4, expected struct LoginInfo with 8 elements"));
  EXPECT_TRUE(reads_as(load_smb_login(mp([](W& w) {
                         w.array_header(5), w.str("s"), w.str("d"), w.uint(1445), w.str("u"), w.str("p");
                       })),
                       SmbLoginInfo{"s", "d", 1445, "u", "p", {}, {}, true}));
  // Without a port the map gives 445. In array form the port can only be left out by ending the
  // array there, which fails on the username.
  EXPECT_TRUE(reads_as(load_smb_login(mp([](W& w) {
                         w.map_header(4), w.str("server"), w.str("s"), w.str("share"), w.str("d"), w.str("username"),
                             w.str("u"), w.str("password"), w.str("p");
                       })),
                       SmbLoginInfo{"s", "d", 445, "u", "p", {}, {}, true}));
  // S3: the older shape reads what the current one refuses only for a bad signature_version.
  EXPECT_TRUE(reads_as(read_s3_login_record(mp([](W& w) { w.array_header(4), w.str("a"), w.str("s"), w.str("r"), w.str("b"); })),
                       S3LoginInfo{"a", "s", "r", "b", {}, false, 4}));
  // Six elements are the older shape in full. The endpoint and the flag come from the record, and
  // the signature version is set to 4.
  EXPECT_TRUE(reads_as(read_s3_login_record(mp([](W& w) {
                         w.array_header(6), w.str("a"), w.str("s"), w.str("r"), w.str("b"), w.str("e"), w.boolean(true);
                       })),
                       S3LoginInfo{"a", "s", "r", "b", "e", true, 4}));
  // Writes the four required fields and the key signature_version, and leaves its value to the
  // caller. Exactly one value must follow, since the header has already announced five pairs.
  auto s3_map = [](const std::function<void(W&)>& version) {
    return mp([&](W& w) {
      w.map_header(5), w.str("access_key_id"), w.str("a"), w.str("secret_access_key"), w.str("s"), w.str("region"),
          w.str("r"), w.str("bucket"), w.str("b"), w.str("signature_version");
      version(w);
    });
  };
  // A text is no valid version, so the current shape fails. The older shape does not know the key,
  // skips it and uses 4. That the result is 4 does not come from the text.
  EXPECT_TRUE(reads_as(read_s3_login_record(s3_map([](W& w) { w.str("4"); })), S3LoginInfo{"a", "s", "r", "b", {}, false, 4}));
  EXPECT_TRUE(reads_as(read_s3_login_record(s3_map([](W& w) { w.uint(2); })), S3LoginInfo{"a", "s", "r", "b", {}, false, 2}));
  // Shows the error hidden by that fallback: the version is an eight-bit number and 300 exceeds
  // its maximum of 255.
  EXPECT_TRUE(fails_with(load_s3_login(s3_map([](W& w) { w.uint(300); })), "invalid value: integer `300`, expected u8"));
  // Writes six values and lets the caller add the rest. The count n must match what is added: one
  // more value for 7, two for 8.
  auto s3_array = [](int n, const std::function<void(W&)>& last) {
    return mp([&](W& w) {
      w.array_header(static_cast<std::uint32_t>(n));
      w.str("a"), w.str("s"), w.str("r"), w.str("b"), w.nil(), w.boolean(false);
      last(w);
    });
  };
  EXPECT_TRUE(fails_with(read_s3_login_record(s3_array(8, [](W& w) { w.uint(4), w.nil(); })),
                         "array had incorrect length, expected 6"));
  // A bad version in an array cannot be rescued the way it is in a map. The older shape takes at
  // most six elements, so the seventh makes it fail too, and its error hides the real cause.
  EXPECT_TRUE(fails_with(read_s3_login_record(s3_array(7, [](W& w) { w.str("4"); })),
                         "array had incorrect length, expected 6"));
  EXPECT_TRUE(fails_with(read_s3_login_record(s3_array(7, [](W& w) { w.uint(256); })),
                         "array had incorrect length, expected 6"));
  // Three elements stop before the bucket at position 3, which both shapes require.
  EXPECT_TRUE(fails_with(read_s3_login_record(mp([](W& w) { w.array_header(3), w.str("a"), w.str("s"), w.str("r"); })),
                         "invalid length 3, expected struct LoginInfoLegacy with 6 elements"));
  EXPECT_TRUE(fails_with(read_s3_login_record(mp([](W& w) {
                           w.map_header(3), w.str("access_key_id"), w.str("a"), w.str("secret_access_key"), w.str("s"),
                               w.str("region"), w.str("r");
                         })),
                         "missing field `bucket`"));
  // The duplicate is reported before the missing fields, because it is found while the pairs are
  // still being read.
  EXPECT_TRUE(fails_with(read_s3_login_record(mp([](W& w) {
                           w.map_header(2), w.str("region"), w.str("r"), w.str("region"), w.str("q");
                         })),
                         "duplicate field `region`"));
  // SFTP
  EXPECT_TRUE(reads_as(load_sftp_login(mp([](W& w) { w.array_header(3), w.str("h"), w.uint(22), w.str("u"); })),
                       SftpLoginInfo{"h", 22, "u", {}, {}, {}, {}, true}));
  // Three values, four nils, a boolean and one extra nil make nine, one more than the record has.
  EXPECT_TRUE(fails_with(load_sftp_login(mp([](W& w) {
                           w.array_header(9), w.str("h"), w.uint(22), w.str("u");
                           for (int i = 0; i < 4; ++i) w.nil();
                           w.boolean(true), w.nil();
                         })),
                         "array had incorrect length, expected 8"));
  // This value and the one in the next check mark the limit of a port: 65536 is refused and 65535
  // is still read.
  EXPECT_TRUE(fails_with(load_sftp_login(mp([](W& w) { w.array_header(3), w.str("h"), w.uint(65536), w.str("u"); })),
                         "invalid value: integer `65536`, expected u16"));
  EXPECT_TRUE(load_sftp_login(mp([](W& w) { w.array_header(3), w.str("h"), w.uint(65535), w.str("u"); })));
  // The text "22" is not converted to a number. The message gives the marker with the length of
  // the text, so the 2 stands for two characters.
  EXPECT_TRUE(fails_with(load_sftp_login(mp([](W& w) { w.array_header(3), w.str("h"), w.str("22"), w.str("u"); })),
                         "wrong msgpack marker FixStr(2)"));
  // Empty binary data counts as a sequence without elements and so fails on its length. An input
  // without any bytes, in the next check, already fails on reading the marker.
  EXPECT_TRUE(fails_with(load_sftp_login(mp([](W& w) { w.bin(ByteList{}); })),
                         "invalid length 0, expected struct LoginInfo with 8 elements"));
  EXPECT_TRUE(fails_with(load_sftp_login({}), "IO error while reading marker: failed to fill whole buffer"));
  // The last field comes first, by its position 7. The order of the pairs must not matter in this
  // form either.
  EXPECT_TRUE(reads_as(load_sftp_login(mp([](W& w) {
                         w.map_header(4), w.uint(7), w.boolean(false), w.uint(0), w.str("h"), w.uint(1), w.uint(22),
                             w.uint(2), w.str("u");
                       })),
                       SftpLoginInfo{"h", 22, "u", {}, {}, {}, {}, false}));
  // The local folder: one text.
  EXPECT_EQ(read_msgpack_text(mp([](W& w) { w.str("/data"); })).value(), "/data");
  EXPECT_EQ(read_msgpack_text(mp([](W& w) { w.map_header(0); })).error().message, "invalid type: map, expected a string");
}

// The push carries the tokens and the remaining lifetime, and is made only if the flag is set, a
// refresh token exists and more than five units of lifetime remain.
TEST(LoginRecords, The115PushNeverCostsTheRefreshToken) {
  // The expiry lies 6 after the time of reading, just enough for a push. One less is refused
  // further down.
  const TokenLoginInfo record{"a", "r", kNow + 6};
  EXPECT_FALSE(api115_token_push(record, "u", false, kNow));
  // A lifetime of 60 would be ample, so the empty refresh token is the only reason for the
  // refusal.
  EXPECT_FALSE(api115_token_push(TokenLoginInfo{"a", "", kNow + 60}, "u", true, kNow));
  // The expiry is stored as a point in time but pushed as the time left: kNow + 6 minus kNow gives
  // 6.
  EXPECT_EQ(api115_token_push(record, "u", true, kNow), (Api115TokenPush{"u", "a", "r", 6}));
  EXPECT_FALSE(api115_token_push(TokenLoginInfo{"a", "r", kNow + 5}, "u", true, kNow));
  // The expiry has already passed. The times are unsigned, so a plain subtraction would wrap round
  // to an enormous lifetime and wrongly allow the push.
  EXPECT_FALSE(api115_token_push(TokenLoginInfo{"a", "r", kNow - 100}, "u", true, kNow));
}

TEST(LoginRecords, DiagnosticsMaskEverySecret) {
  // Put into every secret field below, while the other fields get ordinary words, so finding this
  // text in a diagnostic means that a secret was printed.
  const std::string s = "S3CRET-VALUE";
  // A new record type has to be added here by hand, with this value in each of its secret fields;
  // a field given an ordinary word is not checked.
  const std::vector<std::string> texts = {
      XunleiOpenLoginInfo{s, s, 1}.diagnostic(),
      WebDavLoginInfo{"url", "user", s, true}.diagnostic(),
      QuorvalentLoginInfo{"url", s, false, true}.diagnostic(),
      TokenLoginInfo{s, s, 1}.diagnostic(),
      XunleiLoginInfo{s, 1}.diagnostic(),
      BaiduLoginInfo{s, s, 1}.diagnostic(),
      OneDriveLoginInfo{s, 1}.diagnostic(),
      GuangyaLoginInfo{s, s, 1, "dev"}.diagnostic(),
      Cloud189LoginInfo{"user", s, s, s, s, s, s, s}.diagnostic(),
      AliyunOpenLoginInfo{s, "drive", 1, 1}.diagnostic(),
      GDriveLoginInfo{s, "client", s}.diagnostic(),
      FtpLoginInfo{"h", 21, "u", s, false, true, {}, true}.diagnostic(),
      SmbLoginInfo{"s", "d", 445, "u", s, {}, {}, true}.diagnostic(),
      S3LoginInfo{"id", s, "r", "b", {}, false, 4}.diagnostic(),
      SftpLoginInfo{"h", 22, "u", s, s, s, {}, true}.diagnostic(),
  };
  for (const auto& t : texts) {
    EXPECT_EQ(t.find(s), std::string::npos) << t;
    // A diagnostic that dropped the secret fields altogether would pass the check above, so the
    // mask itself has to be present.
    EXPECT_NE(t.find("***"), std::string::npos) << t;
  }
  // The password and the family keys are absent in this record and are masked all the same, so the
  // text does not tell whether they were set. The user name stays readable.
  EXPECT_EQ((Cloud189LoginInfo{"user", {}, "k", "s", {}, {}, "a", "r"}.diagnostic()),
            "LoginInfo { user_name: \"user\", password: ***, session_key: ***, session_secret: ***, "
            "family_session_key: ***, famili_session_secret: ***, access_token: ***, refresh_token: *** }");
}

}  // namespace
}  // namespace qv
