// The remote-instance provider's link on the service client: installed at start-up so that
// api/quorvalent reaches other instances without including the transport.
#pragma once

namespace qv::grpc {

void install_remote_instance_connector();

}  // namespace qv::grpc
