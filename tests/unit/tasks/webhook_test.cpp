/*
 * Exercises webhook delivery from its text helpers up to the running loops. A TOML text becomes a
 * configuration, a batch of events and that configuration become a delivery, and a delivery plus
 * the template variables become an HTTP request. Placeholders are filled in stages along this
 * path, so a delivery still shows {version} in its address where the request shows the number. The
 * loop tests drive the same path through queues, with a stepped clock in place of real waiting and
 * a transport that records requests without sending them.
 */
#include "tasks/webhook_events.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/mailbox.h"
#include "support/stepped_clock.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A parse error is recorded with its message, but the caller still gets a default configuration
// and runs on, because EXPECT does not end the test.
WebhookConfigFile parsed_webhook(std::string_view text) {
  auto r = read_webhook_config(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r.value_or(WebhookConfigFile{});
}

// x-replaced stands both in the defaults and in the file section, to show which one wins. The body
// names b before a, so sorted output can be told from a copy of the template.
constexpr std::string_view kHookToml = R"(
[global_params]
base_url = "http://user:pw@127.0.0.1:9/hooks"
enabled = true
[global_params.default_headers]
user-agent = "quorvalent2/{version}"
x-base = "{base_url}"
x-replaced = "default"
[file_system_watcher]
enabled = true
url = "{base_url}/file?device={device_name}&v={version}"
body = '{"b":"{event_name}","a":[{"action":"{action}","is_dir":"{is_dir}","src":"{source_file}","dst":"{destination_file}"}],"n":1}'
[file_system_watcher.headers]
x-replaced = "item"
[mount_point_watcher]
enabled = true
method = "GET"
url = "{base_url}/mount?type={event_name}"
body = "ignored for GET"
)";

// There is no base_url here: that value comes from the configuration. The device name is full of
// characters that must be encoded in an address, and the empty user_name is a variable that is
// present without a value.
const WebhookVars kTemplateVars = {{"device_name", "A&B $(touch /tmp/pwned); `id`"}, {"user_name", ""}, {"version", "1.0.13"}};

TEST(WebhookText, MaxNotifiesFromTheEnvironment) {
  // Text that is not a whole unsigned number gives 100, and so does an unset variable. A leading
  // plus is accepted and 0 is a value of its own. The largest 64-bit number is kept, while one
  // more overflows and falls back to 100 instead of wrapping to 0.
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {nullptr, 100}, {"250", 250}, {"+7", 7}, {"0", 0}, {"-1", 100}, {"abc", 100},
      {"", 100},      {"+", 100},   {"12a", 100}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 100},
  };
  for (const auto& [text, want] : cases) {
    // The null pointer stands for an unset variable and needs a printable name in the trace.
    SCOPED_TRACE(text ? text : "(unset)");
    EXPECT_EQ(max_notifies_from(text), want);
  }
}

TEST(WebhookText, PlaceholdersAreReplacedOnceAndNothingElse) {
  // The value of a looks like a placeholder itself, so a second pass over the result would turn it
  // into x.
  const WebhookVars vars = {{"a", "{b}"}, {"b", "x"}, {"base_url", "http://h:1/p?q"}};
  // Traced: {a} gives {b}, which is not looked at again; {b} gives x; {c} has no variable and
  // stays; {{b}} keeps its outer braces around x; the unclosed brace at the end stays.
  EXPECT_EQ(expand_placeholders("{a}{b}{c}{{b}}{", vars), "{b}x{c}{x}{");
  // With encoding on, the braces in the value of a become %7B and %7D, while the variable named
  // last is exempt, so the colon, slashes and question mark of base_url survive.
  EXPECT_EQ(expand_placeholders("{base_url}/?d={a}", vars, true, "base_url"), "http://h:1/p?q/?d=%7Bb%7D");
  // Encoding works byte by byte: the two UTF-8 bytes of the accented letter give two escapes. A
  // space becomes %20 rather than a plus, and a slash is escaped too.
  EXPECT_EQ(percent_encode("A&B z-._~\xC3\xA9/"), "A%26B%20z-._~%C3%A9%2F");
}

