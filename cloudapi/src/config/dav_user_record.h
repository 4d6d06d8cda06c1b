// The file form of the WebDAV users: the `dav_users` list of webdav_config.json, each user an
// object of six keys (or an array of six values) in declaration order, every key required.
#pragma once

#include <vector>

#include "config/record_codec.h"
#include "config/webdav_switches.h"

namespace qv {

DecodeResult<DavUser> read_dav_user(JsonReader& r);
// The value must be an array (null included, anything else fails the whole configuration).
DecodeResult<std::vector<DavUser>> read_dav_users(JsonReader& r);
// Every key, in declaration order.
void write_value(JsonWriter& w, const DavUser& user);

}  // namespace qv
