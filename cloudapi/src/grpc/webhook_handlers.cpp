// Names are checked before the folder or the registry is touched: a name with a separator or a
// parent step would write or delete outside the folder. File work runs on the blocking pool.
#include "grpc/webhook_handlers.h"

#include <map>
#include <system_error>

#include <fmt/format.h>
#include <google/protobuf/wrappers.pb.h>

#include "core/fs_util.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "grpc/error_status.h"
#include "quorvalent.pb.h"
#include "tasks/webhook_events.h"
#include "tasks/webhook_manager.h"

namespace qv::grpc {
namespace {

namespace fs = std::filesystem;
namespace pb = quorvalent;
using boost::asio::awaitable;
using google::protobuf::StringValue;

constexpr std::string_view kTarget = "cloudapi::grpc";
// Configuration files may carry credentials in their headers.
constexpr mode_t kConfigFileMode = 0600;

Status error_status(const AppError& e) { return app_error_to_status(e); }

// Asks for the start on each call, so a request that comes before the startup step for webhooks
// can still find a registry. The result may be null; callers then work on the files alone.
std::shared_ptr<WebhookManager> manager() {
  start_webhooks();
  return webhook_manager_if_started();
}

// One file of the folder. file_name keeps the extension, because the registry knows its entries by
// that form, while name is what the reply shows.
struct Listed {
  std::string name;  // without ".toml"
  std::string content;
  std::string file_name;
};

// A folder that cannot be opened gives an empty list, and an error midway ends the walk with what
// was gathered so far. Entries come in directory order, which is not sorted.
std::vector<Listed> list_config_files(const fs::path& dir) {
  std::vector<Listed> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file_name = it->path().filename().string();
    // The comparison is case-sensitive, so "a.TOML" is passed over.
    if (!file_name.ends_with(".toml")) continue;
    // An unreadable file is logged and skipped, so that it does not hide the others from the
    // caller.
    Result<std::string> text = read_file(it->path());
    if (!text) {
      QV_LOG_WARN(kTarget, "Failed to read webhook config {}", it->path().string());
      continue;
    }
    // Drops the five characters of ".toml": "alert.toml" has ten, so the first five, "alert",
    // remain.
    out.push_back({file_name.substr(0, file_name.size() - 5), std::move(*text), file_name});
  }
  return out;
}

awaitable<Reply<StringValue>> get_template(HandlerContext&, const pb::Empty&) {
  StringValue out;
  out.set_value(webhook_config_template());
  co_return out;
}

awaitable<Reply<pb::GetWebhookConfigsResult>> get_configs(HandlerContext&, const pb::Empty&) {
  auto registry = manager();
  std::vector<Listed> files = co_await spawn_blocking([] { return list_config_files(WEBHOOK_CONFIG_DIR()); });
  pb::GetWebhookConfigsResult out;
  for (Listed& f : files) {
    auto& info = *out.add_configs();
    info.set_file_name(std::move(f.name));
    info.set_content(std::move(f.content));
    // Enabled means that the registry holds an entry for the file. A file that lies in the folder
    // without being registered is listed as not enabled, as is every file when there is no
    // registry.
    info.set_enabled(registry && registry->contains(f.file_name));
  }
  co_return out;
}

// The name must already have passed webhook_file_name: joining a path with an absolute one
// discards the left side, so an unchecked name could lead out of the folder. Blocking, so callers
// run it on the pool.
Result<void> write_config(const std::string& file_name, const std::string& content) {
  return write_file_atomic(WEBHOOK_CONFIG_DIR() / file_name, content, kConfigFileMode, true);
}

awaitable<Reply<pb::Empty>> add_config(HandlerContext&, const pb::WebhookRequest& req) {
  Result<std::string> name = webhook_file_name(req.file_name());
  if (!name) co_return reply_error(error_status(name.error()));
  auto registry = manager();
  const std::string& content = req.content();
  // Captures by reference; name lives in this coroutine's frame and the request outlasts the
  // awaited write.
  auto write = [&name, &content] { return write_config(*name, content); };
  if (Result<void> written = co_await spawn_blocking(write); !written) co_return reply_error(error_status(written.error()));
  Result<WebhookConfigFile> config = read_webhook_config(content);
  if (!config) co_return reply_error(error_status(config.error()));
  if (registry) registry->insert(*name, std::move(*config));
  co_return pb::Empty{};
}

awaitable<Reply<pb::Empty>> change_config(HandlerContext&, const pb::WebhookRequest& req) {
  Result<std::string> name = webhook_file_name(req.file_name());
  if (!name) co_return reply_error(error_status(name.error()));
  auto registry = manager();
  if (registry) registry->remove(*name);
  const std::string& content = req.content();
  // Parsed before the write, so content that does not parse leaves the stored file as it was.
  Result<WebhookConfigFile> config = read_webhook_config(content);
  if (!config) co_return reply_error(error_status(config.error()));
  auto write = [&name, &content] { return write_config(*name, content); };
  if (Result<void> written = co_await spawn_blocking(write); !written) co_return reply_error(error_status(written.error()));
  // Registered after the write succeeded, so the registry does not get content that failed to
  // reach the disk.
  if (registry) registry->insert(*name, std::move(*config));
  co_return pb::Empty{};
}

awaitable<Reply<pb::Empty>> remove_config(HandlerContext&, const StringValue& req) {
  Result<std::string> name = webhook_file_name(req.value());
  if (!name) co_return reply_error(error_status(name.error()));
  auto registry = manager();
  auto erase = [&name]() -> Result<void> {
    const fs::path path = WEBHOOK_CONFIG_DIR() / *name;
    // A missing file is a failure too, so removing the same name twice reports an error the second
    // time.
    if (::unlink(path.c_str()) != 0) return fail_io(errno, path.string());
    return {};
  };
  if (Result<void> removed = co_await spawn_blocking(erase); !removed) co_return reply_error(error_status(removed.error()));
  // Comes after the unlink: if the file could not be deleted, its registration stays and the two
  // still agree.
  if (registry) registry->remove(*name);
  co_return pb::Empty{};
}

}  // namespace

// The template arguments name the request and reply types and have to match the signature of the
// handler passed last.
void add_webhook_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<pb::Empty, StringValue>(service, env, "GetWebhookConfigTemplate", get_template);
  register_unary<pb::Empty, pb::GetWebhookConfigsResult>(service, env, "GetWebhookConfigs", get_configs);
  register_unary<pb::WebhookRequest, pb::Empty>(service, env, "AddWebhookConfig", add_config);
  register_unary<pb::WebhookRequest, pb::Empty>(service, env, "ChangeWebhookConfig", change_config);
  register_unary<StringValue, pb::Empty>(service, env, "RemoveWebhookConfig", remove_config);
}

}  // namespace qv::grpc
