// Folder playlists of file streaming: the folder's audio and video files, in natural order of
// their names, as an M3U text of streaming URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fs/fs.h"
#include "server/http.h"
#include "server/web_tokens.h"

namespace qv {

inline constexpr std::string_view kPlaylistSuffix = ".vrlnplaylist.m3u";

// The name without its last extension (the whole name when its only '.' is the first byte).
std::string_view file_stem(std::string_view name);
// Natural order: digit runs compare as numbers (a2 < a10), other characters by code point;
// ties fall back to the bytes (a01 < a1).
bool natural_less(std::string_view a, std::string_view b);
// Stable sort of full paths by natural order of their file stems.
void sort_playlist_paths(std::vector<std::string>& paths);

struct PlaylistEntry {
  std::string title;
  std::string url;
};
std::string playlist_text(const std::vector<PlaylistEntry>& entries);

// The entry's streaming URL: base "scheme://host/static/scheme/host/preview", the path
// relative to the token's root as one encoded segment, and the caller's read-only credential
// (never its token). None when the result is not a valid URL.
std::optional<std::string> playlist_entry_url(std::string_view scheme, std::string_view host,
                                              std::string_view preview, std::string_view full_path,
                                              const std::optional<WebTokenInfo>& token_info);

struct PlaylistRequest {
  std::string folder_path;  // in the virtual file system
  std::string scheme, host, preview;
  std::optional<std::string> token;  // as given; entries never carry it
  std::optional<WebTokenInfo> token_info;
  bool head = false;
};
// The answer and its status for the access log ("playlist folder not found" on 404).
struct PlaylistAnswer {
  http::Response response;
  std::optional<std::string> error;
};
boost::asio::awaitable<PlaylistAnswer> answer_playlist(VirtualFs fs, PlaylistRequest request);

}  // namespace qv
