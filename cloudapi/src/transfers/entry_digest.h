// Digests of an entry's content for rapid-upload checks.
#pragma once

#include <cstdint>
#include <string>

#include "api/api.h"
#include "entry/entry.h"

namespace qv {

// SHA-1 of the bytes one read of length bytes at offset returns (fewer at the end of the
// content), as 40 lower-case hexadecimal digits; the read's error otherwise.
ApiTask<std::string> sha1_hex_of_entry_range(EntryHandle entry, std::uint64_t offset, std::uint64_t length);

}  // namespace qv
