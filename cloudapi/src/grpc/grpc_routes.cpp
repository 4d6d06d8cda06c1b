#include "grpc/grpc_routes.h"

#include "grpc/grpc_web.h"
#include "server/web_server.h"

namespace qv::grpc {

std::shared_ptr<QuorvalentFileSrv> build_service_handlers() { return std::make_shared<QuorvalentFileSrv>(); }

void install_grpc_service(std::shared_ptr<const QuorvalentFileSrv> handlers) {
  set_grpc_route_provider([handlers = std::move(handlers)](ConfigFile&) {
    const QuorvalentFileSrvServer server(handlers);
    return grpc_web_layer()(server.handler());
  });
}

}  // namespace qv::grpc
