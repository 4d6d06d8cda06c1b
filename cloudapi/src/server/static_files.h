// Files of the web root answered over HTTP: one fixed file ("/" -> index.html), a folder tree
// ("/{*path}": folders answer their index.html, missing paths 404, no fallback page), and the
// single-file answer of the log download. GET and HEAD only (405 otherwise); a single byte
// range is honoured where the caller allows it.
//
// A request path never leaves the root: ".." components (also percent-encoded), NUL bytes and
// symbolic links that resolve outside the root answer 404.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace qv::http {

// The content type guessed from a file name's extension; absent when unknown.
std::optional<std::string> guess_mime_type(std::string_view file_name);

// The file below root that a raw (still percent-encoded) request path names, as a relative
// path; nullopt when the path must be refused (malformed escape, "..", NUL).
std::optional<std::filesystem::path> safe_relative_path(std::string_view raw_path);

// Serves the folder tree at root; the request path is taken whole (so mount it at "/{*path}").
Handler serve_dir(std::filesystem::path root);

// Serves one file for every request (GET and HEAD), honouring a byte range.
Handler serve_file(std::filesystem::path file);

// The whole file with status 200 (content type from its name), ignoring the request's range
// and conditional headers; 404 with an empty body when it is missing or not a regular file.
// Runs its file work off the runtime's workers.
boost::asio::awaitable<Response> whole_file_response(std::filesystem::path file, bool head);

}  // namespace qv::http
