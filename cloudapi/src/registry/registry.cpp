/*
 * Keeps the running cloud accounts in step with two account files, one for accounts that sync and
 * one for local-only accounts. A reload reads both files, matches their records against the
 * entries by name and user, and then updates the root folders; a save goes the other way and
 * writes the entries back with encrypted logins. Each file also has a state of kept records and
 * damage: kept records let a save write back accounts that are not running, and damage blocks the
 * save. The end of the code creates the process-wide registry and installs it behind the lookup,
 * folder and saver hooks before the first reload.
 */
#include "registry/registry.h"
#include <algorithm>
#include <tuple>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/login_record.h"
#include "api/base_fs_api.h"
#include "config/settings.h"
#include "core/fs_util.h"
#include "core/logging.h"
#include "core/text.h"
#include "crypt/stored_cipher.h"
#include "registry/creators.h"
#include "store/core_registries.h"

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "cloudapi::cloud_apis";

CloudApiKey base_key() { return {std::string(BaseFsApi::kName), ""}; }

// "record 2 (line 14, dir_name \"/Docs\")": how log lines name an element of a file.
std::string describe_element(std::size_t index, const AccountFileRecord& item) {
  // The index counts from 0 and the text from 1, so index 1 is shown as "record 2".
  std::string out = fmt::format("record {} (line {}", index + 1, item.line);
  // Parsing without exceptions: malformed text gives a discarded value, for which is_object() is
  // false, so the log line simply lacks the dir_name.
  auto parsed = nlohmann::json::parse(item.raw, nullptr, false);
  if (parsed.is_object() && parsed.contains("dir_name") && parsed["dir_name"].is_string()) {
    out += ", dir_name " + debug_quote(parsed["dir_name"].get<std::string>());
  }
  return out + ")";
}

// One proxy of a stored downloader config, in object or array form (the password fifth).
bool seal_stored_proxy(nlohmann::ordered_json& proxy, const LocalKey& key) {
  nlohmann::ordered_json* password = nullptr;
  if (proxy.is_object() && proxy.contains("proxy_password")) password = &proxy["proxy_password"];
  if (proxy.is_array() && proxy.size() > 4) password = &proxy[4];
  // The result says whether the record changed. A missing or null password and one that already
  // carries the prefix count as unchanged, which lets kept_record_text return the original bytes.
  if (!password || !password->is_string()) return false;
  const std::string plain = password->get<std::string>();
  if (plain.starts_with(kSealedPasswordPrefix)) return false;
  auto sealed = seal_text(key, plain);
  // Never written in the clear: a password that cannot be sealed is left out.
  *password = sealed ? std::string(kSealedPasswordPrefix) + *sealed : std::string();
  return true;
}

