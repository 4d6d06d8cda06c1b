/*
 * Keeps the webhook configurations in memory behind a reader/writer lock, next to the sending end
 * of the delivery queue, and fills that registry from the TOML files of a folder. Each
 * configuration is an immutable shared object that is replaced whole, so a snapshot stays usable
 * after the lock is released. A second mutex guards just the pending count: submit raises it
 * before queueing, finish_pending lowers it, and wait_idle sleeps until it is 0. The queue's
 * receiver can be taken once, and a registry without a usable folder is returned with it already
 * dropped, so that its submits fail.
 */
#include "tasks/webhook_manager.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "core/sync.h"

namespace qv {

namespace fs = std::filesystem;

WebhookManager::WebhookManager(Configs configs) : configs_(std::move(configs)) {
  auto channel = make_unbounded_channel<WebhookDelivery>();
  deliveries_ = std::move(channel.first);
  inbox_.emplace(std::move(channel.second));
}

std::vector<std::shared_ptr<const WebhookConfigFile>> WebhookManager::snapshot() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<const WebhookConfigFile>> out;
  out.reserve(configs_.size());
  for (const auto& [name, config] : configs_) out.push_back(config);
  return out;
}

// The configuration whose file name sorts first, since the map is ordered by name: "a.toml" comes
// before "b.toml". Null when there is none.
std::shared_ptr<const WebhookConfigFile> WebhookManager::first() const {
  std::shared_lock lock(mutex_);
  return configs_.empty() ? nullptr : configs_.begin()->second;
}

bool WebhookManager::contains(const std::string& file_name) const {
  std::shared_lock lock(mutex_);
  return configs_.contains(file_name);
}

void WebhookManager::insert(const std::string& file_name, WebhookConfigFile config) {
  // Built before the lock is taken, so readers wait only for the pointer swap. A replaced
  // configuration lives on for as long as a snapshot holds it.
  auto value = std::make_shared<const WebhookConfigFile>(std::move(config));
  std::unique_lock lock(mutex_);
  configs_.insert_or_assign(file_name, std::move(value));
}

void WebhookManager::remove(const std::string& file_name) {
  std::unique_lock lock(mutex_);
  configs_.erase(file_name);
}

std::optional<Receiver<WebhookDelivery>> WebhookManager::take_deliveries() {
  std::unique_lock lock(mutex_);
  std::optional<Receiver<WebhookDelivery>> out = std::move(inbox_);
  // Moving out of an optional leaves it engaged with a moved-from receiver; without the reset a
  // second call would return that instead of nothing.
  inbox_.reset();
  return out;
}

Result<void> WebhookManager::submit(WebhookDelivery delivery) {
  // Counted before the send, because the loop may finish the delivery before try_send returns.
  // Counting afterwards would let finish_pending meet a 0 and then leave the count at 1 for good,
  // and wait_idle would run to its deadline.
  add_pending(1);
  if (deliveries_.try_send(std::move(delivery)) != SendStatus::Sent) {
    finish_pending();
    return fail(ErrorKind::GeneralFailure, "channel closed");
  }
  return {};
}

std::uint64_t WebhookManager::pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

void WebhookManager::add_pending(std::uint64_t n) {
  std::lock_guard lock(pending_mutex_);
  pending_ += n;
}

void WebhookManager::finish_pending() {
  {
    std::lock_guard lock(pending_mutex_);
    // The count is unsigned, so a surplus call at 0 must leave it there instead of wrapping to the
    // largest value.
    if (pending_ > 0) --pending_;
    if (pending_ != 0) return;
  }
  idle_.notify_all();
}

bool WebhookManager::wait_idle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(pending_mutex_);
  // The condition is tested before sleeping, so an idle registry gives true even when the deadline
  // has already passed.
  return idle_.wait_until(lock, deadline, [this] { return pending_ == 0; });
}

fs::path WEBHOOK_CONFIG_DIR() { return data_dir() / "webhooks"; }

Result<WebhookConfigFile> load_webhook_config_file(const fs::path& path) {
  Result<std::string> text = read_file(path);
  if (!text) return fail(std::move(text.error()));
  return read_webhook_config(*text);
}

namespace {

// Case matters: "a.toml" matches, "a.TOML" does not.
bool is_toml_name(std::string_view name) { return name.ends_with(".toml"); }

}  // namespace

