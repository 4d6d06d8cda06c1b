// A caller held in a root folder names folders relative to that root and sees only the rules
// and listings inside it: without that, a rooted token could expire or re-rule folders of
// accounts it cannot otherwise reach.
#include "grpc/cache_handlers.h"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cache/disk_cache_store.h"
#include "config/settings.h"
#include "core/enums.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/text.h"
#include "fs/fs.h"
#include "grpc/caller.h"
#include "grpc/file_record.h"
#include "quorvalent.pb.h"
#include "store/core_registries.h"
#include "store/dir_cache.h"
#include "store/file_properties.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

constexpr std::string_view kTarget = "cloudapi::grpc";
// Writers dropped by a purge finish the chunk they hold within this time.
constexpr auto kPurgeSettle = std::chrono::milliseconds(200);

// The refusal shared by the two handlers that store or remove a folder rule. The directory-cache
// handlers below do not use it: they hand an empty path on to be mapped like any other.
Status path_required() { return Status(StatusCode::InvalidArgument, "path is required"); }

// Null in two cases: the process has no file system, or the file system has no directory cache.
// Callers must test the result. The copy returned shares ownership, so a handler can keep using
// the cache across a co_await even if the file system lets go of its own share meanwhile.
std::shared_ptr<DirCache> dir_cache() {
  VirtualFs* fs = process_vfs();
  return fs ? fs->dir_cache : nullptr;
}

// Goes by way of the file-time form, so that the conversion to the protobuf type exists in one
// place.
google::protobuf::Timestamp timestamp_of(std::chrono::system_clock::time_point t) {
  return filetime_to_timestamp(file_time_from_system(t));
}

}  // namespace

DiskCacheFolderSetting folder_rule_from_request(const pb::SetFolderDiskCacheRequest& req) {
  DiskCacheFolderSetting rule;
  rule.enabled = req.enabled();
  rule.max_file_size = req.max_file_size();
  rule.min_file_size = req.min_file_size();
  // The number is matched by hand and not cast: a number without an enumerator, say 7, must end as
  // Disabled and not as an enum value that no later switch knows.
  const int mode = req.extension_filter_mode();
  rule.extension_filter_mode =
      mode == 1 ? ExtensionFilterMode::Include : mode == 2 ? ExtensionFilterMode::Exclude : ExtensionFilterMode::Disabled;
  // Only the case changes: ".MKV" is stored as ".mkv". The order and the duplicates of the request
  // are kept.
  for (const std::string& ext : req.extensions()) rule.extensions.push_back(ascii_lowercase(ext));
  return rule;
}

// Zero and negative numbers also fall through both tests, so 0, 3 and -1 all select Lru.
DiskCacheEvictionStrategy eviction_strategy_from(int number) {
  return number == 1 ? DiskCacheEvictionStrategy::LargestFirst
         : number == 2 ? DiskCacheEvictionStrategy::SmallestFirst
                       : DiskCacheEvictionStrategy::Lru;
}

