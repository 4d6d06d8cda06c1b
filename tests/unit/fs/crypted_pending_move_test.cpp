// Files written through the layer into an unlocked encrypted folder of an account that changes
// only by upload: renamed or moved while their upload waits, the upload follows them, and the
// stored file ends where an uploaded file moved the same way would be; changed after their
// upload, the new stored file reaches the account by upload and replaces the old one whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "api/crypted/crypted_api.h"
#include "crypt/crypt_format.h"
#include "crypt/crypted_name.h"
#include "entry/entry_listing.h"
#include "support/sealed_bytes.h"
#include "support/upload_fixture.h"

namespace qv {
namespace {

const std::string kPendingVaultPassword = "pending vault";

Bytes pending_pattern(std::uint64_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::uint64_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>((k * 29 + seed) % 253);
  return out;
}

// The plaintext of stored bytes; none when they do not open under the folder password.
std::optional<Bytes> open_sealed(const Bytes& stored) {
  return test::open_stored_bytes(stored, kPendingVaultPassword);
}

// One stored file: the folder it is in ("Vault", "Other", "plain"), its name read with the
// folder password (the stored name itself when it does not read) and its content.
struct StoredItem {
  std::string folder;
  std::string name;
  Bytes content;
  bool operator<(const StoredItem& o) const { return std::tie(folder, name) < std::tie(o.folder, o.name); }
  bool operator==(const StoredItem& o) const { return folder == o.folder && name == o.name && content == o.content; }
};
void PrintTo(const StoredItem& i, std::ostream* os) {
  *os << i.folder << "/" << i.name << " (" << i.content.size() << " bytes)";
}

struct PendingMoveCase {
  std::string name;
  std::string from;  // the written file
  std::string to;
  // A file already stored at `to`, which the move replaces.
  bool replaces = false;
  // Where the stored file ends: its folder, and whether a fresh listing there shows it in clear.
  std::string folder;
  bool listed_in_clear = true;
};

class CryptedPendingMove : public test::UploadFixture {
 protected:
  void SetUp() override {
    test::UploadFixture::SetUp();
    install_encrypted_folders();
    for (const std::string folder : {"Vault", "Other"}) {
      const std::string stored = encrypt_file_name(folder, kPendingVaultPassword).value();
      folders[remote->add(docs_id, stored, true)] = folder;
      stored_folders.push_back(stored);
    }
    folders[remote->add(docs_id, "plain", true)] = "plain";
    set_file_properties_password_function([this](std::string_view path) -> std::optional<std::string> {
      for (const auto& stored : stored_folders)
        if (path.ends_with(stored)) return kPendingVaultPassword;
      return std::nullopt;
    });
  }
  void TearDown() override {
    test::UploadFixture::TearDown();
    set_file_properties_password_function({});
    set_decrypted_view_function({});
    set_crypted_read_function({});
  }

