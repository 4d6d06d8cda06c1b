// Decrypted entries and their provider. Only stored names and sealed bytes reach the base
// provider; a failure there is the operation's failure.
#include "api/crypted/crypted_api.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "api/localfs/apilocalfile.h"
#include "crypt/crypted_name.h"
#include "entry/entry_listing.h"
#include "entry/entry_read.h"
#include "entry/local_tmp_file.h"
#include "registry/registry.h"

namespace qv {

namespace {

constexpr std::uint32_t kOpenAppend = 8;
constexpr std::uint32_t kOpenTruncate = 512;
constexpr std::uint32_t kOpenReadWrite = 2;
// The downloaders' levels: an ordinary read of an open file, and the background's (whose
// ranges are not counted as handed out), which the blocks a write or flush reads use.
constexpr std::uint8_t kOrdinaryReadPriority = 1;
constexpr std::uint8_t kBackgroundReadPriority = 0;

AppError no_base_file() { return AppError(ErrorKind::NotFound, "base file not found"); }

std::optional<std::string> registry_root_path(std::string_view api_name, std::string_view api_user) {
  auto registration = CLOUD_APIS().get(CloudApiKey{std::string(api_name), std::string(api_user)});
  if (!registration) return std::nullopt;
  return registration->root_path;
}

Guarded<AccountRootPathFn>& account_root_path_cell() {
  static Guarded<AccountRootPathFn> cell{AccountRootPathFn(registry_root_path)};
  return cell;
}

Guarded<StoredPathRenameFn>& stored_path_rename_cell() {
  static Guarded<StoredPathRenameFn> cell;
  return cell;
}

// Handles of the stored files being written during a re-encryption: far above the numbers
// the file-system layer gives out.
std::uint64_t private_handle() {
  static std::atomic<std::uint64_t> next{1ULL << 62};
  return next.fetch_add(1);
}

// The plaintext name of a stored file a re-encryption writes starts with this: no entry's name
// can, so the folder never shows such a file and none takes a user's name.
constexpr char kReplacementMark = '/';

bool is_replacement_name(std::string_view plain) { return plain.starts_with(kReplacementMark); }

// The stored names of the replacements being written now (each under a salt of its own); any
// other file of replacement name is a leftover of a crash, whose old stored file is whole.
struct LiveReplacements {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
};
LiveReplacements& live_replacements() {
  static LiveReplacements live;
  return live;
}

bool replacement_is_live(std::string_view stored_name) {
  auto& live = live_replacements();
  std::lock_guard lock(live.mutex);
  return live.names.contains(stored_name);
}

// Marks a replacement live for as long as it is written.
class LiveReplacement {
 public:
  explicit LiveReplacement(std::string stored_name) : name_(std::move(stored_name)) {
    auto& live = live_replacements();
    std::lock_guard lock(live.mutex);
    live.names.insert(name_);
  }
  LiveReplacement(const LiveReplacement&) = delete;
  LiveReplacement& operator=(const LiveReplacement&) = delete;
  ~LiveReplacement() {
    auto& live = live_replacements();
    std::lock_guard lock(live.mutex);
    live.names.erase(name_);
  }

