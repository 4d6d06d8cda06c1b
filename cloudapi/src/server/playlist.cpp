/*
 * Answers a folder request with an M3U text. The folder is listed, its media files are kept as
 * full paths and sorted by natural order of their stems, and each path becomes a title and a
 * streaming URL. The URL is built as text first and then passed through libcurl's URL parser,
 * which both normalises it and rejects what is no URL. Entries that fail there are dropped, while
 * a folder that cannot be listed turns the whole answer into a 404.
 */
#include "server/playlist.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "api/download_task_info.h"
#include "core/text.h"
#include "entry/entry.h"
#include "server/web_helpers.h"

namespace qv {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the UTF-8 sequence that starts with the byte.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A stray continuation byte or an invalid lead counts as one byte, so a skip still moves forward
  // on malformed text.
  return 1;
}

// Reads the digit run at i as a number modulo 2^32 and moves i past it.
std::uint32_t read_run(std::string_view s, std::size_t& i) {
  std::uint32_t n = 0;
  while (i < s.size() && is_digit(s[i])) {
    // Unsigned arithmetic wraps without error: a run of 4294967297 reads as 1.
    n = n * 10U + static_cast<std::uint32_t>(s[i] - '0');
    ++i;
  }
  return n;
}

void skip_char(std::string_view s, std::size_t& i) {
  // Clamped to the end, because a sequence cut short may announce more bytes than the text has
  // left.
  if (i < s.size()) i = std::min(s.size(), i + utf8_length(static_cast<unsigned char>(s[i])));
}

std::string last_component(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The path relative to root ("/" kept in front), or the whole path when it is not under root.
std::string relative_to_root(std::string_view path, std::string_view root) {
  const std::string root_norm = path_in_root("/", root);
  const std::string path_norm = path_in_root("/", path);
  if (root_norm == "/") return path_norm;
  // The byte after the prefix must be a slash: with root "/media", "/media/a.mp4" gives "/a.mp4",
  // but "/media2/a.mp4" is not under the root. A path equal to the root fails the size test and is
  // returned whole.
  if (path_norm.size() > root_norm.size() && path_norm.compare(0, root_norm.size(), root_norm) == 0 &&
      path_norm[root_norm.size()] == '/') {
    return path_norm.substr(root_norm.size());
  }
  std::string whole(path);
  if (whole.empty() || whole.front() != '/') whole.insert(whole.begin(), '/');
  return whole;
}

std::optional<std::string> normalised_url(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  // Copied first, since libcurl allocated the text and curl_free releases it on the next line.
  std::string result(out);
  curl_free(out);
  return result;
}

}  // namespace

std::string_view file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // "a.tar.gz" gives "a.tar"; ".hidden" stays whole.
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool natural_less(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      ++i;
      ++j;
      continue;
    }
    if (is_digit(a[i]) && is_digit(b[j])) {
      // For "a2" and "a10" the texts part at '2' and '1', the runs read 2 and 10, and "a2" comes
      // first. Runs of equal value, such as "01" and "1", do not decide, and the walk goes on
      // behind them.
      const std::uint32_t na = read_run(a, i);
      const std::uint32_t nb = read_run(b, j);
      if (na != nb) return na < nb;
      // The character that ends each run is passed over.
      skip_char(a, i);
      skip_char(b, j);
      continue;
    }
    // UTF-8 byte order is code-point order.
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
  }
  // Reached when one text runs out, so a prefix sorts before the longer name.
  return a < b;
}

void sort_playlist_paths(std::vector<std::string>& paths) {
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& x, const std::string& y) {
    // The stems are views into the temporary strings of last_component, which live until this
    // expression ends; storing a stem in a variable first would leave it dangling.
    return natural_less(file_stem(last_component(x)), file_stem(last_component(y)));
  });
}

std::string playlist_text(const std::vector<PlaylistEntry>& entries) {
  std::string out = "#EXTM3U\n";
  for (const PlaylistEntry& e : entries) out += fmt::format("#EXTINF:0,{}\n{}\n", e.title, e.url);
  return out;
}

std::optional<std::string> playlist_entry_url(std::string_view scheme, std::string_view host,
                                              std::string_view preview, std::string_view full_path,
                                              const std::optional<WebTokenInfo>& token_info) {
  // Only an Api token has its root cut off the path; with another kind, or without a token, the
  // full path goes into the URL.
  const bool rooted = token_info && token_info->kind == WebTokenKind::Api;
  const std::string entry_path = rooted ? relative_to_root(full_path, token_info->root_dir) : std::string(full_path);
  std::string text = fmt::format("{}://{}/static/{}/{}/{}/{}", scheme, host, scheme, host, preview,
                                 percent_encode_name(entry_path));
  // Every entry plays from any machine, on a credential that can do nothing but read.
  if (token_info && !token_info->read_credential.empty()) {
    // The preview part goes in unencoded, so the text may hold a '?' already.
    text += text.find('?') == std::string::npos ? "?" : "&";
    text += "token=" + percent_encode_name(token_info->read_credential);
  }
  return normalised_url(text);
}

boost::asio::awaitable<PlaylistAnswer> answer_playlist(VirtualFs fs, PlaylistRequest request) {
  auto listed = co_await read_dir(own_process_caller("WebClient"), fs, request.folder_path, false, true, false);
  if (!listed) {
    // Every listing failure gives this same answer, whatever its cause.
    PlaylistAnswer missing;
    missing.response.status = 404;
    missing.response.body = http::text_body("playlist folder not found");
    missing.error = "playlist folder not found";
    co_return missing;
  }
  std::vector<std::string> paths;
  for (const EntryHandle& child : *listed) {
    if (child && is_media_file(*child)) paths.push_back(entry_full_path(*child));
  }
  sort_playlist_paths(paths);
  std::vector<PlaylistEntry> entries;
  entries.reserve(paths.size());
  for (const std::string& path : paths) {
    // An entry whose URL cannot be formed (a scheme or host segment no URL allows) is left out.
    std::optional<std::string> url =
        playlist_entry_url(request.scheme, request.host, request.preview, path, request.token_info);
    if (!url) continue;
    // The title alone goes through to_lossy_utf8; the URL was formed from the path as it is.
    entries.push_back(PlaylistEntry{to_lossy_utf8(last_component(path)), std::move(*url)});
  }
  std::string text = playlist_text(entries);
  PlaylistAnswer answer;
  answer.response.status = 200;
  answer.response.headers.set("content-type", "audio/x-mpegurl");
  answer.response.body = http::text_body(std::move(text));
  co_return answer;
}

}  // namespace qv