  void write_new(const std::string& path, const Bytes& data) {
    auto fh = run(create_file(own_process_caller("t"), *fs, path, kOpenWriteCreate));
    ASSERT_TRUE(fh) << path << ": " << fh.error().diagnostic();
    ASSERT_TRUE(run(fs_write(*fs, *fh, 0, data)));
    auto closed = run(close_file(*fs, *fh, 0, false));
    ASSERT_TRUE(closed) << closed.error().diagnostic();
  }
  // What a front end reads of the file at path, opened and closed as the mount does.
  Result<Bytes> read_through_layer(const std::string& path, std::uint64_t size) {
    auto opened = run(open_path(own_process_caller("t"), *fs, path, 0));
    if (!opened) return fail(opened.error());
    auto bytes = run(entry_read(opened->second, opened->first, 0, size + 1, std::nullopt, 1));
    (void)run(close_file(*fs, opened->first, 0, false));
    return bytes;
  }
  // The stored files of the three folders whose names read as one of names.
  std::vector<StoredItem> stored_named(const std::vector<std::string>& names) const {
    std::vector<StoredItem> out;
    std::lock_guard lock(remote->account().mutex);
    for (const auto& [id, f] : remote->account().files) {
      auto folder = folders.find(f.parent_id);
      if (folder == folders.end() || f.is_dir) continue;
      const std::string plain = decrypt_file_name(f.name, kPendingVaultPassword).value_or(f.name);
      if (std::ranges::find(names, plain) == names.end() && plain.find(".tmp~") == std::string::npos) continue;
      out.push_back({folder->second, plain, open_sealed(f.content).value_or(Bytes{})});
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string stored_name_in(const std::string& folder, const std::string& plain) const {
    std::lock_guard lock(remote->account().mutex);
    for (const auto& [id, f] : remote->account().files) {
      auto at = folders.find(f.parent_id);
      if (at != folders.end() && at->second == folder && decrypt_file_name(f.name, kPendingVaultPassword) == plain)
        return f.name;
    }
    return {};
  }

  std::map<std::string, std::string> folders;  // stored folder id -> its name in the layer
  std::vector<std::string> stored_folders;

  // Starts the waiting upload and holds it while the account receives it.
  void hold_upload_under_way() {
    remote->gate->held = true;
    const int begun = remote->gate->begun.load();
    step();
    pass();
    remote->gate->begun.wait(begun);
  }
};

const std::vector<PendingMoveCase>& pending_move_cases() {
  static const std::vector<PendingMoveCase> cases = {
      {"renamed in its folder", "/docs/Vault/draft.txt", "/docs/Vault/final.txt", false, "Vault"},
      {"saved over an existing file", "/docs/Vault/final.txt.swp", "/docs/Vault/final.txt", true, "Vault"},
      {"moved to another folder of the password", "/docs/Vault/draft.txt", "/docs/Other/draft.txt", false, "Other"},
      {"moved and renamed there", "/docs/Vault/draft.txt", "/docs/Other/final.txt", false, "Other"},
      {"moved over an existing file there", "/docs/Vault/draft.txt", "/docs/Other/draft.txt", true, "Other"},
      {"moved out to a plain folder", "/docs/Vault/draft.txt", "/docs/plain/draft.txt", false, "plain", false},
  };
  return cases;
}

// When the move comes: before the upload began, while the account receives it (under the
// name and in the folder it began with), or after it.
enum class MoveTime { Queued, UnderWay, Uploaded };

// Each case at each time: all end the same way, under the stored form of the new name in the
// new folder, with nothing left under the old one.
TEST_F(CryptedPendingMove, AMovedFileEndsUnderTheStoredFormOfItsNewPlaceWhetherOrNotItWasUploaded) {
  std::uint8_t seed = 1;
  for (const MoveTime time : {MoveTime::Queued, MoveTime::UnderWay, MoveTime::Uploaded}) {
    for (const auto& c : pending_move_cases()) {
      static constexpr const char* kTimes[] = {" while queued", " while uploaded", " after its upload"};
      SCOPED_TRACE(c.name + kTimes[static_cast<int>(time)]);
      // Each case works under names of its own.
      const std::string tag = " " + std::to_string(seed);
      const std::string from = c.from + tag;
      const std::string to = c.to + tag;
      const std::string from_name = std::string(*path_name(from));
      const std::string to_name = std::string(*path_name(to));
      const Bytes content = pending_pattern(70'000 + seed, seed);
      ++seed;
      if (c.replaces) {
        write_new(to, test::text("the file replaced"));
        upload_all();
      }
      write_new(from, content);
      ASSERT_EQ(upload_task_count(*manager), 1u);
      if (time == MoveTime::Uploaded) upload_all();
      if (time == MoveTime::UnderWay) hold_upload_under_way();

      Result<void> moved =
          c.replaces ? run(move_over_existing(own_process_caller("t"), *fs, to, from, to, false))
                     : run(rename_path(own_process_caller("t"), *fs, from, to, false));
      Result<Bytes> before = fail(ErrorKind::NotFound, "not moved");
      if (moved) before = read_through_layer(to, content.size());
      remote->gate->held = false;
      ASSERT_TRUE(moved) << moved.error().diagnostic();
      ASSERT_TRUE(before) << before.error().diagnostic();
      EXPECT_EQ(*before, content);
      wait_idle();
      upload_all();

      const std::string stored_as = c.listed_in_clear ? to_name : from_name;
      EXPECT_EQ(stored_named({from_name, to_name}), (std::vector<StoredItem>{{c.folder, stored_as, content}}));
      // The folder's listing shows the file once and nothing under the old name; read through
      // the layer it gives the written bytes. Moved out of its encrypted folder, the file keeps
      // its plain name until the folder is listed afresh, which shows it as it is stored.
      for (const bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "fresh listing" : "kept listing");
        const bool as_stored = fresh && !c.listed_in_clear;
        const std::string shown = as_stored ? stored_name_in(c.folder, from_name) : to_name;
        auto children = run(read_dir(std::nullopt, *fs, "/docs/" + c.folder, fresh, false, false));
        ASSERT_TRUE(children) << children.error().diagnostic();
        std::vector<std::string> names;
        for (const auto& child : *children) {
          const std::string n = entry_name(*child);
          if (n == from_name || n == to_name || n == shown || n.find(".tmp~") != std::string::npos)
            names.push_back(n);
        }
        EXPECT_EQ(names, std::vector<std::string>{shown});
        const std::string listed = "/docs/" + c.folder + "/" + shown;
        auto after = read_through_layer(listed, 2 * content.size());
        ASSERT_TRUE(after) << listed << ": " << after.error().diagnostic();
        EXPECT_EQ(*after, content);
      }
      EXPECT_EQ(fs->local_entries->size(), 0u);
    }
  }
}

// A waiting file deleted through the layer, before its upload began or while the account
// receives it: the upload is withdrawn, its temporary file goes, and the account and the
// folder's listings keep nothing of it.
TEST_F(CryptedPendingMove, ADeletedFileWaitingForItsUploadLeavesNothing) {
  const auto temporary_files = [this] {
    return std::distance(std::filesystem::directory_iterator(tmp_dir()), std::filesystem::directory_iterator());
  };
  for (const MoveTime time : {MoveTime::Queued, MoveTime::UnderWay}) {
    const std::string name = time == MoveTime::Queued ? "gone while queued.txt" : "gone while uploaded.txt";
    SCOPED_TRACE(name);
    const std::string path = "/docs/Vault/" + name;
    const auto kept_before = temporary_files();
    write_new(path, pending_pattern(70'000, 3));
    ASSERT_EQ(upload_task_count(*manager), 1u);
    if (time == MoveTime::UnderWay) hold_upload_under_way();
    auto entry = run(find_by_path(*fs, path, false, false));
    Result<void> gone = fail(ErrorKind::NotFound, "not found");
    if (entry) gone = run(delete_entry(own_process_caller("t"), *fs, *entry, false, false, false));
    remote->gate->held = false;
    ASSERT_TRUE(gone) << gone.error().diagnostic();
    wait_idle();
    upload_all();

    EXPECT_EQ(stored_named({name}), std::vector<StoredItem>{});
    EXPECT_EQ(temporary_files(), kept_before);
    for (const bool fresh : {false, true}) {
      auto children = run(read_dir(std::nullopt, *fs, "/docs/Vault", fresh, false, false));
      ASSERT_TRUE(children) << children.error().diagnostic();
      for (const auto& child : *children) EXPECT_NE(entry_name(*child), name) << (fresh ? "fresh" : "kept");
    }
    EXPECT_FALSE(run(find_by_path(*fs, path, false, false)));
  }
}

// A change of a stored encrypted file (all but the first re-encrypt it): applied through one
// handle, read back through it, then closed.
struct RewriteCase {
  std::string name;
  std::uint64_t stored;  // plaintext bytes uploaded before
  std::optional<std::uint64_t> new_length;  // a length change first
  std::uint64_t offset = 0;  // then a write of n bytes (none for 0)
  std::uint64_t n = 0;
};

const std::vector<RewriteCase>& rewrite_cases() {
  static const std::vector<RewriteCase> cases = {
      {"append at a block boundary", 65'536, std::nullopt, 65'536, 1'000},
      {"edit inside a stored block", 200'000, std::nullopt, 70'000, 10},
      {"append after a partial last block", 70'000, std::nullopt, 70'000, 5'000},
      {"shrink", 200'000, 30'000},
      {"grow from a partial last block", 70'000, 150'000},
      {"shrink then write on past the new end", 200'000, 100'000, 120'000, 40'000},
  };
  return cases;
}

Bytes rewritten(const RewriteCase& c, const Bytes& before, const Bytes& data) {
  Bytes out = before;
  if (c.new_length) out.resize(*c.new_length, 0);
  if (c.n > 0) {
    if (out.size() < c.offset + c.n) out.resize(c.offset + c.n, 0);
    std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(c.offset));
  }
  return out;
}

class CryptedStoredRewrite : public CryptedPendingMove {
 protected:
  std::ptrdiff_t temporary_files() const {
    return std::distance(std::filesystem::directory_iterator(tmp_dir()), std::filesystem::directory_iterator());
  }
  // The plaintext names of every stored file in Vault; a name that does not read counts as it
  // is stored.
  std::vector<std::string> vault_names() const {
    std::vector<std::string> out;
    std::lock_guard lock(remote->account().mutex);
    for (const auto& [id, f] : remote->account().files) {
      auto folder = folders.find(f.parent_id);
      if (folder != folders.end() && folder->second == "Vault" && !f.is_dir)
        out.push_back(decrypt_file_name(f.name, kPendingVaultPassword).value_or(f.name));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Applies the case through a handle opened for writing and reads the file back through it;
  // the handle stays open.
  std::uint64_t change(const std::string& path, const RewriteCase& c, const Bytes& data, const Bytes& expected) {
    auto opened = run(open_path(own_process_caller("t"), *fs, path, 2));
    EXPECT_TRUE(opened) << opened.error().diagnostic();
    if (!opened) return 0;
    const auto [fh, entry] = *opened;
    if (c.new_length) {
      auto cut = run(set_file_size(*fs, fh, *c.new_length, 0));
      EXPECT_TRUE(cut) << cut.error().diagnostic();
    }
    if (c.n > 0) {
      auto written = run(fs_write(*fs, fh, c.offset, data));
      EXPECT_TRUE(written) << written.error().diagnostic();
    }
    auto back = run(entry_read(entry, fh, 0, expected.size() + 1, std::nullopt, 1));
    EXPECT_TRUE(back) << back.error().diagnostic();
    if (back) {
      EXPECT_EQ(*back, expected);
    }
    return fh;
  }
};

// The new stored file travels by upload like any written file and takes the old one's place:
// the account then holds one file of the name, which reads as the changed content, and no
// temporary file is left.
TEST_F(CryptedStoredRewrite, AChangedStoredFileReachesTheAccountWholeByUpload) {
  std::vector<std::string> names;
  std::uint8_t seed = 1;
  for (const auto& c : rewrite_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = "/docs/Vault/" + c.name;
    const Bytes before = pending_pattern(c.stored, seed);
    const Bytes data = pending_pattern(c.n, static_cast<std::uint8_t>(seed + 100));
    const Bytes expected = rewritten(c, before, data);
    ++seed;
    write_new(path, before);
    upload_all();
    names.push_back(c.name);
    std::sort(names.begin(), names.end());
    const auto kept_before = temporary_files();

    const std::uint64_t fh = change(path, c, data, expected);
    ASSERT_NE(fh, 0u);
    auto closed = run(close_file(*fs, fh, 0, false));
    ASSERT_TRUE(closed) << closed.error().diagnostic();
    wait_idle();
    upload_all();

    EXPECT_EQ(stored_named({c.name}), (std::vector<StoredItem>{{"Vault", c.name, expected}}));
    EXPECT_EQ(vault_names(), names);
    // The folder's listing, kept and fresh, shows the file under its name, read as changed.
    for (const bool fresh : {false, true}) {
      SCOPED_TRACE(fresh ? "fresh listing" : "kept listing");
      auto children = run(read_dir(std::nullopt, *fs, "/docs/Vault", fresh, false, false));
      ASSERT_TRUE(children) << children.error().diagnostic();
      std::vector<std::string> shown;
      for (const auto& child : *children) shown.push_back(entry_name(*child));
      std::sort(shown.begin(), shown.end());
      EXPECT_EQ(shown, names);
      auto after = read_through_layer(path, expected.size());
      ASSERT_TRUE(after) << after.error().diagnostic();
      EXPECT_EQ(*after, expected);
    }
    EXPECT_EQ(fs->local_entries->size(), 0u);
    EXPECT_EQ(temporary_files(), kept_before);
  }
}

// Killed before the changed file was closed, the service never uploads what it had re-encrypted:
// after the restart the account's file is the uploaded one, whole. (The layer is not read back:
// this process still holds the killed one's state of the file, which a real kill takes along.)
TEST_F(CryptedStoredRewrite, AKillBeforeTheCloseLeavesTheUploadedFile) {
  const RewriteCase& c = rewrite_cases().back();
  const std::string path = "/docs/Vault/killed.bin";
  const Bytes before = pending_pattern(c.stored, 7);
  const Bytes data = pending_pattern(c.n, 8);
  write_new(path, before);
  upload_all();
  ASSERT_NE(change(path, c, data, rewritten(c, before, data)), 0u);
  restart();
  upload_all();

  EXPECT_EQ(stored_named({"killed.bin"}), (std::vector<StoredItem>{{"Vault", "killed.bin", before}}));
  EXPECT_EQ(vault_names(), std::vector<std::string>{"killed.bin"});
}

// Killed while uploads wait, new files and changed ones, the service uploads them after the
// restart: the account holds each once, sealed as written, and the folder lists it by its name.
TEST_F(CryptedStoredRewrite, UploadsWaitingAtAKillEndAfterTheRestart) {
  const RewriteCase& c = rewrite_cases().back();
  const Bytes before = pending_pattern(c.stored, 11);
  const Bytes data = pending_pattern(c.n, 12);
  const Bytes changed = rewritten(c, before, data);
  const Bytes fresh = pending_pattern(90'000, 13);
  write_new("/docs/Vault/changed.bin", before);
  upload_all();
  const std::uint64_t fh = change("/docs/Vault/changed.bin", c, data, changed);
  ASSERT_NE(fh, 0u);
  auto closed = run(close_file(*fs, fh, 0, false));
  ASSERT_TRUE(closed) << closed.error().diagnostic();
  write_new("/docs/Vault/new.bin", fresh);
  ASSERT_EQ(upload_task_count(*manager), 2u);
  restart();
  upload_all();

  EXPECT_EQ(stored_named({"changed.bin", "new.bin"}),
            (std::vector<StoredItem>{{"Vault", "changed.bin", changed}, {"Vault", "new.bin", fresh}}));
  EXPECT_EQ(vault_names(), (std::vector<std::string>{"changed.bin", "new.bin"}));
  auto children = run(read_dir(std::nullopt, *fs, "/docs/Vault", false, false, false));
  ASSERT_TRUE(children) << children.error().diagnostic();
  std::vector<std::string> shown;
  for (const auto& child : *children) shown.push_back(entry_name(*child));
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"changed.bin", "new.bin"}));
}

// A file deleted while a handle still has it open keeps working through that handle, as on a
// local disk, in a plain folder as in an encrypted one; the close then leaves nothing behind.
TEST_F(CryptedStoredRewrite, ADeletedFileStillOpenWorksThroughItsHandleUntilTheClose) {
  for (const std::string folder : {"plain", "Vault"}) {
    SCOPED_TRACE(folder);
    const std::string path = "/docs/" + folder + "/open.bin";
    const Bytes content = pending_pattern(100'000, 21);
    const auto kept_before = temporary_files();
    auto fh = run(create_file(own_process_caller("t"), *fs, path, kOpenWriteCreate));
    ASSERT_TRUE(fh) << fh.error().diagnostic();
    ASSERT_TRUE(run(fs_write(*fs, *fh, 0, content)));
    auto entry = run(find_by_path(*fs, path, false, false));
    ASSERT_TRUE(entry) << entry.error().diagnostic();
    auto gone = run(delete_entry(own_process_caller("t"), *fs, *entry, false, false, false));
    ASSERT_TRUE(gone) << gone.error().diagnostic();
    EXPECT_FALSE(run(find_by_path(*fs, path, false, false)));
    auto more = run(fs_write(*fs, *fh, content.size(), test::text("tail")));
    EXPECT_TRUE(more) << more.error().diagnostic();
    Bytes expected = content;
    for (char ch : std::string("tail")) expected.push_back(static_cast<std::uint8_t>(ch));
    auto back = run(entry_read(*entry, *fh, 0, expected.size() + 1, std::nullopt, 1));
    ASSERT_TRUE(back) << back.error().diagnostic();
    EXPECT_EQ(*back, expected);
    auto closed = run(close_file(*fs, *fh, 0, false));
    ASSERT_TRUE(closed) << closed.error().diagnostic();
    EXPECT_TRUE(*closed);
    wait_idle();
    upload_all();
    EXPECT_EQ(stored_named({"open.bin"}), std::vector<StoredItem>{});
    EXPECT_EQ(temporary_files(), kept_before);
  }
}

}  // namespace
}  // namespace qv
