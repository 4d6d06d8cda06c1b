// The webhook configuration document: where file-system and mount-point changes are reported.
// It is stored as the text that was submitted, so there is only a reader.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

struct GlobalParams {
  std::optional<std::string> base_url;
  std::optional<std::map<std::string, std::string>> default_headers;
  bool enabled = true;
  std::optional<std::string> time_format;
  bool operator==(const GlobalParams&) const = default;
};

struct WebHookConfigItem {
  bool enabled = false;
  std::string url;
  std::optional<std::string> method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;
  bool operator==(const WebHookConfigItem&) const = default;
};

struct WebhookConfigFile {
  GlobalParams global_params;
  std::optional<WebHookConfigItem> file_system_watcher;
  std::optional<WebHookConfigItem> mount_point_watcher;
  bool operator==(const WebhookConfigFile&) const = default;
};

// A TOML syntax error, a value of the wrong type, a missing or repeated field fails the whole
// document (TomlDeserialze with the reader's message).
Result<WebhookConfigFile> read_webhook_config(std::string_view text);

}  // namespace qv
