/*
 * Checks the process-wide WebDAV switches by reading them into one value and comparing it with an
 * expected one. Single setters, a whole DavServerConfig or a set of optional changes write the
 * state; snapshot() reads it back through the getters. As the state outlives a test, each test
 * that alters it ends by applying a default DavServerConfig, and the next one relies on that.
 */
#include "config/webdav_switches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

struct Snapshot {
  // Order matters: kFresh and the start-up test fill this struct by position, so swapping two
  // bools would still compile but compare the wrong switches.
  bool enabled, account, account_ro, anon, anon_ro, access_log;
  std::filesystem::path account_root, anon_root;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot() {
  return Snapshot{dav_enabled(),           dav_account_enabled(),     dav_account_read_only(),
                  dav_anonymous_enabled(), dav_anonymous_read_only(), dav_access_log_enabled(),
                  dav_account_root(),      dav_anonymous_root()};
}

// By position: server and account access on, account writable, anonymous access off but read-only,
// no access log, both roots at "/".
const Snapshot kFresh{true, true, false, false, true, false, "/", "/"};

// The switches are process-wide: this test runs first and sees them untouched; every later test
// starts from the fresh values again.
TEST(WebDavSwitchesTest, FreshInstallationValues) {
  EXPECT_EQ(snapshot(), kFresh);
  EXPECT_EQ(DAV_ROOT_A().get(), "/");
  EXPECT_EQ(DAV_ROOT_B().get(), "/");
  // A record without a file in front of it holds the same values.
  apply_dav_server_config(DavServerConfig{});
  EXPECT_EQ(snapshot(), kFresh);
}

TEST(WebDavSwitchesTest, EachSetterChangesItsOwnSwitch) {
  struct Case {
    const char* name;
    std::function<void()> set;
    std::function<bool(const Snapshot&)> changed;
  };
  // Each setter gets a value that differs from the fresh one, since writing the same value would
  // leave nothing to see.
  const std::vector<Case> cases = {
      {"flag_a", [] { set_dav_config_flag_a(false); }, [](const Snapshot& s) { return !s.enabled; }},
      {"flag_b", [] { set_dav_config_flag_b(false); }, [](const Snapshot& s) { return !s.anon_ro; }},
      {"flag_c", [] { set_dav_config_flag_c(true); }, [](const Snapshot& s) { return s.anon; }},
      {"flag_d", [] { set_dav_config_flag_d(true); }, [](const Snapshot& s) { return s.access_log; }},
      {"flag_e", [] { set_dav_config_flag_e(false); }, [](const Snapshot& s) { return !s.account; }},
      {"flag_f", [] { set_dav_config_flag_f(true); }, [](const Snapshot& s) { return s.account_ro; }},
      {"root_a", [] { set_dav_config_root_a("/pub"); },
       [](const Snapshot& s) { return s.anon_root == "/pub"; }},
      {"root_b", [] { set_dav_config_root_b("/me"); },
       [](const Snapshot& s) { return s.account_root == "/me"; }},
  };
  for (const Case& c : cases) {
    // Undoes the previous case; otherwise its change would be counted again in diffs.
    apply_dav_server_config(DavServerConfig{});
    c.set();
    const Snapshot s = snapshot();
    // This alone would still pass if the setter also touched a neighbouring switch; the count
    // below rules that out.
    EXPECT_TRUE(c.changed(s)) << c.name;
    // Exactly one field differs from the fresh values.
    int diffs = (s.enabled != kFresh.enabled) + (s.account != kFresh.account) +
                (s.account_ro != kFresh.account_ro) + (s.anon != kFresh.anon) +
                (s.anon_ro != kFresh.anon_ro) + (s.access_log != kFresh.access_log) +
                (s.account_root != kFresh.account_root) + (s.anon_root != kFresh.anon_root);
    EXPECT_EQ(diffs, 1) << c.name;
  }
  apply_dav_server_config(DavServerConfig{});
}

TEST(WebDavSwitchesTest, StartUpAppliesTheWholeRecord) {
  // Each field is set away from its default, so a field that the apply step forgot would show up
  // as a mismatch.
  DavServerConfig config;
  config.enabled = false;
  config.quorvalent_account_enabled = false;
  config.quorvalent_account_root_path = "/acct";
  config.quorvalent_account_read_only = true;
  config.anonymous_access_enabled = true;
  config.anonymous_root_path = "/anon";
  config.anonymous_read_only = false;
  config.enable_access_log = true;
  apply_dav_server_config(config);
  EXPECT_EQ(snapshot(), (Snapshot{false, false, true, true, false, true, "/acct", "/anon"}));
  apply_dav_server_config(DavServerConfig{});
}

TEST(WebDavSwitchesTest, ChangesSaveAfterEachSwitchAndStopAtAFailedSave) {
  apply_dav_server_config(DavServerConfig{});
  int saves = 0;
  auto save_ok = [&]() -> Result<void> {
    ++saves;
    return {};
  };

  DavSwitchChanges only_anon;
  only_anon.enable_anonymous_access = true;
  ASSERT_TRUE(apply_dav_switch_changes(only_anon, save_ok).has_value());
  // One present field means one save, not one per possible field.
  EXPECT_EQ(saves, 1);
  Snapshot want = kFresh;
  want.anon = true;
  EXPECT_EQ(snapshot(), want);

  apply_dav_server_config(DavServerConfig{});
  saves = 0;
  DavSwitchChanges three;
  three.enable_dav_server = false;
  three.quorvalent_account_root_path = "/new-root";
  three.enable_access_log = true;
  auto second_fails = [&]() -> Result<void> {
    // The counter goes up before the comparison, so the failing call is itself counted and saves
    // ends at 2.
    if (++saves == 2) return std::unexpected(AppError::io(EACCES, "webdav_config.json"));
    return {};
  };
  Result<void> r = apply_dav_switch_changes(three, second_fails);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(saves, 2);
  EXPECT_FALSE(dav_enabled());
  // The second field is in place although its save failed: a switch is set before its save and is
  // not rolled back.
  EXPECT_EQ(dav_account_root(), "/new-root");
  EXPECT_FALSE(dav_access_log_enabled()) << "the third field is not applied";

  saves = 0;
  ASSERT_TRUE(apply_dav_switch_changes(DavSwitchChanges{}, save_ok).has_value());
  EXPECT_EQ(saves, 0) << "nothing present, nothing saved";
  apply_dav_server_config(DavServerConfig{});
}

}  // namespace
}  // namespace qv