 private:
  std::string name_;
};

// One content per stored file, whoever opens it: two blocks layers over one file would seal
// under one nonce each other's blocks.
struct ContentTable {
  std::mutex mutex;
  std::map<EntryKey, std::weak_ptr<CryptedContent>> by_key;
};
ContentTable& content_table() {
  static ContentTable table;
  return table;
}

std::shared_ptr<CryptedContent> shared_content(const EntryKey& key, const std::string& password,
                                               std::uint64_t stored_size) {
  auto& table = content_table();
  std::lock_guard lock(table.mutex);
  for (auto it = table.by_key.begin(); it != table.by_key.end();) {
    it = it->second.expired() ? table.by_key.erase(it) : std::next(it);
  }
  if (auto live = table.by_key[key].lock()) return live;
  auto made = std::make_shared<CryptedContent>(password, stored_size);
  table.by_key[key] = made;
  return made;
}

void register_content(const EntryKey& key, const std::shared_ptr<CryptedContent>& content) {
  auto& table = content_table();
  std::lock_guard lock(table.mutex);
  table.by_key[key] = content;
}

void rekey_content(const EntryKey& old_key, const EntryKey& new_key) {
  if (old_key == new_key) return;
  auto& table = content_table();
  std::lock_guard lock(table.mutex);
  auto it = table.by_key.find(old_key);
  if (it == table.by_key.end()) return;
  auto content = std::move(it->second);
  table.by_key.erase(it);
  table.by_key[new_key] = std::move(content);
}

Result<std::shared_ptr<const CryptedFile>> file_or_fail(const Entry& entry) {
  auto file = crypted_file_of(entry);
  if (!file || !file->underlying) return fail(no_base_file());
  return file;
}

// The folder holding a base entry at its provider.
EntryHandle base_parent(const Entry& base) {
  EntryHandle parent = entry_parent(base);
  if (!parent) return nullptr;
  if (auto file = crypted_file_of(*parent)) return file->underlying;
  return parent;
}

// Flags a base file opens with: an append or a truncation would act on stored bytes.
std::uint32_t base_open_flags(std::uint32_t flags) { return flags & ~(kOpenAppend | kOpenTruncate); }

// Writes all of data at offset through the handle; a short write fails.
CryptTask<void> write_whole(const EntryHandle& to, std::uint64_t fh, std::uint64_t offset,
                            std::vector<std::uint8_t> data, const std::string& what) {
  const std::uint64_t n = data.size();
  auto written = co_await entry_write(to, fh, std::move(data), offset);
  if (!written) co_return fail(written.error());
  if (*written != n) co_return fail(ErrorKind::Io, fmt::format("short write to {}", what));
  co_return Result<void>{};
}

// A new stored file beside the base file, renamed over it on commit.
class EntryReplacement final : public CryptedReplacement {
 public:
  EntryReplacement(std::shared_ptr<const CryptedFile> file, EntryHandle made, std::uint64_t fh)
      : file_(std::move(file)), made_(std::move(made)), fh_(fh), live_(entry_name(*made_)) {}

  CryptTask<void> write(std::uint64_t offset, std::vector<std::uint8_t> data) override {
    co_return co_await write_whole(made_, fh_, offset, std::move(data), entry_full_path(*made_));
  }

  CryptTask<void> commit() override {
    const EntryHandle base = file_->underlying;
    auto api = entry_api(*made_);
    if (auto flushed = co_await api->flush(made_, fh_); !flushed) co_return fail(flushed.error());
    (void)co_await entry_close_handle(made_, fh_);
    closed_ = true;
    const EntryKey old_key = entry_key(*base);
    if (auto renamed = co_await api->rename_file(made_, entry_name(*base)); !renamed) {
      (void)co_await api->delete_file(made_, true);
      co_return fail(renamed.error());
    }
    // The base entry stands for the new file from now on; its open handles follow it.
    entry_set_id(*base, entry_id(*made_));
    attr_set_size(base->cells().attrib, entry_size(*made_));
    rekey_content(old_key, entry_key(*base));
    const auto handles = file_->handles.get();
    for (const auto& [fh, flags] : handles) {
      (void)co_await entry_close(base, fh);
      if (auto reopened = co_await entry_open_file_direct(base, fh, base_open_flags(flags)); !reopened)
        co_return fail(reopened.error());
    }
    co_return Result<void>{};
  }

  CryptTask<void> abort() override {
    auto api = entry_api(*made_);
    if (!closed_) (void)co_await entry_close_handle(made_, fh_);
    co_return co_await api->delete_file(made_, true);
  }

