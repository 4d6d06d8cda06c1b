// A cloud account kept in memory, for tests of the entry and file-system operations: files and
// folders by id, content bytes, a call log and failure injection. Every clone shares one
// state, as real providers share their account. behave_as_remote() makes it a remote account
// (whole uploads only, stream reads, stored sizes and write times); by default it is the
// lenient stand-in most tests want.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/api.h"
#include "api/provider_registry.h"
#include "cache/downloader.h"
#include "entry/entry.h"
#include "core/error.h"
#include "support/remote_upload.h"

namespace qv::test {

struct MemoryFile {
  std::string id;
  std::string parent_id;
  std::string name;
  bool is_dir = false;
  Bytes content;
  // What a remote account reports (remote mode): set when the content is stored.
  FileTime write_time{};
};

struct MemoryAccount {
  std::mutex mutex;
  std::map<std::string, MemoryFile> files;  // by id
  std::vector<std::string> calls;
  // "op" or "op name": the operation fails with GeneralFailure "<op> of <name> failed".
  std::set<std::string> failing;
  std::uint64_t next_id = 100;
  // Download addresses by file id (get_download_url fails with NotFound without one).
  std::map<std::string, DownloadUrlInfo> urls;
  std::function<DownloadUrlInfo(const std::string& id)> url_for;
  // Remote mode (MemoryProvider::behave_as_remote) and the account's own clock, which every
  // stored change moves on by one second.
  bool remote = false;
  FileTime clock{(1'700'000'000ULL * 10'000'000ULL) + kUnixEpochIntervals};
  FileTime tick() {
    clock.intervals += 10'000'000ULL;
    return clock;
  }
  std::vector<std::string> calls_snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class MemoryProvider : public CloudStorageApi {
 public:
  explicit MemoryProvider(std::string name = "Mem", std::string user = "u1",
                          DataSourceType type = DataSourceType::Ftp)
      : name_(std::move(name)), user_(std::move(user)), type_(type),
        state_(std::make_shared<MemoryAccount>()) {
    state_->files["root"] = MemoryFile{"root", "", "", true, {}};
  }

  Capabilities caps{};
  CloudAPIDownloaderConfig downloader{};
  // With it set, one name is looked up without a listing (names then must be unique).
  bool finds_by_name = false;
  // With it set (the default), reads of open files are this provider's own reads whatever
  // its type: the lenient stand-in for a remote account read one call at a time. Cleared,
  // the type decides, as for a real provider.
  bool own_reads = true;

  // From now on the account behaves as a remote one: it never writes in place (write and
  // truncate are refused, so content arrives only as whole uploads, each replacing the file
  // at once), its reads are stream reads of the stored content through the downloaders (data
  // source Sftp), its listings report the stored sizes and write times, and like a remote
  // it refuses a second item of one name in a folder and deletes a folder with its content.
  void behave_as_remote() {
    {
      std::lock_guard lock(state_->mutex);
      state_->remote = true;
    }
    type_ = DataSourceType::Sftp;
    own_reads = false;
    caps.is_cloud_api = true;
    caps.support_direct_write = false;
  }
  bool remote() const {
    std::lock_guard lock(state_->mutex);
    return state_->remote;
  }

  MemoryAccount& account() const { return *state_; }
  std::shared_ptr<MemoryAccount> account_ptr() const { return state_; }

  // Adds a file or folder under the parent id; returns its id.
  std::string add(const std::string& parent_id, const std::string& name, bool is_dir,
                  Bytes content = {}, std::optional<std::string> id = std::nullopt) const {
    std::lock_guard lock(state_->mutex);
    const auto new_id = id ? *id : std::to_string(state_->next_id++);
    state_->files[new_id] = MemoryFile{new_id, parent_id, name, is_dir, std::move(content), state_->tick()};
    return new_id;
  }
  std::optional<MemoryFile> file(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->files.find(id);
    if (it == state_->files.end()) return std::nullopt;
    return it->second;
  }
  // The entry of a stored file (not linked to a parent).
  std::shared_ptr<Entry> entry_of(const std::string& id) const {
    auto f = file(id);
    if (!f) return nullptr;
    const auto type = f->is_dir ? FileType::Directory : FileType::RegularFile;
    if (remote()) {
      return entry_new(new_entry(f->id, f->name, type, f->content.size(), f->write_time, f->write_time,
                                 f->write_time),
                       *this);
    }
    return entry_new(new_entry(f->id, f->name, type, f->content.size()), *this);
  }
  // The child of that name in the folder (remote mode keeps names unique).
  std::optional<std::string> child_named(const std::string& parent_id, const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    return child_named_locked(parent_id, name);
  }

  std::string diagnostic() const override { return "MemoryProvider"; }
  CloudStorageApiHandle clone_box() const override { return std::make_shared<MemoryProvider>(*this); }
  std::string api_name() const override { return name_; }
  std::string api_type() const override { return name_; }
  std::string api_user() const override { return user_; }
  std::string nick_name() const override { return user_; }
  std::string root_id() const override { return "root"; }
  DataSourceType data_source_type() const override { return type_; }
  bool downloader_served() const override { return !own_reads && CloudStorageApi::downloader_served(); }
  std::optional<HashType> hash_type() const override { return HashType::Md5; }
  Capabilities capabilities() const override { return caps; }
  CloudAPIDownloaderConfig downloader_config() const override { return downloader; }

  ApiTask<std::vector<EntryHandle>> get_subfiles(EntryHandle folder, bool) const override {
    const auto id = entry_id(*folder);
    if (auto e = check("get_subfiles", entry_name(*folder))) co_return fail(*e);
    std::vector<EntryHandle> out;
    std::vector<MemoryFile> children;
    {
      std::lock_guard lock(state_->mutex);
      for (const auto& [fid, f] : state_->files) {
        if (f.parent_id == id && fid != "root") children.push_back(f);
      }
    }
    for (const auto& f : children) out.push_back(entry_of(f.id));
    co_return out;
  }

  ApiTask<std::vector<EntryHandle>> find_subfiles(EntryHandle folder,
                                                  std::vector<std::string> names) const override {
    if (!finds_by_name) co_return fail(ErrorKind::Unsupported, "not supported");
    std::string joined;
    for (const auto& n : names) joined += " " + n;
    if (auto e = check("find_subfiles", entry_name(*folder), joined)) co_return fail(*e);
    std::vector<EntryHandle> out;
    std::string at = entry_id(*folder);
    for (const auto& name : names) {
      if (!out.empty() && !entry_is_dir(*out.back())) break;
      const auto id = child_named(at, name);
      if (!id) break;
      out.push_back(entry_of(*id));
      at = *id;
    }
    co_return out;
  }

  ApiTask<EntryHandle> create_folder(EntryHandle parent, std::string name) const override {
    if (auto e = check("create_folder", name)) co_return fail(*e);
    if (remote() && child_named(entry_id(*parent), name)) co_return fail(ErrorKind::AlreadyExists, name + " already exists");
    const auto id = add(entry_id(*parent), name, true);
    co_return EntryHandle(entry_of(id));
  }

  ApiTask<void> delete_file(EntryHandle entry, bool permanently) const override {
    const auto name = entry_name(*entry);
    if (auto e = check("delete_file", name, permanently ? " permanently" : "")) co_return fail(*e);
    std::lock_guard lock(state_->mutex);
    if (state_->remote && !state_->files.count(entry_id(*entry))) co_return fail(ErrorKind::NotFound, "no such file");
    erase_locked(entry_id(*entry));
    co_return Result<void>{};
  }

  ApiTask<void> delete_by_id(std::string id, bool permanently) const override {
    if (auto e = check("delete_by_id", id, permanently ? " permanently" : "")) co_return fail(*e);
    std::lock_guard lock(state_->mutex);
    if (state_->remote && !state_->files.count(id)) co_return fail(ErrorKind::NotFound, "no such file");
    erase_locked(id);
    co_return Result<void>{};
  }

  ApiTask<void> rename_file(EntryHandle entry, std::string new_name) const override {
    if (auto e = check("rename_file", entry_name(*entry), " to " + new_name)) co_return fail(*e);
    std::lock_guard lock(state_->mutex);
    auto it = state_->files.find(entry_id(*entry));
    if (it == state_->files.end()) co_return fail(ErrorKind::NotFound, "no such file");
    if (state_->remote) {
      if (it->second.name == new_name) co_return Result<void>{};
      if (child_named_locked(it->second.parent_id, new_name)) co_return fail(ErrorKind::AlreadyExists, new_name + " already exists");
    }
    it->second.name = new_name;
    co_return Result<void>{};
  }

  ApiTask<void> move_file(EntryHandle entry, EntryHandle dest) const override {
    if (auto e = check("move_file", entry_name(*entry), " to " + entry_name(*dest))) co_return fail(*e);
    std::lock_guard lock(state_->mutex);
    auto it = state_->files.find(entry_id(*entry));
    if (it == state_->files.end()) co_return fail(ErrorKind::NotFound, "no such file");
    if (state_->remote && child_named_locked(entry_id(*dest), it->second.name)) {
      co_return fail(ErrorKind::AlreadyExists, it->second.name + " already exists");
    }
    it->second.parent_id = entry_id(*dest);
    co_return Result<void>{};
  }

  ApiTask<void> open_file(EntryHandle entry, std::uint64_t fh, std::uint32_t) const override {
    if (auto e = check("open_file", entry_name(*entry), " fh " + std::to_string(fh))) co_return fail(*e);
    co_return Result<void>{};
  }
  ApiTask<void> close_file(EntryHandle entry, std::uint64_t fh) const override {
    if (auto e = check("close_file", entry_name(*entry), " fh " + std::to_string(fh))) co_return fail(*e);
    co_return Result<void>{};
  }
  ApiTask<void> flush(EntryHandle entry, std::uint64_t fh) const override {
    if (auto e = check("flush", entry_name(*entry), " fh " + std::to_string(fh))) co_return fail(*e);
    co_return Result<void>{};
  }

  ApiTask<Bytes> read(EntryHandle entry, std::uint64_t, std::uint64_t offset,
                      std::uint64_t length) const override {
    co_return slice("read", *entry, offset, length);
  }
  ApiTask<Bytes> lazy_read(EntryHandle entry, std::uint64_t offset,
                           std::uint64_t length) const override {
    co_return slice("lazy_read", *entry, offset, length);
  }

  ApiTask<std::uint64_t> write(EntryHandle entry, std::uint64_t, std::uint64_t offset,
                               Bytes data) const override {
    if (auto e = check("write", entry_name(*entry))) co_return fail(*e);
    if (remote()) co_return fail(ErrorKind::Unsupported, "write in place is not supported for " + name_);
    std::lock_guard lock(state_->mutex);
    auto it = state_->files.find(entry_id(*entry));
    if (it == state_->files.end()) co_return fail(ErrorKind::NotFound, "no such file");
    auto& c = it->second.content;
    if (c.size() < offset + data.size()) c.resize(offset + data.size());
    std::copy(data.begin(), data.end(), c.begin() + static_cast<std::ptrdiff_t>(offset));
    co_return static_cast<std::uint64_t>(data.size());
  }

  ApiTask<void> truncate(EntryHandle entry, std::uint64_t, std::uint64_t size,
                         std::uint32_t) const override {
    if (auto e = check("truncate", entry_name(*entry), " " + std::to_string(size))) co_return fail(*e);
    if (remote()) co_return fail(ErrorKind::Unsupported, "truncate in place is not supported for " + name_);
    std::lock_guard lock(state_->mutex);
    auto it = state_->files.find(entry_id(*entry));
    if (it == state_->files.end()) co_return fail(ErrorKind::NotFound, "no such file");
    it->second.content.resize(size);
    co_return Result<void>{};
  }

  // Remote mode: the whole content, stored as a new file under the name the upload is sent
  // under; a file of that name is replaced in the same step.
  ApiTask<void> upload(EntryHandle entry, std::shared_ptr<TransferSource> source, bool flag,
                       std::shared_ptr<UploadTask> task) const override {
    if (!remote()) co_return co_await CloudStorageApi::upload(std::move(entry), std::move(source), flag, std::move(task));
    const auto name = entry_cloud_name(*entry);
    if (auto e = check("upload", name)) co_return fail(*e);
    EntryHandle parent = entry_parent(*entry);
    if (!parent) co_return fail(ErrorKind::NotFound, "upload of " + name + ": no parent");
    const auto parent_id = entry_id(*parent);
    Bytes content;
    UploadSegmentSink take = [&content](Bytes segment) -> ApiTask<void> {
      content.insert(content.end(), segment.begin(), segment.end());
      co_return Result<void>{};
    };
    if (auto read = co_await read_upload_content(entry, task, take); !read) co_return fail(read.error());
    std::string id;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->files.count(parent_id)) co_return fail(ErrorKind::NotFound, "upload of " + name + ": no parent");
      if (auto existing = child_named_locked(parent_id, name)) erase_locked(*existing);
      id = std::to_string(state_->next_id++);
      state_->files[id] = MemoryFile{id, parent_id, name, false, std::move(content), state_->tick()};
    }
    entry_set_id(*entry, id);
    co_return Result<void>{};
  }

  ApiTask<DownloadUrlInfo> get_download_url(EntryHandle entry, bool lazy) const override {
    const auto id = entry_id(*entry);
    if (auto e = check("get_download_url", entry_name(*entry), lazy ? " lazy" : "")) co_return fail(*e);
    std::function<DownloadUrlInfo(const std::string&)> url_for;
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->urls.find(id);
      if (it != state_->urls.end()) co_return it->second;
      url_for = state_->url_for;
    }
    if (url_for) co_return url_for(id);
    co_return fail(ErrorKind::NotFound, "no download url for " + id);
  }

