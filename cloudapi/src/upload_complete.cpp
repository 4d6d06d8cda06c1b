// Placeholder definitions until this component is written.
#include "upload_complete.h"

namespace qv {

boost::asio::awaitable<void> on_upload_complete(VirtualFs&, EntryHandle, bool) { co_return; }
ApiTask<void> import_file_to_disk_cache(EntryHandle, std::string) { co_return fail(ErrorKind::Unsupported, "not built yet"); }
}  // namespace qv
