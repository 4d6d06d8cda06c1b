// The handlers that list the registered cloud accounts and add a local folder as an account.
// The remote-instance provider is not part of this build: its add answers so.
#pragma once

#include <string>
#include <string_view>

#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

void add_account_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

// The folder name a local folder starts from: its last component, else the path without
// trailing "/", "\" and ":"; "root" when nothing is left.
std::string local_folder_base_name(std::string_view path);
// The name tried after `name` when it is taken: "Docs" -> "Docs (1)" -> "Docs (1) (2)".
std::string next_free_name_candidate(const std::string& name, int counter);

}  // namespace qv::grpc
