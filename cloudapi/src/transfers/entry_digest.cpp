/*
 * Hashes one byte range of an entry by reading it whole into memory, passing a read error on
 * unchanged.
 */
#include "transfers/entry_digest.h"

#include "crypt/stored_cipher.h"
#include "entry/entry_read.h"

namespace qv {

ApiTask<std::string> sha1_hex_of_entry_range(EntryHandle entry, std::uint64_t offset, std::uint64_t length) {
  auto bytes = co_await entry_lazy_read(std::move(entry), offset, length);
  if (!bytes) co_return fail(bytes.error());
  co_return sha1_hex(*bytes);
}

}  // namespace qv
