// Base64 in the standard alphabet with "=" padding (RFC 4648), read strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);
// None unless the text is whole groups of four alphabet characters, padding only at the end.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace qv