 private:
  std::shared_ptr<const CryptedFile> file_;
  EntryHandle made_;
  std::uint64_t fh_;
  LiveReplacement live_;
  bool closed_ = false;
};

// On an account whose files change only by upload: the new stored file is a local file of its
// own, which on commit becomes the base entry's whole content, uploaded after the close like any
// written file. Until that upload ends the account keeps the old file whole.
class LocalReplacement final : public CryptedReplacement {
 public:
  LocalReplacement(std::shared_ptr<const CryptedFile> file, EntryHandle local, std::uint64_t fh)
      : file_(std::move(file)), local_(std::move(local)), fh_(fh) {}

  CryptTask<void> write(std::uint64_t offset, std::vector<std::uint8_t> data) override {
    co_return co_await write_whole(local_, fh_, offset, std::move(data), entry_id(*local_));
  }

  CryptTask<void> commit() override {
    if (auto flushed = co_await entry_api(*local_)->flush(local_, fh_); !flushed) co_return fail(flushed.error());
    (void)co_await entry_close(local_, fh_);
    closed_ = true;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> handles;
    for (const auto& [fh, flags] : file_->handles.get()) handles.emplace_back(fh, base_open_flags(flags));
    auto replaced = co_await entry_replace_local_content(file_->underlying, local_, std::move(handles));
    if (!replaced) {
      (void)co_await entry_api(*local_)->delete_file(local_, true);
      co_return fail(replaced.error());
    }
    co_return Result<void>{};
  }

  CryptTask<void> abort() override {
    if (!closed_) (void)co_await entry_close(local_, fh_);
    co_return co_await entry_api(*local_)->delete_file(local_, true);
  }

 private:
  std::shared_ptr<const CryptedFile> file_;
  EntryHandle local_;
  std::uint64_t fh_;
  bool closed_ = false;
};

// The base file as one operation reaches it: through its handle, or lazily without one.
class EntryStore final : public CryptedStore {
 public:
  EntryStore(std::shared_ptr<const CryptedFile> file, std::uint64_t fh, bool lazy,
             std::uint8_t priority = kBackgroundReadPriority)
      : file_(std::move(file)), fh_(fh), lazy_(lazy), priority_(priority) {}

  std::string path() const override { return entry_full_path(*file_->underlying); }
  std::uint64_t stored_size() const override { return entry_size(*file_->underlying); }

  CryptTask<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint64_t length) override {
    if (lazy_) co_return co_await entry_lazy_read(file_->underlying, offset, length);
    co_return co_await entry_read(file_->underlying, fh_, offset, length, std::nullopt, priority_);
  }

  CryptTask<void> write(std::uint64_t offset, std::vector<std::uint8_t> data) override {
    co_return co_await write_whole(file_->underlying, fh_, offset, std::move(data), path());
  }

  CryptTask<void> flush() override {
    const EntryHandle base = file_->underlying;
    if (auto local = entry_local_entry(*base)) co_return co_await local_tmp_flush(local, fh_);
    co_return co_await entry_api(*base)->flush(base, fh_);
  }

  CryptTask<std::unique_ptr<CryptedReplacement>> begin_replacement() override {
    const EntryHandle base = file_->underlying;
    const std::uint64_t fh = private_handle();
    // A new file beside the old one would be a pending upload of its own, which no rename over
    // the old file reaches.
    if (!entry_api(*base)->support_direct_write()) {
      auto local = co_await local_fs_root_api_handle()->create_tmp_local_file(fh, kOpenWriteCreate);
      if (!local) co_return fail(local.error());
      co_return std::unique_ptr<CryptedReplacement>(std::make_unique<LocalReplacement>(file_, *local, fh));
    }
    const EntryHandle parent = base_parent(*base);
    if (!parent) co_return fail(ErrorKind::NotFound, "parent not found");
    // Until the rename over the old file the new one is no file of the folder: a crash leaves
    // the old one whole and the new one hidden, to be removed.
    auto stored = encrypt_file_name(std::string(1, kReplacementMark), file_->password);
    if (!stored) co_return fail(stored.error());
    auto made = co_await entry_api(*parent)->create_file(parent, *stored, fh, kOpenReadWrite | 256, true);
    if (!made) co_return fail(made.error());
    entry_set_parent(**made, parent);
    co_return std::unique_ptr<CryptedReplacement>(std::make_unique<EntryReplacement>(file_, *made, fh));
  }

