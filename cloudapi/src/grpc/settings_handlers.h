// The handlers that read and change the service settings. The mapping between the wire record
// and the stored one, and the check of a folder a caller names, are separate functions so that
// their rules are testable without a service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/settings.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace quorvalent {
class SystemSettings;
}

namespace qv::grpc {

void add_settings_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

// The optional caps on the two task counts (none: no cap).
struct TaskCaps {
  std::optional<std::uint64_t> preprocess;
  std::optional<std::uint64_t> transfer;
};

// The folders in use and their defaults, which the reply reports and the merge compares with.
struct SettingsFolders {
  std::filesystem::path temp_in_use;
  std::filesystem::path temp_default;
  std::filesystem::path dir_cache_in_use;
  std::filesystem::path data_dir;
  std::filesystem::path disk_cache_in_use;
  std::filesystem::path disk_cache_default;
};
SettingsFolders settings_folders(const SystemSettings& settings);

quorvalent::SystemSettings system_settings_reply(const SystemSettings& record, const TaskCaps& caps,
                                                 const SettingsFolders& folders);

// What a merge did beyond the record's fields.
struct SettingsChange {
  bool device_name_given = false;
  std::optional<bool> persistence_now;  // set when dir_cache_persistence changed
  bool dir_cache_folder_changed = false;
};

// Applies every present field of the message to the record.
SettingsChange merge_system_settings(SystemSettings& record, const quorvalent::SystemSettings& message,
                                     const TaskCaps& caps, const SettingsFolders& folders,
                                     const std::string& host_name);

// The folders of the message that would be stored as named (not cleared to a default, not equal
// to the folder in use), each with its field name.
struct NamedFolder {
  const char* field;
  std::filesystem::path path;
};
std::vector<NamedFolder> folders_to_store(const quorvalent::SystemSettings& message, const SettingsFolders& folders);

// A folder the service may fill and clean out as it likes: absolute, not "/", not the home
// folder, not the data directory (whose files a temporary-file clean would delete), not a file,
// and when it exists owned by this user with nothing below it owned by anyone else. Refusals are
// INVALID_ARGUMENT naming the field. Blocking: it walks an existing folder.
Reply<void> check_settings_folder(const NamedFolder& folder, const std::filesystem::path& data_dir,
                                  const std::optional<std::filesystem::path>& home);
// Creates a missing folder (and missing parents) with mode 0700.
Reply<void> make_settings_folder(const NamedFolder& folder);

}  // namespace qv::grpc
