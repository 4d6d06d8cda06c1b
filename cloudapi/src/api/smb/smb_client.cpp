/*
 * Talks to an SMB share through libsmbclient: it logs in, lists folders, changes the tree and
 * reads and writes files. Context::connect builds a library context, stores the credentials that
 * auth_callback later copies out, and opens the share's root to prove the login works. Each
 * operation then turns its relative path into a percent-encoded URL, calls the function pointer
 * the context supplies and maps errno to an AppError. One process-wide recursive lock serialises
 * these calls; taking it the first time also installs the thread functions, and their success
 * decides whether File::read_at may go without the lock. A File uses its Context's library handle,
 * so it has to be released first.
 */
#include "api/smb/smb_client.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <libsmbclient.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "api/localfs/localfs_io.h"
#include "registry/smb_discovery.h"

namespace qv::smb {

namespace {

std::atomic<std::int64_t> g_io_bound_ms{20'000};

// strerror(0) would read as success inside a failure message, so an unset errno gets its own text.
std::string errno_text(int e) {
  if (e == 0) return "unknown error";
  return std::strerror(e);
}

AppError client_error(int e) { return AppError(ErrorKind::GeneralFailure, errno_text(e)); }

// Compares ASCII ranges directly rather than with isalnum, whose answer depends on the locale.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works on bytes, not characters: a space becomes %20 and a UTF-8 é becomes %C3%A9. A slash is
// encoded too (%2F), so callers split paths into names first. The loop variable must stay
// unsigned, or bytes above 0x7F would be formatted as negative numbers.
void append_encoded(std::string& out, std::string_view part) {
  for (unsigned char c : part) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

// Cuts the value to fit and still terminates it: with length 8, "password1" arrives as "passwor"
// and a NUL. A length of zero or less leaves the buffer untouched, since there is no room even for
// the NUL.
void copy_field(char* out, int length, const std::string& value) {
  if (length <= 0) return;
  const auto n = std::min<std::size_t>(value.size(), static_cast<std::size_t>(length - 1));
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
}

// Tests by division, because the product itself would already have wrapped round. The check for a
// == 0 keeps that division from dividing by zero.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// A plain cast of a value above the signed maximum would turn it negative.
std::int64_t limited(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

FileTime time_of(const struct timespec& ts) { return localfs_io::file_time_of(ts); }

}  // namespace

// ---- the library's thread functions ----

namespace {

// The functions libsmbclient.h's smbc_thread_impl takes, in its order: mutexes for the
// library's own locks and thread-local storage for its talloc stack frames.

// One mutex per lock name, as the library asks: it creates its context-count lock again each
// time its last context goes and a new one comes, without destroying the old one. Recursive:
// a first-time initialisation the library runs under its "once" lock may start another.
using LibraryLock = std::recursive_mutex;
// The inner mutex guards the map only; it is not held while the library holds one of the named
// locks. The locks sit behind unique_ptr so that their addresses, which the library keeps as
// handles, stay fixed.
struct NamedMutexes {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<LibraryLock>, std::less<>> by_name;
};
NamedMutexes& named_mutexes() {
  static NamedMutexes* m = new NamedMutexes;  // library locks may be taken while statics are destroyed
  return *m;
}
int create_mutex(const char* name, void** lock, const char*) {
  auto& m = named_mutexes();
  std::lock_guard guard(m.mutex);
  // Asking again for a known name hands back the same mutex, so holders of the old handle and the
  // new one still exclude each other. A null name must be replaced because it cannot be a map key.
  auto& slot = m.by_name[name == nullptr ? "" : name];
  if (!slot) slot = std::make_unique<LibraryLock>();
  *lock = slot.get();
  return 0;
}
void destroy_mutex(void* lock, const char*) {
  auto& m = named_mutexes();
  std::lock_guard guard(m.mutex);
  // The library passes back only the handle, so the entry is found by address rather than by name.
  std::erase_if(m.by_name, [&](const auto& e) { return e.second.get() == lock; });
}
int lock_mutex(void* lock, int type, const char*) {
  // 1 locks, 2 unlocks.
  if (type == 2) {
    static_cast<LibraryLock*>(lock)->unlock();
  } else {
    static_cast<LibraryLock*>(lock)->lock();
  }
  return 0;
}
// The library's record of a thread's talloc stack frames (lib/util/talloc_stack.c): frames in
// use, the array's room, the array (a talloc allocation). It frees neither when the thread
// ends, so a blocking thread that retires would leave both behind; with no frame open, the
// array has no children and both can go.
struct FrameStack {
  // This is laid over memory the library allocated, so the order and types of the fields must
  // match the library's own record.
  int in_use;
  int room;
  void** frames;
};
// Runs as the pthread key's destructor, on the thread that is ending and with that thread's value.
void free_frame_stack(void* record) {
  using TallocFree = int (*)(void*, const char*);
  // Looked up at run time, once, so the program needs no link-time dependency on talloc. If the
  // symbol is absent, nothing is freed.
  static const auto talloc_free = reinterpret_cast<TallocFree>(::dlsym(RTLD_DEFAULT, "_talloc_free"));
  auto* stack = static_cast<FrameStack*>(record);
  if (stack == nullptr || stack->in_use != 0 || talloc_free == nullptr) return;
  // The array goes first, because its address is stored in the record that is freed next.
  if (stack->frames != nullptr) talloc_free(stack->frames, __FILE__);
  std::free(stack);
}

// The library sees a key only as an opaque pointer, so the pthread key lives on the heap until
// destroy_tls deletes it. Failures are returned as error numbers, and the handle is written only
// on success.
int create_tls(const char* name, void** key, const char*) {
  auto* k = new (std::nothrow) pthread_key_t;
  if (k == nullptr) return ENOMEM;
  // Only this key gets a destructor: free_frame_stack interprets the value as a FrameStack, which
  // would corrupt memory for a key that stores anything else.
  const bool frames = name != nullptr && std::string_view(name) == "talloc_stackframe";
  if (const int e = pthread_key_create(k, frames ? free_frame_stack : nullptr); e != 0) {
    delete k;
    return e;
  }
  *key = k;
  return 0;
}
// Clears the caller's handle, so a second destroy does nothing and get_tls on it yields null.
// pthread_key_delete runs no destructors, so values still held by threads are not freed here.
void destroy_tls(void** key, const char*) {
  if (*key == nullptr) return;
  auto* k = static_cast<pthread_key_t*>(*key);
  pthread_key_delete(*k);
  delete k;
  *key = nullptr;
}
// Unlike get_tls, this needs a key that already exists.
int set_tls(void* key, const void* value, const char*) {
  return pthread_setspecific(*static_cast<pthread_key_t*>(key), value);
}
// The library asks for its frame before it creates the key.
void* get_tls(void* key, const char*) {
  return key == nullptr ? nullptr : pthread_getspecific(*static_cast<pthread_key_t*>(key));
}

// Passed to the library by address, so the order of the fields is the layout the library reads;
// reordering them would make it call the wrong function.
struct ThreadFunctions {
  decltype(&create_mutex) create_mutex_fn;
  decltype(&destroy_mutex) destroy_mutex_fn;
  decltype(&lock_mutex) lock_mutex_fn;
  decltype(&create_tls) create_tls_fn;
  decltype(&destroy_tls) destroy_tls_fn;
  decltype(&set_tls) set_tls_fn;
  decltype(&get_tls) get_tls_fn;
};

// smbc_thread_impl where the library exports it; Debian's build does not, so else the setter
// of libsamba-util that smbc_thread_impl hands the same table to. Without either, every call
// stays under the lock.
bool install_thread_functions() {
  // Resolved at run time, so the program still links and starts where the library does not export
  // the symbol.
  if (auto impl = reinterpret_cast<decltype(&smbc_thread_impl)>(::dlsym(RTLD_DEFAULT, "smbc_thread_impl"))) {
    impl(create_mutex, destroy_mutex, lock_mutex, create_tls, destroy_tls, set_tls, get_tls);
    return true;
  }
  using Setter = int (*)(const ThreadFunctions*);
  if (auto set = reinterpret_cast<Setter>(::dlsym(RTLD_DEFAULT, "smb_thread_set_functions"))) {
    // Static, so the table outlives this call and its address stays valid for the library.
    static const ThreadFunctions table{create_mutex, destroy_mutex, lock_mutex, create_tls,
                                       destroy_tls,  set_tls,       get_tls};
    return set(&table) == 0;
  }
  return false;
}

// Stays false until library_mutex has run its one-time installation, so a reader that skipped that
// step would merely take the lock.
std::atomic<bool> g_parallel_reads{false};

}  // namespace

// The lock has to be recursive: when connect or open fails halfway, the destructor of the
// half-made Context or File locks it again on the same thread. The installation sits in a static
// initialiser, so it runs once and concurrent first callers wait for it to finish.
std::recursive_mutex& library_mutex() {
  static std::recursive_mutex m;
  [[maybe_unused]] static const bool installed = [] {
    g_parallel_reads.store(install_thread_functions());
    return true;
  }();
  return m;
}

// Touches the mutex first, so the flag is not read before the installation has set it.
bool reads_run_in_parallel() {
  (void)library_mutex();
  return g_parallel_reads.load();
}

std::chrono::milliseconds io_bound() { return std::chrono::milliseconds(g_io_bound_ms.load()); }
void set_io_bound(std::chrono::milliseconds bound) { g_io_bound_ms.store(bound.count()); }

// Leading slashes are dropped, so "/docs/a.txt" and "docs/a.txt" both give
// \\server\share\docs\a.txt. Nothing is validated here; checked_unc_path does that.
std::string unc_path(std::string_view server, std::string_view share, std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::string out = fmt::format("\\\\{}\\{}", server, share);
  if (relative.empty()) return out;
  out += '\\';
  for (char c : relative) out += c == '/' ? '\\' : c;
  return out;
}

// The text is built before the checks because the refusal quotes it. The server is checked before
// the share, and only the first problem found is reported.
Result<std::string> checked_unc_path(std::string_view server, std::string_view share, std::string_view relative) {
  std::string unc = unc_path(server, share, relative);
  const char* problem = nullptr;
  if (server.empty()) {
    problem = "no server name";
  } else if (server.find_first_of("/\\") != std::string_view::npos) {
    problem = "the server name holds a separator";
  } else if (share.empty()) {
    problem = "no share name";
  } else if (share.find_first_of("/\\") != std::string_view::npos) {
    problem = "the share name holds a separator";
  }
  if (problem != nullptr) {
    return fail(ErrorKind::GeneralFailure, fmt::format("Invalid UNC path '{}': {}", unc, problem));
  }
  return unc;
}

std::string url(const SmbLoginInfo& login, std::string_view relative) {
  std::string out = "smb://";
  const bool v6 = login.server.find(':') != std::string::npos;
  if (v6) out += '[';
  out += login.server;
  if (v6) out += ']';
  out += fmt::format(":{}/", login.port);
  append_encoded(out, login.share);
  std::size_t start = 0;
  // Empty parts are skipped, so "/a b//c" adds "/a%20b/c", and an empty path leaves the URL at the
  // share's root. The bound is inclusive because after a trailing slash start equals the size,
  // which substr still accepts.
  while (start <= relative.size()) {
    const auto slash = relative.find('/', start);
    const std::string_view part =
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) {
      out += '/';
      append_encoded(out, part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// With 100 units of 4096 bytes, 0 available to the caller and 30 in the volume, the volume's
// figure is used: total 409600, free 122880, used 286720. Used is held at 0 if the server reports
// more free than total, as the unsigned difference would wrap.
SpaceInfo space_of(const FullSize& f) {
  const std::uint64_t unit = static_cast<std::uint64_t>(f.sectors_per_unit) * f.bytes_per_sector;
  const std::uint64_t total = saturating_product(f.total_units, unit);
  const std::uint64_t free_units = f.caller_available_units != 0 ? f.caller_available_units : f.actual_available_units;
  const std::uint64_t free = saturating_product(free_units, unit);
  const std::uint64_t used = total >= free ? total - free : 0;
  return SpaceInfo{limited(total), limited(used), limited(free)};
}

// ---- context ----

struct Context::Credentials {
  std::string workgroup;
  std::string user;
  std::string password;
  ~Credentials() { std::fill(password.begin(), password.end(), '\0'); }
};

namespace {

void auth_callback(SMBCCTX* ctx, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw,
                   int pwlen) {
  auto* creds = static_cast<const Context::Credentials*>(smbc_getOptionUserData(ctx));
  // No user data is set until connect has filled in the credentials; a call before that leaves the
  // library's buffers as they are.
  if (creds == nullptr) return;
  if (!creds->workgroup.empty()) copy_field(wg, wglen, creds->workgroup);
  copy_field(un, unlen, creds->user);
  copy_field(pw, pwlen, creds->password);
}

}  // namespace

Context::Context(SmbLoginInfo login, SMBCCTX* ctx)
    : login_(std::move(login)), creds_(std::make_unique<Credentials>()), ctx_(ctx) {}

// The context is freed in the destructor's body, while creds_ still exists, because the library
// holds a raw pointer to it. The argument 1 closes files and connections even if they are in use,
// so no File may be used after this.
Context::~Context() {
  if (ctx_ == nullptr) return;
  std::lock_guard lock(library_mutex());
  smbc_free_context(ctx_, 1);
}

Result<std::unique_ptr<Context>> Context::connect(const SmbLoginInfo& login) {
  // Names are checked before the lock is taken or the library is touched; the UNC text is kept for
  // the messages below.
  auto unc = checked_unc_path(login.server, login.share, "");
  if (!unc) return fail(unc.error());
  std::lock_guard lock(library_mutex());
  SMBCCTX* ctx = nullptr;
  {
    ctx = smbc_new_context();
    if (ctx == nullptr) {
      return fail(ErrorKind::ConnectionRefused, fmt::format("SMB connect to {} failed: {}", *unc, errno_text(errno)));
    }
    smbc_setDebug(ctx, 0);
    smbc_setFunctionAuthDataWithContext(ctx, auth_callback);
    // Without this the library may fall back to an anonymous login when the account is refused,
    // and the connection test could pass with the wrong identity.
    smbc_setOptionNoAutoAnonymousLogin(ctx, 1);
    // The bound is read once here, so a later set_io_bound does not itself change contexts that
    // are already connected.
    smbc_setTimeout(ctx, static_cast<int>(io_bound().count()));
    smbc_setPort(ctx, login.port);
    if (smbc_init_context(ctx) == nullptr) {
      // Saved first, because freeing the context may overwrite errno.
      const int e = errno;
      smbc_free_context(ctx, 1);
      return fail(ErrorKind::ConnectionRefused, fmt::format("SMB connect to {} failed: {}", *unc, errno_text(e)));
    }
  }
  // From here the Context owns ctx, so the failure return below frees it through the destructor,
  // which takes the recursive lock a second time.
  std::unique_ptr<Context> c(new Context(login, ctx));
  c->creds_->user = smb_login_name(login.username, login.workgroup);
  c->creds_->password = login.password;
  // Must come before the opendir, which is where the library first asks auth_callback for the
  // login.
  smbc_setOptionUserData(ctx, c->creds_.get());
  // libsmbclient connects on first use: opening the share's root is the connection test.
  SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, url(login, "").c_str());
  if (dir == nullptr) {
    return fail(ErrorKind::ConnectionRefused, fmt::format("SMB connect to {} failed: {}", *unc, errno_text(errno)));
  }
  smbc_getFunctionClosedir(ctx)(ctx, dir);
  return c;
}

Result<std::vector<Listed>> Context::list(std::string_view relative) {
  std::lock_guard lock(library_mutex());
  SMBCFILE* dir = smbc_getFunctionOpendir(ctx_)(ctx_, url(login_, relative).c_str());
  if (dir == nullptr) {
    const int e = errno;
    // The empty text leaves the wording to the caller; the kind alone says that the path is a
    // file.
    if (e == ENOTDIR) return fail(ErrorKind::NotDirectory, "");
    return fail(client_error(e));
  }
  std::vector<Listed> out;
  auto next = smbc_getFunctionReaddirPlus(ctx_);
  errno = 0;
  while (const libsmb_file_info* f = next(ctx_, dir)) {
    if (f->name == nullptr) continue;
    const std::string_view name(f->name);
    if (name.empty() || name == "." || name == "..") continue;
    Listed l;
    l.name = std::string(name);
    // Bit 0x10 is the directory attribute: 0x30 is a folder, 0x20 is not.
    l.is_dir = (f->attrs & 0x10) != 0;
    l.size = l.is_dir ? 0 : f->size;
    l.write_time = time_of(f->mtime_ts);
    l.access_time = time_of(f->atime_ts);
    // A creation time of zero seconds counts as not reported, and the write time stands in for it.
    l.create_time = f->btime_ts.tv_sec != 0 ? time_of(f->btime_ts) : l.write_time;
    out.push_back(std::move(l));
  }
  smbc_getFunctionClosedir(ctx_)(ctx_, dir);
  return out;
}

Result<std::unique_ptr<File>> Context::open(std::string_view relative, bool for_write, bool check_kind) {
  std::lock_guard lock(library_mutex());
  SMBCFILE* f = smbc_getFunctionOpen(ctx_)(ctx_, url(login_, relative).c_str(), for_write ? O_WRONLY : O_RDONLY, 0);
  if (f == nullptr) {
    const int e = errno;
    if (e == EISDIR) return fail(ErrorKind::NotRegulaFile, "not a file");
    return fail(client_error(e));
  }
  // Wrapped before the kind check, so the refusal below closes the handle through the File's
  // destructor.
  auto file = std::make_unique<File>(*this, f);
  struct stat st {};
  // Only a successful fstat that shows something other than a regular file refuses the open; if
  // fstat itself fails, the file is still returned.
  if (check_kind && smbc_getFunctionFstat(ctx_)(ctx_, f, &st) == 0 && !S_ISREG(st.st_mode)) {
    return fail(ErrorKind::NotRegulaFile, "not a file");
  }
  return file;
}

// O_EXCL makes the existence check part of the creation, so no separate exists call is needed, and
// no other client can slip in between the two.
Result<std::unique_ptr<File>> Context::create_new(std::string_view relative) {
  std::lock_guard lock(library_mutex());
  SMBCFILE* f =
      smbc_getFunctionOpen(ctx_)(ctx_, url(login_, relative).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (f == nullptr) return fail(client_error(errno));
  return std::make_unique<File>(*this, f);
}

Result<void> Context::make_folder(std::string_view relative) {
  std::lock_guard lock(library_mutex());
  if (smbc_getFunctionMkdir(ctx_)(ctx_, url(login_, relative).c_str(), 0755) != 0) return fail(client_error(errno));
  return {};
}

Result<void> Context::remove_file(std::string_view relative) {
  std::lock_guard lock(library_mutex());
  if (smbc_getFunctionUnlink(ctx_)(ctx_, url(login_, relative).c_str()) != 0) return fail(client_error(errno));
  return {};
}

Result<void> Context::remove_folder(std::string_view relative) {
  std::lock_guard lock(library_mutex());
  if (smbc_getFunctionRmdir(ctx_)(ctx_, url(login_, relative).c_str()) != 0) return fail(client_error(errno));
  return {};
}

// Source and target use the same context and login, so a rename stays within one share.
Result<void> Context::rename(std::string_view from, std::string_view to) {
  std::lock_guard lock(library_mutex());
  if (smbc_getFunctionRename(ctx_)(ctx_, url(login_, from).c_str(), ctx_, url(login_, to).c_str()) != 0) {
    return fail(client_error(errno));
  }
  return {};
}

Result<bool> Context::exists(std::string_view relative) {
  std::lock_guard lock(library_mutex());
  struct stat st {};
  if (smbc_getFunctionStat(ctx_)(ctx_, url(login_, relative).c_str(), &st) == 0) return true;
  const int e = errno;
  // ENOTDIR means that a parent in the path is a file, so nothing can exist below it; that counts
  // as absent rather than as an error.
  if (e == ENOENT || e == ENOTDIR) return false;
  return fail(client_error(e));
}

// A missing path is a failure here, not false, unlike in exists.
Result<bool> Context::is_folder(std::string_view relative) {
  std::lock_guard lock(library_mutex());
  struct stat st {};
  if (smbc_getFunctionStat(ctx_)(ctx_, url(login_, relative).c_str(), &st) != 0) return fail(client_error(errno));
  return S_ISDIR(st.st_mode);
}

Result<FullSize> Context::full_size(std::string_view relative) {
  std::lock_guard lock(library_mutex());
  std::string u = url(login_, relative);
  struct statvfs st {};
  if (smbc_getFunctionStatVFS(ctx_)(ctx_, u.data(), &st) != 0) return fail(client_error(errno));
  // libsmbclient gives the allocation unit as the fragment size, the caller's available units
  // as f_bavail and the volume's as f_bfree.
  FullSize f;
  f.total_units = st.f_blocks;
  f.caller_available_units = st.f_bavail;
  f.actual_available_units = st.f_bfree;
  // With one sector per unit, the unit that space_of computes is simply bytes_per_sector.
  f.sectors_per_unit = 1;
  f.bytes_per_sector = static_cast<std::uint32_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
  return f;
}

// ---- files ----

File::~File() {
  // close() leaves f_ null, so a file closed explicitly is not closed twice. A failure of the
  // close made here is lost; callers that need to know must call close() themselves.
  if (f_ == nullptr) return;
  std::lock_guard lock(library_mutex());
  smbc_getFunctionClose(c_.ctx_)(c_.ctx_, f_);
}

// Sizes the buffer for the whole request, then shrinks it to what came. On failure it keeps the
// requested size, so its content must not be used.
Result<void> File::read_into(std::uint64_t offset, std::uint64_t length, Bytes& out) {
  out.resize(length);
  auto got = read_at(offset, out.data(), length);
  if (!got) return fail(got.error());
  out.resize(*got);
  return {};
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  // A seek from the start only sets the file's offset; the read asks the server.
  std::unique_lock lock(library_mutex(), std::defer_lock);
  // The deferred lock is taken only where reads cannot run in parallel. Without it nothing here
  // protects the file's offset between the seek and the reads, so the caller has to keep to one
  // operation per context.
  if (!reads_run_in_parallel()) lock.lock();
  SMBCCTX* ctx = c_.ctx_;
  if (smbc_getFunctionLseek(ctx)(ctx, f_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(client_error(errno));
  std::size_t got = 0;
  auto read = smbc_getFunctionRead(ctx);
  // One read may bring less than asked for, so only 0 means the end of the file. With 7 bytes left
  // and a length of 10, the loop gets 7, then 0, and returns 7.
  while (got < length) {
    const ssize_t n = read(ctx, f_, out + got, length - got);
    if (n < 0) return fail(client_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<void> File::write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
  std::lock_guard lock(library_mutex());
  SMBCCTX* ctx = c_.ctx_;
  if (smbc_getFunctionLseek(ctx)(ctx, f_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(client_error(errno));
  auto write = smbc_getFunctionWrite(ctx);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = write(ctx, f_, data + done, n - done);
    if (w < 0) return fail(client_error(errno));
    // Without this, a write that keeps accepting nothing would loop for ever while holding the
    // process-wide lock.
    if (w == 0) return fail(ErrorKind::GeneralFailure, "the server took no bytes");
    done += static_cast<std::size_t>(w);
  }
  return {};
}

Result<void> File::close() {
  std::lock_guard lock(library_mutex());
  // The handle is given up before the close is tried, so even a failed close is not repeated by
  // the destructor. A second close() finds null and succeeds.
  SMBCFILE* f = std::exchange(f_, nullptr);
  if (f == nullptr) return {};
  if (smbc_getFunctionClose(c_.ctx_)(c_.ctx_, f) != 0) return fail(client_error(errno));
  return {};
}

}  // namespace qv::smb
