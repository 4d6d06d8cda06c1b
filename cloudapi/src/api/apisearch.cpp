/*
 * Turns the listing of a search folder into a search. The folder's name yields the keyword, its
 * parent entry yields the provider to ask, and the hits are then narrowed by name unless the
 * folder is marked as a content search. Both delete calls report success and change nothing.
 */
#include "api/apisearch.h"

namespace qv {

namespace {

template <class T>
ApiTask<T> ready(Result<T> result) {
  co_return result;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    // Bytes outside A to Z pass unchanged, so multi-byte UTF-8 characters stay intact and are
    // compared exactly.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

CloudStorageApiHandle SearchFolderAPI::clone_box() const {
  return std::make_shared<SearchFolderAPI>();
}

Capabilities SearchFolderAPI::capabilities() const {
  Capabilities c;
  c.is_search_api = true;
  c.is_login_local_only = true;
  c.bypass_dir_cache = true;
  c.support_http_download = true;
  return c;
}

bool SearchFolderAPI::matches_account(std::string_view name, std::string_view user) const {
  return name == kName && user.empty();
}

ApiTask<void> SearchFolderAPI::delete_file(EntryHandle, bool) const {
  return ready<void>(Result<void>{});
}

ApiTask<void> SearchFolderAPI::delete_by_id(std::string, bool) const {
  return ready<void>(Result<void>{});
}

std::string search_keyword_of(std::string_view folder_name) {
  // Repeated prefixes go too: "[Search][Search]cat" gives "cat".
  while (folder_name.starts_with(SearchFolderAPI::kPrefix))
    folder_name.remove_prefix(SearchFolderAPI::kPrefix.size());
  return std::string(folder_name);
}

std::vector<EntryHandle> filter_search_results(std::vector<EntryHandle> results,
                                               std::string_view keyword) {
  const auto lowered = ascii_lower(keyword);
  std::vector<EntryHandle> kept;
  for (auto& e : results) {
    // An empty keyword is found at position 0 of any name, so it keeps all results.
    if (ascii_lower(entry_name(*e)).find(lowered) != std::string::npos) kept.push_back(std::move(e));
  }
  return kept;
}

ApiTask<std::vector<EntryHandle>> SearchFolderAPI::get_subfiles(EntryHandle folder, bool) const {
  auto parent = entry_parent(*folder);
  if (!parent) co_return fail(ErrorKind::NotFound, "entry not found");
  auto keyword = search_keyword_of(entry_name(*folder));
  auto provider = entry_api(*parent);
  auto results = co_await provider->search(parent, keyword);
  if (!results) co_return results;
  // A content hit need not carry the keyword in its name, so the name filter would drop good
  // results.
  if (entry_custom_data(*folder) == std::optional<std::string>(kContentSearchMarker))
    co_return results;
  co_return filter_search_results(std::move(*results), keyword);
}

}  // namespace qv
