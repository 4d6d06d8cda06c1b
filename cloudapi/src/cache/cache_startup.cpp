#include "cache/cache_startup.h"

#include <mutex>

#include "cache/disk_cache_store.h"
#include "cache/entry_reader.h"
#include "core/runtime.h"
#include "fs/fs.h"
#include "store/core_registries.h"
#include "store/dir_cache.h"

namespace qv {

void apply_disk_cache_settings(const SystemSettings& settings, const boost::asio::any_io_executor& ex) {
  auto store = disk_cache_store();
  if (!store) return;
  store->configure(disk_cache_location_or_default(settings).string(), settings.file_buffer_disk_cache_max_bytes,
                   settings.file_buffer_disk_cache_eviction_strategy);
  spawn(ex, store->scan()).detach();
}

void start_readers_and_disk_cache(const SystemSettings& settings, const boost::asio::any_io_executor& ex) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto store = std::make_shared<DiskCacheStore>(
        disk_cache_location_or_default(settings).string(), settings.file_buffer_disk_cache_max_bytes,
        [](std::string_view path) { return FILE_PROPERTIES_DB().effective_disk_cache_rules(path); });
    install_disk_cache_store(store);
    auto registry = std::make_shared<EntryReaderRegistry>();
    install_entry_reader_registry(registry);
    set_cloud_deletion_hook([](const std::string& parent, const std::string& name) {
      if (auto cache = DIR_CACHE().dir_cache) cache->remove_child_from_cache(parent, name, false, false);
    });
    start_entry_reader_reaper(registry, ex);
  });
  apply_disk_cache_settings(settings, ex);
}

void close_entry_readers() {
  if (auto registry = entry_reader_registry()) registry->close();
}

void shut_down_entry_readers() {
  if (auto registry = entry_reader_registry()) registry->shut_down();
}

}  // namespace qv
