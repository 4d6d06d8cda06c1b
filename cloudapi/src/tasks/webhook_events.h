// Webhook events and their delivery: file changes of the virtual file system are batched, mount
// lists are taken as they come, each becomes one delivery per enabled configuration, and one
// loop sends the deliveries in order. Templates only have their placeholders replaced; nothing in
// them is run. Only http and https addresses are called, with the server's certificate checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/channels.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/notification.h"
#include "net/http_client.h"
#include "tasks/webhook_manager.h"

namespace qv {

struct FsChangeEvent;

using WebhookVars = std::map<std::string, std::string>;

inline constexpr std::uint64_t kDefaultMaxNotifiesPerRequest = 100;
inline constexpr std::chrono::milliseconds kFileBatchQuiet{5000};

// The batch limit from MAX_FILE_NOTIFIES_PER_WEBHOOK_REQUEST's value (absent: 100): decimal
// digits with an optional leading "+", 0 included; anything else gives 100.
std::uint64_t max_notifies_from(const char* value);

// Replaces each "{name}" whose name is in vars, in one pass (inserted text is not scanned
// again); with encode the values are percent-encoded, except the one named keep_plain.
std::string expand_placeholders(std::string_view text, const WebhookVars& vars, bool encode = false,
                                std::string_view keep_plain = {});
// Letters, digits and "-._~" stay; every other byte becomes %XX.
std::string percent_encode(std::string_view value);
// A JSON body has its strings filled and its item arrays repeated once per item, and comes out
// compact with sorted members; any other body is filled as text (items: first one only).
std::string expand_webhook_body(std::string_view body, const WebhookVars& vars,
                                const std::vector<WebhookVars>& items);
// "epoch" or none: Unix seconds; "rfc3339", "rfc3339_local"; "utc:<strftime>", "local:<strftime>".
std::string format_webhook_time(const std::optional<std::string>& format, std::chrono::system_clock::time_point t);

// The delivery of one configuration for a batch of file changes or a mount list; nothing when
// the configuration or its webhook of that kind is off.
std::optional<WebhookDelivery> file_change_delivery(const WebhookConfigFile& config,
                                                    const std::vector<FileChangeEvent>& batch);
std::optional<WebhookDelivery> mount_delivery(const WebhookConfigFile& config,
                                              const std::vector<MountPointChange>& events);

// Sends one request and gives its final status; the body is not read.
using WebhookTransport = std::function<boost::asio::awaitable<Result<std::uint16_t>>(HttpRequest)>;
// The shared pooled client (with its time limits; certificates checked).
WebhookTransport shared_client_transport();

// The request of a delivery at the moment now: send_time set, placeholders filled. InvalidData
// for a header that cannot be sent, InvalidUrl for an address that is not http or https.
Result<HttpRequest> build_webhook_request(WebhookDelivery& delivery, const WebhookVars& template_vars,
                                          std::chrono::system_clock::time_point now);
// Sends one delivery; InvalidData for a status outside 2xx.
boost::asio::awaitable<Result<void>> send_webhook_delivery(WebhookDelivery delivery, const WebhookVars& template_vars,
                                                           const WebhookTransport& transport,
                                                           std::chrono::system_clock::time_point now);

struct WebhookRuntime {
  std::shared_ptr<WebhookManager> manager;
  WebhookVars template_vars;
  WebhookTransport transport;
  std::shared_ptr<const AsyncClock> clock;
  std::uint64_t max_notifies = kDefaultMaxNotifiesPerRequest;
};

// The three loops; each runs until its queue's senders are gone.
boost::asio::awaitable<void> run_webhook_delivery_loop(WebhookRuntime rt, Receiver<WebhookDelivery> inbox);
boost::asio::awaitable<void> run_file_event_batcher(WebhookRuntime rt, Receiver<FileChangeEvent> inbox);
boost::asio::awaitable<void> run_mount_event_receiver(WebhookRuntime rt, Receiver<std::vector<MountPointChange>> inbox);

// The queues of a started set of webhooks.
struct WebhookQueues {
  Sender<FileChangeEvent> file_events;
  Sender<std::vector<MountPointChange>> mount_events;
  std::shared_ptr<WebhookManager> manager;
  // Queues the list and counts it as pending until it has become deliveries.
  void send_mount(std::vector<MountPointChange> events) const;
};
// Starts the delivery loop (when the registry has a queue for it), the batcher and the mount
// receiver on ex.
WebhookQueues start_webhook_loops(WebhookRuntime rt, const boost::asio::any_io_executor& ex);

// The process-wide webhooks: the registry of WEBHOOK_CONFIG_DIR with the device's template
// values, started once on a runtime of their own (the shutdown waits for them on a thread of
// the main runtime); later calls do nothing.
void start_webhooks();
// The file system's change record as a webhook event.
FileChangeEvent file_change_event_of(const FsChangeEvent& change);
// Hand events to the process-wide queues; dropped before start_webhooks.
void send_file_change_webhook(const FileChangeEvent& event);
void send_mount_webhook(std::vector<MountPointChange> events);
// Blocks until the work handed to the webhooks so far is sent or the limit passed (then a
// warning names what is left).
void wait_webhook_queue_drained(std::chrono::milliseconds limit);

}  // namespace qv