// The handlers capture nothing. Each call asks the process-wide accessors for the file system, the
// disk cache, the rules and the settings, so registration may come before these exist, and a cache
// that appears later is found by the next call.
void add_cache_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<pb::SetFolderDiskCacheRequest, pb::Empty>(
      service, env, "SetFolderDiskCache",
      [](HandlerContext& ctx, const pb::SetFolderDiskCacheRequest& req) -> awaitable<Reply<pb::Empty>> {
        // Tested on the path as the client sent it, before the mapping under the caller's root:
        // once joined to a root, an empty path could no longer be told from the root itself.
        if (req.path().empty()) co_return reply_error(path_required());
        const std::string path = ctx.path_in_root(req.path());
        DiskCacheFolderSetting rule = folder_rule_from_request(req);
        // Read now because the store step moves the rule away, and the log line after it still
        // needs the flag.
        const bool enabled = rule.enabled;
        // Captures by reference, which holds only because the co_await below keeps this coroutine,
        // and with it the path and the rule, alive until the blocking work is done. Starting the
        // work without awaiting it would leave both references dangling.
        auto store = [&path, &rule] { FILE_PROPERTIES_DB().set_disk_cache_folder_rules(path, std::move(rule)); };
        co_await spawn_blocking(store);
        QV_LOG_INFO(kTarget, "Disk cache {} for folder: {}", enabled ? "enabled" : "disabled", req.path());
        co_return pb::Empty{};
      });

  register_unary<pb::FileRequest, pb::Empty>(
      service, env, "RemoveFolderDiskCache",
      [](HandlerContext& ctx, const pb::FileRequest& req) -> awaitable<Reply<pb::Empty>> {
        if (req.path().empty()) co_return reply_error(path_required());
        const std::string path = ctx.path_in_root(req.path());
        // Takes the rule away altogether, unlike SetFolderDiskCache with enabled false, which
        // still hands a rule to the store. The captured reference is valid for the same reason as
        // there.
        auto remove = [&path] { FILE_PROPERTIES_DB().remove_disk_cache_folder_rules(path); };
        co_await spawn_blocking(remove);
        QV_LOG_INFO(kTarget, "Disk cache disabled for folder: {}", req.path());
        co_return pb::Empty{};
      });

  register_unary<pb::Empty, pb::ListDiskCacheFoldersResult>(
      service, env, "ListDiskCacheFolders",
      [](HandlerContext& ctx, const pb::Empty&) -> awaitable<Reply<pb::ListDiskCacheFoldersResult>> {
        pb::ListDiskCacheFoldersResult out;
        for (const auto& [path, rule] : FILE_PROPERTIES_DB().disk_cache_folder_rules()) {
          // For a caller rooted at "/a", a rule on "/a/b" is listed as "/b", one on "/a" as "/",
          // and one on "/c" is left out. The paths listed are thus in the form that the set and
          // remove calls take.
          const std::optional<std::string> seen = path_seen_by_caller(ctx.caller, path);
          if (!seen) continue;
          pb::DiskCacheFolder* folder = out.add_folders();
          folder->set_path(*seen);
          folder->set_max_file_size(rule.max_file_size);
          folder->set_min_file_size(rule.min_file_size);
          // The cast relies on the internal enum having the same numbers as the wire enum. Reading
          // a request maps 1 to Include and 2 to Exclude by hand, so renumbering the internal enum
          // would break this direction alone.
          folder->set_extension_filter_mode(static_cast<pb::ExtensionFilterMode>(rule.extension_filter_mode));
          for (const std::string& ext : rule.extensions) folder->add_extensions(ext);
          folder->set_enabled(rule.enabled);
        }
        co_return out;
      });

  register_unary<pb::Empty, pb::Empty>(
      service, env, "PurgeFileBufferDiskCache", [](HandlerContext&, const pb::Empty&) -> awaitable<Reply<pb::Empty>> {
        const std::shared_ptr<DiskCacheStore> store = disk_cache_store();
        // With no disk cache there is nothing to purge, and the call succeeds.
        if (!store) co_return pb::Empty{};
        // The order matters: drop the writers, let them settle, then purge. If the purge ran
        // first, a writer still holding a chunk could put data back after it.
        store->drop_writers();
        boost::asio::steady_timer settle(co_await boost::asio::this_coro::executor, kPurgeSettle);
        // Suspends this call only. The executor's thread stays free for other requests during the
        // 200 ms, which a sleep would not allow.
        co_await settle.async_wait(boost::asio::use_awaitable);
        // Holds its own share of the store, so the store outlives the purge even if the process
        // replaces its cache meanwhile.
        auto purge = [store] { return store->purge_blocking(); };
        if (Result<void> purged = co_await spawn_blocking(std::move(purge)); !purged) co_return reply_error(purged.error());
        co_return pb::Empty{};
      });

  register_unary<pb::Empty, pb::GetFileBufferDiskCacheStatsResult>(
      service, env, "GetFileBufferDiskCacheStats",
      [](HandlerContext&, const pb::Empty&) -> awaitable<Reply<pb::GetFileBufferDiskCacheStatsResult>> {
        pb::GetFileBufferDiskCacheStatsResult out;
        out.set_success(true);
        const std::shared_ptr<DiskCacheStore> store = disk_cache_store();
        // Without a store the reply is built from default statistics and still says success, so a
        // disabled cache is not an error to the client.
        const DiskCacheStats stats = store ? store->stats() : DiskCacheStats{};
        // Fields by number: bytes on disk, limit, files, cached ranges, folder, scan done, strategy.
        out.set_used_size(stats.total_disk_bytes);
        out.set_max_size(stats.max_bytes);
        out.set_entry_count(stats.entries);
        out.set_total_entry_size(stats.ranges);
        // A protobuf string must be valid UTF-8 and a folder name on disk need not be, hence the
        // lossy conversion.
        out.set_cache_dir(to_lossy_utf8(stats.root));
        out.set_state_flag(stats.scan_complete);
        out.set_eviction_strategy(static_cast<std::int32_t>(stats.eviction_strategy));
        co_return out;
      });

  register_unary<pb::SetDiskCacheEvictionStrategyRequest, pb::Empty>(
      service, env, "SetDiskCacheEvictionStrategy",
      [](HandlerContext&, const pb::SetDiskCacheEvictionStrategyRequest& req) -> awaitable<Reply<pb::Empty>> {
        const DiskCacheEvictionStrategy strategy = eviction_strategy_from(req.strategy());
        // The running cache is switched first, if there is one. The setting below is recorded
        // either way, so a choice made without a running cache is kept too.
        if (const std::shared_ptr<DiskCacheStore> store = disk_cache_store()) store->set_eviction_strategy(strategy);
        SYSTEM_SETTINGS().write([&](SystemSettings& s) { s.file_buffer_disk_cache_eviction_strategy = strategy; });
        // A failed save leaves the running cache with the new strategy; the call still succeeds.
        auto save = [] { return save_systemsettings(); };
        // The save takes no argument and so depends on the settings already written above; it must
        // stay after that write. It runs as blocking work because it goes to disk.
        if (Result<void> saved = co_await spawn_blocking(save); !saved)
          QV_LOG_WARN(kTarget, "saving the system settings failed: {}", saved.error().message());
        QV_LOG_INFO(kTarget, "Disk cache eviction strategy set to {}", enum_name(strategy));
        co_return pb::Empty{};
      });

  register_unary<pb::Empty, pb::GetVacuumProgressResult>(
      service, env, "GetVacuumProgress", [](HandlerContext&, const pb::Empty&) -> awaitable<Reply<pb::GetVacuumProgressResult>> {
        pb::GetVacuumProgressResult out;
        const std::shared_ptr<DirCache> cache = dir_cache();
        // Without a directory cache the client gets the message with its default values, not an
        // error.
        if (!cache) co_return out;
        const VacuumProgress progress = cache->vacuum_progress();
        out.set_status(static_cast<std::int32_t>(progress.status));
        // Both times are set only when known. The client can then tell a vacuum that has not
        // started or ended from one with a real time.
        if (progress.start_time) *out.mutable_start_time() = timestamp_of(*progress.start_time);
        if (progress.end_time) *out.mutable_end_time() = timestamp_of(*progress.end_time);
        out.set_size_before(progress.size_before);
        out.set_size_after(progress.size_after);
        if (progress.error) out.set_error_message(*progress.error);
        co_return out;
      });

  register_unary<pb::Empty, pb::GetDirCacheDbSizeResult>(
      service, env, "GetDirCacheDbSize", [](HandlerContext&, const pb::Empty&) -> awaitable<Reply<pb::GetDirCacheDbSizeResult>> {
        pb::GetDirCacheDbSizeResult out;
        const std::shared_ptr<DirCache> cache = dir_cache();
        if (!cache) co_return out;
        auto measure = [cache] { return cache->dir_cache_db_files_size(); };
        const Result<std::uint64_t> size = co_await spawn_blocking(std::move(measure));
        // A failed measurement is reported as size 0 and does not fail the call, so that the
        // vacuum flag still reaches the client. The flag is read after the measurement and may
        // therefore be newer than the size.
        out.set_db_size(size.value_or(0));
        out.set_is_vacuuming(cache->vacuum_in_progress());
        co_return out;
      });

  register_unary<pb::FileRequest, pb::Empty>(
      service, env, "ForceExpireDirCache", [](HandlerContext& ctx, const pb::FileRequest& req) -> awaitable<Reply<pb::Empty>> {
        // Succeeds without doing anything when there is no directory cache.
        if (const std::shared_ptr<DirCache> cache = dir_cache()) cache->expire_cached_subtree(ctx.path_in_root(req.path()));
        co_return pb::Empty{};
      });

  register_unary<pb::SetDirCacheTimeRequest, pb::Empty>(
      service, env, "SetDirCacheTimeSecs",
      [](HandlerContext& ctx, const pb::SetDirCacheTimeRequest& req) -> awaitable<Reply<pb::Empty>> {
        // Stays empty when the request leaves the field out, which the store receives as something
        // different from an explicit 0.
        std::optional<std::int64_t> secs;
        // The wire value is unsigned and the stored one signed. Capping it first keeps a huge
        // lifetime from turning negative: 18446744073709551615 becomes 9223372036854775807, where
        // a bare cast would give -1.
        if (req.has_dir_cach_time_to_live_secs())
          secs = static_cast<std::int64_t>(std::min<std::uint64_t>(req.dir_cach_time_to_live_secs(), INT64_MAX));
        FILE_PROPERTIES_DB().set_path_dir_cache_secs(ctx.path_in_root(req.path()), secs);
        co_return pb::Empty{};
      });

  register_unary<pb::GetEffectiveDirCacheTimeRequest, pb::CreateFileResult>(
      service, env, "GetEffectiveDirCacheTimeSecs",
      [](HandlerContext& ctx, const pb::GetEffectiveDirCacheTimeRequest& req) -> awaitable<Reply<pb::CreateFileResult>> {
        pb::CreateFileResult out;
        // The reply reuses CreateFileResult, so its file_handle field carries a lifetime in
        // seconds here and no handle.
        out.set_file_handle(FILE_PROPERTIES_DB().get_effective_dir_cache_time_secs(ctx.path_in_root(req.path())));
        co_return out;
      });
}

}  // namespace qv::grpc
