// Mounting blocks (the FUSE session start, stale-mount cleanup), so every step that mounts or
// unmounts runs on the blocking pool with the manager's lock held there, never on a runtime
// thread.
#include "grpc/mount_handlers.h"

#include <cstdlib>

#include <fmt/format.h>

#include "config/config.h"
#include "config/provider_tables.h"
#include "core/logging.h"
#include "core/notification.h"
#include "core/runtime.h"
#include "fuse/fuse_host.h"
#include "fuse/mount_point.h"
#include "grpc/caller.h"
#include "grpc/handler_frame.h"
#include "quorvalent.pb.h"
#include "tasks/webhook_events.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using google::protobuf::Message;
using boost::asio::awaitable;


constexpr const char* kLogTarget = "cloudapi::grpc";


// Read from the environment on first use and kept, so a later change of the variable has no
// effect. A variable set to an empty text still counts as a value; only an unset one gives none.
const std::optional<std::string>& protected_mount_point() {
  static const std::optional<std::string> value = []() -> std::optional<std::string> {
    if (const char* v = std::getenv("PROTECTED_MOUNTPOINT")) return std::string(v);
    return std::nullopt;
  }();
  return value;
}

// The local root without trailing slashes, because internal_mount_point adds its own "/" when it
// joins: "/mnt/" becomes "/mnt". The size test keeps the last character, so a root made only of
// slashes ends as "/" and not as an empty text.
std::optional<std::string> mount_local_root() {
  auto root = LOCAL_ROOT();
  if (root) while (root->size() > 1 && root->back() == '/') root->pop_back();
  return root;
}

// The handlers look entries up by this form, so each mount point named in a request has to pass
// through here before it meets the map.
std::string internal_of(std::string_view requested) { return internal_mount_point(requested, mount_local_root()); }

// The options of a request; a rooted caller's source folder is taken under its root.
MountOptions options_of(const HandlerContext& ctx, const pb::MountOption& m) {
  MountOptions o;
  o.name = m.name();
  o.source_path = token_is_rooted(ctx.caller) ? ctx.path_in_root(m.source_dir()) : m.source_dir();
  // Stored in the internal form, which is also the entry's key in the map; the two have to stay
  // equal.
  o.mount_point = internal_of(m.mount_point());
  o.permission = m.permissions();
  o.uid = m.uid();
  o.gid = m.gid();
  o.read_only = m.read_only();
  o.local_mount = m.local_mount();
  o.auto_mount = m.auto_mount();
  return o;
}

pb::AddMountPointResult success() {
  pb::AddMountPointResult out;
  out.set_success(true);
  return out;
}

// Mounts and reports the reason of a failure in the entry, never as the call's failure.
void mount_into(MountPointEntry& entry) {
  auto host = mount_fuse_volume(entry.options);
  if (host) {
    // A non-null host is what the handlers read as "mounted". The old error is cleared with it, so
    // the reason of an earlier failed attempt does not outlive a mount that worked.
    entry.host = std::move(*host);
    entry.last_error.clear();
  } else {
    entry.host.reset();
    entry.last_error = host.error().message();
    // The list reports last_error as the fail reason, so a failure without a text of its own still
    // gets one.
    if (entry.last_error.empty()) entry.last_error = "mount failed";
    QV_LOG_WARN(kLogTarget, "mount {} failed: {}", entry.options.mount_point, entry.last_error);
  }
}

// Tells the push-message subscribers and the webhooks what became of a mount point; a full
// subscriber queue loses it.
void announce(std::string action, const MountPointEntry& entry, bool succeeded) {
  // The webhook comes first because it copies `action`, which the notification then moves from.
  // The failure word differs between them: "fail" for the webhook, "failed" for the subscribers.
  send_mount_webhook({MountPointChange{action, entry.options.mount_point, succeeded ? "success" : "fail", entry.last_error}});
  send_notification(MESSAGE_SUBSCRIBERS(), MountPointChange{std::move(action), entry.options.mount_point,
                                                            succeeded ? "success" : "failed", entry.last_error});
}

