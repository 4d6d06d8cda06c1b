// Changes made behind the kernel's back (other front ends, refreshed listings) queue per
// volume and are drained on the volume's timer into invalidations of the kernel's caches.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One queued change; paths are paths of the virtual file system.
struct FileChange {
  enum class Kind : std::uint8_t { Created, Removed, Renamed };
  Kind kind = Kind::Created;
  // The item (Created, Removed) or the old path (Renamed).
  std::string path;
  // Renamed only: the new path.
  std::string to;
  bool is_dir = false;
  bool operator==(const FileChange&) const = default;
};

class ChangeQueue {
 public:
  void push(FileChange change);
  // Everything queued, in order; the queue is empty afterwards.
  std::vector<FileChange> drain();

 private:
  std::mutex mutex_;
  std::vector<FileChange> changes_;
};

// One call to the kernel, named by the volume-relative parent folder ("/" is the root).
struct Invalidation {
  enum class Kind : std::uint8_t {
    // Drop the cached name parent/name (fuse_lowlevel_notify_inval_entry).
    Entry,
    // Drop the cached attributes and contents of the folder parent (inval_inode).
    Folder,
    // The name was deleted (notify_delete when its inode is known, else Entry).
    Delete,
  };
  Kind kind = Kind::Entry;
  std::string parent;
  std::string name;
  bool operator==(const Invalidation&) const = default;
};

// The invalidations of one change for a volume of source_path, in order. Changes outside
// the volume give none; a name longer than 255 bytes is skipped with a warning.
std::vector<Invalidation> invalidations_for(const FileChange& change, std::string_view source_path);

// The path relative to the volume root ("/" for the root itself), or none outside it.
std::optional<std::string> volume_relative_path(std::string_view source_path, std::string_view path);

}  // namespace qv
