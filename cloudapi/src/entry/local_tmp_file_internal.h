// Steps shared by the temporary-file record and the entry operations built on it.
#pragma once

#include <cstdint>
#include <vector>

#include "entry/local_tmp_file.h"

namespace qv::detail {

struct CloseForDeleteOutcome {
  Result<void> result;
  // The temporary file itself was deleted (a later failure concerns the source).
  bool local_deleted = false;
};

// local_tmp_close_for_delete, telling how far it came.
boost::asio::awaitable<CloseForDeleteOutcome> close_for_delete(std::shared_ptr<LocalTmpFile> record,
                                                               std::vector<std::uint64_t> handles,
                                                               bool also_source, bool permanently);

// entry_create_local_file, telling whether this call attached the file.
ApiTask<bool> create_local_file(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags,
                                bool no_source);

// Forgets the stored file properties of a deleted entry through the installed hook.
void forget_file_properties(const Entry& entry);

}  // namespace qv::detail
