/*
 * Turns webhook TOML text into a WebhookConfigFile. The text is parsed once, then up to three
 * top-level tables are read through read_record, each with a RecordShape that ties together key
 * names, presence rules, a key lookup and a field reader. The lookup turns a key into an index, by
 * which the field reader picks the typed reader and the member to fill. The first error ends the
 * read and is returned.
 */
#include "config/webhook_config_record.h"

#include <array>

#include "config/toml_record.h"
#include "config/toml_values.h"

namespace qv {

namespace {

using namespace toml_record;

// Wraps a value so that its type matches an optional member; an error passes through. The header
// maps need it because their reader returns a plain map, unlike read_toml_optional_text.
template <class T>
Result<std::optional<T>> present(Result<T> v) {
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

// The field a key names, or the key count for a key to skip.
template <const auto& Keys>
std::size_t field_of(std::string_view key) {
  for (std::size_t i = 0; i < Keys.size(); ++i)
    if (Keys[i] == key) return i;
  // With kItemKeys, "url" gives 1 and an unknown key gives 5, which read_item_field answers with
  // success and no change.
  return Keys.size();
}

// A key's position is its field number: kGlobalPresence and the cases of read_global_field follow
// the same order, so a new key must be added to all three.
constexpr std::array<std::string_view, 4> kGlobalKeys = {"base_url", "default_headers", "enabled", "time_format"};
constexpr std::array<Presence, 4> kGlobalPresence = {Presence::Optional, Presence::Optional, Presence::Required,
                                                     Presence::Optional};

Result<void> read_global_field(std::size_t field, const toml::node& v, std::string_view path, GlobalParams& out) {
  switch (field) {
    case 0: return assign(read_toml_optional_text(v, path), out.base_url);
    case 1: return assign(present(read_toml_text_map(v, path)), out.default_headers);
    case 2: return assign(read_toml_bool(v, path), out.enabled);
    case 3: return assign(read_toml_optional_text(v, path), out.time_format);
    default: return {};
  }
}

constexpr RecordShape<GlobalParams> kGlobalShape = {
    "struct GlobalParams", "struct GlobalParams with 4 elements", kGlobalKeys, kGlobalPresence,
    &field_of<kGlobalKeys>,      &read_global_field,
};

constexpr std::array<std::string_view, 5> kItemKeys = {"enabled", "url", "method", "headers", "body"};
constexpr std::array<Presence, 5> kItemPresence = {Presence::Required, Presence::Required, Presence::Optional,
                                                   Presence::Optional, Presence::Optional};

Result<void> read_item_field(std::size_t field, const toml::node& v, std::string_view path, WebHookConfigItem& out) {
  switch (field) {
    case 0: return assign(read_toml_bool(v, path), out.enabled);
    case 1: return assign(read_toml_text(v, path), out.url);
    case 2: return assign(read_toml_optional_text(v, path), out.method);
    case 3: return assign(present(read_toml_text_map(v, path)), out.headers);
    case 4: return assign(read_toml_optional_text(v, path), out.body);
    default: return {};
  }
}

constexpr RecordShape<WebHookConfigItem> kItemShape = {
    "struct WebHookConfigItem", "struct WebHookConfigItem with 5 elements", kItemKeys, kItemPresence,
    &field_of<kItemKeys>,             &read_item_field,
};

}  // namespace

Result<WebhookConfigFile> read_webhook_config(std::string_view text) {
  auto document = parse_toml_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  WebhookConfigFile out;
  // Without this table the member defaults stand, so enabled is true; a table that is there must
  // name enabled itself, since kGlobalPresence marks it Required.
  if (const toml::node* g = document->get("global_params")) {
    auto global = read_record(kGlobalShape, *g, "global_params");
    if (!global) return std::unexpected(std::move(global.error()));
    out.global_params = std::move(*global);
  }
  for (auto [key, slot] : {std::pair{"file_system_watcher", &out.file_system_watcher},
                           std::pair{"mount_point_watcher", &out.mount_point_watcher}}) {
    const toml::node* node = document->get(key);
    // An absent watcher stays an empty optional, distinct from one that is present with enabled =
    // false.
    if (node == nullptr) continue;
    auto item = read_record(kItemShape, *node, key);
    if (!item) return std::unexpected(std::move(item.error()));
    *slot = std::move(*item);
  }
  return out;
}

}  // namespace qv
