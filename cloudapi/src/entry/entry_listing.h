// Folder listings of entries: the provider listing merged with local temporary files, entries
// rebuilt from cached rows, and renaming and moving entries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.h"
#include "entry/entry.h"
#include "core/error.h"
#include "fs/fs.h"

namespace qv {

// Lists the folder at its provider, shows encrypted children through their decrypted views,
// maps and de-duplicates names, merges local entries and stores the result in the directory
// cache.
ApiTask<std::vector<EntryHandle>> fetch_subfiles(VirtualFs& fs, EntryHandle folder,
                                                 bool force_refresh, bool notify_changes);
// The folder's children: its cached listing whatever its age, else the provider's.
ApiTask<std::vector<EntryHandle>> entry_read_dir_poll(VirtualFs& fs, EntryHandle folder,
                                                      bool notify_changes);
// Sets shadow_id; with update_task also rewrites the upload-task row of the entry.
boost::asio::awaitable<void> entry_set_shadow_id(EntryHandle entry, std::string key, bool update_task);

struct EntryCacheRow;
// A live entry from a cached row under parent; NotFound "api not found for {}/{}"; none for a
// row of a stored item no listing shows.
Result<EntryHandle> new_from_entry_data(const EntryCacheRow& row, EntryHandle parent);
// The same with the row's provider already looked up (null: not registered).
Result<EntryHandle> new_from_entry_data(const EntryCacheRow& row, EntryHandle parent,
                                        const CloudStorageApiHandle& api);
// True when the entry is a decrypted view whose encrypted item has a stored password.
bool entry_can_lock(const Entry& entry);

// Removes trailing Unicode white space (leading white space stays).
std::string trim_trailing_white_space(std::string_view name);

ApiTask<void> entry_rename(VirtualFs& fs, EntryHandle entry, std::string new_name, bool notify_changes);
ApiTask<void> rename_api(std::string api_name, std::string api_user, std::string new_name, bool save);
ApiTask<void> entry_move(EntryHandle entry, EntryHandle dest_folder);
// A subfolder of folder named name (trailing white space removed under the Windows name
// mapping, windows_name_mapping()): an existing folder of that
// name with created false, else the provider's new folder with created true. An existing
// non-folder fails with NotADirectory "{} exists but not a directory".
ApiTask<std::pair<EntryHandle, bool>> entry_mkdir(VirtualFs& fs, EntryHandle folder, std::string name,
                                                  bool notify_changes);

// ---- seams --------------------------------------------------------------------------------

// The encrypted-folder code: the decrypted view of an entry whose name ends in ".qvcrypto".
using DecryptedViewFn = std::function<ApiTask<EntryHandle>(EntryHandle entry, std::string password)>;
void set_decrypted_view_function(DecryptedViewFn fn);
// Fails while no encrypted-folder code is installed.
ApiTask<EntryHandle> encrypt_entry_name(EntryHandle entry, std::string password);
// The failure of the decrypted-view function for a stored item no listing shows (a file an
// interrupted change left behind): the listings drop it.
AppError hidden_entry_error();
bool is_hidden_entry_error(const AppError& error);
// Whether encrypted-folder code is installed: without it every encrypted child is listed
// under its own name.
bool decrypted_views_available();

// The file-property store's folder password of a path (the store normalises the path); none
// while no store is installed.
using PathPasswordFn = std::function<std::optional<std::string>(std::string_view path)>;
void set_file_properties_password_function(PathPasswordFn fn);
std::optional<std::string> file_properties_password(std::string_view path);
// Whether the store holds a password for any path below a folder: only then can a listing of
// the folder or of one below it show a decrypted view. Without this function, whenever a
// password function is installed.
using PasswordsBelowFn = std::function<bool(std::string_view folder)>;
void set_file_properties_passwords_below_function(PasswordsBelowFn fn);
bool file_properties_passwords_below(std::string_view folder);

// The account registry as the cloud-folder rename needs it.
class CloudAccountFolders {
 public:
  virtual ~CloudAccountFolders() = default;
  // Under the record's write access: the folder path of the account, replaced by what f
  // returns (none: unchanged). Fails with NotFound when the account is not registered.
  virtual Result<void> update_folder_path(
      std::string_view api_name, std::string_view api_user,
      const std::function<Result<std::string>(const std::string& folder_path,
                                              const CloudStorageApi& provider)>& f) = 0;
  // Stores the cloud-account data again; with upload, marks it for the account service.
  virtual ApiTask<void> save_cloud_api_data_encrypted(bool upload) = 0;
};
void set_cloud_account_folders(std::shared_ptr<CloudAccountFolders> registry);

}  // namespace qv
