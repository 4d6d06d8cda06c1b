/*
 * Holds file changes until they are drained and translates each one, by itself, into the cache
 * drops a single mounted volume needs. The translation places a path under the volume's source
 * folder, splits it into parent and name, and builds the list from these. Only the queue keeps
 * state, guarded by its mutex; the translation works from its arguments alone.
 */
#include "fuse/change_queue.h"

#include <utility>

#include "core/logging.h"
#include "entry/entry.h"

namespace qv {

namespace {

constexpr std::string_view kTarget = "cloudapi::fuse";
constexpr std::size_t kNameMax = 255;

struct Split {
  std::string parent;
  std::string name;
};

// With source "/cloud", "/cloud/docs/a.txt" splits into "/docs" and "a.txt". The volume root gives
// none, as it has no parent inside the volume.
std::optional<Split> split_relative(std::string_view source_path, std::string_view path) {
  std::optional<std::string> rel = volume_relative_path(source_path, path);
  if (!rel || *rel == "/") return std::nullopt;
  const std::size_t slash = rel->rfind('/');
  // For "/a.txt" the slash is at 0, and a plain substr would leave the parent empty instead of
  // "/".
  Split s{slash == 0 ? std::string("/") : rel->substr(0, slash), rel->substr(slash + 1)};
  if (s.name.size() > kNameMax) {
    QV_LOG_WARN(kTarget, "error in notify, can't set file_name buffer");
    return std::nullopt;
  }
  return s;
}

}  // namespace

void ChangeQueue::push(FileChange change) {
  std::lock_guard lock(mutex_);
  changes_.push_back(std::move(change));
}

std::vector<FileChange> ChangeQueue::drain() {
  std::vector<FileChange> out;
  std::lock_guard lock(mutex_);
  // Swapping keeps the lock short however many changes wait.
  out.swap(changes_);
  return out;
}

std::optional<std::string> volume_relative_path(std::string_view source_path,
                                                std::string_view path) {
  const std::vector<std::string_view> root = path_components(source_path);
  const std::vector<std::string_view> parts = path_components(path);
  if (parts.size() < root.size()) return std::nullopt;
  // Whole components are compared, so source "/a/b" does not take in "/a/bc".
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (parts[i] != root[i]) return std::nullopt;
  }
  std::string rel;
  for (std::size_t i = root.size(); i < parts.size(); ++i) {
    rel += '/';
    rel += parts[i];
  }
  return rel.empty() ? std::string("/") : rel;
}

std::vector<Invalidation> invalidations_for(const FileChange& change, std::string_view source_path) {
  using K = Invalidation::Kind;
  std::vector<Invalidation> out;
  switch (change.kind) {
    case FileChange::Kind::Created:
      if (auto s = split_relative(source_path, change.path)) {
        out.push_back({K::Entry, s->parent, s->name});
        out.push_back({K::Folder, s->parent, {}});
      }
      break;
    case FileChange::Kind::Removed:
      if (auto s = split_relative(source_path, change.path)) {
        out.push_back({K::Delete, s->parent, s->name});
      }
      break;
    case FileChange::Kind::Renamed: {
      std::optional<Split> from = split_relative(source_path, change.path);
      std::optional<Split> to = split_relative(source_path, change.to);
      if (from) out.push_back({K::Entry, from->parent, from->name});
      if (to) out.push_back({K::Entry, to->parent, to->name});
      if (from) out.push_back({K::Folder, from->parent, {}});
      // A rename within one folder drops that folder once; a move in from outside the volume still
      // drops the target folder.
      if (to && (!from || to->parent != from->parent)) out.push_back({K::Folder, to->parent, {}});
      break;
    }
  }
  return out;
}

}  // namespace qv
