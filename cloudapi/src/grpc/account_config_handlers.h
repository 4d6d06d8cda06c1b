// The handlers that read and change one account's download settings and read the membership
// records its provider reports. The conversions between the wire record and the stored
// settings are separate functions, so the limits they apply are testable without a service.
#pragma once

#include <cstdint>
#include <optional>

#include "api/api.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace quorvalent {
class CloudApiConfig;
class CloudMembershipInfo;
}  // namespace quorvalent

namespace qv {
class CloudApiRegistry;
}

namespace qv::grpc {

// registry: where accounts are looked up and saved; none: CLOUD_APIS.
void add_account_config_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {},
                                 CloudApiRegistry* registry = nullptr);

// The reply of GetCloudAPIConfig. process_max: the process-wide buffer-pool maximum in MB.
quorvalent::CloudApiConfig cloud_api_config_reply(const CloudAPIDownloaderConfig& config, const CloudApiLimits& limits,
                                                  bool direct_download_urls, std::optional<std::uint64_t> process_max);

// The settings SetCloudAPIConfig stores: built from the message alone, except the per-account
// disk-cache switch and size, which the message does not carry and are kept from `previous`.
CloudAPIDownloaderConfig downloader_config_from_request(const quorvalent::CloudApiConfig& message,
                                                        const CloudApiLimits& limits,
                                                        std::optional<std::uint64_t> process_max,
                                                        const CloudAPIDownloaderConfig& previous);

quorvalent::CloudMembershipInfo membership_record(const CloudMembershipInfo& info);

}  // namespace qv::grpc
