// The node of the virtual file system (Entry), its attribute record (EntryAttr) and the path
// helpers every layer shares.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/entry_properties.h"
#include "core/channels.h"
#include "core/clock.h"
#include "core/enums.h"
#include "core/error.h"
#include "core/sync.h"

namespace qv {

class CloudStorageApi;
class Entry;

using EntryHandle = std::shared_ptr<const Entry>;
using CloudStorageApiHandle = std::shared_ptr<CloudStorageApi>;
using Bytes = std::vector<std::uint8_t>;

// ---- attributes --------------------------------------------------------------------------

enum class FileType : std::uint8_t {
  NamedPipe = 0,
  CharDevice = 1,
  BlockDevice = 2,
  Directory = 3,
  RegularFile = 4,
  Symlink = 5,
  Socket = 6,
};
std::string_view file_type_name(FileType t);

std::string_view hash_type_name(HashType t);
std::optional<HashType> hash_type_from_name(std::string_view text);

struct EntryAttr {
  std::string id;
  std::string name;
  FileType filetype = FileType::Directory;
  std::uint64_t size = 0;
  FileTime create_time;
  FileTime access_time;
  FileTime write_time;
  bool operator==(const EntryAttr&) const = default;
  std::string diagnostic() const;
};

// An absent id becomes a new random UUID; a Directory's size is 0; each absent time is now.
EntryAttr new_entry(std::optional<std::string> id, std::string name, FileType filetype,
                    std::uint64_t size, std::optional<FileTime> create_time = std::nullopt,
                    std::optional<FileTime> access_time = std::nullopt,
                    std::optional<FileTime> write_time = std::nullopt);

// A version-4 UUID, lower-case hyphenated (36 characters).
std::string new_uuid_text();

// ---- records the entry links to ----------------------------------------------------------

// The local temporary file that holds an entry's written content until it is uploaded
// (local_tmp_file.h).
struct LocalTmpFile;

// Link of an entry shown in a decrypted view: the folder password and the underlying
// encrypted entry. Never changed once built; the encrypted-folder code may derive from it.
struct CryptLink {
  virtual ~CryptLink() = default;
  std::string password;
  EntryHandle underlying;
};

// ---- the entry ---------------------------------------------------------------------------

// The attribute cell: a Guarded value that can also be read without waiting.
class AttrCell {
 public:
  EntryAttr get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(EntryAttr value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  // A copy, or none while a writer holds the lock.
  std::optional<EntryAttr> try_get() const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return value_;
  }
  // For tests of the diagnostic form.
  SharedWordLock& mutex() const { return mutex_; }

 private:
  mutable SharedWordLock mutex_;
  EntryAttr value_;
};

struct PathCacheValue {
  std::string path;
  std::uint64_t counter = 0;
};

// Every lock-protected field of an entry. Copies of an entry share one of these.
struct EntryCells {
  AttrCell attrib;
  LazyGuarded<std::optional<PathCacheValue>> path_cache;
  LazyGuarded<std::optional<std::string>> thumbnail_url;
  LazyGuarded<std::optional<std::string>> preview_url;
  LazyGuarded<std::optional<std::string>> custom_data;
  Guarded<EntryHandle> parent;
  LazyGuarded<std::shared_ptr<LocalTmpFile>> local_entry;
  LazyGuarded<EntryHandle> linked_entry;
  LazyGuarded<std::shared_ptr<const CryptLink>> crypt_link;
  LazyGuarded<EntryHandle> target_link;
  Guarded<std::map<HashType, std::string>> hashes;
  // Resumable-upload state of the pending upload (not the id of a replaced version).
  LazyGuarded<std::optional<std::string>> shadow_id;
  AsyncMutex op_lock;
  Guarded<std::uint8_t> write_state;
  // Cloud id of the version the local temporary file replaces.
  LazyGuarded<std::optional<std::string>> replaced_id;
  LazyGuarded<std::optional<std::string>> upload_target;
  LazyGuarded<std::string> original_name;
  Guarded<bool> corrupted_mark;
  LazyGuarded<std::optional<FileTime>> corrupted_at;
  LazyGuarded<std::optional<std::uint64_t>> known_length;
  Guarded<std::uint8_t> read_error_count;
  Guarded<std::optional<EntryProperties>> properties;
  // Set by a successful entry_delete; no local temporary file is attached afterwards.
  Guarded<bool> deleted;
};

// Shared as EntryHandle. The provider texts and the plain flags are set while the entry is
// built (through the std::shared_ptr<Entry> the constructors return) and never change after.
class Entry {
 public:
  Entry();