  // Only an open handle reads ahead: its close lets what was read ahead go.
  std::unique_ptr<CryptedStore> clone() const override {
    if (lazy_) return nullptr;
    return std::make_unique<EntryStore>(file_, fh_, false, priority_);
  }

 private:
  std::shared_ptr<const CryptedFile> file_;
  std::uint64_t fh_;
  bool lazy_;
  std::uint8_t priority_;
};

std::shared_ptr<CryptedFile> new_crypted_file(std::string password, std::string name, EntryHandle base) {
  auto file = std::make_shared<CryptedFile>();
  file->password = std::move(password);
  file->name.set(std::move(name));
  file->underlying = std::move(base);
  return file;
}

// The decrypted entry of base over file: base's attributes under the plaintext name.
EntryHandle view_entry(const EntryHandle& base, std::shared_ptr<CryptedFile> file, std::uint64_t size) {
  static const CryptedAPI api;
  EntryAttr attr = entry_attr_snapshot(*base);
  attr.name = file->name.get();
  attr.size = size;
  auto view = entry_new(std::move(attr), api);
  // The base entry gets no target link back to the view: with the view's link to it, both
  // would hold each other alive after every other holder let go.
  set_link_cell(view->cells().crypt_link, std::shared_ptr<const CryptedFile>(std::move(file)));
  return view;
}

// The stored form of the plaintext entry `plain` under the file's keys, from stored offset on,
// computed block by block without storing it.
ApiTask<Bytes> read_encrypted_stream(std::shared_ptr<const CryptLink> link, EntryHandle plain, std::uint64_t fh,
                                     std::uint64_t offset, std::uint64_t length) {
  auto file = std::dynamic_pointer_cast<const CryptedFile>(link);
  if (!file || !file->content || !file->underlying) co_return fail(no_base_file());
  EntryStore store(file, fh, true);
  auto keys = co_await file->content->keys(store);
  if (!keys) co_return fail(keys.error());
  Bytes out;
  out.reserve(length);
  if (offset < CRYPT_HEADER_SIZE) {
    const auto n = std::min<std::uint64_t>(CRYPT_HEADER_SIZE - offset, length);
    out.insert(out.end(), keys->header.begin() + static_cast<std::ptrdiff_t>(offset),
               keys->header.begin() + static_cast<std::ptrdiff_t>(offset + n));
  }
  while (out.size() < length) {
    const std::uint64_t p = offset + out.size();
    const std::uint64_t i = (p - CRYPT_HEADER_SIZE) / keys->stored_block_size;
    const std::uint64_t o = (p - CRYPT_HEADER_SIZE) % keys->stored_block_size;
    auto block = co_await entry_lazy_read(plain, i * keys->block_size, keys->block_size);
    if (!block) co_return fail(block.error());
    if (block->empty()) break;
    auto sealed = seal_crypt_block(*keys, i, *block);
    if (!sealed) co_return fail(sealed.error());
    if (o >= sealed->size()) break;
    const auto n = std::min<std::uint64_t>(length - out.size(), sealed->size() - o);
    out.insert(out.end(), sealed->begin() + static_cast<std::ptrdiff_t>(o),
               sealed->begin() + static_cast<std::ptrdiff_t>(o + n));
  }
  co_return out;
}

}  // namespace

std::shared_ptr<const CryptedFile> crypted_file_of(const Entry& entry) {
  return std::dynamic_pointer_cast<const CryptedFile>(entry_source_ref(entry));
}

CloudStorageApiHandle CryptedAPI::clone_box() const { return std::make_shared<CryptedAPI>(); }

