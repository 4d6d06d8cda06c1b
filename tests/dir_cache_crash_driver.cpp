// Driver for the directory-cache crash test.
//   dir_cache_crash_driver write DIR   builds a deep cached tree, prints READY, then renames
//                                      and batch-moves it forever (until killed)
//   dir_cache_crash_driver check DIR   exits 0 when the database opens, passes its integrity
//                                      check and holds one whole state of the tree
#include <cstdio>
#include <set>
#include <string>

#include <fmt/format.h>

#include "api/api.h"
#include "api/provider_registry.h"
#include "store/dir_cache.h"

namespace {

using namespace qv;

// Both modes build on these two numbers: the writer makes the tree from them and the check derives
// its expected paths and row count, so a database written with other values fails the check.
constexpr int kDepth = 8;
constexpr int kFilesPerLevel = 25;

// A provider with fixed answers, enough to own the cached entries. Its type "Drive" and user "u"
// are the same values that the rename and the batch move below pass, so change them together.
class Account final : public CloudStorageApi {
 public:
  std::string diagnostic() const override { return "Account"; }
  CloudStorageApiHandle clone_box() const override { return std::make_shared<Account>(*this); }
  std::string api_name() const override { return "Drive"; }
  std::string api_type() const override { return "Drive"; }
  std::string api_user() const override { return "u"; }
  std::string nick_name() const override { return {}; }
  std::string root_id() const override { return "0"; }
  DataSourceType data_source_type() const override { return DataSourceType::HttpUrl; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override { return {}; }
  ApiTask<void> delete_by_id(std::string, bool) const override { co_return Result<void>{}; }
};

std::shared_ptr<Entry> make(const Account& api, const std::string& id, const std::string& name,
                            FileType type, EntryHandle parent) {
  auto e = entry_new(new_entry(id, name, type, 1), api);
  if (parent) entry_set_parent(*e, std::move(parent));
  return e;
}

// Returns only when the cache can't be created; otherwise the loop at the end runs until the
// process is killed.
int write_mode(const std::string& dir) {
  auto api = std::make_shared<Account>();
  auto table = std::make_shared<ProviderTable>();
  table->add(api);
  set_provider_lookup(table);
  DirCacheOptions o;
  o.db_dir = dir;
  o.persistence = [] { return true; };
  o.start_maintenance = false;
  auto cache = DirCache::create(std::move(o));
  if (!cache) {
    std::fprintf(stderr, "create failed: %s\n", cache.error().message().c_str());
    return 2;
  }
  auto& c = **cache;
  auto root = entry_default();
  attr_set_name(root->cells().attrib, "/");
  auto a = make(*api, "acct", "A", FileType::Directory, root);
  // The tree is cached from the top down: "/" lists A, "/A" lists t, and the loop below carries on
  // from "/A/t".
  c.put_folder("/", CachedFolder{{a}, file_time_now()});
  auto top = make(*api, "top", "t", FileType::Directory, a);
  c.merge_listing_into_cache("/A", {top}, false, false);
  auto box = make(*api, "box", "box", FileType::Directory, top);
  EntryHandle parent = top;
  std::string path = "/A/t";
  std::shared_ptr<Entry> d0;
  // Each pass lists one folder: the next directory down and its 25 files, with box added beside d0
  // at level 0. After the last pass path is "/A/t/d0/.../d7", which has no listing yet.
  for (int level = 0; level < kDepth; ++level) {
    auto next = make(*api, fmt::format("d{}", level), fmt::format("d{}", level),
                     FileType::Directory, parent);
    if (level == 0) d0 = next;
    std::vector<EntryHandle> listing;
    listing.reserve(kFilesPerLevel + 2);
    listing.push_back(next);
    if (level == 0) listing.push_back(box);
    for (int f = 0; f < kFilesPerLevel; ++f) {
      const auto name = fmt::format("f{}_{}", level, f);
      listing.push_back(make(*api, name, name, FileType::RegularFile, parent));
    }
    c.merge_listing_into_cache(path, listing, false, false);
    path += fmt::format("/d{}", level);
    parent = next;
  }
  // The deepest folder and box get empty listings, because the check expects both among the cached
  // folders.
  c.merge_listing_into_cache(path, {}, false, false);
  c.merge_listing_into_cache("/A/t/box", {}, false, false);
  // Flushed before READY, since a kill may follow as soon as that line is read and the check
  // accepts only the full tree.
  c.flush();
  std::puts("READY");
  std::fflush(stdout);
  // These two flags track where the tree is now, and the states repeat every four rounds: round 0
  // renames t to u, round 1 moves d0 into box, round 2 renames u back to t with d0 still boxed,
  // and round 3 moves d0 out again.
  bool at_t = true;
  bool in_box = false;
  for (unsigned long round = 0;; ++round) {
    const std::string r = at_t ? "/A/t" : "/A/u";
    if (round % 2 == 0) {
      const std::string to = at_t ? "/A/u" : "/A/t";
      attr_set_name(top->cells().attrib, at_t ? "u" : "t");
      c.rename_entry(r, to, at_t ? "u" : "t", "top", "Drive", "u", true, false);
      at_t = !at_t;
    } else {
      const std::string from = in_box ? r + "/box" : r;
      const std::string dest = in_box ? r : r + "/box";
      c.batch_move_entry({MovedItem{from + "/d0", "d0", true, "Drive", "u"}}, dest);
      in_box = !in_box;
    }
    c.flush();
    if (round % 10 == 0) {
      std::printf("ROUND %lu\n", round);
      std::fflush(stdout);
    }
  }
}

int check_mode(const std::string& dir) {
  // Opens the database file directly rather than through the cache. Write access lets SQLite roll
  // back or recover what a killed writer left, and without the create flag a missing file is an
  // error instead of a new empty database.
  auto conn = sqlite::Connection::open({std::filesystem::path(dir) / DIR_CACHE_DB_FILE,
                                        SQLITE_OPEN_READWRITE, 0600});
  if (!conn) {
    std::printf("open failed: %s\n", conn.error().message().c_str());
    return 1;
  }
  auto integrity = conn->prepare("PRAGMA integrity_check");
  // A failed step counts as Done, so an error here ends in the same failure as a bad report.
  if (!integrity || integrity->step().value_or(sqlite::Step::Done) != sqlite::Step::Row ||
      integrity->column_text(0) != "ok") {
    std::puts("integrity check failed");
    return 1;
  }
  std::set<std::string> paths;
  auto st = conn->prepare("SELECT path FROM cached_item");
  while (st && st->step().value_or(sqlite::Step::Done) == sqlite::Step::Row)
    paths.insert(st->column_text(0));
  const bool t = paths.contains("/A/t");
  const bool u = paths.contains("/A/u");
  // The rename has to be all or nothing: both roots present means it was half applied, and neither
  // means the tree was lost.
  if (t == u) {
    std::puts("neither or both tree roots cached");
    return 1;
  }
  const std::string r = t ? "/A/t" : "/A/u";
  // A kill may land before or after a batch move, so d0 inside or outside box is equally valid;
  // what is found here decides which full set of paths is required.
  const bool boxed = paths.contains(r + "/box/d0");
  std::set<std::string> want{"/A", r, r + "/box"};
  std::string p = boxed ? r + "/box" : r;
  for (int level = 0; level < kDepth; ++level) {
    p += fmt::format("/d{}", level);
    want.insert(p);
  }
  // The match is exact, 11 paths in all: "/A", the tree root, box and d0 to d7. A single folder
  // left under an old prefix therefore fails, as does a missing one.
  if (paths != want) {
    std::puts("cached folders are not one whole state:");
    for (const auto& x : paths) std::printf("  %s\n", x.c_str());
    return 1;
  }
  // The comparison yields 1 for a row whose parent folder isn't cached, so the sum counts orphans.
  auto files = conn->prepare(
      "SELECT COUNT(*), SUM(parent_id NOT IN (SELECT id FROM cached_item)) FROM files");
  if (!files || files->step().value_or(sqlite::Step::Done) != sqlite::Step::Row) return 1;
  // With 8 levels of 25 files and one directory each, this is 1 + 8 * 26 + 1 = 210 rows, the same
  // in each valid state because renames and moves neither add nor remove entries.
  const auto expected = 1 + kDepth * (kFilesPerLevel + 1) + 1;  // t, each level, box
  if (files->column_int64(0) != expected || files->column_int64(1) != 0) {
    std::printf("files rows %lld (want %d), orphans %lld\n",
                static_cast<long long>(files->column_int64(0)), expected,
                static_cast<long long>(files->column_int64(1)));
    return 1;
  }
  std::puts(boxed ? "OK boxed" : "OK");
  return 0;
}

}  // namespace

// Exit code 1 means the check found a bad database, while 2 means wrong usage or a writer that
// could not start.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s write|check DIR\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "write") return write_mode(argv[2]);
  if (mode == "check") return check_mode(argv[2]);
  return 2;
}
