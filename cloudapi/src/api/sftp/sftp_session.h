// One SSH connection with an SFTP session on it, made and authenticated by sftp_connect, and
// the blocking SFTP requests the provider sends on it. Everything here blocks: the provider
// calls it on the blocking pool. libssh 0.10 offers no limits@openssh.com request and no
// posix-rename@openssh.com, so reads and writes keep to the 261,120-byte fallback and a file
// is replaced by moving the old one aside.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "entry/entry.h"
#include "registry/login_records.h"

struct ssh_session_struct;
struct sftp_session_struct;

namespace qv::sftp {

// Longest read or write request without the limits extension.
inline constexpr std::uint32_t kFallbackRequestLength = 261'120;
// Read requests kept in flight by one read.
inline constexpr std::size_t kReadsInFlight = 16;

// How long connecting, the handshake and the authentication may take together (and any later
// request may wait for its reply): 20 s unless changed.
std::chrono::milliseconds connect_bound();
void set_connect_bound(std::chrono::milliseconds bound);

// The known-hosts file: data folder / "sftp_known_hosts", one line "[host]:port type base64".
std::filesystem::path known_hosts_path();
// Where it is, for tests (empty: the data folder's).
void set_known_hosts_path(std::filesystem::path path);

// A host key as the known-hosts file keeps it.
struct KnownHostKey {
  std::string type;
  std::string base64;
  bool operator==(const KnownHostKey&) const = default;
};
// The key of the first line of a known-hosts text that starts with label ("[host]:port") and
// a space; none when no line does.
std::optional<KnownHostKey> find_known_host(std::string_view text, std::string_view label);
// The text with a line for label appended (a line end is added first when the text lacks one).
std::string with_known_host(std::string text, std::string_view label, const KnownHostKey& key);

// Checks the offered host key against the one recorded for [host]:port; records it when
// there is none (trust on first use). A different key fails with a text holding both
// fingerprints; a recorded key is never replaced here.
Result<void> verify_host_key(const std::string& host, std::uint16_t port, const std::string& key_type,
                             const std::string& key_base64, const std::string& fingerprint);

class Connection {
 public:
  Connection(ssh_session_struct* ssh, sftp_session_struct* sftp);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ssh_session_struct* ssh() const { return ssh_; }
  sftp_session_struct* sftp() const { return sftp_; }
  // The client's last error text.
  std::string error_text() const;

  bool has_statvfs = false;
  bool has_fsync = false;
  std::uint32_t read_limit = kFallbackRequestLength;
  std::uint32_t write_limit = kFallbackRequestLength;

 private:
  ssh_session_struct* ssh_;
  sftp_session_struct* sftp_;
};
using ConnectionHandle = std::unique_ptr<Connection>;

// Connects, checks the host key, authenticates and starts the SFTP session, all within
// connect_bound(). Errors carry the texts and kinds of the provider's connection table.
Result<ConnectionHandle> connect(const SftpLoginInfo& login);

// ---- requests (each fails with "<prefix>: <client error>") --------------------------------

struct ListedName {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
};
// The whole folder, "." and ".." included as the server sends them.
Result<std::vector<ListedName>> read_folder(Connection& c, const std::string& path);

// length bytes from offset (fewer only at the end of the file), several requests in flight.
Result<Bytes> read_range(Connection& c, const std::string& path, std::uint64_t offset, std::uint64_t length);

// Opens with WRITE|CREAT, writes data at offset, flushes.
Result<void> write_at(Connection& c, const std::string& path, std::uint64_t offset, const Bytes& data);

Result<void> set_size(Connection& c, const std::string& path, std::uint64_t size);
Result<void> make_folder(Connection& c, const std::string& path);
// Plain SFTP rename (OpenSSH refuses an existing target). Fails with the client text only.
Result<void> rename(Connection& c, const std::string& from, const std::string& to);
Result<void> remove_file(Connection& c, const std::string& path);
Result<void> remove_folder(Connection& c, const std::string& path);
// True when something exists at path.
bool exists(Connection& c, const std::string& path);

// Fragment size, blocks, free blocks and available blocks; none without the extension or on
// a failed request.
struct VolumeFigures {
  std::uint64_t fragment_size = 0, blocks = 0, free_blocks = 0, available_blocks = 0;
};
std::optional<VolumeFigures> volume_figures(Connection& c, const std::string& path);

// A file opened for writing an upload; closed (on the server) when released.
class WriteFile {
 public:
  // Creates path exclusively (WRITE|CREAT|EXCL).
  static Result<std::unique_ptr<WriteFile>> create(Connection& c, const std::string& path);
  ~WriteFile();
  Result<void> append(const std::uint8_t* data, std::size_t n);
  // fsync@openssh.com when offered, then close; the file is released either way.
  Result<void> flush_and_close();

 private:
  WriteFile(Connection& c, void* file) : c_(c), file_(file) {}
  Connection& c_;
  void* file_;
};

}  // namespace qv::sftp