 private:
  // Logs the call; the injected failure when one matches.
  std::optional<AppError> check(const std::string& op, const std::string& name,
                                const std::string& extra = "") const {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back(op + " " + name + extra);
    if (state_->failing.count(op) || state_->failing.count(op + " " + name)) {
      return AppError(ErrorKind::GeneralFailure, op + " of " + name + " failed");
    }
    return std::nullopt;
  }
  std::optional<std::string> child_named_locked(const std::string& parent_id, const std::string& name) const {
    for (const auto& [fid, f] : state_->files) {
      if (f.parent_id == parent_id && f.name == name && fid != "root") return fid;
    }
    return std::nullopt;
  }
  // Remote mode takes a folder's content with it.
  void erase_locked(const std::string& id) const {
    if (state_->remote) {
      std::vector<std::string> children;
      for (const auto& [fid, f] : state_->files) {
        if (f.parent_id == id && fid != id) children.push_back(fid);
      }
      for (const auto& child : children) erase_locked(child);
    }
    state_->files.erase(id);
  }
  Result<Bytes> slice(const std::string& op, const Entry& entry, std::uint64_t offset,
                      std::uint64_t length) const {
    if (auto e = check(op, entry_name(entry), fmt::format(" {}+{}", offset, length))) {
      return fail(*e);
    }
    std::lock_guard lock(state_->mutex);
    auto it = state_->files.find(entry_id(entry));
    if (it == state_->files.end()) return fail(ErrorKind::NotFound, "no such file");
    const auto& c = it->second.content;
    if (offset >= c.size()) return Bytes{};
    const auto end = std::min<std::uint64_t>(c.size(), offset + std::min<std::uint64_t>(length, c.size()));
    return Bytes(c.begin() + static_cast<std::ptrdiff_t>(offset), c.begin() + static_cast<std::ptrdiff_t>(end));
  }