CloudStorageApiHandle new_crypted_api_handle() {
  // Instances are interchangeable: one serves every lookup.
  static const CloudStorageApiHandle shared = std::make_shared<CryptedAPI>();
  return shared;
}

Capabilities CryptedAPI::capabilities() const {
  Capabilities c;
  c.is_login_local_only = true;
  c.support_http_download = true;
  c.support_direct_write = true;
  return c;
}

bool CryptedAPI::has_detail_properties(const Entry& entry) const {
  auto file = crypted_file_of(entry);
  if (!file || !file->underlying) return false;
  return entry_api(*file->underlying)->has_detail_properties(*file->underlying);
}

ApiTask<FileDetailProperties> CryptedAPI::get_file_detail_properties(EntryHandle entry) const {
  auto file = file_or_fail(*entry);
  if (!file) co_return fail(file.error());
  const EntryHandle base = (*file)->underlying;
  const std::string root = account_root_path_cell().get()(base->api_name, base->api_user).value_or(std::string());
  auto details = co_await entry_api(*base)->get_file_detail_properties(base);
  if (!details) co_return fail(details.error());
  std::string_view rest = details->original_path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  details->original_path = fmt::format("{}/{}", root, rest);
  co_return details;
}

ApiTask<EntryHandle> open_crypted_entry(EntryHandle base, std::string password) {
  auto name = decrypt_own_file_name(entry_name(*base), password);
  if (!name) co_return fail(name.error());
  if (is_replacement_name(*name)) {
    if (!replacement_is_live(entry_name(*base))) {
      if (auto removed = co_await entry_api(*base)->delete_file(base, true); !removed)
        provider_log(LogLevel::Warn, fmt::format("unfinished replacement {} not removed: {}",
                                                 entry_full_path(*base), removed.error().text()));
    }
    co_return fail(hidden_entry_error());
  }
  auto file = new_crypted_file(password, std::move(*name), base);
  std::uint64_t size = 0;
  if (entry_is_file(*base)) {
    const std::uint64_t stored_size = entry_size(*base);
    file->content = shared_content(entry_key(*base), password, stored_size);
    // A listed size other than the one written here: the file may have been replaced elsewhere.
    if (auto expected = file->content->expected_stored_size(); expected && *expected != stored_size) {
      EntryStore store(file, 0, true);
      if (auto checked = co_await file->content->verify(store); !checked) co_return fail(checked.error());
    }
    size = file->content->size();
  }
  co_return view_entry(base, std::move(file), size);
}

namespace {

// Folder creations in one stored folder run one at a time: each stored name is new, so two
// creations of one name (uploads making their folder side by side) would make two folders that
// both read as that name.
std::shared_ptr<AsyncMutex> folder_creation_lock(const Entry& base_folder) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<AsyncMutex>> locks;
  std::string key = fmt::format("{}\n{}\n{}", base_folder.api_name, base_folder.api_user, entry_internal_id(base_folder));
  std::lock_guard lock(mutex);
  std::erase_if(locks, [](const auto& item) { return item.second.expired(); });
  auto& slot = locks[std::move(key)];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<AsyncMutex>();
    slot = held;
  }
  return held;
}

}  // namespace

