// The WebDAV user and server-configuration methods: add, read, change and remove users of the
// built-in WebDAV server, read and change its eight switches. Every change is in force for the
// next request to /dav and is written to webdav_config.json at once.
//
// They hand out logins, so they widen no one's rights: passwords are stored only as salted
// hashes and never sent back, and a token held in a root folder may change none of it (a
// user's root or the anonymous switches would reach outside the token's root).
#pragma once

#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

void add_dav_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

}  // namespace qv::grpc
