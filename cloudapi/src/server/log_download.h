// GET "/log/{log_file_name}?sig=TOKEN": one file of the log folder for whoever holds the token
// that the log listing handed out for that name.
#pragma once

#include "server/http.h"

namespace qv {

// 403 "Invalid signature" without a "sig" or with one that is not the name's token (compared
// in constant time); 404 when the name is not a plain file of the log folder; else the whole
// file (range and conditional headers have no effect).
boost::asio::awaitable<http::Response> handle_log_download(http::Request& request);

}  // namespace qv
