/*
 * Keeps two in-memory tables, open handles by number and entries by path, and the pointer to the
 * process-wide file-system object. A handle's life starts with a number from next_fh, which insert
 * then records; it ends in remove or take_handles_by_path. The handle table is split into shards
 * with a reader-writer lock each, and queries over the whole table lock one shard after another,
 * so under concurrent changes their answer need not match any single moment. Path queries copy the
 * entries out first and compare paths with no shard lock held.
 */
#include "fs/fs.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/logging.h"

namespace qv {

namespace {

// Two halves of 26 bits make the 52-bit range of the handle numbers; changing this moves that
// limit.
constexpr unsigned kHalfBits = 26;
constexpr std::uint64_t kHalfMask = (std::uint64_t{1} << kHalfBits) - 1;

// One Feistel round's function: 26 bits of SHA-256 over the key, the round and the half.
std::uint64_t round_value(const std::array<unsigned char, 32>& key, unsigned round, std::uint64_t half) {
  unsigned char input[32 + 1 + 4];
  std::copy(key.begin(), key.end(), input);
  // Mixing in the round number gives each of the four rounds a different function under the same
  // key.
  input[32] = static_cast<unsigned char>(round);
  // Four bytes hold the whole 26-bit half. Shifting fixes the byte order, so the result does not
  // depend on the machine.
  for (int i = 0; i < 4; ++i) input[33 + i] = static_cast<unsigned char>(half >> (8 * i));
  // The digest fetched once: SHA256() looks the algorithm up again on every call, which cost
  // more than hashing these few bytes.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Both routes compute the same digest, so a failed fetch or a failed call leaves the permutation
  // unchanged and cannot cause a repeated number.
  if (sha256 == nullptr || EVP_Digest(input, sizeof input, digest, nullptr, sha256, nullptr) != 1)
    SHA256(input, sizeof input, digest);
  const std::uint64_t v = std::uint64_t{digest[0]} | std::uint64_t{digest[1]} << 8 | std::uint64_t{digest[2]} << 16 |
                          std::uint64_t{digest[3]} << 24;
  return v & kHalfMask;
}

// A permutation of the numbers below 2^52: four Feistel rounds with a pseudo-random function,
// so distinct counters give distinct numbers and one number says nothing of another.
std::uint64_t permute_number(const std::array<unsigned char, 32>& key, std::uint64_t counter) {
  std::uint64_t left = (counter >> kHalfBits) & kHalfMask;
  std::uint64_t right = counter & kHalfMask;
  // A round turns (left, right) into (right, left ^ f(right)), which can be undone whatever f
  // returns; that is why distinct counters stay distinct. Counter bits above the 52nd are masked
  // off before this, so the guarantee covers the first 2^52 counters.
  for (unsigned round = 0; round < 4; ++round) {
    const std::uint64_t next = left ^ round_value(key, round, right);
    left = right;
    right = next;
  }
  return left << kHalfBits | right;
}

}  // namespace

// The key is set once, before any number is issued. Distinctness holds under one key, so changing
// it later could bring back a number already in use.
FhTable::FhTable() {
  if (RAND_bytes(number_key_.data(), static_cast<int>(number_key_.size())) != 1) {
    // Without the system's random source the numbers still never repeat; the key then comes
    // from the clock and the table's address, which is weaker but never a plain sequence.
    QV_LOG_ERROR("cloudapi::fs", "no random bytes for file handle numbers");
    const auto seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      reinterpret_cast<std::uintptr_t>(this);
    for (std::size_t i = 0; i < number_key_.size(); ++i) number_key_[i] = static_cast<unsigned char>(seed >> (8 * (i % 8)) ^ i);
  }
}

std::uint64_t FhTable::next_fh() {
  while (true) {
    // Relaxed order is enough: the atomic increment alone gives each caller its own counter value,
    // and no other data is published through it.
    const std::uint64_t number = permute_number(number_key_, issued_.fetch_add(1, std::memory_order_relaxed));
    // Exactly one counter value in the 52-bit range maps to 0. It is skipped, and the following
    // one cannot give 0 as well.
    if (number != 0) return number;
  }
}

void FhTable::insert(std::uint64_t fh, Requester requester, EntryHandle entry) {
  OpenFileHandle record{std::move(requester), std::move(entry), std::chrono::system_clock::now()};
  // Declared before the lock, so it is destroyed after the unlock: letting go of a replaced entry
  // never runs under the shard's mutex.
  std::optional<OpenFileHandle> old;
  auto& s = shard(fh);
  std::unique_lock lock(s.mutex);
  // The record is passed as a copy, which leaves the original intact for the replacement branch.
  auto [it, inserted] = s.handles.try_emplace(fh, record);
  if (!inserted) {
    old = std::move(it->second);
    it->second = std::move(record);
  }
}

std::optional<OpenFileHandle> FhTable::find(std::uint64_t fh) const {
  const auto& s = shard(fh);
  std::shared_lock lock(s.mutex);
  auto it = s.handles.find(fh);
  if (it == s.handles.end()) return std::nullopt;
  // The caller gets a copy made under the lock, so it stays usable when another thread removes the
  // handle right afterwards.
  return it->second;
}

std::optional<OpenFileHandle> FhTable::remove(std::uint64_t fh) {
  std::optional<OpenFileHandle> record;
  auto& s = shard(fh);
  std::unique_lock lock(s.mutex);
  auto it = s.handles.find(fh);
  if (it == s.handles.end()) return std::nullopt;
  // Moved out before the erase, so the entry passes to the caller instead of being released while
  // the shard is locked.
  record = std::move(it->second);
  s.handles.erase(it);
  return record;
}

std::size_t FhTable::size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock lock(s.mutex);
    n += s.handles.size();
  }
  return n;
}