TEST(WebhookText, TimeFormats) {
  // The half second shows that epoch output drops the fraction, while RFC 3339 output keeps it.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'500));
  const auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const auto micro = whole + std::chrono::microseconds(250);
  // The fraction has three digits for milliseconds, six when microseconds are present, and is left
  // out for a whole second. RFC3339 is matched in either letter case, but the utc: prefix is not:
  // UTC:%Y ends up as epoch seconds, like an unknown word. A time before the epoch is reported as
  // 0.
  const std::vector<std::tuple<std::optional<std::string>, std::chrono::system_clock::time_point, std::string>> cases = {
      {std::nullopt, t, "1700000000"},
      {"", t, "1700000000"},
      {"EPOCH", t, "1700000000"},
      {"RFC3339", t, "2023-11-14T22:13:20.500+00:00"},
      {"rfc3339", whole, "2023-11-14T22:13:20+00:00"},
      {"rfc3339", micro, "2023-11-14T22:13:20.000250+00:00"},
      {"utc:%Y", t, "2023"},
      {"UTC:%Y", t, "1700000000"},
      {"utc:%Y-%m-%d %H:%M:%S", t, "2023-11-14 22:13:20"},
      {"something", t, "1700000000"},
      {std::nullopt, std::chrono::system_clock::time_point(-std::chrono::seconds(5)), "0"},
  };
  for (const auto& [format, at, want] : cases) {
    SCOPED_TRACE(format.value_or("(none)"));
    EXPECT_EQ(format_webhook_time(format, at), want);
  }
}

TEST(WebhookText, JsonBodiesRepeatTheirItemArraysAndComeOutSorted) {
  const WebhookVars vars = {{"event_name", "notify"}, {"device_name", "d\"q"}};
  const std::vector<WebhookVars> items = {{{"action", "create"}, {"n", "1"}}, {{"action", "rename"}, {"n", "2"}}};
  // The array in keep mentions no item variable, so it is not repeated and its unknown {x} stays.
  // Because ["{n}"] has already grown to ["1","2"] when the outer array is repeated, both copies
  // of the outer object carry both numbers.
  EXPECT_EQ(expand_webhook_body(R"({ "z": "{event_name}", "data": [ {"act": "{action}", "k": ["{n}"]} ], "keep": [1, "{x}"], "a": true })",
                                vars, items),
            // Inner arrays are repeated first, over every item.
            R"({"a":true,"data":[{"act":"create","k":["1","2"]},{"act":"rename","k":["1","2"]}],"keep":[1,"{x}"],"z":"notify"})");
  // A body that is no JSON is plain text: only the first item reaches it.
  EXPECT_EQ(expand_webhook_body("{event_name} {action} {action} \"{device_name}\"", vars, items),
            "notify create create \"d\"q\"");
  // Values are text, never markup of the body: quotes stay inside their JSON string.
  auto out = nlohmann::json::parse(expand_webhook_body(R"({"d":"{device_name}"})", vars, {}));
  // Parsing the result again proves that the quote was escaped; pasted in raw it would have ended
  // the string early.
  EXPECT_EQ(out["d"], "d\"q");
}

