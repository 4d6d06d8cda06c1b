#include "server/log_download.h"

#include "core/globalvars.h"
#include "core/logging.h"
#include "server/access_logger.h"
#include "server/static_files.h"

namespace qv {

namespace asio = boost::asio;

namespace {

http::Response invalid_signature() {
  // No content type of its own: the outer layers add what they add.
  http::Response r;
  r.status = 403;
  r.body = http::text_body("Invalid signature");
  return r;
}

// A name the folder can hold directly: no separators, not "." or "..", no NUL.
bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

asio::awaitable<http::Response> handle_log_download(http::Request& request) {
  auto query = http::parse_query(request.query);
  if (!query) co_return http::Response::text(400, "Failed to deserialize query string", "text/plain; charset=utf-8");
  if (auto ua = request.headers.get("user-agent")) {
    for (unsigned char c : *ua) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) {
        co_return http::Response::text(400, "Invalid user-agent header", "text/plain; charset=utf-8");
      }
    }
  }
  std::optional<std::string> sig;
  for (auto& [k, v] : *query) {
    if (k == "sig") sig = v;  // a later duplicate replaces an earlier one
  }
  const std::string name(request.param("log_file_name").value_or(""));
  if (!sig || !LOG_FILE_TOKENS().matches(name, *sig)) {
    std::optional<std::string> ua;
    if (auto h = request.headers.get("user-agent")) ua = std::string(*h);
    log_web_access(WebRoute::LogDownload, request.headers, "GET", request.full_url(), request.peer, 403,
                   "Invalid signature", std::nullopt, std::nullopt, std::move(ua));
    co_return invalid_signature();
  }
  if (!plain_file_name(name)) co_return http::Response::empty(404);
  co_return co_await http::whole_file_response(data_dir() / "log" / name, request.method == "HEAD");
}

}  // namespace qv
