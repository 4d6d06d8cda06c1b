// A new configuration is built whole from the message (no earlier value leaks into it except
// the disk-cache fields the message cannot carry), checked, handed to the provider and only
// then saved: a refused request changes nothing, a failed save leaves the new settings running.
#include "grpc/account_config_handlers.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/tunables.h"
#include "fs/fs.h"
#include "fs/space.h"
#include "grpc/caller.h"
#include "quorvalent.pb.h"
#include "registry/registry.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

// The thread counts are stored in 8 bits; larger requests are held at the largest count.
std::uint8_t thread_count(std::uint32_t requested) {
  // The minimum is taken before the cast, which would otherwise wrap: 256 would be stored as 0 and
  // 300 as 44.
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(requested, std::numeric_limits<std::uint8_t>::max()));
}

// Unlike the account adds, a kind outside the known ones is taken as an HTTP proxy here.
CloudAPIProxyInfo stored_proxy(const pb::ProxyInfo& proxy) {
  CloudAPIProxyInfo out = proxy_info_from_proto(proxy);
  // The test reads the raw wire number, so 0 to 3 keep what the conversion gave and a value such
  // as 7 or -1 becomes Http.
  if (proxy.proxy_type() < 0 || proxy.proxy_type() > 3) out.proxy_type = ProxyType::Http;
  return out;
}

google::protobuf::Timestamp timestamp_of(std::chrono::system_clock::time_point t) {
  // Flooring, unlike a plain cast that cuts towards zero, keeps the nanoseconds from going
  // negative for times before 1970: -1.5 s becomes -2 seconds and 500000000 nanoseconds, as the
  // protobuf Timestamp requires.
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  google::protobuf::Timestamp out;
  out.set_seconds(seconds.count());
  out.set_nanos(static_cast<std::int32_t>((since - seconds).count()));
  return out;
}

Status api_not_found() { return Status(StatusCode::NotFound, "api not found"); }

// A null pointer selects the process-wide registry. It is resolved on each request, not when the
// handlers are added.
CloudApiRegistry& registry_of(CloudApiRegistry* registry) { return registry ? *registry : CLOUD_APIS(); }

// The account's provider when the caller's root reaches it: the account folder lies inside the
// root, or the root inside the account folder. An account out of reach is answered as missing,
// so a token rooted in one account neither reads nor changes another's settings.
CloudStorageApiHandle reachable_account(const HandlerContext& ctx, const CloudApiRegistry& registry,
                                        const std::string& name, const std::string& user) {
  // The handle returned at the end is copied out of this registration copy. Null stands for both
  // an unknown account and one out of reach, so callers cannot tell the two apart.
  const std::optional<CloudApiRegistration> reg = registry.get(CloudApiKey{name, user});
  if (!reg || !reg->api) return nullptr;
  // A copy of the caller with its root moved to the account folder lets the same function test the
  // opposite direction. With the account at /A, a caller rooted at /A/sub fails the first test and
  // passes the second.
  TokenData rooted_at_account = ctx.caller;
  rooted_at_account.root_dir = reg->root_path;
  if (!path_within_token_root(ctx.caller, reg->root_path) &&
      !path_within_token_root(rooted_at_account, ctx.caller.root_dir))
    return nullptr;
  return reg->api;
}

}  // namespace

