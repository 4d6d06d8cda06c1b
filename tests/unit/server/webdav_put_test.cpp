// WebDAV PUT onto files of an account that changes only by upload: the body the client sent is
// what the provider holds after the upload, whatever the file held before.
#include <gtest/gtest.h>

#include "server/webdav/dav_engine.h"
#include "store/file_properties.h"
#include "support/upload_fixture.h"

namespace qv::dav {
namespace {

// The whole body in one read, with its announced length.
class WholeBody final : public http::BodyReader {
 public:
  explicit WholeBody(std::string data) : data_(std::move(data)) {}
  boost::asio::awaitable<http::BodyChunk> read(std::size_t) override {
    // An empty body ends at the first read, without an empty chunk before it, while length() still
    // announces 0.
    if (given_ || data_.empty()) co_return std::optional<std::string>{};
    given_ = true;
    co_return std::optional<std::string>(data_);
  }
  std::optional<std::uint64_t> length() const override { return data_.size(); }

 private:
  std::string data_;
  bool given_ = false;
};

class DavPut : public test::UploadFixture {
 protected:
  void SetUp() override {
    test::UploadFixture::SetUp();
    FilePropertiesOptions options;
    options.data_dir = dir.path();
    auto created = FilePropertiesManager::create(std::move(options));
    ASSERT_TRUE(created) << created.error().diagnostic();
    properties = std::move(*created);
    properties->init_sqlite();
    // No limits are passed, so the engine runs with its defaults.
    engine = std::make_unique<DavEngine>(*fs, "/dav", *properties);
  }
  // Returns only the status. What was stored is checked at the provider.
  int put(const std::string& path, const std::string& body) {
    http::Request r;
    r.method = "PUT";
    r.path = r.target = "/dav" + path;
    r.body = std::make_shared<WholeBody>(body);
    return run(engine->handle(r, DavCredentials{"writer", "/", false, {}})).status;
  }
  std::unique_ptr<FilePropertiesManager> properties;
  std::unique_ptr<DavEngine> engine;
};

TEST_F(DavPut, APutOntoAnExistingFileLeavesExactlyItsBodyAtTheProvider) {
  struct Case {
    std::string name;
    std::string before;
    std::string body;
  };
  // Each row catches a different mistake: a shorter body must not keep the tail of the old one, a
  // body of equal size must still count as a change, and an empty body must truncate the file.
  const std::vector<Case> cases = {
      {"over-content.txt", "old content", "new"},
      {"onto-empty.txt", "", "new body"},
      {"same-size.txt", "abc", "xyz"},
      {"emptied.txt", "gone soon", ""},
      {"empty-onto-empty.txt", "", ""},
  };
  // Grows with each row and is compared in full, so a row also fails if it disturbs a file written
  // earlier or leaves an extra one at the provider.
  std::multimap<std::string, Bytes> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    existing(c.name, test::text(c.before));
    EXPECT_EQ(put("/docs/" + c.name, c.body), 204);
    // The provider sees the new content only through an upload, so this has to run before the
    // comparison.
    upload_all();
    expected.emplace(c.name, test::text(c.body));
    EXPECT_EQ(provider_files(), expected);
  }
}

}  // namespace
}  // namespace qv::dav