// Full paths are computed outside the table's locks (they take entry locks).
std::vector<std::pair<std::uint64_t, EntryHandle>> FhTable::snapshot() const {
  // The order is by shard, then by number: handle 16 (shard 0) comes before handle 1 (shard 1).
  // Handles may be closed or replaced once the locks are released, so a caller that changes the
  // table must look each one up again.
  std::vector<std::pair<std::uint64_t, EntryHandle>> out;
  for (const auto& s : shards_) {
    std::shared_lock lock(s.mutex);
    for (const auto& [fh, record] : s.handles) out.emplace_back(fh, record.entry);
  }
  return out;
}

std::vector<std::pair<std::uint64_t, OpenFileHandle>> FhTable::records() const {
  std::vector<std::pair<std::uint64_t, OpenFileHandle>> out;
  for (const auto& s : shards_) {
    std::shared_lock lock(s.mutex);
    for (const auto& [fh, record] : s.handles) out.emplace_back(fh, record);
  }
  return out;
}

namespace {

// The entry is the one at the path: it has not been deleted while open, and its full path
// equals the path.
bool entry_at_path(const EntryHandle& entry, std::string_view path) {
  // The null check has to come first, and a deleted entry is ruled out before its path is
  // computed.
  return entry && !entry->cells().deleted.get() && paths_equal(entry_full_path(*entry), path);
}

}  // namespace

std::vector<std::uint64_t> FhTable::open_handles_of_path(std::string_view path) const {
  std::vector<std::uint64_t> out;
  for (const auto& [fh, entry] : snapshot()) {
    if (entry_at_path(entry, path)) out.push_back(fh);
  }
  return out;
}

std::vector<EntryHandle> FhTable::file_entries_of_path(std::string_view path) const {
  std::vector<EntryHandle> out;
  for (auto& [fh, entry] : snapshot()) {
    if (!entry_at_path(entry, path) || entry_is_dir(*entry)) continue;
    // Two handles on the same entry object yield it once. Handles are compared here, not cells, so
    // separate copies sharing cells would both be listed.
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  }
  return out;
}

bool FhTable::holds(const Entry& entry) const {
  for (const auto& s : shards_) {
    std::shared_lock lock(s.mutex);
    for (const auto& [fh, record] : s.handles) {
      // Comparing the addresses of the cells also matches a copy of the entry, which a comparison
      // of the handles would miss.
      if (record.entry && &record.entry->cells() == &entry.cells()) return true;
    }
  }
  return false;
}

