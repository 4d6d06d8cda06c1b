// Names of entries in encrypted folders: the plaintext name sealed with the folder password
// under a fresh 8-byte salt (the stored-text cipher), written with the CJK name alphabet and
// followed by ".qvcrypto".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

inline constexpr std::string_view CRYPTED_NAME_MARKER = ".qvcrypto";
// The marker without its full stop: the extension of every stored name.
inline constexpr std::string_view CRYPTED_NAME_EXTENSION = "qvcrypto";

using NameSaltSource = std::function<std::array<std::uint8_t, 8>()>;

// The stored name of a plaintext name. Each call draws a new salt, so the same name gives a
// different stored name each time. A salt whose text would not read back (a text without a
// length marker whose last character is also a marker character) is replaced by a new one.
Result<std::string> encrypt_file_name(std::string_view name, std::string_view password);
// The same with the salts drawn from draw (tests fix them).
Result<std::string> encrypt_file_name(std::string_view name, std::string_view password, const NameSaltSource& draw);

// The plaintext name of a stored name, invalid UTF-8 replaced by U+FFFD. InvalidData
// "invalid file name" for a name that is not of the stored form, "invalid file name or
// password" when the cipher refuses it.
Result<std::string> decrypt_file_name(std::string_view stored, std::string_view password);
// The same for opening a stored item, whose name this system wrote as UTF-8: bytes that are
// not UTF-8 mean a wrong password whose noise happened to end in valid padding, and fail with
// "invalid file name or password".
Result<std::string> decrypt_own_file_name(std::string_view stored, std::string_view password);

}  // namespace qv
