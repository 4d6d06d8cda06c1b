// Carrying one source change into a backup's destinations: a created or changed file is
// queued for upload to every destination folder after the replace rule has dealt with an
// existing copy; a removed one is handled by the delete rule.
//
// Destinations that are switched off get nothing. A copy is never lost on the way: an old
// copy that cannot be moved into its history folder stays and no upload replaces it, and the
// overwrite rule keeps the old copy aside until its replacement has been uploaded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backup/backup_env.h"
#include "core/error.h"
#include "entry/entry.h"

namespace qv::backup {

// a + "/" + rel, or a itself for an empty rel.
std::string join_relative(std::string_view base, std::string_view rel);
// The destination roots a change reaches: the paths of the enabled destinations, in order.
std::vector<std::string> enabled_destination_paths(const Backup& backup);

boost::asio::awaitable<Result<void>> backup_to_all(BackupEnv& env, std::string path, Backup backup,
                                                   bool is_dir, std::uint64_t size);
// The destination folders one walk step has made and listed, by path: the files of one source
// folder share them instead of listing each folder again for every file. Only the walk passes
// one; each file has its own name, so a listing taken before another file was queued still
// answers for this one.
struct FolderListings {
  std::map<std::string, std::vector<EntryHandle>> children;
};

boost::asio::awaitable<Result<void>> backup_file_to_dest(BackupEnv& env, std::string path,
                                                         std::vector<std::string> folders,
                                                         Backup backup, bool skip_if_queued,
                                                         FolderListings* listings = nullptr);
boost::asio::awaitable<Result<void>> remove_from_all_dests(BackupEnv& env, Backup backup,
                                                           std::string path);

// Moves the item at path into its history folder under a version name no kept version has.
// On failure says which step failed; the item then stays where it was.
struct VersionMove {
  std::string folder;
  std::string target;
  std::optional<AppError> folder_error;
  std::optional<AppError> move_error;
  bool moved() const { return !folder_error && !move_error; }
};
boost::asio::awaitable<VersionMove> move_to_history(BackupEnv& env, std::string path);

}  // namespace qv::backup