pb::CloudApiConfig cloud_api_config_reply(const CloudAPIDownloaderConfig& config, const CloudApiLimits& limits,
                                          bool direct_download_urls, std::optional<std::uint64_t> process_max) {
  // Optional settings and limits are written only when they hold a value, so a client can tell an
  // absent one from 0 or an empty string.
  pb::CloudApiConfig out;
  out.set_max_download_threads(config.max_download_threads);
  out.set_min_read_length_kb(config.min_read_length_kb);
  // Reported as 0 whatever the account's settings are; downloader_config_from_request does not
  // read this field either.
  out.set_max_read_length_kb(0);
  out.set_default_read_length_kb(config.default_read_length_kb);
  // Settings stored above the process maximum are shown at the maximum: 2048 stored with a maximum
  // of 512 reads as 512. The stored value is not changed.
  out.set_max_buffer_pool_size_mb(process_max ? std::min(config.max_buffer_pool_size_mb, *process_max)
                                              : config.max_buffer_pool_size_mb);
  out.set_max_queries_per_second(config.max_queries_per_second);
  out.set_force_ipv4(config.force_ipv4);
  if (config.api_proxy) fill_proxy_info(*out.mutable_api_proxy(), *config.api_proxy);
  if (config.data_proxy) fill_proxy_info(*out.mutable_data_proxy(), *config.data_proxy);
  if (config.custom_ua_string) out.set_custom_user_agent(*config.custom_ua_string);
  out.set_max_upload_threads(config.max_upload_threads);
  out.set_use_http_download(config.use_http_download);
  out.set_support_direct_link(config.support_direct_link);
  out.set_support_direct_download_url(direct_download_urls);
  if (limits.max_download_threads_limit) out.set_max_download_threads_limit(*limits.max_download_threads_limit);
  // The smaller of the process maximum and the provider's own limit is reported: 512 and 256 give
  // 256. With only one of them present that one is used, and with neither the field stays unset.
  std::optional<std::uint64_t> pool_limit = process_max;
  if (limits.max_buffer_pool_size_mb_limit)
    pool_limit = std::min(pool_limit.value_or(*limits.max_buffer_pool_size_mb_limit), *limits.max_buffer_pool_size_mb_limit);
  if (pool_limit) out.set_max_buffer_pool_size_mb_limit(*pool_limit);
  if (limits.max_queries_per_second_limit) out.set_max_queries_per_second_limit(*limits.max_queries_per_second_limit);
  out.set_use_multithread_downloader_for_copy(config.use_multithread_downloader_for_copy);
  return out;
}

CloudAPIDownloaderConfig downloader_config_from_request(const pb::CloudApiConfig& message, const CloudApiLimits& limits,
                                                        std::optional<std::uint64_t> process_max,
                                                        const CloudAPIDownloaderConfig& previous) {
  // Starts from a fresh record, so a field the message leaves out gets the default of that record
  // or the fallback below, not the account's earlier value. A client that wants to change one
  // setting has to send the others along.
  CloudAPIDownloaderConfig out;
  std::uint32_t download_threads = message.max_download_threads();
  // The provider's limit is applied to the full 32-bit number before it is narrowed: a request for
  // 300 with a limit of 10 gives 10, and without a limit 255.
  if (limits.max_download_threads_limit) download_threads = std::min(download_threads, *limits.max_download_threads_limit);
  out.max_download_threads = thread_count(download_threads);
  out.min_read_length_kb = message.min_read_length_kb();
  out.default_read_length_kb = message.default_read_length_kb();
  // Lowered silently to the process maximum; the caller gets no error and sees the lowered figure
  // on the next read.
  out.max_buffer_pool_size_mb =
      process_max ? std::min(message.max_buffer_pool_size_mb(), *process_max) : message.max_buffer_pool_size_mb();
  out.max_queries_per_second = message.max_queries_per_second();
  if (limits.max_queries_per_second_limit && out.max_queries_per_second > *limits.max_queries_per_second_limit)
    out.max_queries_per_second = *limits.max_queries_per_second_limit;
  out.force_ipv4 = message.force_ipv4();
  // A proxy left out of the message is not carried over from the previous settings.
  if (message.has_api_proxy()) out.api_proxy = stored_proxy(message.api_proxy());
  if (message.has_data_proxy()) out.data_proxy = stored_proxy(message.data_proxy());
  if (message.has_custom_user_agent()) out.custom_ua_string = message.custom_user_agent();
  // Only an absent field means 2; a 0 that was sent is stored as 0. No provider limit applies to
  // uploads, just the 8-bit ceiling.
  out.max_upload_threads = message.has_max_upload_threads() ? thread_count(message.max_upload_threads()) : 2;
  // For this switch and the two after it an absent field means off, even if the account had it on
  // before.
  out.use_http_download = message.has_use_http_download() && message.use_http_download();
  out.support_direct_link = message.has_support_direct_link() && message.support_direct_link();
  out.use_multithread_downloader_for_copy =
      message.has_use_multithread_downloader_for_copy() && message.use_multithread_downloader_for_copy();
  // Changing the download settings must not switch an account's disk cache off.
  out.file_buffer_disk_cache_enabled = previous.file_buffer_disk_cache_enabled;
  out.file_buffer_disk_cache_max_file_size = previous.file_buffer_disk_cache_max_file_size;
  return out;
}