ApiTask<EntryHandle> CryptedAPI::create_folder(EntryHandle parent, std::string name) const {
  auto folder = file_or_fail(*parent);
  if (!folder) co_return fail(folder.error());
  const std::string& password = (*folder)->password;
  const EntryHandle base_folder = (*folder)->underlying;
  const auto creation = folder_creation_lock(*base_folder);
  auto permit = co_await creation->lock();
  // Made meanwhile by a creation that held the lock first: that folder is the one wanted.
  auto children = co_await entry_api(*base_folder)->get_subfiles(base_folder, true);
  if (!children) co_return fail(children.error());
  for (const EntryHandle& child : *children) {
    const std::string stored_name = entry_name(*child);
    if (!stored_name.ends_with(CRYPTED_NAME_MARKER)) continue;
    auto plain = decrypt_own_file_name(stored_name, password);
    if (!plain || *plain != name) continue;
    if (!entry_is_dir(*child)) co_return fail(ErrorKind::NotADirectory, fmt::format("{} exists but not a directory", name));
    entry_set_parent(*child, base_folder);
    co_return co_await open_crypted_entry(child, password);
  }
  auto stored = encrypt_file_name(name, password);
  if (!stored) co_return fail(stored.error());
  auto made = co_await entry_api(*base_folder)->create_folder(base_folder, *stored);
  if (!made) co_return fail(made.error());
  entry_set_parent(**made, base_folder);
  co_return co_await open_crypted_entry(*made, password);
}

ApiTask<void> CryptedAPI::delete_file(EntryHandle entry, bool permanently) const {
  auto file = file_or_fail(*entry);
  if (!file) co_return fail(file.error());
  const EntryHandle base = (*file)->underlying;
  // Content waiting for its upload: its temporary file goes, with the stored file it replaces
  // if there is one; the account holds nothing else of it.
  if (auto local = entry_local_entry(*base)) {
    // Still open: as on a local disk, the handles keep working on the temporary file, which the
    // last close removes. Only the stored file it replaces goes now.
    if (!(*file)->handles.get().empty()) {
      if (!local->source) co_return Result<void>{};
      auto source = overlaid_entry(*local);
      if (!source) co_return fail(source.error());
      co_return co_await entry_api(**source)->delete_file(*source, permanently);
    }
    if (auto removed = co_await local_tmp_close_for_delete(local, {}, true, permanently); !removed)
      co_return fail(removed.error());
    base->cells().local_entry.write([&](auto& cell) {
      if (cell == local) cell.reset();
    });
    co_return Result<void>{};
  }
  co_return co_await entry_api(*base)->delete_file(base, permanently);
}

namespace {

// The base entries of entries, all of which must be decrypted entries.
Result<std::vector<EntryHandle>> base_entries(const std::vector<EntryHandle>& entries) {
  std::vector<EntryHandle> out;
  out.reserve(entries.size());
  for (const EntryHandle& e : entries) {
    auto file = file_or_fail(*e);
    if (!file) return fail(file.error());
    out.push_back((*file)->underlying);
  }
  return out;
}

EntryHandle base_destination(const EntryHandle& dest) {
  if (auto file = crypted_file_of(*dest); file && file->underlying) return file->underlying;
  return dest;
}

}  // namespace

ApiTask<void> CryptedAPI::delete_files(std::vector<EntryHandle> entries, bool permanently) const {
  if (entries.empty()) co_return Result<void>{};
  auto bases = base_entries(entries);
  if (!bases) co_return fail(bases.error());
  const EntryHandle first = bases->front();
  co_return co_await entry_api(*first)->delete_files(std::move(*bases), permanently);
}

ApiTask<void> CryptedAPI::delete_by_id(std::string, bool) const { co_return Result<void>{}; }

ApiTask<void> CryptedAPI::rename_file(EntryHandle entry, std::string new_name) const {
  auto file = file_or_fail(*entry);
  if (!file) co_return fail(file.error());
  if (!entry_parent(*entry)) co_return fail(ErrorKind::NotFound, "parent not found");
  auto stored = encrypt_file_name(new_name, (*file)->password);
  if (!stored) co_return fail(stored.error());
  const EntryHandle base = (*file)->underlying;
  const EntryKey old_key = entry_key(*base);
  const std::string old_stored = entry_name(*base);
  // Content waiting for its upload is in a temporary file of its own name: only the stored
  // file it replaces, if any, is renamed at the account; the upload takes the new name.
  Result<void> renamed;
  if (auto local = entry_local_entry(*base)) {
    renamed = co_await local_tmp_rename(local, *stored);
  } else {
    renamed = co_await entry_api(*base)->rename_file(base, *stored);
  }
  if (!renamed) co_return fail(renamed.error());
  // The plaintext name changes only with the stored one.
  attr_set_name(base->cells().attrib, *stored);
  (*file)->name.set(std::move(new_name));
  rekey_content(old_key, entry_key(*base));
  // A saved password is kept under the stored name's path.
  if (auto move = stored_path_rename_cell().get()) {
    std::string parent_path = entry_full_path(*entry_parent(*entry));
    if (!parent_path.ends_with('/')) parent_path += '/';
    move(parent_path + old_stored, parent_path + *stored);
  }
  co_return Result<void>{};
}

