// The provider of search-result folders: listing such a folder runs the search of the searched
// folder's provider; it keeps no state of its own.
#pragma once

#include "api/api.h"

namespace qv {

class SearchFolderAPI final : public CloudStorageApi {
 public:
  static constexpr std::string_view kName = "SearchAPI";
  static constexpr std::string_view kPrefix = "[Search]";
  static constexpr std::string_view kContentSearchMarker = "content_search";

  std::string diagnostic() const override { return "SearchFolderAPI"; }
  CloudStorageApiHandle clone_box() const override;

  std::string api_name() const override { return std::string(kName); }
  std::string api_type() const override { return std::string(kName); }
  std::string api_user() const override { return {}; }
  std::string nick_name() const override { return {}; }
  std::string root_id() const override { return {}; }
  DataSourceType data_source_type() const override { return DataSourceType::Virtual; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override;

  bool matches_account(std::string_view name, std::string_view user) const override;
  ApiTask<void> delete_file(EntryHandle entry, bool permanently) const override;
  ApiTask<void> delete_by_id(std::string id, bool permanently) const override;
  ApiTask<std::vector<EntryHandle>> get_subfiles(EntryHandle folder,
                                              bool force_refresh) const override;
};

// The keyword of a search folder's name: every leading "[Search]" stripped.
std::string search_keyword_of(std::string_view folder_name);
// Keeps the results whose name holds the keyword, ASCII letters folded.
std::vector<EntryHandle> filter_search_results(std::vector<EntryHandle> results,
                                               std::string_view keyword);

}  // namespace qv
