/*
 * Checks how provider settings are derived from environment variables, and spot-checks the fixed
 * provider tables. Most functions under test take a lookup function, so a test hands in a small
 * map instead of changing the process environment. The usual pattern is to run a setting once with
 * a value and once with kEmpty, which shows the default. Depending on the setting, an unusable
 * value falls back to that default or is taken as it stands, and much of the file marks out which
 * rule applies where.
 */
#include "config/provider_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include <fmt/format.h>

namespace qv {
namespace {

// A fake environment with one variable set (or none).
EnvLookup env_with(std::map<std::string, std::string> vars) {
  // The returned function owns the map, so it stays usable after the argument is gone. A variable
  // set to an empty text gives "" and a missing one gives nullopt; several tests below depend on
  // that difference.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
// Has no variable at all, so a function called with it must return its built-in default.
const EnvLookup kEmpty = env_with({});

TEST(ProviderTablesTest, FloatValuesMustBeTheWholeText) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // The number must span the whole text: "10/s" is refused, not read as 10, and blanks are not
  // trimmed. Infinity, NaN and hexadecimal are refused too, although C's strtod would accept them.
  // Results are compared exactly, so "1.5E-1" must give the same double as the literal 0.15.
  const Case cases[] = {
      {"10", 10.0},     {"2.5", 2.5},       {"+3", 3.0},       {"-1.5", -1.5},
      {"1e3", 1000.0},  {"1.5E-1", 0.15},   {".5", 0.5},       {"10/s", std::nullopt},
      {" 10", std::nullopt}, {"10 ", std::nullopt}, {"", std::nullopt}, {"1e", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"+-1", std::nullopt}, {"0x10", std::nullopt},
      {"10-", std::nullopt}, {".", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_env_f64(c.text), c.want) << c.text;

  EXPECT_EQ(cloud115open_qps_from(kEmpty), 5.0);
  // The key has to match the name being looked up letter for letter. Otherwise the lookup misses
  // and the default 5.0 comes back instead of 10.0.
  EXPECT_EQ(cloud115open_qps_from(env_with({{"CLOUD115OPEN_MAX_REQUST_PER_SECOND", "10"}})), 10.0);
  // An unreadable rate is not an error; the default applies as if the variable were not set.
  EXPECT_EQ(cloud115open_qps_from(env_with({{"CLOUD115OPEN_MAX_REQUST_PER_SECOND", "10/s"}})), 5.0);
  EXPECT_EQ(cloud115open_qps_from(env_with({{"CLOUD115OPEN_MAX_REQUST_PER_SECOND", " 10"}})), 5.0);
  EXPECT_EQ(guangyapan_qps_from(kEmpty), 2.0);
  EXPECT_EQ(guangyapan_qps_from(env_with({{"GUANGYAPAN_MAX_REQUST_PER_SECOND", "0.5"}})), 0.5);
}

TEST(ProviderTablesTest, DevEnvironmentSelectsTheTestAddressesUnlessAnAddressIsSet) {
  struct Case {
    const char* value;
    bool dev;
  };
  // Letter case is ignored, but the whole value must be one of the two words. "devel",
  // "developments" and "dev " with its blank all select the normal addresses.
  const Case cases[] = {{"dev", true},   {"DEV", true},      {"Development", true},
                        {"devel", false}, {"dev ", false},   {"test", false},
                        {"", false},      {"developments", false}};
  for (const Case& c : cases) {
    // With no address variable in this environment, both address functions have to take the
    // default that fits the flag.
    EnvLookup env = env_with({{"CLOUD123_ENV", c.value}});
    EXPECT_EQ(cloud123_env_is_dev_from(env), c.dev) << c.value;
    EXPECT_EQ(cloud123_api_url_from(env, cloud123_env_is_dev_from(env)),
              cloud123_default_api_url(c.dev));
    EXPECT_EQ(cloud123_redirect_url_from(env, cloud123_env_is_dev_from(env)),
              cloud123_default_redirect_url(c.dev));
  }
  EXPECT_FALSE(cloud123_env_is_dev_from(kEmpty));
  // Without these two checks the loop above would also pass if both modes shared the same
  // addresses.
  EXPECT_NE(cloud123_default_api_url(true), cloud123_default_api_url(false));
  EXPECT_NE(cloud123_default_redirect_url(true), cloud123_default_redirect_url(false));

  // A set address wins over both defaults, an empty one included.
  for (bool dev : {false, true}) {
    EXPECT_EQ(cloud123_api_url_from(env_with({{"CLOUD123_API_SERVER_URL", "http://127.0.0.1:9"}}), dev),
              "http://127.0.0.1:9");
    EXPECT_EQ(cloud123_api_url_from(env_with({{"CLOUD123_API_SERVER_URL", ""}}), dev), "");
    EXPECT_EQ(cloud123_redirect_url_from(
                  env_with({{"CLOUD123_REDIRECT_SERVER_URL", "http://127.0.0.1:8/r"}}), dev),
              "http://127.0.0.1:8/r");
  }
}

TEST(ProviderTablesTest, GoogleDriveServersTakeHttpsOrLoopbackHttpOnly) {
  struct Case {
    const char* value;
    bool taken;
  };
  const std::vector<Case> cases{
      {"https://drive.example", true},        {"HTTPS://drive.example/", true},
      {"http://127.0.0.1:9000/", true},       {"http://127.200.3.4", true},
      {"http://localhost:80", true},          {"http://[::1]:8080", true},
      {"http://10.0.0.1:80", false},          {"http://127.0.0.1.example.com", false},
      {"http://127.0.0.1@evil.example", false}, {"http://[::1].example", false},
      {"http://drive.example", false},        {"ftp://127.0.0.1", false},
      {"", false},                            {"https://", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(provider_base_url_allowed(c.value), c.taken);
    const EnvLookup env = env_with({{"GOOGLE_DRIVE_API_SERVER_URL", c.value}});
    const std::string server = gdrive_api_server_from(env);
    // A refused address gives the default server. An accepted one keeps its spelling, upper-case
    // scheme included, and loses only its trailing slashes.
    EXPECT_EQ(server, c.taken ? strip_trailing_slashes(c.value) : "https://www.googleapis.com");
    // The upload host follows the API server unless it is set itself.
    EXPECT_EQ(gdrive_upload_server_from(env), server);
  }
  const EnvLookup both = env_with({{"GOOGLE_DRIVE_API_SERVER_URL", "http://127.0.0.1:1"},
                                   {"GOOGLE_DRIVE_UPLOAD_SERVER_URL", "http://127.0.0.1:2/"},
                                   {"GOOGLE_OAUTH_TOKEN_SERVER_URL", "http://127.0.0.1:3"},
                                   {"GOOGLE_DRIVE_REDIRECT_SERVER_URL", "http://192.168.1.1:4"}});
  EXPECT_EQ(gdrive_upload_server_from(both), "http://127.0.0.1:2");
  EXPECT_EQ(gdrive_oauth_server_from(both), "http://127.0.0.1:3");
  EXPECT_EQ(gdrive_redirect_server_from(both), "https://gdrive-redirect.quorvalent.invalid");
  EXPECT_EQ(gdrive_oauth_server_from(kEmpty), "https://oauth2.googleapis.com");
}

TEST(ProviderTablesTest, SwitchesAndIntegers) {
  auto mapping = [](const char* v) {
    return force_windows_char_mapping_from(env_with({{"FORCE_WINDOWS_CHAR_MAPPING", v}}));
  };
  // Only the exact text "true" switches the mapping on. Case matters here, unlike in the
  // CLOUD123_ENV check.
  EXPECT_TRUE(mapping("true"));
  EXPECT_FALSE(mapping("TRUE"));
  EXPECT_FALSE(mapping("1"));
  EXPECT_FALSE(force_windows_char_mapping_from(kEmpty));

  auto timeout = [](const char* v) {
    // Narrowed to 64 bits for the comparison; the values used here are at most 5000, so nothing is
    // lost.
    return static_cast<std::uint64_t>(
        inactive_session_timeout_from(env_with({{"INACTIVE_SESSION_TIMEOUT_MS", v}})));
  };
  // Zero is a real setting and does not mean "use the default". A negative number or a unit suffix
  // does lead back to 5000.
  EXPECT_EQ(timeout("0"), 0u);
  EXPECT_EQ(timeout("+250"), 250u);
  EXPECT_EQ(timeout("-1"), 5000u);
  EXPECT_EQ(timeout("5s"), 5000u);
  EXPECT_EQ(static_cast<std::uint64_t>(inactive_session_timeout_from(kEmpty)), 5000u);
  // 2^128 - 1 fits, 2^128 does not.
  EXPECT_TRUE(parse_u128_decimal("340282366920938463463374607431768211455").has_value());
  EXPECT_FALSE(parse_u128_decimal("340282366920938463463374607431768211456").has_value());
  EXPECT_TRUE(parse_u128_decimal("18446744073709551616").has_value()) << "beyond 64 bits";

  struct PowerCase {
    const char* text;
    std::int32_t want;
  };
  // The text is first read as a 32-bit integer and then has to be 0, 1 or 2, so "+1" and "02"
  // count while "3" does not. 2147483648 is 2^31, one more than the type holds. Since 0 is also
  // the fallback, "0" and "x" give the same answer.
  const PowerCase power[] = {{"0", 0},  {"1", 1},   {"2", 2},          {"+1", 1},
                             {"3", 0},  {"-1", 0},  {"-0", 0},         {"x", 0},
                             {"", 0},   {" 1", 0},  {"2147483648", 0}, {"99999999999999999999", 0},
                             {"+", 0},  {"02", 2}};
  for (const PowerCase& c : power) {
    EXPECT_EQ(parse_device_power_type(c.text), c.want) << c.text;
    EXPECT_EQ(device_power_type_from(env_with({{"QUORVALENT_DEVICE_POWER_TYPE", c.text}})), c.want);
  }
  EXPECT_EQ(device_power_type_from(kEmpty), 0);
}

TEST(ProviderTablesTest, LocalRootLosesEveryTrailingSlash) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A root of "/" shrinks to an empty text, which is still a set value and differs from the
  // nullopt of a missing variable. Backslashes are not treated as slashes and stay.
  const Case cases[] = {{"/data/", "/data"}, {"/data///", "/data"}, {"/", ""},     {"///", ""},
                        {"/data", "/data"},  {"C:\\x\\", "C:\\x\\"}, {"", ""}, {"/a/b/", "/a/b"}};
  for (const Case& c : cases) {
    EXPECT_EQ(local_root_from(env_with({{"LOCAL_ROOT_PATH", c.text}})), std::string(c.want)) << c.text;
  }
  EXPECT_EQ(local_root_from(kEmpty), std::nullopt);
}

TEST(ProviderTablesTest, BuiltInIdentitiesHaveTheirFormsAndAreMaskedInTexts) {
  // all_of is true for an empty text, so the length checks are what rules out a missing identity.
  auto all = [](const std::string& s, auto pred) {
    return std::all_of(s.begin(), s.end(), pred);
  };
  // Only length and character set are checked, which keeps the identities themselves out of the
  // test.
  const std::string app_id = cloud115_app_id_from(kEmpty).reveal();
  EXPECT_EQ(app_id.size(), 9u);
  EXPECT_TRUE(all(app_id, [](char c) { return c >= '0' && c <= '9'; }));
  const std::string client_id = guangyapan_client_id_from(kEmpty).reveal();
  EXPECT_EQ(client_id.size(), 16u);
  EXPECT_EQ(std::count(client_id.begin(), client_id.end(), '_'), 1);
  const std::string project = guangyapan_project_id_from(kEmpty).reveal();
  EXPECT_EQ(project.size(), 19u);
  EXPECT_TRUE(all(project, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }));
  const std::string secret = guangyapan_sign_secret_from(kEmpty).reveal();
  EXPECT_EQ(secret.size(), 40u);
  // isalnum needs a value in the unsigned char range; a negative char would be undefined
  // behaviour.
  EXPECT_TRUE(all(secret, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }));

