/*
 * Answers whether an entry has one of six abilities, its own record going before its provider. The
 * short overload looks up the record and turns to the long one when there is none. A record
 * replaces the provider as a whole: a false in it is final, and the provider is not asked.
 */
#include "api/entry_properties.h"

#include "api/api.h"
#include "entry/entry.h"

namespace qv {

bool entry_properties_flag(const EntryProperties& props, EntryFlag flag) {
  switch (flag) {
    case EntryFlag::CanSearch: return props.can_search;
    case EntryFlag::HasDetailProperties: return props.has_detail_properties;
    case EntryFlag::CanOfflineDownload: return props.can_offline_download;
    case EntryFlag::SupportOfflineDownloadManagement:
      return props.support_offline_download_management;
    case EntryFlag::CanAddShareLink: return props.can_add_share_link;
    case EntryFlag::CanDeletePermanently: return props.can_delete_permanently;
  }
  // Reached for a value outside the enumerators; with no default case, a compiler can warn when a
  // new flag is left out.
  return false;
}

bool entry_flag(const Entry& entry, EntryFlag flag) {
  if (auto props = entry_properties(entry)) return entry_properties_flag(*props, flag);
  return entry_flag(entry, flag, std::nullopt, *entry_api(entry));
}

bool entry_flag(const Entry& entry, EntryFlag flag, const std::optional<EntryProperties>& props,
                const CloudStorageApi& api) {
  if (props) return entry_properties_flag(*props, flag);
  switch (flag) {
    case EntryFlag::CanSearch: return api.can_search();
    // Detail properties and offline downloads are asked for the entry itself.
    case EntryFlag::HasDetailProperties: return api.has_detail_properties(entry);
    case EntryFlag::CanOfflineDownload: return api.can_offline_download(entry);
    case EntryFlag::SupportOfflineDownloadManagement:
      return api.support_offline_download_management();
    case EntryFlag::CanAddShareLink: return api.can_add_share_link();
    case EntryFlag::CanDeletePermanently: return api.can_delete_permanently();
  }
  return false;
}

bool entry_has_detail_properties(const Entry& entry) {
  return entry_flag(entry, EntryFlag::HasDetailProperties);
}

}  // namespace qv