ApiTask<void> CryptedAPI::move_file(EntryHandle entry, EntryHandle dest) const {
  auto file = file_or_fail(*entry);
  if (!file) co_return fail(file.error());
  const EntryHandle base = (*file)->underlying;
  const EntryKey old_key = entry_key(*base);
  auto moved = co_await entry_api(*base)->move_file(base, base_destination(dest));
  if (!moved) co_return fail(moved.error());
  rekey_content(old_key, entry_key(*base));
  co_return Result<void>{};
}

ApiTask<void> CryptedAPI::move_files(std::vector<EntryHandle> entries, EntryHandle dest) const {
  if (entries.empty()) co_return Result<void>{};
  auto bases = base_entries(entries);
  if (!bases) co_return fail(bases.error());
  const EntryHandle first = bases->front();
  co_return co_await entry_api(*first)->move_files(std::move(*bases), base_destination(dest));
}

ApiTask<std::vector<EntryHandle>> CryptedAPI::get_subfiles(EntryHandle folder, bool force_refresh) const {
  auto file = file_or_fail(*folder);
  if (!file) co_return fail(file.error());
  const EntryHandle base = (*file)->underlying;
  co_return co_await entry_api(*base)->get_subfiles(base, force_refresh);
}

ApiTask<EntryHandle> CryptedAPI::create_file(EntryHandle parent, std::string name, std::uint64_t fh,
                                             std::uint32_t open_flags, bool create_local) const {
  auto folder = file_or_fail(*parent);
  if (!folder) co_return fail(folder.error());
  const std::string& password = (*folder)->password;
  CryptKeys keys = co_await new_crypt_keys_async(password);
  auto stored = encrypt_file_name(name, password);
  if (!stored) co_return fail(stored.error());
  const EntryHandle base_folder = (*folder)->underlying;
  auto made = co_await entry_create_file(base_folder, *stored, fh, base_open_flags(open_flags), create_local, false);
  if (!made) co_return fail(made.error());
  const EntryHandle base = *made;
  entry_set_parent(*base, base_folder);
  auto file = new_crypted_file(password, name, base);
  file->content = std::make_shared<CryptedContent>(password, std::move(keys));
  register_content(entry_key(*base), file->content);
  if (create_local) {
    file->handles.write([&](auto& h) { h[fh] = open_flags; });
    EntryStore store(file, fh, false);
    if (auto header = co_await file->content->flush(store); !header) co_return fail(header.error());
  }
  co_return view_entry(base, std::move(file), 0);
}

ApiTask<void> CryptedAPI::open_file(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags) const {
  auto file = file_or_fail(*entry);
  if (!file) co_return fail(file.error());
  auto opened = co_await entry_open_file((*file)->underlying, fh, base_open_flags(open_flags));
  if (!opened) co_return fail(opened.error());
  (*file)->handles.write([&](auto& h) { h[fh] = open_flags; });
  co_return Result<void>{};
}

