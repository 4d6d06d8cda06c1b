// Per-entry answers to six capability flags of the entry's provider.
#pragma once

#include <optional>

namespace qv {

class CloudStorageApi;
class Entry;

// When an entry carries this record, each flag replaces the provider's answer of the same name
// for that entry. The order is that of the directory cache's entry_properties columns.
struct EntryProperties {
  bool can_search = false;
  bool has_detail_properties = false;
  bool can_offline_download = false;
  bool support_offline_download_management = false;
  bool can_add_share_link = false;
  bool can_delete_permanently = false;
  bool operator==(const EntryProperties&) const = default;
};

// The six overridable flags.
enum class EntryFlag {
  CanSearch,
  HasDetailProperties,
  CanOfflineDownload,
  SupportOfflineDownloadManagement,
  CanAddShareLink,
  CanDeletePermanently,
};

bool entry_properties_flag(const EntryProperties& props, EntryFlag flag);

// The flag of the entry's record when it has one, else the answer of the entry's provider.
bool entry_flag(const Entry& entry, EntryFlag flag);
bool entry_has_detail_properties(const Entry& entry);
// The same with the entry's record and provider already looked up (many flags of one entry).
bool entry_flag(const Entry& entry, EntryFlag flag, const std::optional<EntryProperties>& props,
                const CloudStorageApi& api);

}  // namespace qv
