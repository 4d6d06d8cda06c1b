/*
 * Keeps the inodes the kernel knows in two maps that change together under one mutex: nodes_ by
 * inode number and by_name_ by (parent inode, name). A node is born in remember and stays until
 * its lookups, its children and its open handles are all gone, which release_if_unused_locked
 * tests after a count or handle drops. A removed or replaced name leaves by_name_ before its node
 * is freed; path_of then fails while open_handle can still answer. The _locked helpers need the
 * mutex already held, since std::mutex cannot be locked twice by one thread.
 */
#include "fuse/node_table.h"

#include <algorithm>
#include <vector>

#include "entry/entry.h"

namespace qv {

// The root's parent 0 is no node, and the root has no entry in by_name_. forget and
// release_if_unused_locked both pass over it, so it lives as long as the table.
NodeTable::NodeTable() { nodes_.emplace(kRootIno, Node{0, "", 1, 0, true, {}}); }

std::optional<std::uint64_t> NodeTable::remember(std::uint64_t parent, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto parent_it = nodes_.find(parent);
  if (parent_it == nodes_.end()) return std::nullopt;
  auto it = by_name_.find(Key{parent, std::string(name)});
  if (it != by_name_.end()) {
    ++nodes_.at(it->second).lookups;
    return it->second;
  }
  const std::uint64_t ino = next_ino_++;
  nodes_.emplace(ino, Node{parent, std::string(name), 1, 0, true, {}});
  by_name_.emplace(Key{parent, std::string(name)}, ino);
  ++parent_it->second.children;
  return ino;
}

void NodeTable::forget(std::uint64_t ino, std::uint64_t n) {
  if (ino == kRootIno) return;
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return;
  // The counts are unsigned, so a drop larger than the count is held at 0: forgetting 5 of 3 gives
  // 0 instead of wrapping round.
  it->second.lookups = n >= it->second.lookups ? 0 : it->second.lookups - n;
  release_if_unused_locked(ino);
}

std::optional<std::uint64_t> NodeTable::find(std::uint64_t parent, std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = by_name_.find(Key{parent, std::string(name)});
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> NodeTable::find_path(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::uint64_t ino = kRootIno;
  for (std::string_view part : path_components(path)) {
    auto it = by_name_.find(Key{ino, std::string(part)});
    if (it == by_name_.end()) return std::nullopt;
    ino = it->second;
  }
  return ino;
}

std::optional<std::string> NodeTable::path_of(std::uint64_t ino) const {
  std::lock_guard lock(mutex_);
  std::vector<const std::string*> names;
  // One detached ancestor is enough to make the whole path unknown. Names are gathered leaf first
  // ("b", then "a"), so they are joined in reverse to give "/a/b".
  while (ino != kRootIno) {
    auto it = nodes_.find(ino);
    if (it == nodes_.end() || !it->second.attached) return std::nullopt;
    names.push_back(&it->second.name);
    ino = it->second.parent;
  }
  if (names.empty()) return std::string("/");
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    path += '/';
    path += **name;
  }
  return path;
}

void NodeTable::rename(std::uint64_t parent, std::string_view name, std::uint64_t new_parent,
                       std::string_view new_name) {
  std::lock_guard lock(mutex_);
  auto it = by_name_.find(Key{parent, std::string(name)});
  if (it == by_name_.end() || !nodes_.contains(new_parent)) return;
  const std::uint64_t ino = it->second;
  // Renaming a node onto its own name finds itself as the target and must not detach it.
  if (auto target = by_name_.find(Key{new_parent, std::string(new_name)});
      target != by_name_.end() && target->second != ino) {
    detach_locked(target->second);
  }
  by_name_.erase(Key{parent, std::string(name)});
  Node& node = nodes_.at(ino);
  if (parent != new_parent) {
    ++nodes_.at(new_parent).children;
    node.parent = new_parent;
    node.name = std::string(new_name);
    by_name_[Key{new_parent, node.name}] = ino;
    // The old parent may have been held only by this child, so it is tested once the count has
    // dropped.
    --nodes_.at(parent).children;
    release_if_unused_locked(parent);
  } else {
    node.name = std::string(new_name);
    by_name_[Key{new_parent, node.name}] = ino;
  }
}

void NodeTable::remove(std::uint64_t parent, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = by_name_.find(Key{parent, std::string(name)});
  if (it == by_name_.end()) return;
  detach_locked(it->second);
}

std::size_t NodeTable::size() const {
  std::lock_guard lock(mutex_);
  return nodes_.size();
}

void NodeTable::opened(std::uint64_t ino, std::uint64_t fh) {
  std::lock_guard lock(mutex_);
  if (auto it = nodes_.find(ino); it != nodes_.end()) it->second.open.push_back(fh);
}

void NodeTable::released(std::uint64_t ino, std::uint64_t fh) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return;
  std::vector<std::uint64_t>& open = it->second.open;
  if (auto h = std::find(open.begin(), open.end(), fh); h != open.end()) open.erase(h);
  release_if_unused_locked(ino);
}

std::optional<std::uint64_t> NodeTable::open_handle(std::uint64_t ino) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end() || it->second.open.empty()) return std::nullopt;
  return it->second.open.front();
}

// The parent still counts a detached node as a child until that node is freed, so the parent's
// inode outlives it.
void NodeTable::detach_locked(std::uint64_t ino) {
  Node& node = nodes_.at(ino);
  if (!node.attached) return;
  by_name_.erase(Key{node.parent, node.name});
  node.attached = false;
  release_if_unused_locked(ino);
}

void NodeTable::release_if_unused_locked(std::uint64_t ino) {
  // Walks up: freeing a node may leave its parent unused too.
  while (ino != kRootIno) {
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return;
    Node& node = it->second;
    if (node.lookups > 0 || node.children > 0 || !node.open.empty()) return;
    // Copied out because erasing the node below ends the life of the reference.
    const std::uint64_t parent = node.parent;
    // A detached node's old name may by now belong to a newer node, whose entry must stay.
    if (node.attached) by_name_.erase(Key{node.parent, node.name});
    nodes_.erase(it);
    auto parent_it = nodes_.find(parent);
    if (parent_it == nodes_.end()) return;
    --parent_it->second.children;
    ino = parent;
  }
}

}  // namespace qv
