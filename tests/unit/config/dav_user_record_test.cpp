/*
 * Checks how DavUser records are read from and written to JSON, and how grpc token permissions are
 * read. User lists go through read_json_text with read_dav_users, while a single record is written
 * with JsonWriter and parsed again. Both record types are accepted as keyed objects and as
 * positional arrays.
 */
#include "config/dav_user_record.h"

#include <gtest/gtest.h>

#include "grpc/token_store.h"

namespace qv {
namespace {

// Keys stand in the order the writer emits them, without spaces, because the write test compares
// this text byte for byte.
const char* kUser = R"({"username":"ann","password":"pw","read_only":true,"root_path":"/A","is_guest":false,"is_enabled":true})";

TEST(DavUserRecord, Reads) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> users;  // none: fails
    // Matched as a substring, and ignored when users has a value.
    const char* error;
  };
  // In the extra key row, kUser + 1 drops the opening brace, so the text becomes
  // {"x":1,"username":"ann",...}.
  const std::vector<Case> cases{
      {"empty list", "[]", 0, ""},
      {"object form", std::string("[") + kUser + "]", 1, ""},
      {"array form", R"([["bob","x",false,"/",true,false]])", 1, ""},
      {"extra key skipped", R"([{"x":1,)" + std::string(kUser + 1) + "]", 1, ""},
      {"null is not a list", "null", std::nullopt, "invalid type: null, expected a sequence"},
      {"missing is_enabled",
       R"([{"username":"a","password":"p","read_only":true,"root_path":"/","is_guest":false}])", std::nullopt,
       "missing field `is_enabled`"},
      {"short array", R"([["bob","x",false,"/",true]])", std::nullopt, "struct DavUser with 6 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_json_text<std::vector<DavUser>>(c.text, read_dav_users);
    // ASSERT ends the test on a mismatch, so *c.users below is only reached when it holds a
    // number.
    ASSERT_EQ(r.has_value(), c.users.has_value()) << (r ? "" : r.error().text());
    if (r) {
      EXPECT_EQ(r->size(), *c.users);
    } else {
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

TEST(DavUserRecord, WritesEveryKeyAndReadsBack) {
  const DavUser u{"ann", "pw", true, "/A", false, true};
  JsonWriter w;
  write_value(w, u);
  EXPECT_EQ(w.text(), kUser);
  JsonReader r(w.text());
  EXPECT_EQ(*read_dav_user(r), u);
}

TEST(TokenPermsRecord, ObjectAndArrayForms) {
  std::string object = "{";
  std::string array = "[";
  // Exactly one flag is true in each text, and a different one in each. The array has no keys, so
  // allow_list comes back true only if the reader takes values in token_flags() order. Closing
  // brackets are added at each use, which leaves object reusable below.
  for (const auto& f : grpc::token_flags()) {
    object += std::string(object.size() > 1 ? "," : "") + "\"" + std::string(f.name) + "\":" +
              (f.name == "allow_service_control" ? "true" : "false");
    array += std::string(array.size() > 1 ? "," : "") + (f.name == "allow_list" ? "true" : "false");
  }
  auto from_object = read_json_text<grpc::TokenPerms>(object + "}", grpc::read_token_perms);
  ASSERT_TRUE(from_object);
  EXPECT_TRUE(from_object->allow_service_control);
  auto from_array = read_json_text<grpc::TokenPerms>(array + "]", grpc::read_token_perms);
  ASSERT_TRUE(from_array);
  EXPECT_TRUE(from_array->allow_list);
  EXPECT_FALSE(read_json_text<grpc::TokenPerms>("[true]", grpc::read_token_perms));
  for (const char* bad : {"1", "\"true\"", "null"}) {
    std::string text = object;
    // Swaps the single true, the value of allow_service_control, for something that is not a
    // boolean; 1, "true" and null must not be converted.
    text.replace(text.find("true"), 4, bad);
    auto r = read_json_text<grpc::TokenPerms>(text + "}", grpc::read_token_perms);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("invalid type"), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace qv