// Unmounts by the normalized path, or by the stored text when that cannot be normalized. The host
// is dropped after the unmount call, and the null host then marks the entry as unmounted. The
// caller holds the map's write lock, since the entry is changed in place.
void unmount_of(MountPointEntry& entry) {
  auto key = normalize_mount_point(entry.options.mount_point);
  fuse_unmount(key ? *key : entry.options.mount_point);
  entry.host.reset();
}

// Only for a result that holds an error; callers test it first.
Status error_of(Result<void> r) { return app_error_to_status(r.error()); }

// A rooted caller reaches only the mount points whose source lies inside its root; the others
// are answered as missing.
bool in_reach(const HandlerContext& ctx, const MountPointEntry& entry) {
  return !token_is_rooted(ctx.caller) || path_within_token_root(ctx.caller, entry.options.source_path);
}

// Lists from its own copy of the map, so changes made while the reply is filled do not show in it.
// Entries out of the caller's reach are left out without a notice.
awaitable<Reply<pb::GetMountPointsResult>> get_mount_points(HandlerContext& ctx, const Message&) {
  const auto copies = MOUNT_MANAGER().mount_points().get();
  const auto root = mount_local_root();
  const bool rooted = token_is_rooted(ctx.caller);
  pb::GetMountPointsResult out;
  for (const auto& [key, entry] : copies) {
    if (!in_reach(ctx, entry)) continue;
    auto& info = *out.add_mount_points();
    // Shown without the local root: with root "/mnt", the stored "/mnt/a" is listed as "/a", which
    // internal_mount_point turns back into "/mnt/a" when the client sends it in a later call.
    info.set_mount_point(external_mount_point(entry.options.mount_point, root));
    // A rooted caller gets the source as seen from its own root, or an empty text when there is no
    // such form; the full path goes only to unrooted callers.
    info.set_source_dir(rooted ? path_seen_by_caller(ctx.caller, entry.options.source_path).value_or("")
                               : entry.options.source_path);
    info.set_local_mount(entry.options.local_mount);
    info.set_read_only(entry.options.read_only);
    info.set_auto_mount(entry.options.auto_mount);
    info.set_uid(entry.options.uid);
    info.set_gid(entry.options.gid);
    info.set_permissions(entry.options.permission);
    info.set_is_mounted(entry.host != nullptr);
    info.set_fail_reason(entry.last_error);
    info.set_name(entry.options.name);
  }
  co_return (std::move(out));
}

// Refuses a key already in the map, then mounts, announces, stores and saves in that order. A
// failed mount does not stop this: the entry is stored with a null host and its last_error, the
// call succeeds, and Mount can try again later.
awaitable<Reply<pb::AddMountPointResult>> add_mount_point(HandlerContext& ctx, const Message& message) {
  MountPointEntry entry{options_of(ctx, static_cast<const pb::MountOption&>(message)), {}, nullptr};
  const std::string key = entry.options.mount_point;
  if (MOUNT_MANAGER().mount_points().read([&](const MountPointMap& m) { return m.contains(key); }))
    co_return reply_error(Status(StatusCode::AlreadyExists, fmt::format("add mount {} failed, mountpoint already exists", key)));
  // The lambda may hold `entry` by reference because this coroutine stays suspended, with the
  // entry in its frame, until the blocking work ends.
  co_await spawn_blocking([&] { mount_into(entry); });
  announce("mount", entry, entry.host != nullptr);
  MOUNT_MANAGER().mount_points().write([&](MountPointMap& m) { m.insert_or_assign(key, entry); });
  if (auto saved = save_mount_points_config(MOUNT_MANAGER()); !saved) co_return reply_error(error_of(saved));
  co_return (success());
}

