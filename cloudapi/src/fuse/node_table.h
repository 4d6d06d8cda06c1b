// The mount's inode numbers: each known node is (parent inode, name) with the kernel's lookup
// count, so the path of an inode is the walk up to the root and a folder rename moves its whole
// subtree at once. Numbers are never reused.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv {

class NodeTable {
 public:
  static constexpr std::uint64_t kRootIno = 1;

  NodeTable();
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // The inode of parent/name, created when new; one more kernel lookup of it. None when the
  // parent is unknown.
  std::optional<std::uint64_t> remember(std::uint64_t parent, std::string_view name);
  // The kernel dropped n lookups; a node with none left and no remembered children is freed.
  void forget(std::uint64_t ino, std::uint64_t n);
  // The inode of parent/name if the table knows it (no lookup counted).
  std::optional<std::uint64_t> find(std::uint64_t parent, std::string_view name) const;
  // The inode of a path relative to the root ("/a/b"; "/" is the root).
  std::optional<std::uint64_t> find_path(std::string_view path) const;
  // "/" for the root, "/a/b" below it; none for an unknown or removed node.
  std::optional<std::string> path_of(std::uint64_t ino) const;
  // The node at parent/name moves to new_parent/new_name; a node already there is detached.
  void rename(std::uint64_t parent, std::string_view name, std::uint64_t new_parent,
              std::string_view new_name);
  // The name leaves the tree; its node lives on (pathless) until the kernel forgets it.
  void remove(std::uint64_t parent, std::string_view name);
  std::size_t size() const;

  // The kernel holds the open file handle fh of the node until it releases it.
  void opened(std::uint64_t ino, std::uint64_t fh);
  void released(std::uint64_t ino, std::uint64_t fh);
  // An open handle of the node: what a node that lost its path (a file deleted while open)
  // is still answered through.
  std::optional<std::uint64_t> open_handle(std::uint64_t ino) const;

 private:
  struct Node {
    std::uint64_t parent = 0;
    std::string name;
    std::uint64_t lookups = 0;
    std::uint64_t children = 0;
    bool attached = true;
    std::vector<std::uint64_t> open;
  };
  using Key = std::pair<std::uint64_t, std::string>;

  void detach_locked(std::uint64_t ino);
  void release_if_unused_locked(std::uint64_t ino);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Node> nodes_;
  std::map<Key, std::uint64_t, std::less<>> by_name_;
  std::uint64_t next_ino_ = kRootIno + 1;
};

}  // namespace qv
