// Placeholder definitions until this component is written.
#include "entry_listing.h"

namespace qv {

// The failure comes back as a Result value of kind Unsupported, not as an exception, so callers
// must check it before using the vector. No argument is read.
ApiTask<std::vector<EntryHandle>> fetch_subfiles(VirtualFs&, EntryHandle, bool, bool) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<std::vector<EntryHandle>> entry_read_dir_poll(VirtualFs&, EntryHandle, bool) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
// The return type carries no error, so a caller sees plain completion while the entry stays as it
// was.
boost::asio::awaitable<void> entry_set_shadow_id(EntryHandle, std::string, bool) { co_return; }
Result<EntryHandle> new_from_entry_data(const EntryCacheRow&, EntryHandle) { return fail(ErrorKind::Unsupported, "not built yet"); }
// Answers false whatever the entry is; the argument is not read.
bool entry_can_lock(const Entry&) { return false; }
ApiTask<void> entry_rename(VirtualFs&, EntryHandle, std::string, bool) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<void> rename_api(std::string, std::string, std::string, bool) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<void> entry_move(EntryHandle, EntryHandle) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
// The function passed in is dropped on return, not kept.
void set_decrypted_view_function(DecryptedViewFn) {}
ApiTask<EntryHandle> encrypt_entry_name(EntryHandle, std::string) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
void set_cloud_account_folders(std::shared_ptr<CloudAccountFolders>) {}
}  // namespace qv
