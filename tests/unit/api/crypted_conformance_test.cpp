// The encrypted-folder provider in the conformance suite: the account is a local folder holding
// one encrypted folder, shown unlocked as "/Account". The fixture reads and changes the folder
// as a second reader of the stored form would: names and contents sealed with the password.
#include <filesystem>
#include <fstream>

#include <sodium.h>

#include "api/crypted/crypted_api.h"
#include "api/localfs/apilocalfile.h"
#include "api/provider_conformance.h"
#include "crypt/crypted_name.h"
#include "entry/entry_listing.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVaultPassword = "conformance vault";

// One derivation for every file the fixture writes: the files share the salt, each draws its
// own nonce.
Bytes stored_image(const Bytes& plain) {
  static const CryptKeys shared = new_crypt_keys(kVaultPassword);
  CryptKeys keys = shared;
  randombytes_buf(keys.nonce.data(), keys.nonce.size());
  std::copy(keys.nonce.begin(), keys.nonce.end(), keys.header.begin() + CRYPT_SALT_SIZE);
  Bytes out(keys.header.begin(), keys.header.end());
  for (std::uint64_t at = 0; at < plain.size(); at += keys.block_size) {
    const auto n = std::min<std::uint64_t>(keys.block_size, plain.size() - at);
    auto sealed = seal_crypt_block(keys, at / keys.block_size, std::span(plain.data() + at, n));
    out.insert(out.end(), sealed->begin(), sealed->end());
  }
  return out;
}

class CryptedFolderAccount final : public ConformanceAccount {
 public:
  explicit CryptedFolderAccount(fs::path top)
      : top_(std::move(top)), local_(std::make_shared<LocalFsAPI>(top_.string())) {
    install_encrypted_folders();
    stored_top_ = top_ / encrypt_file_name("Account", kVaultPassword).value();
    fs::create_directories(stored_top_);
  }
  ~CryptedFolderAccount() override {
    set_decrypted_view_function({});
    set_crypted_read_function({});
  }

  CloudStorageApiHandle provider() override { return local_; }

  ApiTask<EntryHandle> view_of_top(EntryHandle top) override {
    EntryAttr attr = new_entry(localfs_slash_form(stored_top_.string()), stored_top_.filename().string(),
                               FileType::Directory, 0);
    auto base = entry_new(std::move(attr), *local_);
    entry_set_parent(*base, top);
    co_return co_await open_crypted_entry(base, std::string(kVaultPassword));
  }

  AccountTree tree() override {
    AccountTree out;
    walk(stored_top_, "", out);
    return out;
  }

  void put_file(const std::string& path, const Bytes& content, std::optional<FileTime> write_time) override {
    const fs::path file = stored_path(path, true);
    FolderAccount(top_, local_).put_file(fs::relative(file, top_).string(), stored_image(content), write_time);
  }
  void put_folder(const std::string& path) override { fs::create_directories(stored_path(path, true)); }
  void remove_item(const std::string& path) override { fs::remove_all(stored_path(path, false)); }

 private:
  // The plaintext name of a stored one; a name that does not open shows as it is.
  std::string plain_name(const std::string& stored) {
    auto it = names_.find(stored);
    if (it != names_.end()) return it->second;
    auto name = decrypt_file_name(stored, kVaultPassword);
    return names_[stored] = name ? *name : stored;
  }

  // The stored path of a plaintext path; with make, components that are missing get new stored
  // names (the last one as it would be for a file).
  fs::path stored_path(const std::string& path, bool make) {
    fs::path at = stored_top_;
    for (const auto& part : fs::path(path)) {
      fs::path found;
      if (fs::is_directory(at)) {
        for (const auto& e : fs::directory_iterator(at)) {
          if (plain_name(e.path().filename().string()) == part.string()) found = e.path();
        }
      }
      if (found.empty()) {
        if (!make) return at / part;
        found = at / encrypt_file_name(part.string(), kVaultPassword).value();
      }
      at = found;
    }
    return at;
  }

  void walk(const fs::path& folder, const std::string& prefix, AccountTree& out) {
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string relative = prefix + plain_name(e.path().filename().string());
      if (e.is_directory()) {
        out[relative] = AccountItem{true, {}};
        walk(e.path(), relative + "/", out);
        continue;
      }
      const Bytes stored = file_content<Bytes>(e.path());
      out[relative] = AccountItem{false, plain_of(stored)};
    }
  }

  // The plaintext of a stored file; a file that does not open shows as its stored bytes.
  Bytes plain_of(const Bytes& stored) {
    if (stored.size() < CRYPT_HEADER_SIZE) return stored;
    const std::string header(stored.begin(), stored.begin() + CRYPT_HEADER_SIZE);
    auto it = keys_.find(header);
    if (it == keys_.end()) {
      auto keys = crypt_keys_from_header(kVaultPassword, std::span(stored.data(), CRYPT_HEADER_SIZE));
      if (!keys) return stored;
      it = keys_.emplace(header, std::move(*keys)).first;
    }
    const CryptKeys& keys = it->second;
    Bytes out;
    for (std::uint64_t i = 0; keys.block_offset(i) < stored.size(); ++i) {
      const auto at = keys.block_offset(i);
      auto plain = open_crypt_block(keys, i, std::span(stored.data() + at,
                                                       std::min(keys.stored_block_size, stored.size() - at)));
      if (!plain) return stored;
      out.insert(out.end(), plain->begin(), plain->end());
    }
    return out;
  }

  fs::path top_;
  std::shared_ptr<LocalFsAPI> local_;
  fs::path stored_top_;
  // Keys by stored header: each derivation is 100,000 rounds.
  std::map<std::string, CryptKeys> keys_;
  std::map<std::string, std::string> names_;
};

INSTANTIATE_TEST_SUITE_P(Crypted, ProviderConformance,
                         ::testing::Values(ProviderFixture{
                             "EncryptedFolder",
                             [](const fs::path& top) -> std::unique_ptr<ConformanceAccount> {
                               return std::make_unique<CryptedFolderAccount>(top);
                             },
                             // Stored names are about twice as long as their plaintext.
                             {100, true, true}}),
                         fixture_name);

}  // namespace
}  // namespace qv::test