TEST(WebhookDeliveries, FileChangesOfOneConfiguration) {
  const WebhookConfigFile config = parsed_webhook(kHookToml);
  // The Delete event carries a destination on purpose of the check below that such a value is
  // dropped.
  const std::vector<FileChangeEvent> batch = {
      {FileChangeEvent::Kind::Create, "/L/new", "", true},
      {FileChangeEvent::Kind::Rename, "/L/a", "/L/b", false},
      {FileChangeEvent::Kind::Delete, "/L/gone", "ignored", false},
  };
  auto d = file_change_delivery(config, batch);
  ASSERT_TRUE(d);
  // At this stage {base_url} is filled in from the configuration, while the device and version
  // stay open until the request is built.
  EXPECT_EQ(d->url, "http://user:pw@127.0.0.1:9/hooks/file?device={device_name}&v={version}");
  // The section's headers are laid over the defaults: a shared name takes the section's value, and
  // the other defaults remain.
  EXPECT_EQ(d->headers, (std::map<std::string, std::string>{{"user-agent", "quorvalent2/{version}"},
                                                           {"x-base", "http://user:pw@127.0.0.1:9/hooks"},
                                                           {"x-replaced", "item"}}));
  EXPECT_TRUE(d->is_post);
  EXPECT_EQ(d->event_name, "notify");
  ASSERT_EQ(d->items.size(), 3u);
  // Item variables are texts, so the directory flag becomes the word true, and a missing
  // destination is an empty string rather than a missing key.
  EXPECT_EQ(d->items[0], (WebhookVars{{"action", "create"}, {"is_dir", "true"}, {"source_file", "/L/new"}, {"destination_file", ""}}));
  EXPECT_EQ(d->items[1].at("destination_file"), "/L/b");
  EXPECT_EQ(d->items[2].at("destination_file"), "");

  // No placeholder in this template asks for a time, so the 7 seconds leave no trace in the
  // request.
  Result<HttpRequest> r = build_webhook_request(*d, kTemplateVars, std::chrono::system_clock::time_point(std::chrono::seconds(7)));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->method, "POST");
  // The device name arrives percent-encoded in the address; {base_url} is inserted as written.
  EXPECT_EQ(r->url, "http://user:pw@127.0.0.1:9/hooks/file?device=A%26B%20%24%28touch%20%2Ftmp%2Fpwned%29%3B%20%60id%60&v=1.0.13");
  // Unlike the address, a header value keeps its {version} even in the finished request.
  EXPECT_EQ(r->headers.get("user-agent"), "quorvalent2/{version}");
  EXPECT_EQ(*r->body,
            R"({"a":[{"action":"create","dst":"","is_dir":"true","src":"/L/new"},{"action":"rename","dst":"/L/b","is_dir":"false","src":"/L/a"},)"
            R"({"action":"delete","dst":"","is_dir":"false","src":"/L/gone"}],"b":"notify","n":1})");
}

TEST(WebhookDeliveries, SwitchesMethodsAndRefusals) {
  WebhookConfigFile config = parsed_webhook(kHookToml);
  // The two changes differ in their action, so the test can tell which one names the event.
  const std::vector<MountPointChange> mounts = {{"unmount", "/mnt/a", "success", ""}, {"mount", "/mnt/b", "fail", "busy"}};
  auto m = mount_delivery(config, mounts);
  ASSERT_TRUE(m);
  // The first change of the list names the whole delivery; the second still travels as an item.
  EXPECT_EQ(m->event_name, "unmount");
  EXPECT_EQ(m->items.size(), 2u);
  auto get = build_webhook_request(*m, kTemplateVars, {});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->method, "GET");
  // The configured body is dropped for GET.
  EXPECT_FALSE(get->body);
  EXPECT_FALSE(mount_delivery(config, {}));

  config.mount_point_watcher->method = "get";  // only "GET" exactly sends GET
  EXPECT_TRUE(mount_delivery(config, mounts)->is_post);
  config.file_system_watcher->enabled = false;
  EXPECT_FALSE(file_change_delivery(config, {{}}));
  // The section is switched on again so that the refusals that follow can come from the global
  // switch alone.
  config.file_system_watcher->enabled = true;
  config.global_params.enabled = false;
  EXPECT_FALSE(file_change_delivery(config, {{}}));
  EXPECT_FALSE(mount_delivery(config, mounts));

  struct Case {
    std::string url;
    std::map<std::string, std::string> headers;
    ErrorKind kind;
    std::string text;
  };
  // The first address keeps its placeholder because the template variables hold no base_url, and
  // so it does not begin with a scheme. The last header value holds a line break, which would
  // start a further header line if it were sent; the error names that header without quoting its
  // value.
  const std::vector<Case> refused = {
      {"{base_url}/x", {}, ErrorKind::InvalidUrl, "webhook address {base_url}/x is not an http or https URL"},
      {"file:///etc/passwd", {}, ErrorKind::InvalidUrl, "webhook address file:///etc/passwd is not an http or https URL"},
      {"gopher://h/x", {}, ErrorKind::InvalidUrl, "webhook address gopher://h/x is not an http or https URL"},
      {"http://h/", {{"bad name", "v"}}, ErrorKind::InvalidData, "invalid header name bad name"},
      {"http://h/", {{"x-ok", "line\r\nInjected: 1"}}, ErrorKind::InvalidData, "invalid header value x-ok"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    // The delivery is filled by hand, which skips the step that would have resolved {base_url}
    // from a configuration.
    WebhookDelivery d;
    d.url = c.url;
    d.headers = c.headers;
    auto r = build_webhook_request(d, kTemplateVars, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError(c.kind, c.text));
  }
}

