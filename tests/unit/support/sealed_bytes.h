// Opens a stored encrypted file the way any reader of the format would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypt/crypt_format.h"

namespace qv::test {

// The plaintext of stored bytes under the password; none when they do not open.
inline std::optional<std::vector<std::uint8_t>> open_stored_bytes(const std::vector<std::uint8_t>& stored,
                                                                  const std::string& password) {
  if (stored.size() < CRYPT_HEADER_SIZE) return std::nullopt;
  auto keys = crypt_keys_from_header(password, std::span(stored.data(), CRYPT_HEADER_SIZE));
  if (!keys) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::uint64_t i = 0; keys->block_offset(i) < stored.size(); ++i) {
    const auto at = keys->block_offset(i);
    auto plain = open_crypt_block(*keys, i, std::span(stored.data() + at,
                                                      std::min(keys->stored_block_size, stored.size() - at)));
    if (!plain) return std::nullopt;
    out.insert(out.end(), plain->begin(), plain->end());
  }
  return out;
}

}  // namespace qv::test
