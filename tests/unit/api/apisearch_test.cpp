/*
 * Checks how SearchFolderAPI turns a folder's name into a search on the folder's parent. The
 * fixture registers one fake account in a ProviderTable and installs that table as the provider
 * lookup, so entry_api can resolve an entry back to the account. A listing goes from the search
 * folder to its parent's provider, runs that provider's search, and comes back through a name
 * filter. The fake records keywords and deletions, so the tests can tell which calls reached it.
 * The lookup outlives a single test, so SetUp installs it and TearDown clears it.
 */
#include <gtest/gtest.h>

#include "support/test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/apisearch.h"
#include "api/provider_registry.h"

namespace qv {
namespace {

using test::run_sync;

// A searchable account that returns fixed results and records what it was asked.
class SearchableAccount final : public CloudStorageApi {
 public:
  std::vector<std::string> result_names;
  // Mutable, like deletes, because the provider interface makes the recording methods const.
  mutable std::vector<std::string> keywords;
  mutable int deletes = 0;

  std::string diagnostic() const override { return "SearchableAccount"; }
  // A clone gets its own copy of the records, so calls made on it would not show up in the
  // fixture's keywords or deletes.
  CloudStorageApiHandle clone_box() const override {
    return std::make_shared<SearchableAccount>(*this);
  }
  std::string api_name() const override { return "百度网盘"; }
  std::string api_type() const override { return "baidupan"; }
  std::string api_user() const override { return "u1"; }
  std::string nick_name() const override { return {}; }
  std::string root_id() const override { return "/"; }
  DataSourceType data_source_type() const override { return DataSourceType::HttpUrl; }
  std::optional<HashType> hash_type() const override { return HashType::Md5; }
  Capabilities capabilities() const override {
    Capabilities c;
    c.is_cloud_api = c.can_search = true;
    return c;
  }
  // Shares its counter with delete_file, so a count of zero rules out both routes.
  ApiTask<void> delete_by_id(std::string, bool) const override {
    ++deletes;
    co_return Result<void>{};
  }
  ApiTask<void> delete_file(EntryHandle, bool) const override {
    ++deletes;
    co_return Result<void>{};
  }
  // Returns every fixed name whatever the keyword is, so any narrowing seen in a listing is the
  // work of SearchFolderAPI.
  ApiTask<std::vector<EntryHandle>> search(EntryHandle, std::string keyword) const override {
    keywords.push_back(keyword);
    std::vector<EntryHandle> out;
    for (const auto& n : result_names)
      out.push_back(entry_new(new_entry(std::nullopt, n, FileType::RegularFile, 1), *this));
    co_return out;
  }
};

class SearchFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    account = std::make_shared<SearchableAccount>();
    // Mixed case, a non-ASCII capital and a non-Latin name exercise the folding rules; the order
    // matters because listings are compared in order.
    account->result_names = {"report.docx", "Annual REPORT.pdf", "summary.txt", "CAFÉ.txt",
                             "报告2024.xlsx"};
    table = std::make_shared<ProviderTable>();
    table->add(account);
    set_provider_lookup(table);
    // Built from account, so the lookup leads from this folder to the fake's search.
    searched = entry_new(new_entry("/docs", "docs", FileType::Directory, 0), *account);
  }
  void TearDown() override { set_provider_lookup(nullptr); }

  // A null parent leaves the folder detached, which is how the orphan case is made.
  std::shared_ptr<Entry> search_folder(const std::string& name, EntryHandle parent,
                                       std::optional<std::string> custom = std::nullopt) {
    auto f = entry_new(new_entry(std::nullopt, name, FileType::Directory, 0), SearchFolderAPI());
    if (parent) entry_set_parent(*f, parent);
    set_locked_optional_text(f->cells().custom_data, custom);
    return f;
  }

  std::shared_ptr<SearchableAccount> account;
  std::shared_ptr<ProviderTable> table;
  EntryHandle searched;
};