// Guards remove, update and unmount; adding and mounting do not ask it. The comparison is exact
// and uses the stored form, so with local root "/mnt" the variable has to read "/mnt/a" to protect
// what the API calls "/a".
std::optional<Status> refuse_protected(const std::string& key) {
  if (protected_mount_point() && *protected_mount_point() == key)
    return Status(StatusCode::PermissionDenied, "mountpoint is protected");
  return std::nullopt;
}

awaitable<Reply<pb::AddMountPointResult>> remove_mount_point(HandlerContext& ctx, const Message& message) {
  const std::string key = internal_of(static_cast<const pb::MountPointRequest&>(message).mount_point());
  if (auto refused = refuse_protected(key)) co_return reply_error(*refused);
  std::optional<Status> refusal = MOUNT_MANAGER().mount_points().read([&](const MountPointMap& m) -> std::optional<Status> {
    auto it = m.find(key);
    // An entry out of reach gets the same answer as a missing one, so a rooted caller cannot learn
    // that it exists.
    if (it == m.end() || !in_reach(ctx, it->second))
      return Status(StatusCode::NotFound, fmt::format("is_mounted {} failed, mountpoint not found", key));
    // The entry holds the host of a live mount, so it may leave the map only after Unmount has
    // cleared that host.
    if (it->second.host) return Status(StatusCode::PermissionDenied, fmt::format("remove_mount {} failed, please unmount first", key));
    return std::nullopt;
  });
  if (refusal) co_return reply_error(*refusal);
  MOUNT_MANAGER().mount_points().write([&](MountPointMap& m) { m.erase(key); });
  if (auto saved = save_mount_points_config(MOUNT_MANAGER()); !saved) co_return reply_error(error_of(saved));
  co_return (success());
}

// Replaces all options of an unmounted entry and, when the mount point changes, its key as well.
// The tests and the swap run under one write lock, so no other call can mount the entry or take
// the new key in between.
awaitable<Reply<pb::AddMountPointResult>> update_mount_point(HandlerContext& ctx, const Message& message) {
  const auto& req = static_cast<const pb::UpdateMountPointRequest&>(message);
  const std::string key = internal_of(req.mount_point());
  if (auto refused = refuse_protected(key)) co_return reply_error(*refused);
  if (!req.has_new_mount_option()) co_return reply_error(Status(StatusCode::NotFound, "new mountoption not foud"));
  const MountOptions next = options_of(ctx, req.new_mount_option());
  std::optional<Status> refusal = MOUNT_MANAGER().mount_points().write([&](MountPointMap& m) -> std::optional<Status> {
    auto it = m.find(key);
    if (it == m.end() || !in_reach(ctx, it->second))
      return Status(StatusCode::NotFound, fmt::format("is_mounted {} failed, mountpoint not found", key));
    if (it->second.host) return Status(StatusCode::PermissionDenied, fmt::format("change_mount {} failed, please unmount first", key));
    // Moving onto a mount point another entry holds would drop that entry.
    if (next.mount_point != key && m.contains(next.mount_point))
      return Status(StatusCode::AlreadyExists, fmt::format("change_mount {} failed, mountpoint already exists", next.mount_point));
    // Moved out before the erase, which invalidates `it`. The entry keeps its last_error and only
    // the options are replaced. With an unchanged mount point the same key is erased and inserted
    // again, which is why the test above skips that case.
    MountPointEntry entry = std::move(it->second);
    entry.options = next;
    m.erase(it);
    m.insert_or_assign(next.mount_point, std::move(entry));
    return std::nullopt;
  });
  if (refusal) co_return reply_error(*refusal);
  if (auto saved = save_mount_points_config(MOUNT_MANAGER()); !saved) co_return reply_error(error_of(saved));
  co_return (success());
}

