// Placeholder definitions until this component is written.
#include "local_tmp_file.h"

namespace qv {

// Yields the error in place of a byte count, so a caller cannot mistake it for a write of zero
// bytes.
ApiTask<std::uint64_t> entry_write(EntryHandle, std::uint64_t, Bytes, std::uint64_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<void> entry_truncate_write(EntryHandle, std::uint64_t, std::uint64_t, std::uint32_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
// An error is returned rather than false; the two mean different things to a caller that tests the
// bool.
ApiTask<bool> entry_flush(EntryHandle, std::uint64_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<void> mark_entry_written(EntryHandle) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<void> set_file_size(VirtualFs&, std::uint64_t, std::uint64_t, std::uint32_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
// Returns without reading the entry and, being void, gives the caller no sign of whether anything
// was recorded. The same holds for the next function.
void entry_remember_replaced_id(const Entry&) {}
void entry_assign_upload_target(const Entry&) {}
ApiTask<EntryHandle> entry_create_file(EntryHandle, std::string, std::uint64_t, std::uint32_t, bool, bool) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<void> entry_close_handle(EntryHandle, std::uint64_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<void> entry_close_all_handles(VirtualFs&, EntryHandle) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<void> entry_delete(VirtualFs&, EntryHandle, bool) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
}  // namespace qv