pb::CloudMembershipInfo membership_record(const CloudMembershipInfo& info) {
  pb::CloudMembershipInfo out;
  out.set_name(info.name);
  // Time and description are set only when the provider reported them, so an unknown time does not
  // show up as 1970.
  if (info.time) *out.mutable_time() = timestamp_of(*info.time);
  if (info.description) out.set_description(*info.description);
  return out;
}

// The two configuration handlers capture the registry pointer itself, so a registry passed in must
// outlive the service. The membership handler does not use it and goes through the file system.
void add_account_config_handlers(QuorvalentFileSrv& service, const HandlerEnv& env, CloudApiRegistry* registry) {
  register_unary<pb::GetCloudApiConfigRequest, pb::CloudApiConfig>(
      service, env, "GetCloudAPIConfig",
      [registry](HandlerContext& ctx, const pb::GetCloudApiConfigRequest& req) -> awaitable<Reply<pb::CloudApiConfig>> {
        const CloudStorageApiHandle api = reachable_account(ctx, registry_of(registry), req.cloud_name(), req.user_name());
        if (!api) co_return reply_error(api_not_found());
        // The process maximum is read anew for each reply, so the reply follows the value in force
        // at that moment.
        co_return cloud_api_config_reply(api->downloader_config(), api->qps_limit(), api->support_direct_download_url(),
                                         max_buffer_pool_size_setting());
      });

  register_unary<pb::SetCloudApiConfigRequest, pb::Empty>(
      service, env, "SetCloudAPIConfig",
      [registry](HandlerContext& ctx, const pb::SetCloudApiConfigRequest& req) -> awaitable<Reply<pb::Empty>> {
        // A message without a config would otherwise read as one with every field at its default
        // and overwrite the account's settings with zeros.
        if (!req.has_config()) co_return reply_error(StatusCode::InvalidArgument, "no valid config data");
        CloudApiRegistry& accounts = registry_of(registry);
        const CloudStorageApiHandle api = reachable_account(ctx, accounts, req.cloud_name(), req.user_name());
        if (!api) co_return reply_error(api_not_found());
        // The provider's current settings are passed as the previous ones, which is where the
        // disk-cache fields come from.
        CloudAPIDownloaderConfig config = downloader_config_from_request(
            req.config(), api->qps_limit(), max_buffer_pool_size_setting(), api->downloader_config());
        // Has to come before the settings are handed over, since nothing after that point takes
        // them back. A request that leaves the direct-link switch out counts as off and passes.
        if (config.support_direct_link && !api->support_direct_download_url())
          co_return reply_error(StatusCode::FailedPrecondition, "this cloud API does not support direct download URLs");
        api->set_downloader_config(std::move(config));
        if (auto saved = co_await accounts.save_cloudapi_data_to_local(); !saved) co_return reply_error(saved.error());
        co_return pb::Empty{};
      });

  register_unary<pb::FileRequest, pb::GetCloudMembershipsResult>(
      service, env, "GetCloudMemberships",
      [](HandlerContext& ctx, const pb::FileRequest& req) -> awaitable<Reply<pb::GetCloudMembershipsResult>> {
        // The pointer is null until the file system exists, so an early request is answered as
        // Unavailable, which a client may retry.
        VirtualFs* fs = process_vfs();
        if (!fs) co_return reply_error(StatusCode::Unavailable, "the file system is not ready yet");
        auto list = co_await get_cloud_memberships_cached(*fs, ctx.path_in_root(req.path()), req.force_refresh());
        if (!list) co_return reply_error(list.error());
        pb::GetCloudMembershipsResult out;
        for (const CloudMembershipInfo& info : *list) *out.add_memberships() = membership_record(info);
        co_return out;
      });
}

}  // namespace qv::grpc
