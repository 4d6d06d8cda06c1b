// Secrets kept for this installation only: a random key in a file of the data folder (mode
// 0600, created once) and the authenticated cipher that seals texts with it
// (ChaCha20-Poly1305; stored as Base64 of nonce | cipher text | tag). A sealed text opens
// only with the same key file, and a damaged one never opens to garbage.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

using LocalKey = std::array<std::uint8_t, 32>;

// Reads the key file, creating it with a fresh random key when it is missing. Of two callers
// that create it at once, both end with the one key that reached the disk. A file of another
// size is an error (InvalidData) and stays as it is.
Result<LocalKey> load_or_create_local_key(const std::filesystem::path& file);

// An empty text seals to the empty text. None only when the library fails.
std::optional<std::string> seal_text(const LocalKey& key, std::string_view plain);
// None for anything that is not a text sealed with this key (or not UTF-8 once opened).
std::optional<std::string> open_sealed_text(const LocalKey& key, std::string_view sealed);

}  // namespace qv