  std::string name_;
  std::string user_;
  DataSourceType type_;
  std::shared_ptr<MemoryAccount> state_;
};

// The virtual root "/" and, below it, the top folder of the provider's account (its "root" file,
// named by the display name).
inline std::shared_ptr<Entry> make_vfs_root() {
  auto root = entry_default();
  attr_set_name(root->cells().attrib, "/");
  root->is_root = true;
  return root;
}
inline std::shared_ptr<Entry> mount_account(const MemoryProvider& provider, const EntryHandle& root) {
  auto folder = provider.entry_of("root");
  attr_set_name(folder->cells().attrib, provider.api_name());
  entry_set_parent(*folder, root);
  return folder;
}

// Records what the entry model asks of the downloaders: calls() as "read <name> <offset>+<length>
// attempts <n|none> priority <p>", "open <name>", "close <name>"; removed holds the full paths
// whose readers were removed.
class RecordingReaders : public EntryReaders {
 public:
  ApiTask<Bytes> read_data(std::optional<std::uint64_t> attempts, EntryHandle entry,
                           std::uint64_t offset, std::uint64_t length, std::uint8_t priority) override {
    log("read " + entry_name(*entry) + " " + std::to_string(offset) + "+" + std::to_string(length) +
        " attempts " + (attempts ? std::to_string(*attempts) : "none") + " priority " +
        std::to_string(priority));
    co_return read_bytes;
  }
  Result<void> open_entry_reader(EntryHandle entry) override {
    log("open " + entry_name(*entry));
    if (fail_open) return fail(ErrorKind::NotRegulaFile, "open refused");
    return {};
  }
  void close_entry_reader(const Entry& entry) override { log("close " + entry_name(entry)); }
  void remove_entry_reader(const Entry& entry) override {
    const auto path = entry_full_path(entry);
    std::lock_guard lock(mutex_);
    removed.push_back(path);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  Bytes read_bytes{1, 2, 3};
  bool fail_open = false;
  std::vector<std::string> removed;

 private:
  void log(std::string s) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(s));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Registers providers for find_cloud_api while it lives.
class RegisteredProviders {
 public:
  RegisteredProviders() : table_(std::make_shared<ProviderTable>()) { set_provider_lookup(table_); }
  ~RegisteredProviders() { set_provider_lookup(nullptr); }
  void add(CloudStorageApiHandle p) { table_->add(std::move(p)); }

 private:
  std::shared_ptr<ProviderTable> table_;
};

}  // namespace qv::test