  const SecretText set = guangyapan_sign_secret_from(env_with({{"GUANGYAPAN_SIGN_SECRET", "s3cr3t"}}));
  EXPECT_EQ(set.reveal(), "s3cr3t");
  // Formatting gives the mask whatever the content, so reaching the text takes an explicit
  // reveal().
  EXPECT_EQ(fmt::format("secret={}", set), "secret=***");
  EXPECT_EQ(set.diagnostic().find("s3cr3t"), std::string::npos);
  // Identities are taken as set, empty or padded with blanks, unlike the rates above, where " 10"
  // falls back to the default.
  EXPECT_EQ(cloud115_app_id_from(env_with({{"CLOUD115_APP_ID", ""}})).reveal(), "");
  EXPECT_EQ(guangyapan_client_id_from(env_with({{"GUANGYAPAN_CLIENT_ID", " id "}})).reveal(), " id ");
  EXPECT_EQ(guangyapan_project_id_from(env_with({{"GUANGYAPAN_PROJECT_ID", "p"}})).reveal(), "p");
}

TEST(ProviderTablesTest, PlatformText) {
  EXPECT_EQ(cloud123_platform_text("Linux", "6.1.0"), "123panQv2/V1.0.13 (Linux; 6.1.0; x86_64)");
  // The system part depends on the machine running the test, so only the fixed start is compared.
  // rfind with position 0 matches at the beginning or not at all.
  EXPECT_EQ(CLOUD123_PLATFORM().rfind("123panQv2/V1.0.13 (", 0), 0u);
}

TEST(ProviderTablesTest, BaiduErrorMessages) {
  EXPECT_EQ(BAIDU_ERROR_MESSAGES().size(), 43u);
  EXPECT_EQ(baidu_error_message(0), "请求成功");
  EXPECT_EQ(baidu_error_message(31045),
            "access_token验证未通过，请检查access_token是否过期，用户授权时是否勾选网盘权限等。");
  EXPECT_EQ(baidu_error_message(-10), "容量不足");
  // Several codes may share one message, so a message cannot be mapped back to its code.
  for (std::int64_t n : {31190, -3, -31066}) EXPECT_EQ(baidu_error_message(n), "文件不存在");
  EXPECT_EQ(baidu_error_message(7), std::nullopt);
  EXPECT_EQ(baidu_error_message_or_unknown(7), "Unknown Error");
}

TEST(ProviderTablesTest, Cloud115ErrorReactions) {
  using R = Cloud115ErrorReaction;
  EXPECT_EQ(CLOUD115_OPEN_ERROR_CODES().size(), 19u);
  // Pins the numeric values of the enumerators: inserting or reordering one makes these lines
  // fail.
  EXPECT_EQ(static_cast<int>(R::RetryAfterOneSecond), 0);
  EXPECT_EQ(static_cast<int>(R::BackOff), 1);
  EXPECT_EQ(static_cast<int>(R::RefreshToken), 2);
  EXPECT_EQ(cloud115_open_error_rule(406), (Cloud115ErrorRule{R::BackOff, 16000}));
  EXPECT_EQ(cloud115_open_error_rule(590075), (Cloud115ErrorRule{R::BackOff, 64000}));
  EXPECT_EQ(cloud115_open_error_rule(990019), (Cloud115ErrorRule{R::RetryAfterOneSecond, std::nullopt}));
  EXPECT_EQ(cloud115_open_error_rule(40140126), (Cloud115ErrorRule{R::RefreshToken, std::nullopt}));
  // A code close to a listed one has no rule of its own; the lookup matches exact codes, not
  // ranges.
  EXPECT_EQ(cloud115_open_error_rule(40140118), std::nullopt);
  EXPECT_EQ(cloud115_open_error_rule(0), std::nullopt);

  const Cloud115ErrorRule rule = *cloud115_open_error_rule(406);
  // The rule's limit is inclusive: 16000 is still retried and 16001 is not.
  EXPECT_TRUE(cloud115_backoff_retries(rule, 16000));
  EXPECT_FALSE(cloud115_backoff_retries(rule, 16001));
  // The rule for code 28 refuses a back-off retry even at 0.
  EXPECT_FALSE(cloud115_backoff_retries(*cloud115_open_error_rule(28), 0));
}

TEST(ProviderTablesTest, DevicePowerTypeIsOneOfTheThree) {
  // Takes no lookup, so the test cannot choose the value and can only hold it to the valid range.
  EXPECT_GE(DEVICE_POWER_TYPE(), 0);
  EXPECT_LE(DEVICE_POWER_TYPE(), 2);
}

}  // namespace
}  // namespace qv
