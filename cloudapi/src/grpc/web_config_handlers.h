// The handlers that read and change the web server's listener settings and its certificate.
// A change is checked whole before anything is written: the restart that applies it runs
// after the reply, so a setting it cannot use would leave the service without a web server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace quorvalent {
class SetWebServerConfigRequest;
}

namespace qv::grpc {

void add_web_config_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

// Where installed and generated certificates go: "certs" in the data folder.
struct CertPaths {
  std::filesystem::path folder;
  std::string cert;
  std::string key;
};
CertPaths cert_paths(const std::filesystem::path& data_dir);

// The configuration a request asks for and which listeners it changes.
struct WebConfigPlan {
  WebConfig next;
  bool http_changed = false;
  bool https_changed = false;
  bool pair_changed = false;  // cert_file or key_file now names another file
};
// contents: whether the request carries a certificate and key to install at `paths`.
WebConfigPlan plan_web_config(const WebConfig& current, const quorvalent::SetWebServerConfigRequest& req,
                              const CertPaths& paths);

// The refusals of a plan that the restart could not carry out: a port that is 0, both
// listeners on one port, a new port this process cannot bind, a certificate and key that do
// not load or match. Blocking (it binds ports and reads files). pem: the installed contents, or
// none to read the configured files.
Reply<void> check_web_config_plan(const WebConfigPlan& plan, const WebConfig& current,
                                  const std::optional<std::pair<std::string, std::string>>& pem);

}  // namespace qv::grpc