ApiTask<void> CryptedAPI::close_file(EntryHandle entry, std::uint64_t fh) const {
  auto file = file_or_fail(*entry);
  if (!file) co_return fail(file.error());
  // Closing never drops written bytes: what the flush before it did not store is stored now.
  // A deleted file stores nothing more.
  const bool deleted = entry->cells().deleted.get();
  Result<void> stored;
  if ((*file)->content && !deleted) {
    EntryStore store(*file, fh, false);
    stored = co_await (*file)->content->flush(store, true);
  }
  const bool last = (*file)->handles.write([&](auto& h) {
    h.erase(fh);
    return h.empty();
  });
  const EntryHandle base = (*file)->underlying;
  auto closed = co_await entry_close_handle(base, fh);
  // The temporary file a delete left to the open handles goes with the last of them.
  if (deleted && last) {
    auto local = base->cells().local_entry.write([](auto& cell) { return std::exchange(cell, nullptr); });
    if (local) {
      if (auto removed = co_await local_tmp_close_for_delete(local, {}, false, true); !removed)
        provider_log(LogLevel::Warn, fmt::format("temporary file of the deleted {} not removed: {}",
                                                 entry_full_path(*entry), removed.error().diagnostic()));
    }
  }
  if (!stored) co_return fail(stored.error());
  co_return closed;
}

ApiTask<void> CryptedAPI::flush(EntryHandle entry, std::uint64_t fh) const {
  auto file = file_or_fail(*entry);
  if (!file) co_return fail(file.error());
  if (!(*file)->content) co_return Result<void>{};
  EntryStore store(*file, fh, false);
  co_return co_await (*file)->content->flush(store);
}

ApiTask<Bytes> CryptedAPI::lazy_read(EntryHandle entry, std::uint64_t offset, std::uint64_t length) const {
  auto file = file_or_fail(*entry);
  if (!file) co_return fail(file.error());
  if (!(*file)->content) co_return fail(ErrorKind::NotRegulaFile, "not a regular file");
  EntryStore store(*file, 0, true);
  co_return co_await (*file)->content->read(store, offset, length);
}

ApiTask<Bytes> CryptedAPI::read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                                std::uint64_t length) const {
  return read_at_priority(std::move(entry), fh, offset, length, kOrdinaryReadPriority);
}

ApiTask<Bytes> CryptedAPI::read_at_priority(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                                            std::uint64_t length, std::uint8_t priority) const {
  auto file = file_or_fail(*entry);
  if (!file) co_return fail(file.error());
  if (!(*file)->content) co_return fail(ErrorKind::NotRegulaFile, "not a regular file");
  EntryStore store(*file, fh, false, priority);
  co_return co_await (*file)->content->read(store, offset, length);
}

ApiTask<std::uint64_t> CryptedAPI::write(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                                         Bytes data) const {
  auto file = file_or_fail(*entry);
  if (!file) co_return fail(file.error());
  if (!(*file)->content) co_return fail(ErrorKind::NotRegulaFile, "not a regular file");
  const std::uint64_t n = data.size();
  EntryStore store(*file, fh, false);
  if (auto written = co_await (*file)->content->write(store, offset, std::move(data)); !written)
    co_return fail(written.error());
  co_return n;
}

ApiTask<void> CryptedAPI::truncate(EntryHandle entry, std::uint64_t fh, std::uint64_t size, std::uint32_t) const {
  auto file = file_or_fail(*entry);
  if (!file) co_return fail(file.error());
  if (!(*file)->content) co_return fail(ErrorKind::NotRegulaFile, "not a regular file");
  EntryStore store(*file, fh, false);
  co_return co_await (*file)->content->set_len(store, size);
}

void set_account_root_path_function(AccountRootPathFn fn) {
  account_root_path_cell().set(fn ? std::move(fn) : AccountRootPathFn(registry_root_path));
}

void set_stored_path_rename_function(StoredPathRenameFn fn) { stored_path_rename_cell().set(std::move(fn)); }

void install_encrypted_folders() {
  set_decrypted_view_function(
      [](EntryHandle entry, std::string password) { return open_crypted_entry(std::move(entry), std::move(password)); });
  set_crypted_read_function(read_encrypted_stream);
}

}  // namespace qv
