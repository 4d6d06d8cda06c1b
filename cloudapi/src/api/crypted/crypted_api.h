// The provider of entries inside an unlocked encrypted folder. It keeps no state: each
// decrypted entry carries its CryptedFile (the folder password, the base entry in the account
// that stores it, the block layer), and every operation goes on to the base entry's provider
// with stored names and stored bytes only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/api.h"
#include "core/sync.h"
#include "crypt/crypted_content.h"

namespace qv {

inline constexpr std::string_view kCryptedApiName = "CryptedAPI";

// The state of one decrypted entry; the base entry is CryptLink::underlying.
struct CryptedFile final : CryptLink {
  mutable Guarded<std::string> name;
  // Files only; one per stored file, shared by every view of it.
  std::shared_ptr<CryptedContent> content;
  // Handles open on the base file and the flags they were opened with: a re-encryption puts a
  // new stored file in place and opens them again on it.
  mutable Guarded<std::map<std::uint64_t, std::uint32_t>> handles;
};

class CryptedAPI final : public CloudStorageApi {
 public:
  std::string diagnostic() const override { return std::string(kCryptedApiName); }
  CloudStorageApiHandle clone_box() const override;

  std::string api_name() const override { return std::string(kCryptedApiName); }
  std::string api_type() const override { return std::string(kCryptedApiName); }
  std::string api_user() const override { return {}; }
  std::string nick_name() const override { return {}; }
  std::string root_id() const override { return {}; }
  DataSourceType data_source_type() const override { return DataSourceType::Virtual; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override;
  bool has_detail_properties(const Entry& entry) const override;
  // The base entry's details, its path put under the folder of the base entry's account.
  ApiTask<FileDetailProperties> get_file_detail_properties(EntryHandle entry) const override;

  ApiTask<EntryHandle> create_folder(EntryHandle parent, std::string name) const override;
  ApiTask<void> delete_file(EntryHandle entry, bool permanently) const override;
  ApiTask<void> delete_files(std::vector<EntryHandle> entries, bool permanently) const override;
  ApiTask<void> delete_by_id(std::string id, bool permanently) const override;
  ApiTask<void> rename_file(EntryHandle entry, std::string new_name) const override;
  ApiTask<void> move_file(EntryHandle entry, EntryHandle dest) const override;
  ApiTask<void> move_files(std::vector<EntryHandle> entries, EntryHandle dest) const override;
  ApiTask<std::vector<EntryHandle>> get_subfiles(EntryHandle folder, bool force_refresh) const override;
  ApiTask<EntryHandle> create_file(EntryHandle parent, std::string name, std::uint64_t fh,
                                   std::uint32_t open_flags, bool create_local) const override;
  ApiTask<void> open_file(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags) const override;
  ApiTask<void> close_file(EntryHandle entry, std::uint64_t fh) const override;
  ApiTask<void> flush(EntryHandle entry, std::uint64_t fh) const override;
  ApiTask<Bytes> lazy_read(EntryHandle entry, std::uint64_t offset, std::uint64_t length) const override;
  // An ordinary read of an open file's (the mount's level).
  ApiTask<Bytes> read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                      std::uint64_t length) const override;
  // The stored file is read at the caller's priority, so that its downloader counts the ranges
  // as handed out and reads ahead of them as for a read of the stored file itself.
  ApiTask<Bytes> read_at_priority(EntryHandle entry, std::uint64_t fh, std::uint64_t offset, std::uint64_t length,
                                  std::uint8_t priority) const override;
  ApiTask<std::uint64_t> write(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                               Bytes data) const override;
  ApiTask<void> truncate(EntryHandle entry, std::uint64_t fh, std::uint64_t size,
                         std::uint32_t flags) const override;
};

CloudStorageApiHandle new_crypted_api_handle();

// The decrypted entry of a base entry with a stored name, opened with password. InvalidData
// "invalid file name" or "invalid file name or password" when the name does not read back.
ApiTask<EntryHandle> open_crypted_entry(EntryHandle base, std::string password);

// The CryptedFile of a decrypted entry; none for any other entry.
std::shared_ptr<const CryptedFile> crypted_file_of(const Entry& entry);

// The file-property store's move of what it keeps under a path (a saved folder password) to
// another; installed at start-up, nothing is moved without it.
using StoredPathRenameFn = std::function<void(std::string_view old_path, std::string_view new_path)>;
void set_stored_path_rename_function(StoredPathRenameFn fn);

// The folder under the virtual root registered for an account (display name, user); none
// when it is not registered. The registry's unless another is set (none sets it back).
using AccountRootPathFn = std::function<std::optional<std::string>(std::string_view api_name, std::string_view api_user)>;
void set_account_root_path_function(AccountRootPathFn fn);

// Fills the seams through which the entry model and the listings reach encrypted folders.
void install_encrypted_folders();

}  // namespace qv