  std::string api_name;
  std::string api_user;
  bool is_corrupted = false;
  bool is_root = false;
  bool qualified_id = false;
  bool mount_visible = true;
  // Content held in memory, fixed when the entry is built.
  std::shared_ptr<const Bytes> inline_content;

  EntryCells& cells() const { return *cells_; }
  std::string diagnostic() const;

 private:
  friend std::shared_ptr<Entry> entry_clone(const Entry& entry);
  friend class WeakEntryRef;
  std::shared_ptr<EntryCells> cells_;
};

// An entry held without its cells, for what those cells hold themselves: a strong handle
// there (a temporary file's record naming the entry it overlays) would keep the cells and the
// holder alive through each other once every other handle is gone.
class WeakEntryRef {
 public:
  WeakEntryRef() = default;
  // Implicit, as the handles it stands for.
  WeakEntryRef(const EntryHandle& entry);  // NOLINT(google-explicit-constructor)
  WeakEntryRef(const std::shared_ptr<Entry>& entry)  // NOLINT(google-explicit-constructor)
      : WeakEntryRef(EntryHandle(entry)) {}
  // A copy of the entry sharing its cells; none when none was given or the cells are gone.
  EntryHandle lock() const;
  // Whether an entry was given (its cells may be gone since).
  explicit operator bool() const { return shell_ != nullptr; }
  void reset();

