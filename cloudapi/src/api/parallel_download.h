// Filling a local-folder upload's temporary file from an HTTP source in parallel ranges, with
// a progress sidecar that lets a later run resume.
#pragma once

#include <memory>
#include <string>

#include "api/api.h"
#include "entry.h"

namespace qv {

// True when the temporary file holds the complete content, false when the download does not
// qualify (nothing touched), an error when it failed (file and sidecar stay for a resume).
ApiTask<bool> parallel_download_to_local(EntryHandle entry, std::string temp_file_path,
                                         std::shared_ptr<UploadTask> task);

}  // namespace qv
