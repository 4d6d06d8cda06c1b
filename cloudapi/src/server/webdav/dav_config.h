// The WebDAV server's user table and its file webdav_config.json in the data directory: the
// eight switches and the users, loaded once at start-up and saved after every change.
//
// Passwords are kept only as salted PBKDF2 hashes. A file that still holds a password in clear
// is read once, the entry is hashed in memory and the file is written back hashed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/webdav_switches.h"
#include "core/error.h"
#include "core/sharded_map.h"

namespace qv {

// The users by user name.
ShardedMap<std::string, DavUser>& DAV_USERS();

// data directory / "webdav_config.json".
std::filesystem::path dav_config_path();

// Parses the file's text. Keys the switches left out take the switches' current values;
// "enabled" and "dav_users" are required, a repeated key is an error. The error text is the
// parser's message and never holds the file's content.
Result<DavServerConfig> load_dav_server_config(std::string_view text);
// The file's "propfind_infinite_depth" (false when absent); an error for a value of another
// type. Expects text that load_dav_server_config accepted.
Result<bool> load_dav_propfind_infinite_depth(std::string_view text);

// The current switches and users as the file's text (pretty-printed, keys in record order).
Result<std::string> dav_server_config_text();

// Writes the current switches and users to the file (mode 0600, replaced whole).
boost::asio::awaitable<Result<void>> save_dav_server_config();
// The same write on the calling thread, which it blocks: for work already on the blocking pool.
Result<void> write_dav_server_config();

// The start-up step: no file leaves everything as it is; otherwise the switches are set and
// the users inserted (a later user of the same name replaces an earlier one). Entries found
// with a clear password are hashed and the file is rewritten.
boost::asio::awaitable<Result<void>> load_dav_config_at_start();

// "pbkdf2-sha256$<rounds>$<salt>$<hash>" (base64 parts) of a new random salt.
std::string hash_dav_password(std::string_view password);
// True when the stored value has the hashed form.
bool is_hashed_dav_password(std::string_view stored);
// Checks a password against a stored hash in constant time; false for a value that is not a
// hash.
bool verify_dav_password(std::string_view stored, std::string_view password);
// Costs what verify_dav_password costs for a stored hash of this build, and is never true:
// a user name the table does not hold takes as long to refuse as one it holds.
void verify_dav_password_of_no_user(std::string_view password);
// How many password checks against a hash this process has made (the seam that shows the
// cost above).
std::uint64_t dav_password_hash_count();

// Whether PROPFIND may walk a whole tree (Depth infinity, or no Depth header): the optional key
// "propfind_infinite_depth" of webdav_config.json, false unless set.
bool dav_propfind_infinite_depth();
void set_dav_propfind_infinite_depth(bool value);

}  // namespace qv
