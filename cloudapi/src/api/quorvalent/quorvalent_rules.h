// The pure rules of the remote-instance provider: account user strings, entry ids, path
// mapping, status conversion and the download address built from a reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/quorvalent/remote_link.h"
#include "core/clock.h"
#include "core/error.h"

namespace qv {

inline constexpr std::string_view kQuorvalentApiName = "Quorvalent";

// First 16 lower-case hex digits of the token's SHA-256: tells tokens apart, reveals none.
std::string token_tag(std::string_view token);
// Each of / \ : * ? " < > | becomes '-'.
std::string sanitize_name_part(std::string_view text);
// tag@host[-port][-path], the port only when it is not the scheme's default.
std::string remote_account_user(std::string_view grpc_url, std::string_view token);
// grpc_url, token tag, ":" — the front of every entry id of that account.
std::string remote_entry_id_prefix(std::string_view grpc_url, std::string_view token);

// The path on the remote instance of a local full path: the account's root folder stripped by
// whole components when it is a prefix, '\' turned to '/', a leading '/' ensured.
std::string to_remote_path(const std::optional<std::string>& root_path, std::string_view full_path);
std::string remote_id_to_path(std::string_view prefix, std::string_view id);
// parent and name with one '/' between them.
std::string remote_child_path(std::string_view parent, std::string_view name);

// "Ok", "Cancelled", ... "Unauthenticated"; "Code(<n>)" beyond them.
std::string status_code_name(std::uint32_t code);
AppError status_to_app_error(const RemoteStatus& status);
std::string format_status_details(const RemoteStatus& status);

// Whole seconds since 1970 (nanos dropped); at or before 0 the epoch; absent: now.
FileTime remote_file_time(std::optional<std::int64_t> seconds);

// The URL of a download path reply: scheme and authority of grpc_url, "{SCHEME}" and "{HOST}"
// filled in. Only http and https addresses give one.
Result<std::string> remote_download_url(std::string_view grpc_url, std::string_view download_url_path);
// now + seconds, or none when that cannot be represented.
std::optional<std::chrono::system_clock::time_point> remote_url_expiry(std::chrono::system_clock::time_point now,
                                                                       std::optional<std::uint64_t> expires_in);

// Offline-download values between the interface and the wire (the serving side uses the inverse).
std::int32_t offline_state_from_wire(std::int32_t wire);
std::int32_t offline_filter_to_wire(std::int32_t filter);

}  // namespace qv
