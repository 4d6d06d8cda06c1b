// Start-up of the readers and the disk buffer cache: the reader registry with its reaper, the
// disk-cache store with the settings applied and its scan.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "config/settings.h"

namespace qv {

// Creates and installs the registry and the store once, starts the reaper once, and applies
// the settings to the store (which spawns a scan). Safe to call again.
void start_readers_and_disk_cache(const SystemSettings& settings, const boost::asio::any_io_executor& ex);
// Applies changed settings to the store: root, byte limit, strategy, then a scan.
void apply_disk_cache_settings(const SystemSettings& settings, const boost::asio::any_io_executor& ex);
// Closes the registry at shutdown (the reaper ends at its next pass).
void close_entry_readers();
// For shutdown, before the mounts go: closes the registry and quits every reader, so that no
// read is left waiting on a provider (each pending read ends with an error at once) and later
// opens and reads fail.
void shut_down_entry_readers();

}  // namespace qv
