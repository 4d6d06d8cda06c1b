// The webhook registry: the configuration files of the "webhooks" folder, read once at start
// and changed only through the configuration requests, and the queue of deliveries its loop
// sends one at a time. Events become deliveries in tasks/webhook_events.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/webhook_config_record.h"
#include "core/channels.h"
#include "core/error.h"

namespace qv {

inline constexpr std::string_view kWebhookLogTarget = "cloudapi::webhook";

// One queued request; its placeholders are filled when the loop takes it.
struct WebhookDelivery {
  std::string event_category;
  std::string event_name;
  std::string url;   // {base_url} already inserted
  std::string body;  // empty when none is configured
  std::vector<std::map<std::string, std::string>> items;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> vars;
  bool is_post = true;
  bool operator==(const WebhookDelivery&) const = default;
};

class WebhookManager {
 public:
  using Configs = std::map<std::string, std::shared_ptr<const WebhookConfigFile>>;

  // A registry whose delivery queue has no reader until one is given (every submit fails).
  explicit WebhookManager(Configs configs = {});

  // The configurations at this moment; a delivery keeps working on them whatever changes later.
  std::vector<std::shared_ptr<const WebhookConfigFile>> snapshot() const;
  std::shared_ptr<const WebhookConfigFile> first() const;
  bool contains(const std::string& file_name) const;
  void insert(const std::string& file_name, WebhookConfigFile config);
  void remove(const std::string& file_name);

  // The receiving end for the delivery loop; absent after the first call.
  std::optional<Receiver<WebhookDelivery>> take_deliveries();
  // Queues the delivery, counted as pending; GeneralFailure "channel closed" without a loop.
  Result<void> submit(WebhookDelivery delivery);

  // Work not yet handed to a server: deliveries queued and not finished, and event lists that
  // are still becoming deliveries. The shutdown waits for it to reach 0.
  std::uint64_t pending() const;
  void add_pending(std::uint64_t n);
  void finish_pending();
  // True once pending is 0, false when the deadline came first.
  bool wait_idle(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::shared_mutex mutex_;
  Configs configs_;
  Sender<WebhookDelivery> deliveries_;
  std::optional<Receiver<WebhookDelivery>> inbox_;
  mutable std::mutex pending_mutex_;
  mutable std::condition_variable idle_;
  std::uint64_t pending_ = 0;
};

// "webhooks" in the data directory.
std::filesystem::path WEBHOOK_CONFIG_DIR();

// Io for an unreadable file, TomlDeserialze for one that does not parse.
Result<WebhookConfigFile> load_webhook_config_file(const std::filesystem::path& path);

// Builds the registry from dir: created when missing; the legacy file of data_dir moved in
// when dir is empty; every "*.toml" loaded, a bad one logged and left out. Without a usable
// folder the registry stays empty and without a loop.
std::shared_ptr<WebhookManager> load_webhook_manager(const std::filesystem::path& dir,
                                                     const std::filesystem::path& data_dir);

// The process-wide registry once start_webhooks has built it, else null.
std::shared_ptr<WebhookManager> webhook_manager_if_started();
void set_webhook_manager(std::shared_ptr<WebhookManager> manager);

// The name of a configuration file: ".toml" appended unless it ends so already. A name with a
// folder separator or a NUL, ".", ".." or empty is refused (InvalidInput): it would reach
// outside the folder.
Result<std::string> webhook_file_name(std::string_view name);

// The commented configuration template handed to clients.
const std::string& webhook_config_template();

}  // namespace qv
