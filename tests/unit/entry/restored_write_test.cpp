// Written files of an account that changes only by upload, restored after kill -9 and a new
// start: the temporary file of a change to an existing file holds only the written ranges, so
// its length is not the file's size. Every listing, look-up, read and upload afterwards must
// see the size the file had when it was closed.
#include <gtest/gtest.h>

#include <variant>

#include "entry/entry_read.h"
#include "entry/local_tmp_file.h"
#include "fs/fs_ops.h"
#include "support/upload_fixture.h"

namespace qv {
namespace {

using test::text;

struct Write {
  std::uint64_t offset;
  Bytes data;
};
struct Resize {
  std::uint64_t length;
};
using Change = std::variant<Write, Resize>;

// A recognisable content of n bytes.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed * 13 + i / 251) % 256);
  return out;
}

// before, with data laid over it at offset.
Bytes patched(Bytes before, std::uint64_t offset, const Bytes& data) {
  std::copy(data.begin(), data.end(), before.begin() + static_cast<std::ptrdiff_t>(offset));
  return before;
}

struct RestoreCase {
  std::string name;
  Bytes before;
  std::vector<Change> changes;
  Bytes after;
};

const std::vector<RestoreCase>& restore_cases() {
  static const Bytes big = pattern(300'000, 1);
  static const Bytes patch = pattern(7'000, 2);
  static const std::vector<RestoreCase> cases = {
      // The temporary file ends where the patch ends, far before the file's end.
      {"patched.bin", big, {Write{150'000, patch}}, patched(big, 150'000, patch)},
      {"append.txt", text("first line\n"), {Write{11, text("second line\n")}}, text("first line\nsecond line\n")},
      // A real truncation before the restart stays one.
      {"cut.txt", text("0123456789"), {Resize{4}}, text("0123")},
      {"cut-patched.txt", text("0123456789"), {Resize{8}, Write{2, text("ab")}}, text("01ab4567")},
      {"cut-grown.bin", text("0123456789"), {Resize{3}, Write{6, text("xy")}}, Bytes{'0', '1', '2', 0, 0, 0, 'x', 'y'}},
      {"grown.bin", text("abc"), {Resize{6}}, Bytes{'a', 'b', 'c', 0, 0, 0}},
  };
  return cases;
}

class RestoredWrites : public test::UploadFixture {
 protected:
  // open, the changes, close: as a front end makes them.
  void change(const std::string& path, const std::vector<Change>& changes) {
    auto opened = run(open_path(own_process_caller("dd"), *fs, path, 2));
    ASSERT_TRUE(opened) << opened.error().diagnostic();
    const auto fh = opened->first;
    for (const auto& c : changes) {
      if (const auto* w = std::get_if<Write>(&c)) {
        auto n = run(fs_write(*fs, fh, w->offset, w->data));
        ASSERT_TRUE(n) << n.error().diagnostic();
        EXPECT_EQ(*n, w->data.size());
      } else {
        ASSERT_TRUE(run(set_file_size(*fs, fh, std::get<Resize>(c).length, 0)));
      }
    }
    auto closed = run(close_file(*fs, fh, 0, false));
    ASSERT_TRUE(closed) << closed.error().diagnostic();
  }
  // The content read through a handle of the file at path.
  Bytes read_back(const std::string& path) {
    auto opened = run(open_path(own_process_caller("cat"), *fs, path, 0));
    EXPECT_TRUE(opened) << opened.error().diagnostic();
    if (!opened) return {};
    auto read = run(entry_read(opened->second, opened->first, 0, 1'000'000, std::nullopt, 1));
    EXPECT_TRUE(read) << read.error().diagnostic();
    EXPECT_TRUE(run(close_file(*fs, opened->first, 0, false)));
    return read ? *read : Bytes{};
  }
  // The size each listing of /docs shows for name.
  std::optional<std::uint64_t> listed_size(const std::string& name, bool force_refresh) {
    auto children = run(read_dir(std::nullopt, *fs, "/docs", force_refresh, false, false));
    EXPECT_TRUE(children);
    if (!children) return std::nullopt;
    for (const auto& c : *children)
      if (entry_name(*c) == name) return entry_size(*c);
    return std::nullopt;
  }
};

TEST_F(RestoredWrites, KeepTheirSizeThroughEveryListingAndUploadByteExact) {
  std::multimap<std::string, Bytes> expected;
  for (const auto& c : restore_cases()) {
    existing(c.name, c.before);
    change("/docs/" + c.name, c.changes);
    expected.emplace(c.name, c.after);
  }
  restart();
  ASSERT_EQ(upload_task_count(*manager), restore_cases().size());

  // Listings from the cache and from the provider, twice each: none may take the temporary
  // file's length for the size.
  for (const bool force_refresh : {false, true, false, true}) {
    for (const auto& c : restore_cases()) {
      SCOPED_TRACE(c.name + (force_refresh ? " (listed by the provider)" : " (listed from the cache)"));
      EXPECT_EQ(listed_size(c.name, force_refresh), c.after.size());
      auto found = run(find_by_path(*fs, "/docs/" + c.name, false, false));
      ASSERT_TRUE(found);
      EXPECT_EQ(entry_size(**found), c.after.size());
    }
  }
  for (const auto& c : restore_cases()) EXPECT_EQ(read_back("/docs/" + c.name), c.after) << c.name;

  upload_all();
  EXPECT_EQ(provider_files(), expected);
}

}  // namespace
}  // namespace qv