TEST(WebhookConfigFiles, NamesArePlainFileNames) {
  // The extension is added unless the name already ends in exactly .toml, so b.TOML gets a second
  // one. Three dots are an ordinary name, unlike one or two. The name with a zero byte is given
  // its length, since otherwise it would end at the a and be accepted.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"hook", "hook.toml"},   {"hook.toml", "hook.toml"}, {"b.TOML", "b.TOML.toml"}, {".toml", ".toml"},
      {"...", "....toml"},     {"../x", std::nullopt},     {"a/b", std::nullopt},      {"a\\b", std::nullopt},
      {".", std::nullopt},     {"..", std::nullopt},       {"", std::nullopt},         {std::string("a\0b", 3), std::nullopt},
      {"/etc/passwd", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    auto r = webhook_file_name(name);
    if (want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    }
  }
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// caller's next line.
void put_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(WebhookConfigFiles, LoadingTheFolderAndTheLegacyFile) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "webhooks";
  // Missing folder: made, the legacy file moved in and loaded.
  put_text(tmp.path() / "webhook.toml", "[global_params]\nenabled = true\n");
  auto moved = load_webhook_manager(dir, tmp.path());
  EXPECT_TRUE(moved->contains("webhook.toml"));
  EXPECT_TRUE(fs::exists(dir / "webhook.toml"));
  EXPECT_FALSE(fs::exists(tmp.path() / "webhook.toml"));

  // A folder with anything in it leaves a legacy file where it is.
  put_text(tmp.path() / "webhook.toml", "[global_params]\nenabled = true\n");
  put_text(dir / "a.toml", "[file_system_watcher]\nenabled = true\nurl = \"http://h/\"\ntimeout = 3\n");
  put_text(dir / "b.TOML", "");
  put_text(dir / "c.toml.bak", "");
  put_text(dir / "d.toml", "[file_system_watcher]\nenabled = true\n");
  fs::create_directories(dir / "e.toml");
  fs::create_directories(dir / "sub");
  put_text(dir / "sub" / "f.toml", "");
  auto m = load_webhook_manager(dir, tmp.path());
  EXPECT_TRUE(m->contains("a.toml"));
  EXPECT_TRUE(m->contains("webhook.toml"));
  // Left out are b.TOML, c.toml.bak, d.toml, which enables its section without a url, the folder
  // e.toml, and the file one level down in sub.
  EXPECT_EQ(m->snapshot().size(), 2u);
  EXPECT_TRUE(fs::exists(tmp.path() / "webhook.toml"));

  // Without a usable folder: no configurations and no loop to queue for.
  put_text(tmp.path() / "blocked", "");
  // blocked is a regular file, so no folder can be made beneath it. The legacy file still lying in
  // the temporary folder is not loaded in its place.
  auto degraded = load_webhook_manager(tmp.path() / "blocked" / "webhooks", tmp.path());
  EXPECT_TRUE(degraded->snapshot().empty());
  EXPECT_EQ(degraded->submit({}), fail(ErrorKind::GeneralFailure, "channel closed"));
  EXPECT_EQ(degraded->pending(), 0u);
}

// ---- the loops on a moved clock ----

using SentRequests = test::Mailbox<HttpRequest>;

// Runs the webhook loops for one or more equal configurations. Tests feed the queues, move the
// clock and read the recorded requests from the mailbox.
struct LoopFixture {
  std::unique_ptr<Runtime> runtime = create_runtime("qv-hook-test", 2);
  std::shared_ptr<test::SteppedClock> clock = std::make_shared<test::SteppedClock>();
  std::shared_ptr<SentRequests> sent = std::make_shared<SentRequests>();
  std::shared_ptr<WebhookManager> manager = std::make_shared<WebhookManager>();
  WebhookQueues queues;