std::vector<std::uint64_t> FhTable::take_handles_by_path(std::string_view path) {
  std::vector<std::uint64_t> out;
  // Outlives the lock taken in each pass of the loop, so the removed entries are released after
  // the last unlock.
  std::vector<OpenFileHandle> released;
  for (const auto& [fh, entry] : snapshot()) {
    if (!entry_at_path(entry, path)) continue;
    if (entry_is_dir(*entry)) {
      QV_LOG_DEBUG("fs", "close-by-path keeping dir fh {} for {}", fh, path);
      continue;
    }
    auto& s = shard(fh);
    std::unique_lock lock(s.mutex);
    // The path was matched without the lock, so the handle is looked up again. A number is
    // reported just when this call erased it; of two concurrent calls, one gets it.
    auto it = s.handles.find(fh);
    // Replaced in the meantime by a handle of another entry: not ours to take.
    if (it == s.handles.end() || it->second.entry != entry) continue;
    released.push_back(std::move(it->second));
    s.handles.erase(it);
    out.push_back(fh);
  }
  return out;
}

void LocalEntries::insert(std::string_view path, EntryHandle entry) {
  EntryHandle old;
  std::unique_lock lock(mutex_);
  // A new path gets an empty slot here, and the exchange then hands back an empty old entry.
  auto& slot = entries_[path_key(path)];
  old = std::exchange(slot, std::move(entry));
}

bool LocalEntries::remove(std::string_view path) {
  EntryHandle old;
  std::unique_lock lock(mutex_);
  auto it = entries_.find(path_key(path));
  if (it == entries_.end()) return false;
  old = std::move(it->second);
  entries_.erase(it);
  return true;
}

EntryHandle LocalEntries::find(std::string_view path) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(path_key(path));
  return it == entries_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, EntryHandle>> LocalEntries::under(std::string_view folder) const {
  // Both sides of the comparison go through path_key, so the folder may be given in any spelling
  // that maps to the same key.
  const auto folder_key = path_key(folder);
  std::vector<std::pair<std::string, EntryHandle>> out;
  std::shared_lock lock(mutex_);
  // Scans the whole table and keeps direct children: for "/a", the key "/a/b" matches but "/a/b/c"
  // does not, its parent being "/a/b".
  for (const auto& [key, entry] : entries_) {
    auto parent = path_parent(key);
    if (parent && path_key(*parent) == folder_key) out.emplace_back(key, entry);
  }
  return out;
}

void LocalEntries::remove_path_and_ancestors(std::string_view path) {
  std::vector<EntryHandle> released;
  std::unique_lock lock(mutex_);
  std::optional<std::string> current = path_key(path);
  // Climbs from the path towards the root, as in "/a/b/c", "/a/b", "/a". A level that is absent
  // does not end the climb, and one lock covers it all, so no reader sees the chain half removed.
  while (current) {
    auto it = entries_.find(*current);
    if (it != entries_.end()) {
      released.push_back(std::move(it->second));
      entries_.erase(it);
    }
    auto parent = path_parent(*current);
    if (!parent) break;
    current = path_key(*parent);
  }
}

std::vector<std::pair<std::string, EntryHandle>> LocalEntries::all() const {
  std::shared_lock lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::size_t LocalEntries::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

std::uint64_t next_fh(VirtualFs& fs) { return fs.fh_table->next_fh(); }

void insert_into_fh_table(VirtualFs& fs, std::uint64_t fh, Requester requester, EntryHandle entry) {
  fs.fh_table->insert(fh, std::move(requester), std::move(entry));
}

Result<OpenFileHandle> find_entry_by_fh(const VirtualFs& fs, std::uint64_t fh) {
  auto record = fs.fh_table->find(fh);
  if (!record) return fail(ErrorKind::NotFound, fmt::format("find_entry_by_fh {} not found in fh_table", fh));
  return std::move(*record);
}

std::vector<std::pair<std::string, EntryHandle>> local_entries_under(const VirtualFs& fs,
                                                                     std::string_view folder) {
  return fs.local_entries->under(folder);
}

namespace {
std::atomic<VirtualFs*>& process_vfs_cell() {
  // Created at first use, so it is ready even when called during the start-up of other static
  // objects. It holds a plain pointer without ownership: the object must outlive its use through
  // process_vfs.
  static std::atomic<VirtualFs*> cell{nullptr};
  return cell;
}
}  // namespace

void set_process_vfs(VirtualFs* fs) { process_vfs_cell().store(fs); }
VirtualFs* process_vfs() { return process_vfs_cell().load(); }

std::string join_path(std::string_view parent, std::string_view name) {
  std::string out(parent);
  // An empty parent also gets the slash: "" and "b" give "/b". The name is appended as it is, so
  // "/a" and "/b" give "/a//b".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace qv
