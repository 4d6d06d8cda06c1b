// libsmbclient behind the SMB provider: one Context is one libsmbclient context with the
// account's credentials, connected to the share. A context is not thread-safe: one operation at
// a time uses it (the provider checks contexts out of a pool). Everything here blocks; the
// provider calls it on the blocking pool. Failures carry the client's error text only; the
// provider puts its own prefix in front.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "core/error.h"
#include "core/clock.h"
#include "registry/login_records.h"

struct _SMBCCTX;
struct _SMBCFILE;

namespace qv::smb {

// Every libsmbclient call of the process runs under this lock, reads on open files excepted
// once the library keeps a talloc stack frame per thread (reads_run_in_parallel). Connecting,
// opening and the other calls share state across contexts (server lookup, authentication)
// and stay one at a time; a read touches only its own context's connection. The first use of
// the lock installs the library's thread functions, before any frame exists.
std::recursive_mutex& library_mutex();
// Whether reads on different contexts run at once: the library took its thread functions.
bool reads_run_in_parallel();

// How long connecting and any one request may take: 20 s unless changed.
std::chrono::milliseconds io_bound();
void set_io_bound(std::chrono::milliseconds bound);

// The UNC text of a path inside the share ("\\server\share" for the share's root, separators
// turned into backslashes, a trailing one kept).
std::string unc_path(std::string_view server, std::string_view share, std::string_view relative);
// The same, refused ("Invalid UNC path '{}': {}") when the server or share name is empty or
// holds a separator.
Result<std::string> checked_unc_path(std::string_view server, std::string_view share, std::string_view relative);
// The URL libsmbclient opens: "smb://server:port/share/path", each name percent-encoded.
std::string url(const SmbLoginInfo& login, std::string_view relative);

// FileFsFullSizeInformation as the server reports it.
struct FullSize {
  std::uint64_t total_units = 0;
  std::uint64_t caller_available_units = 0;
  std::uint64_t actual_available_units = 0;
  std::uint32_t sectors_per_unit = 0;
  std::uint32_t bytes_per_sector = 0;
};
// Total, used and free bytes: products saturate, each figure is limited to the largest
// signed value, used is computed from the unlimited figures.
SpaceInfo space_of(const FullSize& f);

struct Listed {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  FileTime create_time, access_time, write_time;
};

class Context;

// One open file of a context, closed when released (its context must outlive it).
class File {
 public:
  File(Context& c, _SMBCFILE* f) : c_(c), f_(f) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Up to length bytes at offset (fewer only at the end of the file) into out, resized to
  // what came. A buffer of a former read is reused as it is: only its size changes.
  Result<void> read_into(std::uint64_t offset, std::uint64_t length, Bytes& out);
  // Up to length bytes at offset into out: how many came (fewer only at the end of the file).
  Result<std::size_t> read_at(std::uint64_t offset, std::uint8_t* out, std::size_t length);
  // All of data at offset.
  Result<void> write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t n);
  // Closes now; the close's own failure is reported (a write may still fail there).
  Result<void> close();
  Context& context() const { return c_; }

 private:
  Context& c_;
  _SMBCFILE* f_;
};

class Context {
 public:
  // A context for the login, connected to the share: a refusal is ConnectionRefused
  // "SMB connect to \\server\share failed: ...", a bad name GeneralFailure "Invalid UNC path".
  static Result<std::unique_ptr<Context>> connect(const SmbLoginInfo& login);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  _SMBCCTX* raw() const { return ctx_; }
  // What the authentication callback hands to libsmbclient.
  struct Credentials;
  const SmbLoginInfo& login() const { return login_; }

  // The folder's records, "." and ".." left out. A file: NotDirectory with an empty text.
  Result<std::vector<Listed>> list(std::string_view relative);
  // Opens an existing regular file for reading or writing; a folder: NotRegulaFile "not a file"
  // (checked with one more request unless the caller knows the path is a file).
  Result<std::unique_ptr<File>> open(std::string_view relative, bool for_write, bool check_kind = true);
  // Creates a new file (refused when the name exists).
  Result<std::unique_ptr<File>> create_new(std::string_view relative);
  Result<void> make_folder(std::string_view relative);
  Result<void> remove_file(std::string_view relative);
  Result<void> remove_folder(std::string_view relative);
  // libsmbclient replaces an existing target; callers that must not replace check first.
  Result<void> rename(std::string_view from, std::string_view to);
  // Whether something is at the path; an error other than "not found" is a failure.
  Result<bool> exists(std::string_view relative);
  Result<bool> is_folder(std::string_view relative);
  // The volume behind the path (a folder).
  Result<FullSize> full_size(std::string_view relative);

 private:
  Context(SmbLoginInfo login, _SMBCCTX* ctx);
  friend class File;
  SmbLoginInfo login_;
  std::unique_ptr<Credentials> creds_;
  _SMBCCTX* ctx_;
};

}  // namespace qv::smb
