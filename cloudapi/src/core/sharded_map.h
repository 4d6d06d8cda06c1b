// A concurrent hash map split into shards.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv {

// A hash map split into shards, each under its own reader-writer lock. Every operation touches one
// key and locks only that key's shard for its own length; lookups hand out copies (shared records
// are held as shared_ptr values), never a lock. Replaced and removed values are released after
// the shard lock.
template <class K, class V, class Hash = std::hash<K>, std::size_t Shards = 32>
class ShardedMap {
 public:
  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::optional<V> get(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    return s.map.contains(key);
  }
  // Stores the value; returns the one it replaced.
  std::optional<V> insert(K key, V value) {
    Shard& s = shard(key);
    std::optional<V> old;
    std::unique_lock lock(s.mutex);
    auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
    if (!inserted) {
      old.emplace(std::move(it->second));
      it->second = std::move(value);
    }
    lock.unlock();
    return old;
  }
  // The stored value, or the one make() builds and stores when the key is missing. make runs
  // under the shard's lock and must not touch this map.
  template <class F>
  V get_or_insert_with(const K& key, F&& make) {
    Shard& s = shard(key);
    {
      std::shared_lock lock(s.mutex);
      if (auto it = s.map.find(key); it != s.map.end()) return it->second;
    }
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(key, std::forward<F>(make)()).first;
    return it->second;
  }
  std::optional<V> remove(const K& key) {
    return remove_if(key, [](const V&) { return true; });
  }
  // Removes the entry only when pred(value) holds; returns the removed value.
  template <class P>
  std::optional<V> remove_if(const K& key, P&& pred) {
    Shard& s = shard(key);
    std::optional<V> old;
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it != s.map.end() && pred(std::as_const(it->second))) {
      old.emplace(std::move(it->second));
      s.map.erase(it);
    }
    lock.unlock();
    return old;
  }
  // Runs f(V*) under the key's shard write lock: the stored value, or null when the key is
  // missing. f must not touch this map.
  template <class F>
  decltype(auto) with_value(const K& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    return std::forward<F>(f)(it == s.map.end() ? static_cast<V*>(nullptr) : &it->second);
  }
  // Visits every entry under its shard's write lock, one shard at a time; entries for which
  // keep(key, value) is false are removed and returned (released by the caller, after the
  // locks). keep must not touch this map.
  template <class F>
  std::vector<std::pair<K, V>> retain(F&& keep) {
    std::vector<std::pair<K, V>> removed;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mutex);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (keep(std::as_const(it->first), it->second)) {
          ++it;
        } else {
          removed.emplace_back(it->first, std::move(it->second));
          it = s.map.erase(it);
        }
      }
    }
    return removed;
  }
  // Calls f(key, value) for every entry, one shard at a time under that shard's read lock; f
  // must not touch this map.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }
  // Copies of all entries (shard by shard, so not one atomic snapshot).
  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for_each([&out](const K& k, const V& v) { out.emplace_back(k, v); });
    return out;
  }
  // The sum of the shard lengths, each read under its shard's lock in turn.
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }
  bool empty() const { return size() == 0; }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& shard(const K& key) { return shards_[Hash{}(key) % Shards]; }
  const Shard& shard(const K& key) const { return shards_[Hash{}(key) % Shards]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace qv