std::shared_ptr<WebhookManager> load_webhook_manager(const fs::path& dir, const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // create_directories also returns false, without an error, when the folder has appeared in the
    // meantime, so only a set ec counts as failure.
    if (!fs::create_directories(dir, ec) && ec) {
      QV_LOG_ERROR(kWebhookLogTarget, "Failed to create webhook config dir {}: {}", dir.string(), ec.message());
      auto degraded = std::make_shared<WebhookManager>();
      degraded->take_deliveries();  // no loop will read it
      return degraded;
    }
  }
  fs::directory_iterator listing(dir, ec);
  if (ec) {
    QV_LOG_ERROR(kWebhookLogTarget, "Failed to read webhook config dir {}", dir.string());
    auto degraded = std::make_shared<WebhookManager>();
    degraded->take_deliveries();
    return degraded;
  }
  // Equal to the end iterator means no entry of any kind; a single unrelated file in the folder
  // already prevents the move.
  if (listing == fs::directory_iterator()) {
    const fs::path legacy = data_dir / "webhook.toml";
    // symlink_status does not follow links, so a link counts as present even if its target is
    // gone, and the rename moves the link itself.
    if (fs::symlink_status(legacy, ec).type() != fs::file_type::not_found && !ec) {
      fs::rename(legacy, dir / "webhook.toml", ec);
      if (ec) QV_LOG_ERROR(kWebhookLogTarget, "Failed to move webhook config file: {}", ec.message());
    }
  }
  WebhookManager::Configs configs;
  // The folder is listed anew so that a file just moved in is found. An error while stepping ends
  // the loop and keeps what was loaded up to then.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_toml_name(name)) continue;
    Result<WebhookConfigFile> config = load_webhook_config_file(it->path());
    if (!config) {
      QV_LOG_WARN(kWebhookLogTarget, "Failed to load webhook config {}: {}", it->path().string(), config.error().message());
      continue;
    }
    // The key is the full file name with its extension, the same form that webhook_file_name
    // produces.
    configs.emplace(name, std::make_shared<const WebhookConfigFile>(std::move(*config)));
  }
  return std::make_shared<WebhookManager>(std::move(configs));
}

namespace {

Guarded<std::shared_ptr<WebhookManager>>& manager_slot() {
  static Guarded<std::shared_ptr<WebhookManager>> slot;
  return slot;
}

}  // namespace

std::shared_ptr<WebhookManager> webhook_manager_if_started() { return manager_slot().get(); }
void set_webhook_manager(std::shared_ptr<WebhookManager> manager) { manager_slot().set(std::move(manager)); }

Result<std::string> webhook_file_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fail(ErrorKind::InvalidInput, fmt::format("invalid webhook config name {}: it must be a plain file name",
                                                     debug_quote(name)));
  }
  std::string out(name);
  // "nas" becomes "nas.toml", "nas.toml" stays, and "nas.TOML" becomes "nas.TOML.toml".
  if (!is_toml_name(out)) out += ".toml";
  return out;
}

const std::string& webhook_config_template() {
  static const std::string text = R"TOML(# global variables
# {device_name}: the name of the device
# {user_name}: current user name
# {version}: the version of the application

[global_params]
# the server must be able to receive POST requests
base_url = "http://127.0.0.1:8080"
enabled = false
# Datetime output format for all time variables (event_time, send_time). If not set, default is epoch seconds.
# "epoch": seconds since 1970-01-01 00:00:00 UTC (default)
# "utc:%Y-%m-%d %H:%M:%S": custom UTC format
# "local:%Y-%m-%d %H:%M:%S": custom local time format
# "rfc3339": UTC RFC 3339
# "rfc3339_local": local RFC 3339
# time_format = "epoch"

[global_params.default_headers]
content-type = "application/json"
user-agent = "quorvalent2/{version}"
authorization = "Basic <base64 of user:password>"

[file_system_watcher]
url = "{base_url}/file_notify?device_name={device_name}&user_name={user_name}"
# "GET" or "POST", default is POST
method = "POST"
enabled = true
# {event_category}: always "file"
# {event_name}: always "notify"
# {action}: create, delete, rename
# {is_dir}: false: file, true: folder
# {source_file}: the source path
# {destination_file}: the destination path, only for rename (move)
# the data array holds one item per file change
body = '''
{
  "device_name": "{device_name}",
  "user_name": "{user_name}",
  "version": "{version}",
  "event_category": "{event_category}",
  "event_name": "{event_name}",
  "event_time": "{event_time}",
  "send_time": "{send_time}",
  "data": [
    {
      "action": "{action}",
      "is_dir": "{is_dir}",
      "source_file": "{source_file}",
      "destination_file": "{destination_file}"
    }
  ]
}
'''

[file_system_watcher.headers]
# overrides the default header of the same name
additional_header = "value"

[mount_point_watcher]
url = "{base_url}/mount_notify?device_name={device_name}&user_name={user_name}&type={event_name}"
# "GET" or "POST", default is POST
method = "POST"
enabled = true
# {event_category}: always "mount_point"
# {event_name}: "mount" or "unmount"
# {action}: mount, unmount
# {mount_point}: the mount point's path
# {status}: success or fail
# {reason}: the failure reason, empty on success
body = '''
{
  "device_name": "{device_name}",
  "user_name": "{user_name}",
  "version": "{version}",
  "event_category": "{event_category}",
  "event_name": "{event_name}",
  "event_time": "{event_time}",
  "send_time": "{send_time}",
  "data": [
    {
      "action": "{action}",
      "mount_point": "{mount_point}",
      "status": "{status}",
      "reason": "{reason}"
    }
  ]
}
'''

[mount_point_watcher.headers]
user-agent = "quorvalent2/{version}/mount"
)TOML";
  return text;
}

}  // namespace qv
