/*
 * Assembles the gRPC service and hooks it into the web server. build_service_handlers fills one
 * handler object by running the registration function of each feature area over it with the same
 * environment. install_grpc_service then shares that object with a route provider, which wraps a
 * new server in the auth and gRPC-web layers whenever it is called.
 */
#include "grpc/grpc_routes.h"

#include "grpc/account_config_handlers.h"
#include "grpc/account_handlers.h"
#include "grpc/auth.h"
#include "grpc/backup_handlers.h"
#include "grpc/cache_handlers.h"
#include "grpc/cloud_event_handlers.h"
#include "grpc/cloud_login_handlers.h"
#include "grpc/copy_task_handlers.h"
#include "grpc/dav_handlers.h"
#include "grpc/download_url_handlers.h"
#include "grpc/encrypted_handlers.h"
#include "grpc/file_handlers.h"
#include "grpc/file_misc_handlers.h"
#include "grpc/gdrive_login_handlers.h"
#include "grpc/grpc_web.h"
#include "grpc/mount_handlers.h"
#include "grpc/oauth_login_handlers.h"
#include "grpc/offline_handlers.h"
#include "grpc/prefetch_handlers.h"
#include "grpc/push_stream.h"
#include "grpc/remote_read_handlers.h"
#include "grpc/remote_upload_handlers.h"
#include "grpc/runtime_handlers.h"
#include "grpc/service_control_handlers.h"
#include "grpc/settings_handlers.h"
#include "grpc/smb_discovery_handlers.h"
#include "grpc/token_handlers.h"
#include "grpc/transfer_list_handlers.h"
#include "grpc/web_config_handlers.h"
#include "grpc/webhook_handlers.h"
#include "server/web_server.h"

namespace qv::grpc {

// The object is still mutable here; install_grpc_service takes it as const, so registration has to
// be finished before it is installed.
std::shared_ptr<QuorvalentFileSrv> build_service_handlers(const HandlerEnv& env) {
  auto handlers = std::make_shared<QuorvalentFileSrv>();
  register_token_handlers(*handlers, env);
  add_file_handlers(*handlers, env);
  add_download_url_handlers(*handlers, env);
  add_encrypted_handlers(*handlers, env);
  add_file_misc_handlers(*handlers, env);
  add_mount_handlers(*handlers, env);
  add_prefetch_handlers(*handlers, env);
  add_account_handlers(*handlers, env);
  add_account_config_handlers(*handlers, env);
  add_cloud_login_handlers(*handlers, env);
  add_transfer_list_handlers(*handlers, env);
  add_copy_task_handlers(*handlers, env);
  add_backup_handlers(*handlers, env);
  add_dav_handlers(*handlers, env);
  add_offline_handlers(*handlers, env);
  add_smb_discovery_handlers(*handlers, env);
  add_gdrive_login_handlers(*handlers, env);
  add_oauth_login_handlers(*handlers, env);
  register_push_message(*handlers, env);
  add_settings_handlers(*handlers, env);
  add_web_config_handlers(*handlers, env);
  add_webhook_handlers(*handlers, env);
  add_runtime_handlers(*handlers, env);
  add_cache_handlers(*handlers, env);
  add_service_control_handlers(*handlers, env);
  add_cloud_event_handlers(*handlers, env);
  add_remote_read_handlers(*handlers, env);
  add_remote_upload_handlers(*handlers, env);
  return handlers;
}

void install_grpc_service(std::shared_ptr<const QuorvalentFileSrv> handlers) {
  // The closure owns a share of the handlers, which keeps them alive for as long as the provider
  // is kept. The config file it is given is not used.
  set_grpc_route_provider([handlers = std::move(handlers)](ConfigFile&) {
    const QuorvalentFileSrvServer server(handlers);
    // The web layer is outermost: auth sees the content type already rewritten to native gRPC, and
    // an answer that auth gives itself is still translated for the browser.
    return grpc_web_layer()(grpc_auth_layer()(server.handler()));
  });
}

}  // namespace qv::grpc
