// Placeholder definitions until this component is written.
#include "entry_read.h"

namespace qv {

// Every read in this group ends in an Unsupported result instead of bytes, so an empty Bytes value
// is never handed out as if it were content.
ApiTask<Bytes> entry_read(EntryHandle, std::uint64_t, std::uint64_t, std::uint64_t, std::optional<std::uint64_t>, std::uint8_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<Bytes> entry_lazy_read(EntryHandle, std::uint64_t, std::uint64_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<void> entry_open_file(EntryHandle, std::uint64_t, std::uint32_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
// Asks the entry's API object for the source type and passes it on unchanged. The object is
// dereferenced without a null check, so the entry must have one.
DataSourceType entry_api_read_mode(const Entry& entry) { return entry_api(entry)->data_source_type(); }
ApiTask<Bytes> entry_cloud_read(EntryHandle, std::uint64_t, std::uint64_t, std::uint64_t, std::optional<std::uint64_t>, std::uint8_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<Bytes> entry_lazy_read_direct(EntryHandle, std::uint64_t, std::uint64_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<void> entry_open_file_direct(EntryHandle, std::uint64_t, std::uint32_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
ApiTask<void> entry_close(EntryHandle, std::uint64_t) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
}  // namespace qv