  explicit LoopFixture(std::uint64_t max_notifies, int configs = 1) {
    for (int i = 0; i < configs; ++i) manager->insert(fmt::format("h{}.toml", i), parsed_webhook(kHookToml));
    WebhookRuntime rt;
    rt.manager = manager;
    rt.template_vars = kTemplateVars;
    rt.clock = clock;
    rt.max_notifies = max_notifies;
    // The transport shares ownership of the mailbox and holds no pointer to the fixture.
    auto box = sent;
    rt.transport = [box](HttpRequest r) -> asio::awaitable<Result<std::uint16_t>> {
      box->push(std::move(r));
      // 204 is a success status, so a recorded request counts as delivered.
      co_return std::uint16_t{204};
    };
    queues = start_webhook_loops(std::move(rt), runtime->get_executor());
  }
  // The runtime is declared first and would otherwise be destroyed last. Resetting it here ends it
  // while the clock, the mailbox and the manager are still held by the fixture.
  ~LoopFixture() {
    queues = {};
    runtime.reset();
  }
  void notice(std::string path) { queues.file_events.try_send(FileChangeEvent{FileChangeEvent::Kind::Create, std::move(path), "", false}); }
  // Moves the clock and waits until the batcher has gone round and waits again.
  void pass(std::chrono::milliseconds d) {
    // The count is read before the clock moves: a batcher that waits again at once would otherwise
    // be counted already, and the check would look for one more wait.
    const auto seen = clock->parks();
    clock->advance(d);
    ASSERT_TRUE(clock->wait_parks_above(seen));
  }
  // The template's array a is repeated per item, so its length is the number of notices in the
  // batch.
  std::size_t items_of(const HttpRequest& r) { return nlohmann::json::parse(*r.body)["a"].size(); }
};

TEST(WebhookLoops, ABatchGoesWhenFullOrAfterFiveQuietSeconds) {
  LoopFixture f(3);
  // The clock is left alone until the batcher waits on it, so that an advance counts towards that
  // wait.
  ASSERT_TRUE(f.clock->wait_parks_above(0));
  f.notice("/L/1");
  ASSERT_TRUE(f.clock->wait_parks_above(1));  // the wait starts afresh with each notice
  f.clock->advance(4000ms);
  f.notice("/L/2");
  ASSERT_TRUE(f.clock->wait_parks_above(2));
  f.clock->advance(4000ms);  // 8 s after the first notice, 4 s after the last
  EXPECT_EQ(f.sent->size(), 0u);
  f.pass(1000ms);  // 5 s after the last notice
  auto quiet = f.sent->next();
  ASSERT_TRUE(quiet);
  EXPECT_EQ(f.items_of(*quiet), 2u);

  // With a limit of 3, seven notices make two full batches and leave one over, without any move of
  // the clock.
  for (int i = 0; i < 7; ++i) f.notice(fmt::format("/L/full{}", i));
  for (int i = 0; i < 2; ++i) {
    auto full = f.sent->next();
    ASSERT_TRUE(full);
    EXPECT_EQ(f.items_of(*full), 3u);
  }
  // The deadline is on the real clock, not the stepped one. The manager is idle although a notice
  // is still held back, so that notice does not count as pending work.
  EXPECT_TRUE(f.manager->wait_idle(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(f.sent->size(), 0u);  // the seventh notice waits for company or quiet
}

TEST(WebhookLoops, EveryConfigurationGetsItsRequestAndMountListsAreCounted) {
  LoopFixture f(0, 2);
  // With a limit of 0 the single notice leaves without the clock being moved.
  f.notice("/L/only");
  for (int i = 0; i < 2; ++i) {
    auto r = f.sent->next();
    ASSERT_TRUE(r);
    EXPECT_EQ(f.items_of(*r), 1u);
  }
  // Two changes sent as one list make one request per configuration, so two requests are expected
  // and not four.
  f.queues.send_mount({{"unmount", "/mnt/a", "success", ""}, {"unmount", "/mnt/b", "success", ""}});
  EXPECT_TRUE(f.manager->wait_idle(std::chrono::steady_clock::now() + 10s));
  ASSERT_EQ(f.sent->size(), 2u);
  auto mount = f.sent->next();
  EXPECT_EQ(mount->method, "GET");
  EXPECT_EQ(mount->url, "http://user:pw@127.0.0.1:9/hooks/mount?type=unmount");
}

}  // namespace
}  // namespace qv
