// Placeholder definitions until this component is written.
#include "api/parallel_download.h"

namespace qv {

ApiTask<bool> parallel_download_to_local(EntryHandle, std::string, std::shared_ptr<UploadTask>) { co_return false; }
}  // namespace qv
