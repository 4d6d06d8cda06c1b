/*
 * Builds the process-wide directory cache and file-property store, each on its first use and once.
 * The cache gets its settings partly as functions, so it asks for the persistence switch and a
 * folder's lifetime when it needs them, the latter from the property store. A store that cannot be
 * created ends the process. Both objects are never deleted, so references to them stay good until
 * the process ends.
 */
#include "store/core_registries.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "api/api.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "config/settings.h"

namespace qv {

bool dir_cache_persistence_enabled() {
  const bool on = SYSTEM_SETTINGS().read([](const SystemSettings& s) { return s.dir_cache_persistence; });
  return on && DEVICE_POWER_TYPE() != 1;
}

VirtualFs new_dir_cache() {
  VirtualFs fs;
  auto root = entry_default();
  entry_set_attr(root->cells().attrib, new_entry(entry_id(*root), "/", FileType::Directory, 0));
  root->is_root = true;
  (void)entry_api(*root)->add_root_entry(root);
  fs.root = root;

  DirCacheOptions options;
  options.db_dir = dir_cache_db_dir(system_settings_clone());
  // The function itself is passed, not its result, so a changed setting takes effect while the
  // cache runs.
  options.persistence = dir_cache_persistence_enabled;
  options.lifetime_secs = [](const std::string& path) {
    return FILE_PROPERTIES_DB().get_effective_dir_cache_time_secs(path);
  };
  auto text = env_text("QUORVALENT_DIR_CACHE_MAX_ENTRIES");
  options.max_entries =
      parse_max_entries(text ? std::optional<std::string_view>(*text) : std::nullopt);
  auto cache = DirCache::create(std::move(options));
  if (!cache) {
    std::fprintf(stderr, "Failed to create pool.: %s\n", cache.error().message().c_str());
    std::exit(1);
  }
  fs.dir_cache = std::move(*cache);
  return fs;
}

VirtualFs& DIR_CACHE() {
  // The initialiser of a local static runs once, even when several threads arrive together; the
  // others wait for it.
  static VirtualFs* fs = [] {
    auto* built = new VirtualFs(new_dir_cache());
    set_process_vfs(built);
    return built;
  }();
  return *fs;
}

namespace {
// Set once the store is complete, so that file_properties_db_if_built can look without starting
// the build.
std::atomic<FilePropertiesManager*> built_file_properties{nullptr};
}  // namespace

FilePropertiesManager* file_properties_db_if_built() { return built_file_properties.load(); }

FilePropertiesManager& FILE_PROPERTIES_DB() {
  static FilePropertiesManager* manager = [] {
    FilePropertiesOptions options;
    options.data_dir = data_dir();
    auto key = load_or_create_password_key(options.data_dir);
    if (!key) {
      std::fprintf(stderr, "Failed to create sqlite pool for file_properties: %s\n",
                   key.error().message().c_str());
      std::exit(1);
    }
    options.password_key = *key;
    options.default_ttl_secs = [] {
      return SYSTEM_SETTINGS().read([](const SystemSettings& s) { return s.dir_cache_ttl_secs; });
    };
    options.low_power_device = [] { return DEVICE_POWER_TYPE() == 1; };
    auto created = FilePropertiesManager::create(std::move(options));
    if (!created) {
      std::fprintf(stderr, "Failed to create sqlite pool for file_properties: %s\n",
                   created.error().message().c_str());
      std::exit(1);
    }
    FilePropertiesManager* made = created->release();
    built_file_properties.store(made);
    return made;
  }();
  return *manager;
}

void on_entry_id_changed(const EntryKey& old_key, const EntryKey& new_key) {
  DIR_CACHE().dir_cache->change_entry_id(old_key, new_key);
  FILE_PROPERTIES_DB().move_internal_id(old_key, new_key);
}

}  // namespace qv