 private:
  // The provider texts and flags, without cells.
  std::shared_ptr<Entry> shell_;
  std::weak_ptr<EntryCells> cells_;
};

// Identity of a provider file across accounts: ids such as "0", "/" or "root" repeat between
// accounts, so every cache or task keyed by a file id uses this key.
struct EntryKey {
  std::string api_name;
  std::string api_user;
  std::string id;
  auto operator<=>(const EntryKey&) const = default;
};
EntryKey entry_key(const Entry& entry);

// ---- building ----------------------------------------------------------------------------

// Bound to the virtual root's provider, fresh UUID id, empty name, a Directory.
std::shared_ptr<Entry> entry_default();
std::shared_ptr<Entry> entry_new(EntryAttr attr, const CloudStorageApi& provider);
// The same with qualified_id set (the root folder of an account).
std::shared_ptr<Entry> entry_new_qualified(EntryAttr attr, const CloudStorageApi& provider);
// Copies the provider texts and the flags, shares every cell.
std::shared_ptr<Entry> entry_clone(const Entry& entry);

// ---- provider and identity ---------------------------------------------------------------

// The registered provider of the entry's account, else the virtual root's provider.
CloudStorageApiHandle entry_api(const Entry& entry);
CloudStorageApiHandle entry_source_api(const Entry& entry);
std::string entry_internal_id(const Entry& entry);
std::string entry_full_path(const Entry& entry);
std::string entry_cloud_name(const Entry& entry);
std::uint64_t entry_size(const Entry& entry);
std::uint64_t entry_known_length(const Entry& entry);
bool entry_is_dir(const Entry& entry);
bool entry_is_file(const Entry& entry);
bool entry_is_cloud_folder(const Entry& entry);
bool entry_is_remote(const Entry& entry);
bool entry_in_search_folder(const Entry& entry);
std::uint8_t entry_encryption_type(const Entry& entry);
bool entry_is_corrupted(const Entry& entry, FileTime now = file_time_now());
// Sets corrupted_mark and corrupted_at (now).
void entry_mark_corrupted(const Entry& entry, FileTime now = file_time_now());

// Current value of the process-wide entry-modification counter.
std::uint64_t entry_modification_counter();

// ---- attributes --------------------------------------------------------------------------

EntryAttr entry_attr_snapshot(const Entry& entry);
std::string entry_id(const Entry& entry);
std::string entry_name(const Entry& entry);
void entry_set_attr(AttrCell& cell, EntryAttr attr);
// Invalid UTF-8 becomes U+FFFD.
void attr_set_name(AttrCell& cell, std::string_view name);
void attr_set_size(AttrCell& cell, std::uint64_t size);
void attr_touch_time(AttrCell& cell);
void entry_set_id(const Entry& entry, const std::string& new_id);
// The size from the temporary file, when that file is the whole content (it overlays no cloud file).
void entry_sync_size_from_local(const Entry& entry);

// ---- links and texts ---------------------------------------------------------------------

EntryHandle entry_parent(const Entry& entry);
std::shared_ptr<LocalTmpFile> entry_local_entry(const Entry& entry);
EntryHandle entry_linked_entry(const Entry& entry);
EntryHandle entry_target_link(const Entry& entry);
std::shared_ptr<const CryptLink> entry_source_ref(const Entry& entry);
void entry_set_parent(const Entry& entry, EntryHandle parent);

// Replaces the handle in a link cell; the previous one is released after the lock.
template <template <class> class Cell, class T, class U>
void set_link_cell(Cell<std::shared_ptr<T>>& cell, std::shared_ptr<U> value) {
  cell.set(std::shared_ptr<T>(std::move(value)));
}

std::optional<std::string> entry_thumbnail_url(const Entry& entry);
std::optional<std::string> entry_preview_url(const Entry& entry);
std::optional<std::string> entry_custom_data(const Entry& entry);
std::optional<std::string> entry_shadow_id(const Entry& entry);
std::optional<std::string> entry_replaced_id(const Entry& entry);
std::optional<std::string> entry_upload_target(const Entry& entry);
std::string entry_original_name(const Entry& entry);
void set_locked_text(LazyGuarded<std::string>& cell, std::string_view text);
void set_locked_optional_text(LazyGuarded<std::optional<std::string>>& cell,
                              std::optional<std::string> text);
void clear_locked_optional_text(LazyGuarded<std::optional<std::string>>& cell);
void entry_set_known_length(LazyGuarded<std::optional<std::uint64_t>>& cell, std::uint64_t value);
void set_entry_properties(Guarded<std::optional<EntryProperties>>& cell,
                          std::optional<EntryProperties> value);
std::optional<EntryProperties> entry_properties(const Entry& entry);

// ---- hashes, persistence -----------------------------------------------------------------

void insert_file_hash(Guarded<std::map<HashType, std::string>>& cell, HashType kind,
                      std::string_view text);
std::map<HashType, std::string> entry_hashes(const Entry& entry);
void clear_entry_locked_map(Guarded<std::map<HashType, std::string>>& cell);
// Clears the hashes at the end of the linked chain and reports that entry's key.
void entry_walk_links_flush(const Entry& entry);

// One row of the directory cache's files table.
struct EntryCacheRow {
  std::string id;
  std::int64_t parent_id = -1;
  std::string name;
  std::uint8_t file_type = 0;
  std::uint64_t size = 0;
  std::uint64_t create_time = 0;
  std::uint64_t access_time = 0;
  std::uint64_t write_time = 0;
  std::string api_name;
  std::string api_user;
  std::optional<std::string> thumbnail_url;
  std::optional<std::string> preview_url;
  std::optional<std::string> custom_data;
  std::string file_hash;
  std::string original_name;
  std::optional<EntryProperties> properties;
  bool operator==(const EntryCacheRow&) const = default;
};
EntryCacheRow entry_to_cache_row(const Entry& entry);

// ---- download URLs -----------------------------------------------------------------------

struct DownloadUrlInfo;

// The process-wide download-URL map, keyed by (provider name, account user, file id): ids
// repeat across accounts. Storing replaces (and releases) the older record.
void store_download_url(const Entry& entry, DownloadUrlInfo info);
std::shared_ptr<const DownloadUrlInfo> find_download_url(const Entry& entry);
// True when a record was removed.
bool remove_download_url(const Entry& entry);

// ---- seams to the neighbouring subsystems ------------------------------------------------

// Functions other subsystems install; each is optional.
struct EntryHooks {
  // Length of a local path whose file reports 0 bytes (directory cache).
  std::function<std::optional<std::uint64_t>(const std::string& path)> path_length;
  // A file id changed: directory-cache row and file-property store follow.
  std::function<void(const EntryKey& old_key, const EntryKey& new_key)> id_changed;
  // Hashes of the entry were cleared; the upload hashing code notes its key.
  std::function<void(const EntryKey& key)> hashes_flushed;
  // The upload hashing code: computes the content hash of the given kind for an entry.
  std::function<boost::asio::awaitable<Result<std::string>>(EntryHandle entry, HashType kind)>
      compute_hash;
  // The file-property store: refreshes the stored times of an entry after a content change.
  std::function<void(EntryHandle entry)> file_properties_sync;
};
void set_entry_hooks(EntryHooks hooks);
EntryHooks entry_hooks();

// The content hash of the given kind of the entry at the end of the entry's link chain; fails
// while no hashing code is installed.
boost::asio::awaitable<Result<std::string>> entry_walk_links_apply(EntryHandle entry, HashType kind);

// Refreshes the stored modification and change times of a written entry (nothing while no
// file-property store is installed).
void entry_file_properties_sync(EntryHandle entry);


// ---- paths -------------------------------------------------------------------------------

// Components of a path: "/" separates (a backslash is part of a name), runs count as one, "." is dropped, ".."
// stays a component.
std::vector<std::string_view> path_components(std::string_view path);
bool path_is_absolute(std::string_view path);
// Component by component, byte for byte.
bool paths_equal(std::string_view a, std::string_view b);
// Normal form of a path for map keys ("/a/b"; "/" for the root).
std::string path_key(std::string_view path);
// The path without its last component; none for the root and for the empty path.
std::optional<std::string> path_parent(std::string_view path);
// The last component; none for the root and when it is "..".
std::optional<std::string> path_name(std::string_view path);
// Windows-style join: a backslash unless the parent is empty or ends in a separator.
std::string join_windows_path(std::string_view parent, std::string_view name);
// / \ : * ? " < > | become their full-width forms, CR and LF a space; trailing dots and
// spaces are removed.
std::string map_windows_chars(std::string_view name);
// Whether names get that mapping: only when FORCE_WINDOWS_CHAR_MAPPING is "true" at start. A
// Linux mount holds every name but those with "/" or NUL, so names stay as written.
bool windows_name_mapping();
void set_windows_name_mapping(bool on);
// The name a new or renamed entry is stored under: mapped only while the mapping is on.
std::string map_new_entry_name(std::string_view name);
// The name a provider's child is shown under: mapped while the mapping is on; otherwise only
// "/" becomes its full-width form. A name that leaves nothing (or is "." or "..") is "[empty]".
std::string shown_child_name(std::string_view name);
// The first of name(1).ext, name(2).ext, ... (name(n) without an extension) not in names.
std::string unique_sibling_name(const std::set<std::string>& names, std::string_view name);

// Checks a name that enters the virtual file system: not empty, not "." or "..", no "/" or
// NUL (a backslash is an ordinary name character), valid UTF-8. Fails with InvalidInput.
Result<void> validate_entry_name(std::string_view name);
// Checks a path: no NUL, no "." or ".." component.
Result<void> validate_vfs_path(std::string_view path);

}  // namespace qv
