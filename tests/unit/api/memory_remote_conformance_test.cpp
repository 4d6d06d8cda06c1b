// The in-memory account of the unit tests, set to behave as a remote provider, in the
// conformance suite.
#include "api/provider_conformance.h"

namespace qv::test {
namespace {

// The account's state is a flat map from id to record, in which a record names its parent by id.
// tree(), put_file(), put_folder() and remove_item() each take account.mutex once and then call
// the `_locked` helpers, which take no lock themselves and so must be called with it held.
class MemoryRemoteAccount final : public ConformanceAccount {
 public:
  MemoryRemoteAccount() : provider_(std::make_shared<MemoryProvider>("MemRemote", "conformance")) {
    provider_->behave_as_remote();
  }
  CloudStorageApiHandle provider() override { return provider_; }

  AccountTree tree() override {
    MemoryAccount& account = provider_->account();
    std::lock_guard lock(account.mutex);
    AccountTree out;
    for (const auto& [id, file] : account.files) {
      if (id == "root") continue;
      // No path means that some folder above the item was erased, so the record is left out
      // although it is still in the map.
      auto path = path_locked(account, id);
      if (!path) continue;
      out[*path] = AccountItem{file.is_dir, file.is_dir ? Bytes{} : file.content};
    }
    return out;
  }
  void put_file(const std::string& path, const Bytes& content, std::optional<FileTime> write_time) override {
    MemoryAccount& account = provider_->account();
    std::lock_guard lock(account.mutex);
    const auto [parent, name] = split(path);
    const auto parent_id = id_locked(account, parent);
    // The parent folder must exist already: "a/b.txt" needs put_folder("a") first. A failed ASSERT
    // leaves the method here, before parent_id is dereferenced below.
    ASSERT_TRUE(parent_id) << path;
    const FileTime time = write_time ? *write_time : account.tick();
    // A changed file keeps its id, as a new revision does at a remote.
    if (auto existing = id_locked(account, path)) {
      account.files[*existing].content = content;
      account.files[*existing].write_time = time;
      return;
    }
    const auto id = std::to_string(account.next_id++);
    account.files[id] = MemoryFile{id, *parent_id, name, false, content, time};
  }
  void put_folder(const std::string& path) override {
    MemoryAccount& account = provider_->account();
    std::lock_guard lock(account.mutex);
    std::string at;
    // For "a/b" the walk looks at "a" and then at "a/b", adding just what is absent, so a repeated
    // call changes nothing. The lookup of `at` always finds an id, as `at` is either the top
    // folder or the part found or added one turn earlier.
    for (const auto& part : std::filesystem::path(path)) {
      const std::string next = at.empty() ? part.string() : at + "/" + part.string();
      if (!id_locked(account, next)) {
        const auto id = std::to_string(account.next_id++);
        account.files[id] = MemoryFile{id, *id_locked(account, at), part.string(), true, {}, account.tick()};
      }
      at = next;
    }
  }
  void remove_item(const std::string& path) override {
    MemoryAccount& account = provider_->account();
    std::lock_guard lock(account.mutex);
    if (auto id = id_locked(account, path)) account.files.erase(*id);
    // What hung below it can no longer be reached: tree() leaves it out.
  }

 private:
  // "a/b/c.txt" gives {"a/b", "c.txt"}; a name without a slash gets "" as its parent, which
  // id_locked() takes for the top folder.
  static std::pair<std::string, std::string> split(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
  }
  // The id at a path ("" is the top folder).
  static std::optional<std::string> id_locked(const MemoryAccount& account, const std::string& path) {
    std::string id = "root";
    if (path.empty()) return id;
    for (const auto& part : std::filesystem::path(path)) {
      std::optional<std::string> child;
      for (const auto& [fid, file] : account.files) {
        // The root record is never taken as a child, whatever parent it names. If two siblings
        // share a name, the later one in map order wins.
        if (file.parent_id == id && file.name == part.string() && fid != "root") child = fid;
      }
      if (!child) return std::nullopt;
      id = *child;
    }
    return id;
  }
  // Climbs the parent links and builds the path from its end. It stops at "root" or at an id that
  // is not in the map, so the links must not form a cycle.
  static std::optional<std::string> path_locked(const MemoryAccount& account, std::string id) {
    std::string path;
    while (id != "root") {
      auto it = account.files.find(id);
      if (it == account.files.end()) return std::nullopt;
      path = path.empty() ? it->second.name : it->second.name + "/" + path;
      id = it->second.parent_id;
    }
    return path;
  }

  std::shared_ptr<MemoryProvider> provider_;
};

INSTANTIATE_TEST_SUITE_P(MemoryRemote, ProviderConformance,
                         ::testing::Values(ProviderFixture{
                             "MemoryRemote",
                             [](const std::filesystem::path&) -> std::unique_ptr<ConformanceAccount> {
                               // The folder offered by the suite is not needed, since this
                               // account's items are held in memory.
                               return std::make_unique<MemoryRemoteAccount>();
                             },
                             {}}),
                         fixture_name);

}  // namespace
}  // namespace qv::test