// A kept record goes back as it was, except that a proxy password in the clear is sealed as in
// every record this build writes. Only a record that changes is written in a new layout.
std::string kept_record_text(const std::string& raw, const LocalKey& key) {
  // The ordered form keeps object members in the order of the file when the record has to be
  // dumped again. Text that does not parse is neither object nor array, leaves config null and is
  // returned as it came.
  auto record = nlohmann::ordered_json::parse(raw, nullptr, false);
  nlohmann::ordered_json* config = nullptr;
  if (record.is_object() && record.contains("downloader_config")) config = &record["downloader_config"];
  // In array form the downloader config is the fourth element, and within it the two proxies are
  // elements 6 and 7. A shorter array has nothing to seal.
  if (record.is_array() && record.size() > 3) config = &record[3];
  if (!config) return raw;
  bool changed = false;
  if (config->is_object()) {
    // The call stands to the left of || on purpose: with changed first, a sealed api_proxy would
    // short-circuit the test and leave the data_proxy password in the clear. The array branch
    // below relies on the same order.
    for (const char* name : {"api_proxy", "data_proxy"})
      if (config->contains(name)) changed = seal_stored_proxy((*config)[name], key) || changed;
  } else if (config->is_array()) {
    for (std::size_t i : {6U, 7U})
      if (config->size() > i) changed = seal_stored_proxy((*config)[i], key) || changed;
  }
  if (!changed) return raw;
  return indent_continuation(record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The saved record of a registered account, login unencrypted.
Result<CloudAPIConfig> account_record(const CloudApiRegistration& reg) {
  // The record is built from the live provider, not from the file, so tokens refreshed since the
  // last reload are what gets saved. Only a failing save_to_messagepack makes it fail.
  const CloudStorageApi& api = *reg.api;
  auto login = api.save_to_messagepack();
  if (!login) return fail(login.error());
  CloudAPIConfig c;
  c.login_info.name = api.api_name();
  c.login_info.username = api.api_user();
  c.login_info.login_msgpack = std::move(*login);
  c.dir_name = to_lossy_utf8(reg.root_path);
  // This flag later picks the file: write_set puts records with true into the cloud file and the
  // others into the local one.
  c.sync_to_cloud = !api.is_login_local_only();
  c.downloader_config = clone_downloader_config(api.downloader_config());
  // The two disk cache settings stand both in the downloader config and in the record itself;
  // copying them from the config keeps the two places equal.
  c.file_buffer_disk_cache_enabled = c.downloader_config->file_buffer_disk_cache_enabled;
  c.file_buffer_disk_cache_max_file_size = c.downloader_config->file_buffer_disk_cache_max_file_size;
  return c;
}

// The element a save writes for an account record: login encrypted, proxy passwords sealed.
Result<std::string> saved_element_text(const CloudAPIConfig& c, const std::string& password, const LocalKey& key) {
  // The plain login bytes are a precondition. Records from account_record have them, both those of
  // registered accounts and those kept by take_cloud_api.
  if (!c.login_info.login_msgpack) {
    return fail(ErrorKind::GeneralFailure, "save_cloudapi_data_to_local error login_msgpack is none");
  }
  // Works on a copy, so that the caller's record keeps its plain login and can be written again by
  // a later save.
  CloudAPIConfig record = c;
  record.login_info.login_info_string = encrypt_base64_with_password(*c.login_info.login_msgpack, password);
  // Cleared once the encrypted string is set, so the record handed to pretty_element holds the
  // login in encrypted form only.
  record.login_info.login_msgpack.reset();
  if (record.downloader_config) seal_proxy_passwords(*record.downloader_config, key);
  return pretty_element(record);
}

// Forgets the saved copy of one account. Records that could not be read have no key, never match
// here and so stay in the file.
void drop_kept(Guarded<AccountFileState>& state, const CloudApiKey& key) {
  state.write([&](AccountFileState& s) {
    std::erase_if(s.kept, [&](const KeptAccountRecord& k) { return k.key && *k.key == key; });
  });
}

}  // namespace

// Mixes the hash of the user into that of the name. The shifts of h make the result depend on
// which text is the name and which the user, so swapping the two normally gives another value.
std::size_t CloudApiKeyHash::operator()(const CloudApiKey& k) const noexcept {
  const std::size_t h = std::hash<std::string>{}(k.name);
  return h ^ (std::hash<std::string>{}(k.user) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Brings a stored dir_name into the form of a root path: "Docs" and "/Docs" both give "/Docs", and
// an empty name gives "/". Only one leading slash is taken off.
std::string account_root_path(std::string_view dir_name) {
  if (dir_name.starts_with('/')) dir_name.remove_prefix(1);
  std::string path = "/";
  path += dir_name;
  return path;
}

// May run repeatedly on the same config: a password that carries the prefix is skipped, so nothing
// is sealed twice. The config is changed in place, which is why saved_element_text calls it on a
// copy.
void seal_proxy_passwords(CloudAPIDownloaderConfig& config, const LocalKey& key) {
  for (auto* proxy : {&config.api_proxy, &config.data_proxy}) {
    if (!*proxy || !(*proxy)->proxy_password) continue;
    std::string& password = *(*proxy)->proxy_password;
    if (password.starts_with(kSealedPasswordPrefix)) continue;
    auto sealed = seal_text(key, password);
    // Never written in the clear: a password that cannot be sealed is left out.
    password = sealed ? std::string(kSealedPasswordPrefix) + *sealed : std::string();
  }
}

// The reverse of seal_proxy_passwords. A password without the prefix is taken as already open and
// left alone. The result is false if at least one sealed password could not be opened, but the
// loop still tries the other proxy.
bool open_proxy_passwords(CloudAPIDownloaderConfig& config, const LocalKey& key) {
  bool all = true;
  for (auto* proxy : {&config.api_proxy, &config.data_proxy}) {
    if (!*proxy || !(*proxy)->proxy_password) continue;
    std::string& password = *(*proxy)->proxy_password;
    if (!password.starts_with(kSealedPasswordPrefix)) continue;
    auto opened = open_sealed_text(key, std::string_view(password).substr(kSealedPasswordPrefix.size()));
    if (opened) {
      password = std::move(*opened);
    } else {
      // The sealed text stays in place. As it still has the prefix, the next save skips it and
      // writes it back unchanged, so a wrong key does not destroy the stored password.
      all = false;
    }
  }
  return all;
}

// An absent proxy means "leave as it is", so this function cannot clear one. The provider's whole
// config is cloned first because set_downloader_config takes a complete one, and the other
// settings have to survive.
void set_provider_proxies(const CloudStorageApi& provider, const std::optional<CloudAPIProxyInfo>& api_proxy,
                          const std::optional<CloudAPIProxyInfo>& data_proxy) {
  if (!api_proxy && !data_proxy) return;
  CloudAPIDownloaderConfig config = clone_downloader_config(provider.downloader_config());
  if (api_proxy) config.api_proxy = api_proxy;
  if (data_proxy) config.data_proxy = data_proxy;
  provider.set_downloader_config(std::move(config));
}

// The handle is taken by value, so the coroutine frame holds its own copy while on_loaded runs,
// even if the registry entry gets another provider meanwhile. The outcome of on_loaded is dropped.
asio::awaitable<void> on_loaded_task(CloudStorageApiHandle api, bool newly_added) {
  (void)co_await api->on_loaded(newly_added);
}

// ---- the registry ----

CloudApiRegistry::CloudApiRegistry(VerolinClient& client, std::shared_ptr<CloudRootFolders> folders)
    : client_(client), folders_(std::move(folders)) {
  // The base entry sits at "/" from the start. Reloads retain it by its name, take_cloud_api
  // refuses to remove it, and account_folder_gone leaves it out when looking for owners of a path.
  entries_.insert(base_key(), CloudApiRegistration{"/", get_base_fs_api(), nullptr});
}

// Gives nullptr when no entry has exactly this name and user.
CloudStorageApiHandle CloudApiRegistry::find(std::string_view api_name, std::string_view api_user) const {
  auto reg = entries_.get(CloudApiKey{std::string(api_name), std::string(api_user)});
  if (!reg) return nullptr;
  return reg->api;
}

std::optional<CloudApiRegistration> CloudApiRegistry::get(const CloudApiKey& key) const {
  return entries_.get(key);
}

std::vector<std::pair<CloudApiKey, CloudApiRegistration>> CloudApiRegistry::snapshot() const {
  return entries_.snapshot();
}

// Returns a copy of the state, so callers can walk its kept records while another task changes the
// stored one.
AccountFileState CloudApiRegistry::file_state(bool local_file) const {
  return local_file ? local_file_.get() : cloud_file_.get();
}

Result<std::vector<CloudAPIConfig>> CloudApiRegistry::collect_cloud_api_configs() const {
  auto entries = entries_.snapshot();
  std::vector<CloudAPIConfig> out;
  out.reserve(entries.size());
  for (const auto& [key, reg] : entries) {
    if (!reg.api->is_cloud_api()) continue;
    auto c = account_record(reg);
    // One account that cannot be recorded fails the whole collection. Skipping it instead would
    // let the save write a file without that account.
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  // The map's order follows key hashes; the files list the accounts by folder so that a save of
  // unchanged accounts writes the same bytes.
  std::sort(out.begin(), out.end(), [](const CloudAPIConfig& a, const CloudAPIConfig& b) {
    return std::tie(a.dir_name, a.login_info.name, a.login_info.username) <
           std::tie(b.dir_name, b.login_info.name, b.login_info.username);
  });
  return out;
}

Result<std::string> CloudApiRegistry::write_set(const std::vector<CloudAPIConfig>& all, bool local_file,
                                                const std::string& password, const LocalKey& key) const {
  std::vector<std::string> elements;
  for (const CloudAPIConfig& c : all) {
    // Equal flags mean the other file: a record with sync_to_cloud true is skipped when local_file
    // is true and written when it is false. Each account thus lands in exactly one of the two
    // files.
    if (c.sync_to_cloud == local_file) continue;
    auto element = saved_element_text(c, password, key);
    if (!element) return fail(element.error());
    elements.push_back(std::move(*element));
  }
  // What did not become a provider goes back as it was, and an account taken out for this run
  // as it was last saved, unless the account is registered now.
  for (const KeptAccountRecord& kept : file_state(local_file).kept) {
    // A registered account has been written from its live provider already; adding its kept copy
    // would put the same account into the files twice.
    if (kept.key && entries_.contains(*kept.key)) continue;
    // Accounts removed for this run carry a full record, which is encrypted anew with the current
    // password. The others only have their raw text from the file.
    if (kept.record) {
      auto element = saved_element_text(*kept.record, password, key);
      if (!element) return fail(element.error());
      elements.push_back(std::move(*element));
      continue;
    }
    elements.push_back(kept_record_text(kept.raw, key));
  }
  return pretty_array_of(elements);
}

// Writes both account files from one collected set of accounts. Password, records and local key
// are all obtained before the first write, so a failure in these steps leaves both files
// untouched.
asio::awaitable<Result<void>> CloudApiRegistry::save_cloudapi_data_to_local() {
  auto password = account_get_password(client_);
  if (!password) co_return fail(ErrorKind::GeneralFailure, "save_cloudapi_data_to_local error password is none");
  auto all = collect_cloud_api_configs();
  if (!all) co_return fail(all.error());
  const VerolinClient* client = &client_;
  auto load_key = [client] { return load_or_create_local_key(client->credential_key_path()); };
  auto key = co_await spawn_blocking(load_key);
  if (!key) co_return fail(key.error());
  for (const bool local_file : {true, false}) {
    const std::filesystem::path path = local_file ? client_.local_cloud_data_path() : client_.cloud_data_path();
    // A file that was unreadable or damaged at the last reload is not overwritten, since records
    // behind the damage were never read and would be lost. The check comes before each file's own
    // write.
    if (auto damage = file_state(local_file).damage) {
      co_return fail(ErrorKind::GeneralFailure,
                     fmt::format("{} could not be read ({}); it is left unchanged", path.string(), *damage));
    }
    auto text = write_set(*all, local_file, *password, *key);
    if (!text) co_return fail(text.error());
    // The lambda refers to path and text in this coroutine's frame. That holds because the write
    // is awaited at once, within the same pass of the loop. Mode 0600 gives access to the owner
    // only.
    auto write = [&path, &text] { return write_file_atomic(path, *text, 0600, true); };
    if (auto r = co_await spawn_blocking(write); !r) co_return fail(r.error());
  }
  co_return Result<void>{};
}

// Reads one account file into records to apply and the state that later saves depend on. Errors do
// not leave through the return value: they are logged and show up as damage or as kept records.
CloudApiRegistry::FileRead CloudApiRegistry::read_account_data_file(const std::filesystem::path& path,
                                                                    bool local_file) const {
  FileRead out;
  auto bytes = read_file(path);
  if (!bytes) {
    // A missing file is the normal first start: the state stays empty and without damage, so the
    // next save may create it. Any other read error is recorded as damage and blocks that save.
    if (bytes.error().os_code() == ENOENT) return out;
    out.state.damage = bytes.error().message();
    QV_LOG_ERROR(kTarget, "cloud account file {} cannot be read ({}); it is left unchanged",
                 path.string(), *out.state.damage);
    return out;
  }
  // Bytes that are not valid UTF-8 are replaced before parsing, so the reader gets well-formed
  // text in either case.
  const std::string text = is_valid_utf8(*bytes) ? std::move(*bytes) : to_lossy_utf8(*bytes);
  AccountFileContents contents = read_account_file(text);
  for (std::size_t i = 0; i < contents.records.size(); ++i) {
    AccountFileRecord& item = contents.records[i];
    if (!item.record) {
      QV_LOG_ERROR(kTarget, "cloud account file {} {} cannot be read, it is kept as it is: {}",
                   path.string(), describe_element(i, item), *item.error);
      // Kept without a key or a root path. The missing path matters in account_folder_gone, which
      // then cannot rule out that the folder belongs to this record.
      out.state.kept.push_back({std::nullopt, item.raw, std::nullopt});
      continue;
    }
    const CloudApiKey key{item.record->login_info.name, item.record->login_info.username};
    // Until it becomes a provider, the account is written back as it was.
    out.state.kept.push_back({key, item.raw, account_root_path(item.record->dir_name)});
    // Has to come after the kept record is stored, because item.raw and the record are moved from
    // here.
    out.records.push_back({std::move(*item.record), std::move(item.raw), local_file});
  }
  if (contents.damage) {
    out.state.damage = *contents.damage;
    QV_LOG_ERROR(kTarget,
                 "cloud account file {} is damaged ({}); {} record(s) before the damage are used, "
                 "the file is left unchanged",
                 path.string(), *contents.damage, contents.records.size());
  }
  return out;
}

// Starts on_loaded for the provider now in the registration. A run still going for an earlier
// provider is aborted first, so a registration tracks one unfinished task at a time.
void CloudApiRegistry::spawn_loaded(CloudApiRegistration& reg, const asio::any_io_executor& ex, bool newly_added) {
  if (reg.loaded_task && !reg.loaded_task->is_finished()) reg.loaded_task->abort();
  reg.loaded_task = std::make_shared<TaskHandle<void>>(spawn(ex, on_loaded_task(reg.api, newly_added)));
}

// Drops the entries that have no record with the same name and user and returns their root paths,
// so that the reload can remove the folders too. With an empty record list only the base entry
// remains.
std::vector<std::string> CloudApiRegistry::retain_apis_except_base(const std::vector<CloudAPIConfig>& records) {
  auto removed = entries_.retain([&](const CloudApiKey& key, const CloudApiRegistration&) {
    if (key.name == BaseFsApi::kName) return true;
    for (const CloudAPIConfig& r : records) {
      if (r.login_info.name == key.name && r.login_info.username == key.user) return true;
    }
    return false;
  });
  std::vector<std::string> paths;
  for (auto& [key, reg] : removed) paths.push_back(reg.root_path);
  return paths;
}

// Takes an account out of the registry and returns its registration, or nothing if there was none.
// The removal form decides what the next save does: after a permanent removal the account is gone
// from the files, otherwise it is written back from a kept record.
std::optional<CloudApiRegistration> CloudApiRegistry::take_cloud_api(std::string_view api_name,
                                                                     std::string_view api_user,
                                                                     AccountRemoval form) {
  const CloudApiKey key{std::string(api_name), std::string(api_user)};
  if (key == base_key()) return std::nullopt;
  auto removed = entries_.remove(key);
  if (form == AccountRemoval::Permanent) {
    // A removed account is not brought back by the saved copy of it.
    drop_kept(cloud_file_, key);
    // Both files are cleared, and this happens even when no entry was registered, so an account
    // that exists only as a saved copy can be removed permanently as well.
    drop_kept(local_file_, key);
    return removed;
  }
  if (!removed || !removed->api->is_cloud_api()) return removed;
  // The saves write only registered accounts: without a kept record the next save (another
  // account added, a token refreshed) would make this removal permanent.
  auto record = account_record(*removed);
  if (!record) {
    // The record read at the last reload, if any, stays kept.
    QV_LOG_WARN(kTarget, "the saved record of {} (user: {}) could not be kept: {}", key.name, key.user,
                record.error().message());
    return removed;
  }
  // Old copies go only after the new record has been made, so a failure above still leaves one to
  // write back. Clearing both files also covers an account whose sync flag, and with it its file,
  // has changed since.
  drop_kept(cloud_file_, key);
  drop_kept(local_file_, key);
  KeptAccountRecord kept{key, std::string(), removed->root_path, std::move(*record)};
  (kept.record->sync_to_cloud ? cloud_file_ : local_file_).write([&](AccountFileState& s) {
    s.kept.push_back(std::move(kept));
  });
  return removed;
}

// Adds the saved but not running accounts to the search for a free folder, which root_folders() is
// not asked about here. An account that is already registered gets the path unchanged.
asio::awaitable<std::string> CloudApiRegistry::find_cloud_root_folder(CloudStorageApiHandle api) const {
  std::string path = co_await root_folders()->find_cloud_root_folder(api);
  const CloudApiKey own{api->api_name(), api->api_user()};
  if (entries_.contains(own)) co_return path;
  for (const bool local_file : {false, true}) {
    for (const KeptAccountRecord& kept : file_state(local_file).kept) {
      if (!kept.root_path || !paths_equal(*kept.root_path, path)) continue;
      // The account's own saved copy is no rival, and a copy of a registered account no longer
      // speaks for it, since the live entry holds the current path.
      if (kept.key && (*kept.key == own || entries_.contains(*kept.key))) continue;
      // Say a kept account of another user holds "/OneDrive": the new one then gets the folder
      // name that includes its user, and the two do not collide when the kept account comes back.
      co_return account_root_path(cloud_root_folder_name(own.name, own.user, true));
    }
  }
  co_return path;
}

// Answers true only when it is certain that no account owns the path. Files not read yet, a
// damaged file or an unreadable record all give false, because an owner could be hidden there.
bool CloudApiRegistry::account_folder_gone(std::string_view path) const {
  if (!files_read_.load()) return false;
  const auto parts = path_components(path);
  auto lies_in = [&](std::string_view folder) {
    const auto root = path_components(folder);
    // Compares whole path components: "/Docs" covers "/Docs" and "/Docs/a" but not "/Docs2", which
    // a plain text prefix would accept. A folder without components covers nothing.
    return !root.empty() && root.size() <= parts.size() && std::equal(root.begin(), root.end(), parts.begin());
  };
  for (const auto& [key, reg] : snapshot()) {
    if (!(key == base_key()) && lies_in(reg.root_path)) return false;
  }
  for (const bool local_file : {false, true}) {
    const AccountFileState state = file_state(local_file);
    if (state.damage) return false;
    for (const KeptAccountRecord& kept : state.kept) {
      if (!kept.root_path || lies_in(*kept.root_path)) return false;
    }
  }
  return true;
}

// Lets f work out the new path from the current one and the provider. The entry is changed only if
// f succeeds; on an error the old path stays. Nothing is saved here, that is a separate call.
Result<void> CloudApiRegistry::update_folder_path(
    std::string_view api_name, std::string_view api_user,
    const std::function<Result<std::string>(const std::string&, const CloudStorageApi&)>& f) {
  const CloudApiKey key{std::string(api_name), std::string(api_user)};
  return entries_.with_value(key, [&](CloudApiRegistration* reg) -> Result<void> {
    if (!reg) return fail(ErrorKind::NotFound, fmt::format("{}/{} not found", api_name, api_user));
    auto path = f(reg->root_path, *reg->api);
    if (!path) return fail(path.error());
    reg->root_path = std::move(*path);
    return {};
  });
}

// Brings entries and root folders in line with the account files. First the files are read, then
// unlisted accounts are dropped, then each record is applied to the entries, and the folder
// changes queued on the way are carried out last. With strict set, a failed user request ends it
// before anything is changed.
asio::awaitable<Result<void>> CloudApiRegistry::reload_cloud_apis(bool strict) {
  const auto ex = co_await asio::this_coro::executor;
  const SystemSettings settings = system_settings_clone();
  if (settings.sync_with_cloud) {
    auto body = co_await account_api_user_request(client_);
    if (!body && strict) co_return fail(body.error());
    // Reading the user record joins with the account client; until then a reply counts as
    // unreadable and the local files rule.
  }

  const VerolinClient* client = &client_;
  auto load_key = [client] { return load_or_create_local_key(client->credential_key_path()); };
  auto key = co_await spawn_blocking(load_key);
  auto read_files = [this] {
    return std::pair(read_account_data_file(client_.cloud_data_path(), false),
                     read_account_data_file(client_.local_cloud_data_path(), true));
  };
  auto files = co_await spawn_blocking(read_files);
  // Both states are set before the records are applied, because the steps below drop kept records
  // from them and the final save consults them.
  cloud_file_.set(files.first.state);
  local_file_.set(files.second.state);
  files_read_.store(true);

  std::vector<SourceRecord> apply = std::move(files.first.records);
  // Records of the cloud file come first. If both files hold the same account, the local record is
  // applied second and meets the entry the first one may have made.
  for (auto& r : files.second.records) apply.push_back(std::move(r));
  std::vector<CloudAPIConfig> records;
  for (auto& s : apply) {
    // Without the local key the sealed passwords simply stay sealed and the accounts are still
    // applied.
    if (s.record.downloader_config && key && !open_proxy_passwords(*s.record.downloader_config, *key)) {
      QV_LOG_WARN(kTarget, "a proxy password of {} (user: {}) could not be decrypted", s.record.login_info.name,
                  s.record.login_info.username);
    }
    records.push_back(s.record);
  }

  std::vector<std::string> removals = retain_apis_except_base(records);
  struct Rename {
    std::string old_path, new_path;
    CloudStorageApiHandle api;
  };
  std::vector<Rename> renames;
  std::vector<std::pair<std::string, CloudStorageApiHandle>> additions;

  for (const SourceRecord& src : apply) {
    const CloudAPIConfig& rec = src.record;
    const CloudApiKey saved_key{rec.login_info.name, rec.login_info.username};
    CloudApiKey key_now = saved_key;
    const std::string root = account_root_path(rec.dir_name);
    // The callback below is a plain function, so it can neither await nor end the reload. It
    // reports through these two variables: create asks for a new registration, fatal ends the
    // reload after the callback returns.
    bool create = false;
    std::optional<AppError> fatal;
    entries_.with_value(key_now, [&](CloudApiRegistration* reg) {
      if (!reg) {
        create = true;
        return;
      }
      // With the folder unchanged the login decides: if the provider's current bytes equal the
      // decrypted stored ones there is nothing to do, and the running provider and its loaded task
      // are left alone.
      if (paths_equal(reg->root_path, root)) {
        auto current = reg->api->save_to_messagepack();
        if (!current) {
          fatal = AppError(ErrorKind::Other, fmt::format("save_to_messagepack failed for {} (user: {}): {}",
                                                         saved_key.name, saved_key.user, current.error().message()));
          return;
        }
        auto stored = decrypt_string_to_bytes(client_, rec.login_info.login_info_string);
        if (!stored) {
          fatal = AppError(ErrorKind::Other, fmt::format("decrypt_string_to_bytes failed for {} (user: {}): {}",
                                                         saved_key.name, saved_key.user, stored.error().message()));
          return;
        }
        if (*current == *stored) return;
      }
      // Some providers take a new login in place, which keeps the existing object. An update that
      // fails is logged and the provider goes on with what it has.
      if (reg->api->should_update_from_msgpack_config()) {
        auto bytes = decrypt_string_to_bytes(client_, rec.login_info.login_info_string);
        if (!bytes) {
          removals.push_back(reg->root_path);
          return;
        }
        if (auto u = reg->api->update_from_msgpack_config(*bytes); !u) {
          QV_LOG_ERROR(kTarget, "update_from_msgpack_config failed for {} (user: {}): {}", saved_key.name,
                       saved_key.user, u.error().message());
        }
        return;
      }
      auto created = create_api_from_config(client_, rec);
      if (!created || !*created) {
        if (!created) {
          QV_LOG_ERROR(kTarget, "create_api_from_config failed for {} (user: {}): {}", saved_key.name,
                       saved_key.user, created.error().message());
        }
        removals.push_back(reg->root_path);
        // No replacement could be built: the old folder is queued for removal and the code after
        // the callback takes the entry out and tries once more.
        create = true;
        return;
      }
      CloudStorageApiHandle api = **created;
      if (api->api_user() != key_now.user) {
        key_now.user = api->api_user();
        create = true;
        return;
      }
      reg->api = api;
      spawn_loaded(*reg, ex, false);
      if (!paths_equal(reg->root_path, root)) {
        // The entry gets its new path at once, while the folder tree needs awaiting and follows
        // after the loop. The old path is saved in the queue first because the next line
        // overwrites it.
        renames.push_back({reg->root_path, root, api});
        reg->root_path = root;
      }
    });
    if (fatal) co_return fail(std::move(*fatal));
    if (!create) continue;

    // Clears an entry whose replacement failed above. If the second try fails too, the account is
    // no longer registered, and write_set therefore puts its kept record back into the file.
    entries_.remove(key_now);
    auto created = create_api_from_config(client_, rec);
    if (!created) {
      QV_LOG_ERROR(kTarget, "create_api_from_config failed for {} (user: {}): {}", saved_key.name, saved_key.user,
                   created.error().message());
      continue;
    }
    // No error but no provider either: the record is passed over without a log line and stays
    // among the kept ones.
    if (!*created) continue;
    CloudStorageApiHandle api = **created;
    // The provider's own user is the one used in the key, since account_record saves that name and
    // the next reload looks for it.
    if (api->api_user() != key_now.user) key_now.user = api->api_user();
    CloudApiRegistration reg{root, api, nullptr};
    // Started before the insert, so that the registration copied into the map already carries the
    // task handle and a later spawn_loaded can abort it.
    spawn_loaded(reg, ex, false);
    entries_.insert(key_now, reg);
    additions.emplace_back(root, api);
    // Registered under the user its provider reports: the saved copy under the old key goes.
    if (!(key_now == saved_key)) drop_kept(src.local_file ? local_file_ : cloud_file_, saved_key);
  }

  auto folders = root_folders();
  // Removals run before additions on purpose. An account rebuilt at "/Docs" is in both lists; the
  // other way round its new folder would be deleted right after it was added.
  for (const std::string& path : removals) {
    auto parent = path_parent(path);
    if (!parent) co_return fail(ErrorKind::NotFound, fmt::format("delete {} error: parent path not found", path));
    auto name = path_name(path);
    if (!name) co_return fail(ErrorKind::NotFound, "file_name not found");
    co_await folders->remove_cloud_root_folder(*parent, to_lossy_utf8(*name));
  }
  for (const Rename& r : renames) {
    auto parent = path_parent(r.old_path);
    if (!parent) co_return fail(ErrorKind::NotFound, fmt::format("rename {} error: parent path not found", r.old_path));
    auto name = path_name(r.old_path);
    if (!name) co_return fail(ErrorKind::NotFound, "file_name not found");
    // A rename is done as a removal of the old folder and an addition at the new path with the new
    // provider, since the provider object has changed too.
    co_await folders->remove_cloud_root_folder(*parent, to_lossy_utf8(*name));
    (void)co_await folders->add_cloud_root_folder(r.new_path, r.api);
  }
  for (const auto& [path, api] : additions) {
    auto added = co_await folders->add_cloud_root_folder(path, api);
    if (!added) co_return fail(added.error());
  }
  (void)co_await save_cloudapi_data_to_local();
  // The result of the save is dropped, so a reload that was applied counts as a success even when
  // a file could not be written, for example because it is marked as damaged.
  co_return Result<void>{};
}

// Marks the cloud data as changed only after the files are written, and only if syncing is on and
// the caller asks for an upload. A failed save returns its error without the mark.
asio::awaitable<Result<void>> CloudApiRegistry::save_and_mark(bool upload) {
  if (auto saved = co_await save_cloudapi_data_to_local(); !saved) co_return saved;
  if (system_settings_clone().sync_with_cloud && upload) client_.set_cloud_data_changed(true);
  co_return Result<void>{};
}

// Registers a provider, or swaps it into the entry that already has its name and user. Such an
// entry keeps its folder, and root_path matters only for a new one. For a local-only login the
// save does not mark cloud data as changed.
asio::awaitable<Result<void>> CloudApiRegistry::add_cloud_api(CloudStorageApiHandle provider, std::string root_path) {
  const auto ex = co_await asio::this_coro::executor;
  const bool upload = !provider->is_login_local_only();
  const CloudApiKey key{provider->api_name(), provider->api_user()};
  const bool registered = entries_.with_value(key, [&](CloudApiRegistration* reg) {
    if (!reg) return false;
    // Logging in again must not lose the account's settings: the old provider's config is the base
    // and only proxies the new provider brings replace it. With an old api_proxy and a new
    // data_proxy, both are in the result.
    CloudAPIDownloaderConfig combined = clone_downloader_config(reg->api->downloader_config());
    const CloudAPIDownloaderConfig fresh = provider->downloader_config();
    if (fresh.api_proxy) combined.api_proxy = fresh.api_proxy;
    if (fresh.data_proxy) combined.data_proxy = fresh.data_proxy;
    reg->api = provider;
    // Set before spawn_loaded, so that on_loaded starts with the merged config.
    provider->set_downloader_config(std::move(combined));
    spawn_loaded(*reg, ex, true);
    return true;
  });
  if (!registered) {
    CloudApiRegistration reg{root_path, provider, nullptr};
    spawn_loaded(reg, ex, true);
    entries_.insert(key, reg);
    auto added = co_await root_folders()->add_cloud_root_folder(root_path, provider);
    // A folder that cannot be added ends the call here, before the files are saved.
    if (!added) co_return fail(added.error());
  }
  co_return co_await save_and_mark(upload);
}

// ---- the process-wide registry ----

namespace {

// The entries' view of the registry for renaming an account's folder.
class RegistryFolders final : public CloudAccountFolders {
 public:
  // Holds only a reference, so the registry has to outlive this object; CLOUD_APIS() gives one
  // that is never destroyed.
  explicit RegistryFolders(CloudApiRegistry& registry) : registry_(registry) {}
  Result<void> update_folder_path(
      std::string_view api_name, std::string_view api_user,
      const std::function<Result<std::string>(const std::string&, const CloudStorageApi&)>& f) override {
    return registry_.update_folder_path(api_name, api_user, f);
  }
  ApiTask<void> save_cloud_api_data_encrypted(bool upload) override { return registry_.save_and_mark(upload); }

 private:
  CloudApiRegistry& registry_;
};

// The registry as the provider lookup (the registry itself lives for the process).
class RegistryLookup final : public ProviderLookup {
 public:
  explicit RegistryLookup(const CloudApiRegistry& registry) : registry_(registry) {}
  CloudStorageApiHandle find(std::string_view name, std::string_view user) const override {
    return registry_.find(name, user);
  }

 private:
  const CloudApiRegistry& registry_;
};

}  // namespace

CloudApiRegistry& CLOUD_APIS() {
  // Built on the first call, and the language guarantees that concurrent first callers wait for
  // the same object. It is deliberately left undeleted, so hooks and tasks that refer to it stay
  // valid while the process shuts down.
  static CloudApiRegistry* registry = [] {
    auto folders = std::make_shared<VirtualRootFolders>(base_fs_api(), DIR_CACHE().root);
    return new CloudApiRegistry(VEROLIN_CLIENT(), std::move(folders));
  }();
  return *registry;
}

// Connects the registry to the rest of the program and loads the accounts. The lookup, folder and
// saver hooks are set before the reload, because the reload already creates providers and starts
// their on_loaded tasks.
asio::awaitable<Result<void>> start_cloud_accounts() {
  CloudApiRegistry& registry = CLOUD_APIS();
  set_provider_lookup(std::make_shared<RegistryLookup>(registry));
  set_cloud_account_folders(std::make_shared<RegistryFolders>(registry));
  // The saves run on this runtime's own context, not on the strand of this start-up task: the
  // saver stays installed for the life of the process, longer than the task's strand.
  auto& runtime_context =
      static_cast<asio::io_context&>(asio::query(co_await asio::this_coro::executor, asio::execution::context));
  set_cloud_account_saver([&runtime_context, &registry](bool upload) {
    // Detached: the caller of the saver does not wait and learns nothing of the outcome. The
    // lambda itself goes to co_spawn, which keeps it alive with its captures; an awaitable from a
    // temporary lambda would outlast them.
    asio::co_spawn(
        runtime_context,
        [&registry, upload]() -> asio::awaitable<void> {
          if (upload) {
            (void)co_await registry.save_and_mark(true);
          } else {
            (void)co_await registry.save_cloudapi_data_to_local();
          }
        },
        asio::detached);
  });
  // Without a restored login the accounts cannot be decrypted; they stay saved as they are.
  (void)co_await load_account_login_record(registry.client());
  // Not strict, so a failed user request at start-up does not keep the accounts in the files from
  // loading.
  co_return co_await registry.reload_cloud_apis(false);
}

asio::awaitable<Result<void>> add_cloud_api(CloudStorageApiHandle provider, std::string root_path) {
  co_return co_await CLOUD_APIS().add_cloud_api(std::move(provider), std::move(root_path));
}

// For callers that cannot act on a failed save; the result is dropped.
asio::awaitable<void> save_cloudapi_data_quietly(bool upload) {
  (void)co_await CLOUD_APIS().save_and_mark(upload);
}

}  // namespace qv
