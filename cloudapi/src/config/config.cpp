/*
 * Loads, holds and saves the settings in config.toml: the web options and the list of mount
 * points. Text from disk goes through parse_toml_document and the field tables into a
 * ServiceConfig, and serialize_service_config turns that record back into text. A ConfigFile keeps
 * the record together with the reason of a failed load in one guarded slot; load has to fill it
 * first, as the web and mount accessors and save fail with kNotLoaded while it is empty. A file
 * that cannot be read or parsed leaves the defaults in memory and blocks saving, so it is not
 * overwritten. The free functions at the end work on one process-wide ConfigFile.
 */
#include "config/config.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <span>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "config/toml_record.h"
#include "config/toml_values.h"

namespace qv {

namespace {

void log_warn_config(const std::string& text) {
  log_event(LogLevel::Warn, "cloudapi::config", text);
}

using namespace toml_record;

// ---- WebConfig ---------------------------------------------------------------------------

enum WebConfigField : std::size_t {
  // The enumerators index kWebConfigKeys and kWebConfigPresence, so a field added or moved here
  // needs the same change in both arrays.
  kWwwRoot,
  kHttpPort,
  kHttpsPort,
  kCertFile,
  kKeyFile,
  kEnableHttps,
  kWebdavRoot,
  kWebdavReadonly,
  kWebdavEnableGuest,
  // Both the number of fields and the id returned for a key that matches none.
  kWebConfigFieldCount,
};

constexpr std::array<std::string_view, kWebConfigFieldCount> kWebConfigKeys = {
    "www_root",    "http_port",   "https_port",      "cert_file",           "key_file",
    "enable_https", "webdav_root", "webdav_readonly", "webdav_enable_guest",
};

// Only the certificate and key paths are Optional, matching the optional readers used for them in
// read_web_config_field.
constexpr std::array<Presence, kWebConfigFieldCount> kWebConfigPresence = {
    Presence::Defaulted, Presence::Defaulted, Presence::Defaulted,
    Presence::Optional,  Presence::Optional,  Presence::Defaulted,
    Presence::Defaulted, Presence::Defaulted, Presence::Defaulted,
};

// Linear search over nine keys; the index found is the enumerator itself, which is why the two
// orders must agree.
std::size_t web_config_field_id(std::string_view key) {
  for (std::size_t i = 0; i < kWebConfigKeys.size(); ++i)
    if (kWebConfigKeys[i] == key) return i;
  return kWebConfigFieldCount;
}

// Pairs each field id with the reader for its type and the member it fills. The ports use the
// 16-bit reader. An id outside the list changes nothing and counts as success.
Result<void> read_web_config_field(std::size_t field, const toml::node& v, std::string_view path,
                                   WebConfig& out) {
  switch (field) {
    case kWwwRoot: return assign(read_toml_text(v, path), out.www_root);
    case kHttpPort: return assign(read_toml_u16(v, path), out.http_port);
    case kHttpsPort: return assign(read_toml_u16(v, path), out.https_port);
    case kCertFile: return assign(read_toml_optional_text(v, path), out.cert_file);
    case kKeyFile: return assign(read_toml_optional_text(v, path), out.key_file);
    case kEnableHttps: return assign(read_toml_bool(v, path), out.enable_https);
    case kWebdavRoot: return assign(read_toml_text(v, path), out.webdav_root);
    case kWebdavReadonly: return assign(read_toml_bool(v, path), out.webdav_readonly);
    case kWebdavEnableGuest: return assign(read_toml_bool(v, path), out.webdav_enable_guest);
    default: return {};
  }
}

// The number in the second text is written by hand and has to follow kWebConfigFieldCount.
// stream_without_token is not part of the shape and is not counted.
constexpr RecordShape<WebConfig> kWebConfigShape = {
    "struct WebConfig", "struct WebConfig with 9 elements", kWebConfigKeys,
    kWebConfigPresence, &web_config_field_id,  &read_web_config_field,
};

// Shared by read_web_config and serialize_service_config, so both sides use the same spelling.
constexpr std::string_view kStreamWithoutTokenKey = "stream_without_token";

// Reads the nine regular fields through the shape, then looks up the one key kept outside it. A
// failure in either part fails the whole table.
Result<WebConfig> read_web_config(const toml::node& node, std::string_view path) {
  Result<WebConfig> web = read_record(kWebConfigShape, node, path);
  if (!web) return web;
  if (const auto* table = node.as_table()) {
    // Without the key, stream_without_token keeps the value the record came with; a key of the
    // wrong type is an error, not a silent default.
    if (const toml::node* v = table->get(kStreamWithoutTokenKey)) {
      const std::string value_path = toml_key_path(path, kStreamWithoutTokenKey);
      if (auto r = assign(read_toml_bool(*v, value_path), web->stream_without_token); !r)
        return std::unexpected(r.error());
    }
  }
  return web;
}

// ---- MountOptions ------------------------------------------------------------------------

enum MountOptionField : std::size_t {
  // As with the web fields, the order has to match kMountOptionKeys and kMountOptionPresence.
  kName,
  kSourcePath,
  kMountPoint,
  kReadOnly,
  kUid,
  kGid,
  kPermission,
  kLocalMount,
  kAutoMount,
  kMountOptionFieldCount,
};

constexpr std::array<std::string_view, kMountOptionFieldCount> kMountOptionKeys = {
    "name", "source_path", "mount_point", "read_only",  "uid",
    "gid",  "permission",  "local_mount", "auto_mount",
};

// Only name, the first entry, is Defaulted; the other eight are Required.
constexpr std::array<Presence, kMountOptionFieldCount> kMountOptionPresence = {
    Presence::Defaulted, Presence::Required, Presence::Required,
    Presence::Required,  Presence::Required, Presence::Required,
    Presence::Required,  Presence::Required, Presence::Required,
};

// Dispatch by length first, then by the bytes.
std::size_t mount_option_field_id(std::string_view key) {
  switch (key.size()) {
    case 3:
      if (key == "uid") return kUid;
      if (key == "gid") return kGid;
      break;
    case 4:
      if (key == "name") return kName;
      break;
    case 9:
      if (key == "read_only") return kReadOnly;
      break;
    case 10:
      if (key == "permission") return kPermission;
      if (key == "auto_mount") return kAutoMount;
      break;
    // The label must equal the length of the keys under it, here 11 characters each. A renamed key
    // has to move to the label of its new length, or it will be taken for an unknown one.
    case 11:
      if (key == "source_path") return kSourcePath;
      if (key == "mount_point") return kMountPoint;
      if (key == "local_mount") return kLocalMount;
      break;
    default:
      break;
  }
  return kMountOptionFieldCount;
}

// uid and gid are read as 32-bit numbers, while permission is read as text and carried as written.
// As in read_web_config_field, an unknown id is accepted without effect.
Result<void> read_mount_option_field(std::size_t field, const toml::node& v,
                                     std::string_view path, MountOptions& out) {
  switch (field) {
    case kName: return assign(read_toml_text(v, path), out.name);
    case kSourcePath: return assign(read_toml_text(v, path), out.source_path);
    case kMountPoint: return assign(read_toml_text(v, path), out.mount_point);
    case kReadOnly: return assign(read_toml_bool(v, path), out.read_only);
    case kUid: return assign(read_toml_u32(v, path), out.uid);
    case kGid: return assign(read_toml_u32(v, path), out.gid);
    case kPermission: return assign(read_toml_text(v, path), out.permission);
    case kLocalMount: return assign(read_toml_bool(v, path), out.local_mount);
    case kAutoMount: return assign(read_toml_bool(v, path), out.auto_mount);
    default: return {};
  }
}

constexpr RecordShape<MountOptions> kMountOptionsShape = {
    "struct MountOptions", "struct MountOptions with 9 elements", kMountOptionKeys,
    kMountOptionPresence,  &mount_option_field_id,                &read_mount_option_field,
};

// All or nothing: the first element that cannot be read ends the call with its error, and the
// mounts read before it are dropped. An empty array gives an empty list.
Result<std::vector<MountOptions>> read_mount_points(const toml::node& node, std::string_view path) {
  const auto* array = node.as_array();
  if (array == nullptr) return fail(toml_invalid_type(node, path, "a sequence"));
  std::vector<MountOptions> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    // The index goes into the path, so an error can tell which mount it belongs to.
    auto mount = read_record(kMountOptionsShape, (*array)[i], toml_index_path(path, i));
    if (!mount) return std::unexpected(std::move(mount.error()));
    out.push_back(std::move(*mount));
  }
  return out;
}

// ---- the document ------------------------------------------------------------------------

enum class ConfigField : std::uint8_t { Webconfig, MountPoints, Ignored };

// Other top-level keys map to Ignored, so a file that holds extra entries still loads. They are
// not kept, though: the next save writes only what ServiceConfig holds.
ConfigField config_field_id(std::string_view key) {
  if (key == "webconfig") return ConfigField::Webconfig;
  if (key == "mount_points") return ConfigField::MountPoints;
  return ConfigField::Ignored;
}

// ---- writing -----------------------------------------------------------------------------

void append_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

Result<void> append_text(std::string& out, std::string_view key, std::string_view text) {
  auto quoted = toml_quote(text);
  if (!quoted) {
    // The quoting error does not know which setting it came from, so the key is added here.
    return fail(ErrorKind::TomlSerialze,
                fmt::format("{} for key `{}`", quoted.error().text(), key));
  }
  append_line(out, key, *quoted);
  return {};
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// ---- the file ----------------------------------------------------------------------------

const std::string kNotLoaded = "config not loaded";

// Serializes before it touches the disk, so a value that cannot be written as TOML leaves the
// existing file alone.
Result<void> write_config_file(const std::filesystem::path& path, const ServiceConfig& config) {
  auto text = serialize_service_config(config);
  if (!text) return std::unexpected(std::move(text.error()));
  std::filesystem::path parent = path.parent_path();
  // A bare file name such as config.toml has an empty parent path and is refused here.
  if (parent.empty())
    return fail(ErrorKind::NotDirectory, "can't file parent path of config file " + path.string());
  if (auto r = create_dirs(parent); !r) return r;
  return write_file_atomic(path, *text);
}

}  // namespace

std::string default_mount_name() { return "Quorvalent"; }

ServiceConfig default_service_config() { return ServiceConfig{}; }

// Walks the top-level keys once and fails on the first bad one. The two optionals also record
// which sections have been seen, which is how a repeated one is noticed.
Result<ServiceConfig> read_config_toml(std::string_view text) {
  auto document = parse_toml_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  std::optional<WebConfig> web;
  std::optional<std::vector<MountOptions>> mounts;
  for (const auto& [key, value] : *document) {
    switch (config_field_id(key.str())) {
      case ConfigField::Webconfig: {
        if (web) return fail(toml_error(value, key.str(), duplicate_field_message(key.str())));
        auto r = read_web_config(value, key.str());
        if (!r) return std::unexpected(std::move(r.error()));
        web = std::move(*r);
        break;
      }
      case ConfigField::MountPoints: {
        if (mounts) return fail(toml_error(value, key.str(), duplicate_field_message(key.str())));
        auto r = read_mount_points(value, key.str());
        if (!r) return std::unexpected(std::move(r.error()));
        mounts = std::move(*r);
        break;
      }
      case ConfigField::Ignored:
        break;
    }
  }
  // webconfig is the one required section: a document with only mount_points fails.
  if (!web) return fail(toml_error(*document, "", missing_field_message("webconfig")));
  // mounts stays an optional, so a missing key remains distinct from an empty list.
  return ServiceConfig{std::move(*web), std::move(mounts)};
}

// Produces text that read_config_toml can take back. An absent mount list writes nothing, an empty
// one writes mount_points = [], and a list of two writes two [[mount_points]] tables. The first
// string that cannot be quoted ends the call with an error and no partial text.
Result<std::string> serialize_service_config(const ServiceConfig& config) {
  std::string out;
  // A plain key must come before the first table header, or it would belong to that table.
  if (config.mount_points && config.mount_points->empty()) out += "mount_points = []\n\n";

  const WebConfig& w = config.webconfig;
  out += "[webconfig]\n";
  if (auto r = append_text(out, "www_root", w.www_root); !r) return std::unexpected(r.error());
  append_line(out, "http_port", fmt::format("{}", w.http_port));
  append_line(out, "https_port", fmt::format("{}", w.https_port));
  // TOML has no null, so an unset path is expressed by leaving its key out.
  if (w.cert_file)
    if (auto r = append_text(out, "cert_file", *w.cert_file); !r) return std::unexpected(r.error());
  if (w.key_file)
    if (auto r = append_text(out, "key_file", *w.key_file); !r) return std::unexpected(r.error());
  append_line(out, "enable_https", bool_text(w.enable_https));
  if (auto r = append_text(out, "webdav_root", w.webdav_root); !r) return std::unexpected(r.error());
  append_line(out, "webdav_readonly", bool_text(w.webdav_readonly));
  append_line(out, "webdav_enable_guest", bool_text(w.webdav_enable_guest));
  // Written only when set; its absence stands for false.
  if (w.stream_without_token) append_line(out, kStreamWithoutTokenKey, "true");

  if (config.mount_points) {
    for (const MountOptions& m : *config.mount_points) {
      out += "\n[[mount_points]]\n";
      // These three strings share one error check; the pointers avoid copying them into the list.
      for (auto [key, text] : {std::pair<std::string_view, const std::string*>{"name", &m.name},
                               {"source_path", &m.source_path},
                               {"mount_point", &m.mount_point}}) {
        if (auto r = append_text(out, key, *text); !r) return std::unexpected(r.error());
      }
      append_line(out, "read_only", bool_text(m.read_only));
      append_line(out, "uid", fmt::format("{}", m.uid));
      append_line(out, "gid", fmt::format("{}", m.gid));
      if (auto r = append_text(out, "permission", m.permission); !r)
        return std::unexpected(r.error());
      append_line(out, "local_mount", bool_text(m.local_mount));
      append_line(out, "auto_mount", bool_text(m.auto_mount));
    }
  }
  return out;
}

// ---- ConfigFile --------------------------------------------------------------------------

ConfigFile::ConfigFile(std::filesystem::path path) : path_(std::move(path)) {}

// Replaces the record and the failure text in one step, so a new record is not paired with the
// outcome of an earlier load.
void ConfigFile::store(ServiceConfig config, std::optional<std::string> load_failure) {
  slot_.set(Slot{std::move(config), std::move(load_failure)});
}

// Has three outcomes: a readable file is stored, a missing one is created from the defaults, and
// anything else stores the defaults with a failure text. That last case also returns success, so a
// caller that needs to know must ask load_failure.
Result<void> ConfigFile::load() {
  std::optional<AppError> failure;
  auto text = read_file(path_);
  if (text) {
    auto config = read_config_toml(*text);
    if (config) {
      store(std::move(*config), std::nullopt);
      return {};
    }
    failure = std::move(config.error());
  } else if (text.error().kind() == ErrorKind::Io && text.error().os_code() == ENOENT) {
    // Only ENOENT counts as a missing file. Another error, such as denied access, goes to the last
    // branch, because the file may exist and hold settings.
    ServiceConfig config = default_service_config();
    // Written before it is stored: if the file cannot be created, load returns the error and the
    // slot keeps what it had.
    if (auto r = write_config_file(path_, config); !r) return r;
    store(std::move(config), std::nullopt);
    return {};
  } else {
    failure = std::move(text.error());
  }
  // The file is left untouched and guarded against being overwritten by the defaults.
  std::string diagnostic = failure->diagnostic();
  log_warn_config("error loading config " + diagnostic);
  // The diagnostic is moved into the slot, so it has to be logged before this line.
  store(default_service_config(), std::move(diagnostic));
  return {};
}

// Serializes and writes inside the read callback, so it works on the slot's own record and not on
// a copy.
Result<void> ConfigFile::save() const {
  return slot_.read([&](const Slot& slot) -> Result<void> {
    if (!slot.config) return fail(ErrorKind::GeneralFailure, kNotLoaded);
    // The setters change only slot.config, so this refusal lasts until a later load succeeds and
    // clears the failure text.
    if (slot.load_failure)
      return fail(ErrorKind::GeneralFailure,
                  "config.toml could not be read at start-up; not overwriting it: " +
                      *slot.load_failure);
    return write_config_file(path_, *slot.config);
  });
}

// Replaces the web options in memory and, if asked, writes the whole record to disk. When the
// write fails, the new options stay in memory and the error is returned.
Result<void> ConfigFile::save_web_config(WebConfig web_config, bool save) {
  auto replaced = slot_.write([&](Slot& slot) -> Result<void> {
    if (!slot.config) return fail(ErrorKind::GeneralFailure, kNotLoaded);
    slot.config->webconfig = std::move(web_config);
    return {};
  });
  // Saving waits until the write callback has returned, because save() enters the slot again.
  if (!replaced || !save) return replaced;
  // The parameter named save hides the method, hence the explicit this.
  return this->save();
}

// Changes only the record in memory; save() has to follow for the list to reach the file.
Result<void> ConfigFile::set_mount_points(std::optional<std::vector<MountOptions>> mount_points) {
  return slot_.write([&](Slot& slot) -> Result<void> {
    if (!slot.config) return fail(ErrorKind::GeneralFailure, kNotLoaded);
    slot.config->mount_points = std::move(mount_points);
    return {};
  });
}

Result<std::vector<MountOptions>> ConfigFile::mount_points() const {
  return slot_.read([](const Slot& slot) -> Result<std::vector<MountOptions>> {
    if (!slot.config) return fail(ErrorKind::GeneralFailure, kNotLoaded);
    // An absent list is returned as an empty one; record() still shows the difference.
    return slot.config->mount_points.value_or(std::vector<MountOptions>{});
  });
}

Result<WebConfig> ConfigFile::web_config() const {
  return slot_.read([](const Slot& slot) -> Result<WebConfig> {
    if (!slot.config) return fail(ErrorKind::GeneralFailure, kNotLoaded);
    return slot.config->webconfig;
  });
}

// Returns nothing, instead of an error, when no record has been stored.
std::optional<ServiceConfig> ConfigFile::record() const {
  return slot_.read([](const Slot& slot) { return slot.config; });
}

// Holds a text only while the record consists of defaults installed after a failed load, possibly
// edited since.
std::optional<std::string> ConfigFile::load_failure() const {
  return slot_.read([](const Slot& slot) { return slot.load_failure; });
}

// ---- process-wide values -----------------------------------------------------------------

ConfigFile& CONFIG_FILE() {
  // The path is fixed by the first call; a later change of data_dir() has no effect on it.
  static ConfigFile file(data_dir() / "config.toml");
  return file;
}

Result<void> load_config() { return CONFIG_FILE().load(); }
Result<void> save_config() { return CONFIG_FILE().save(); }
Result<void> save_web_config(WebConfig web_config, bool save) {
  return CONFIG_FILE().save_web_config(std::move(web_config), save);
}
Result<std::vector<MountOptions>> get_mount_points_config() { return CONFIG_FILE().mount_points(); }
Result<WebConfig> get_web_config() { return CONFIG_FILE().web_config(); }

MountManager& MOUNT_MANAGER() {
  // CONFIG_FILE() is evaluated first, so the file object is complete before the manager and is
  // destroyed after it.
  static MountManager manager(CONFIG_FILE());
  return manager;
}

// Copies the options out of the manager's map, puts them into the config record and saves that
// record. If saving fails, the record in memory already holds the new list.
Result<void> save_mount_points_config(MountManager& manager) {
  std::vector<MountOptions> list = manager.mount_points().write([](MountPointMap& map) {
    std::vector<MountOptions> out;
    out.reserve(map.size());
    for (const auto& [key, entry] : map) out.push_back(entry.options);
    return out;
  });
  std::optional<std::vector<MountOptions>> mount_points;
  // With no mounts the optional stays empty, so the saved file has no mount_points key at all.
  if (!list.empty()) mount_points = std::move(list);
  if (auto r = manager.config_file().set_mount_points(std::move(mount_points)); !r) return r;
  return manager.config_file().save();
}

}  // namespace qv
