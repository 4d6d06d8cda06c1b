// Placeholder definitions until this component is written.
#include "local_tmp_file.h"

namespace qv {

// Gives null whatever the entry and size, so a caller has to test the result before using it.
std::shared_ptr<LocalTmpFile> local_tmp_file_complete(EntryHandle, std::uint64_t) { return nullptr; }
std::shared_ptr<LocalTmpFile> local_tmp_file_reattach(EntryHandle, std::vector<ByteRange>, const Entry&) { return nullptr; }
// Empty for any file, in keeping with merge_written_range, which records nothing.
std::vector<ByteRange> written_ranges_copy(const LocalTmpFile&) { return {}; }
void merge_written_range(LocalTmpFile&, std::uint64_t, std::uint64_t) {}
void truncate_written_ranges(LocalTmpFile&, std::uint64_t) {}
// A value-initialised split, whatever range is asked about.
RangeSplit local_written_ranges_in(const LocalTmpFile&, std::uint64_t, std::uint64_t) { return {}; }
// The failure is the task's result, so a caller learns of it by awaiting the task and looking at
// the result. The shared pointer is taken by value and stays with the task until it is gone.
ApiTask<std::uint64_t> local_tmp_file_io(std::shared_ptr<LocalTmpFile>, std::uint64_t, Bytes, std::uint64_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<Bytes> local_tmp_read(std::shared_ptr<LocalTmpFile>, std::uint64_t, std::uint64_t, std::uint64_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<Bytes> lazy_read_with_local_ranges(std::shared_ptr<LocalTmpFile>, std::uint64_t, std::uint64_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<void> local_tmp_close(std::shared_ptr<LocalTmpFile>, std::uint64_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<void> local_tmp_close_for_delete(std::shared_ptr<LocalTmpFile>, std::vector<std::uint64_t>, bool, bool) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<void> local_tmp_truncate(std::shared_ptr<LocalTmpFile>, std::uint64_t, std::uint64_t, std::uint32_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
// Reports a failure and not success, so a caller cannot take its data for flushed.
ApiTask<void> local_tmp_flush(std::shared_ptr<LocalTmpFile>, std::uint64_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<void> local_tmp_rename(std::shared_ptr<LocalTmpFile>, std::string) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
// Carries its own message, which names the refused operation.
ApiTask<void> entry_create_local_file(EntryHandle, std::uint64_t, std::uint32_t, bool) { co_return fail(ErrorKind::Unsupported, "create_tmp_local_file is not supported for this api"); }
ApiTask<void> entry_bind_local_file(EntryHandle, std::string, std::vector<ByteRange>) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
}  // namespace qv
