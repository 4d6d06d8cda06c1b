// The process-wide directory cache and file-property store, created on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/dir_cache.h"
#include "store/file_properties.h"
#include "config/provider_tables.h"

namespace qv {

// dir_cache_persistence is set and the device power type is not 1.
bool dir_cache_persistence_enabled();

// The file-system object holding the directory cache; built by new_dir_cache on first use.
VirtualFs& DIR_CACHE();

// The file-property store; built on first use with its pool of 8 connections and its writer
// thread. Ends the service with "Failed to create sqlite pool for file_properties" when the
// pool cannot be built.
FilePropertiesManager& FILE_PROPERTIES_DB();
// The store when FILE_PROPERTIES_DB has built it, else none (never builds it).
FilePropertiesManager* file_properties_db_if_built();

// What the entry hook id_changed calls: the cached row (with persistence on) and the stored
// file properties follow the new id.
void on_entry_id_changed(const EntryKey& old_key, const EntryKey& new_key);

}  // namespace qv