TEST_F(SearchFolders, ListingRunsTheSearchAndFiltersByName) {
  struct Case {
    std::string folder_name;
    std::optional<std::string> custom_data;
    std::string keyword;
    std::vector<std::string> listed;
  };
  // "[Search]Report" sends "Report" with its case kept, then keeps names containing it without
  // regard to ASCII case, so "summary.txt" drops out. Only the exact custom data "content_search"
  // turns the filter off; "content_search2" does not. An empty keyword matches every name, and a
  // repeated prefix is stripped in full, so "[Search][Search]a" searches for "a".
  const std::vector<Case> cases = {
      {"[Search]Report", std::nullopt, "Report", {"report.docx", "Annual REPORT.pdf"}},
      {"[Search]Report",
       "content_search",
       "Report",
       {"report.docx", "Annual REPORT.pdf", "summary.txt", "CAFÉ.txt", "报告2024.xlsx"}},
      {"[Search]Report", "content_search2", "Report", {"report.docx", "Annual REPORT.pdf"}},
      {"[Search]",
       std::nullopt,
       "",
       {"report.docx", "Annual REPORT.pdf", "summary.txt", "CAFÉ.txt", "报告2024.xlsx"}},
      {"[Search][Search]a", std::nullopt, "a", {"Annual REPORT.pdf", "summary.txt", "CAFÉ.txt"}},
      {"plain txt", std::nullopt, "plain txt", {}},
      {"[Search]é", std::nullopt, "é", {}},         // only ASCII letters are folded
      {"[Search]É", std::nullopt, "É", {"CAFÉ.txt"}},
      {"[Search]caf", std::nullopt, "caf", {"CAFÉ.txt"}},
      {"[Search]报告", std::nullopt, "报告", {"报告2024.xlsx"}},
      {"[search]x", std::nullopt, "[search]x", {}},  // the prefix is exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder_name + " / " + c.custom_data.value_or("-"));
    // All cases share one account; without this the second case would see two keywords.
    account->keywords.clear();
    auto folder = search_folder(c.folder_name, searched, c.custom_data);
    auto r = run_sync(SearchFolderAPI().get_subfiles(folder, false));
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> names;
    for (const auto& e : *r) names.push_back(entry_name(*e));
    EXPECT_EQ(names, c.listed);
    // Comparing the whole vector also proves that one listing runs exactly one search.
    EXPECT_EQ(account->keywords, std::vector<std::string>{c.keyword});
  }
}

TEST_F(SearchFolders, ResultsStayEntriesOfTheSearchedProvider) {
  auto r = run_sync(SearchFolderAPI().get_subfiles(search_folder("[Search]report", searched), true));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->empty());
  // Compares handles, so the result must resolve to the registered object itself and not to an
  // equal clone.
  EXPECT_EQ(entry_api(*(*r)[0]), account);
}

TEST_F(SearchFolders, FailuresOfTheListing) {
  auto orphan = run_sync(SearchFolderAPI().get_subfiles(search_folder("[Search]x", nullptr), false));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(orphan.error().text(), "entry not found");

  // A search folder in "/" searches through the virtual root, which cannot search.
  auto root = entry_default();
  attr_set_name(root->cells().attrib, "/");
  auto in_root = run_sync(SearchFolderAPI().get_subfiles(search_folder("[Search]x", root), false));
  ASSERT_FALSE(in_root);
  EXPECT_EQ(in_root.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(in_root.error().text(), "search is not supported");
}

TEST_F(SearchFolders, DeletingThroughTheSearchProviderTouchesNothing) {
  auto folder = search_folder("[Search]report", searched);
  // The table holds only account, yet the folder must still resolve to a search provider.
  const auto api = entry_api(*folder);
  ASSERT_TRUE(api->is_search_api());
  EXPECT_TRUE(run_sync(api->delete_file(folder, true)));
  // Naming the same folder twice must succeed as well.
  EXPECT_TRUE(run_sync(api->delete_files({folder, folder}, false)));
  EXPECT_TRUE(run_sync(api->delete_by_id("/docs", false)));
  EXPECT_EQ(account->deletes, 0);

  // Every other change is refused by the defaults.
  auto renamed = run_sync(api->rename_file(folder, "x"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(), "not supported");
  auto searched_again = run_sync(api->search(folder, "x"));
  ASSERT_FALSE(searched_again);
  EXPECT_EQ(searched_again.error().text(), "search is not supported");
  EXPECT_EQ(run_sync(api->get_space_info(folder)).error().text(), "not supported");
}

TEST_F(SearchFolders, SearchFoldersAndTheirContentCountAsInSearchFolder) {
  auto folder = search_folder("[Search]report", searched);
  // The child belongs to the account, so only its parent link can make it count as search content.
  auto child = entry_new(new_entry("c", "report.docx", FileType::RegularFile, 1), *account);
  entry_set_parent(*child, folder);
  EXPECT_TRUE(entry_in_search_folder(*folder));
  EXPECT_TRUE(entry_in_search_folder(*child));
  EXPECT_FALSE(entry_in_search_folder(*searched));
  SearchFolderAPI api;
  EXPECT_TRUE(api.matches_account("SearchAPI", ""));
  EXPECT_FALSE(api.matches_account("SearchAPI", "u"));
  EXPECT_FALSE(api.matches_account("BaseFsApi", ""));
}

}  // namespace
}  // namespace qv