// The write lock is held from the lookup to the end of the mount. Of two calls for one key, the
// second therefore waits and then finds the host set. A refusal covers only a missing or already
// mounted entry; a mount that fails still answers success, with the reason left in the entry.
awaitable<Reply<pb::AddMountPointResult>> mount_handler(HandlerContext& ctx, const Message& message) {
  const std::string key = internal_of(static_cast<const pb::MountPointRequest&>(message).mount_point());
  std::optional<Status> refusal = co_await spawn_blocking([&] {
    return MOUNT_MANAGER().mount_points().write([&](MountPointMap& m) -> std::optional<Status> {
      auto it = m.find(key);
      if (it == m.end() || !in_reach(ctx, it->second))
        return Status(StatusCode::NotFound, fmt::format("mount {} failed, mountpoint not found", key));
      if (it->second.host) {
        QV_LOG_WARN(kLogTarget, "mount {} error: already mounted", key);
        return Status(StatusCode::Internal, fmt::format("mount {} error: already mounted", key));
      }
      mount_into(it->second);
      announce("mount", it->second, it->second.host != nullptr);
      return std::nullopt;
    });
  });
  if (refusal) co_return reply_error(*refusal);
  co_return (success());
}

// Runs under the write lock on the blocking pool like mount_handler, but refuses the protected
// mount point before going there. The entry stays in the map, so it can be mounted again or
// removed.
awaitable<Reply<pb::AddMountPointResult>> unmount_handler(HandlerContext& ctx, const Message& message) {
  const std::string key = internal_of(static_cast<const pb::MountPointRequest&>(message).mount_point());
  if (auto refused = refuse_protected(key)) co_return reply_error(*refused);
  std::optional<Status> refusal = co_await spawn_blocking([&] {
    return MOUNT_MANAGER().mount_points().write([&](MountPointMap& m) -> std::optional<Status> {
      auto it = m.find(key);
      if (it == m.end() || !in_reach(ctx, it->second))
        return Status(StatusCode::NotFound, fmt::format("unmount {} failed, mountpoint not found", key));
      // An entry without a host is not an error: it is logged, announced as unmounted and answered
      // with success, so repeating the call does no harm.
      if (it->second.host)
        unmount_of(it->second);
      else
        QV_LOG_WARN(kLogTarget, "unmount {}, unable to find verolin", key);
      announce("unmount", it->second, true);
      return std::nullopt;
    });
  });
  if (refusal) co_return reply_error(*refusal);
  co_return (success());
}

}  // namespace

// Without a root the text is kept as it is. With one, all leading slashes are dropped before
// joining, so under "/mnt" the requests "a", "/a" and "//a" name the same entry, "/mnt/a".
// Trailing slashes are kept. The root is expected without a trailing slash, as mount_local_root
// gives it.
std::string internal_mount_point(std::string_view requested, const std::optional<std::string>& local_root) {
  if (!local_root) return std::string(requested);
  while (!requested.empty() && requested.front() == '/') requested.remove_prefix(1);
  return *local_root + "/" + std::string(requested);
}

// Cuts the root off the front and keeps the slash after it, so a mount point requested as "a"
// comes back as "/a". Without a root, or when the text does not start with it, the text is
// returned unchanged.
std::string external_mount_point(std::string_view internal, const std::optional<std::string>& local_root) {
  if (!local_root || !internal.starts_with(*local_root)) return std::string(internal);
  return std::string(internal.substr(local_root->size()));
}

// These handlers take the base Message and cast it to their request type unchecked. A name must
// therefore be paired with the handler that casts to that method's own type, such as
// "AddMountPoint" with the one expecting MountOption.
void add_mount_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<Message, pb::GetMountPointsResult>(service, env, "GetMountPoints", get_mount_points);
  register_unary<Message, pb::AddMountPointResult>(service, env, "AddMountPoint", add_mount_point);
  register_unary<Message, pb::AddMountPointResult>(service, env, "RemoveMountPoint", remove_mount_point);
  register_unary<Message, pb::AddMountPointResult>(service, env, "UpdateMountPoint", update_mount_point);
  register_unary<Message, pb::AddMountPointResult>(service, env, "Mount", mount_handler);
  register_unary<Message, pb::AddMountPointResult>(service, env, "Unmount", unmount_handler);
}

}  // namespace qv::grpc
