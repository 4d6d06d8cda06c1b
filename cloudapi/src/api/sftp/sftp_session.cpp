// libssh 0.10 in blocking mode. A connection serves one operation at a time; the session's
// time-out (connect_bound) bounds the connect, the handshake, the authentication and every
// later wait for a reply, so no call here waits without end.
#include "api/sftp/sftp_session.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/globalvars.h"
#include "core/sync.h"

namespace qv::sftp {

namespace {

// The bound in milliseconds, 20 seconds until set_connect_bound changes it. It is atomic because
// one thread may set it while another connects. connect copies it into the session's options, so a
// change reaches later connections and not those already made.
std::atomic<std::int64_t>& bound_ms() {
  static std::atomic<std::int64_t> ms{20'000};
  return ms;
}

// An empty path means that no override is set; known_hosts_path then uses the file in the data
// directory.
Guarded<std::filesystem::path>& known_hosts_override() {
  static Guarded<std::filesystem::path> path;
  return path;
}

// One writer of the known-hosts file at a time in this process.
std::mutex& known_hosts_mutex() {
  static std::mutex m;
  return m;
}

// The first field of a known-hosts line, with brackets for every port: host "nas" and port 22 give
// "[nas]:22". Two servers on one host but different ports so keep separate records. Records are
// found by this exact text, so another format would make every recorded host look new.
std::string host_key_label(const std::string& host, std::uint16_t port) {
  return fmt::format("[{}]:{}", host, port);
}

// Gives the SHA-256 fingerprint for messages. Nothing is compared with it: verify_host_key
// compares the base64 text. A key that cannot be imported or hashed comes back as its base64 text,
// so a damaged record can still be shown.
std::string fingerprint_of_base64(const std::string& type, const std::string& base64) {
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(base64.c_str(), ssh_key_type_from_name(type.c_str()), &key) != SSH_OK) {
    // The type is not known without it; the recorded text then shows as itself.
    return base64;
  }
  unsigned char* hash = nullptr;
  std::size_t len = 0;
  std::string out = base64;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == 0) {
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    // Copied, since the libssh text is freed on the next line.
    if (text) out = text;
    ssh_string_free_char(text);
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  return out;
}

// AES-GCM first: on CPUs with AES instructions libssh reads nearly twice as fast with it as
// with ChaCha20-Poly1305 (bench/sftp_read_bench).
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";

// Used for what goes wrong before authentication: resolving, session options, the handshake and
// the host key.
AppError connect_failed(std::string_view text) {
  return AppError(ErrorKind::ConnectionRefused, fmt::format("SSH connect failed: {}", text));
}

// The text belongs to the session, so it is copied out before the session can be freed.
std::string session_error(ssh_session s) { return s ? std::string(ssh_get_error(s)) : std::string("no session"); }

// Frees the session on each early return of connect. release() empties the owner, so that a
// finished Connection is the only one to free it.
struct SessionOwner {
  ssh_session s = nullptr;
  ~SessionOwner() {
    if (s) ssh_free(s);
  }
  ssh_session release() { return std::exchange(s, nullptr); }
};

struct KeyOwner {
  ssh_key k = nullptr;
  ~KeyOwner() {
    if (k) ssh_key_free(k);
  }
};

// Needs a session whose handshake is done, because the server's key comes from it. An error of
// verify_host_key is wrapped as a connect failure: its text is kept, its kind becomes
// ConnectionRefused.
Result<void> check_server_key(ssh_session s, const SftpLoginInfo& login) {
  KeyOwner key;
  if (ssh_get_server_publickey(s, &key.k) != SSH_OK) return fail(connect_failed("the server offered no host key"));
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.k, &b64) != SSH_OK) return fail(connect_failed("unreadable host key"));
  const std::string base64(b64);
  ssh_string_free_char(b64);
  const char* type = ssh_key_type_to_char(ssh_key_type(key.k));
  auto verified = verify_host_key(login.host, login.port, type ? type : "unknown", base64,
                                  fingerprint_of_base64(type ? type : "unknown", base64));
  if (!verified) return fail(connect_failed(verified.error().text()));
  return {};
}

// A private key takes precedence: when the login has both, the password is not tried, even if the
// server refuses the key. SSH_AUTH_ERROR is reported with libssh's text; every other result short
// of success ends in the general message at the end.
Result<void> authenticate(ssh_session s, const SftpLoginInfo& login) {
  int rc = SSH_AUTH_ERROR;
  if (login.private_key) {
    KeyOwner key;
    const char* passphrase = login.passphrase ? login.passphrase->c_str() : nullptr;
    // No callback is given to ask for a passphrase, so an encrypted key without one fails here
    // instead of prompting.
    if (ssh_pki_import_privkey_base64(login.private_key->c_str(), passphrase, nullptr, nullptr, &key.k) != SSH_OK) {
      return fail(ErrorKind::PermissionDenied,
                  "Invalid private key: the key text cannot be read (a wrong or missing passphrase, or no private "
                  "key in a known form)");
    }
    // The null user name makes libssh take the one set through SSH_OPTIONS_USER in connect; the
    // password call below relies on the same.
    rc = ssh_userauth_publickey(s, nullptr, key.k);
    if (rc == SSH_AUTH_ERROR) {
      return fail(ErrorKind::PermissionDenied, fmt::format("Public key auth failed: {}", session_error(s)));
    }
  } else if (login.password) {
    rc = ssh_userauth_password(s, nullptr, login.password->c_str());
    if (rc == SSH_AUTH_ERROR) {
      return fail(ErrorKind::PermissionDenied, fmt::format("Password auth failed: {}", session_error(s)));
    }
  } else {
    return fail(ErrorKind::PermissionDenied, "No password or private key provided");
  }
  // Partial success is refused too: a server that wants a second method after this one cannot be
  // used.
  if (rc != SSH_AUTH_SUCCESS) return fail(ErrorKind::PermissionDenied, "SSH authentication failed");
  return {};
}

std::string sftp_error(const Connection& c) { return c.error_text(); }

// Takes the session's latest error text, so it must be built right after the failed request,
// before a close or another request can replace that text.
AppError request_failed(std::string_view prefix, const Connection& c) {
  return AppError(ErrorKind::GeneralFailure, fmt::format("{}: {}", prefix, sftp_error(c)));
}

// Closes the handle on early returns and ignores the result. write_at takes the handle out first,
// because there a failed close has to be reported.
struct FileOwner {
  sftp_file f = nullptr;
  ~FileOwner() {
    if (f) sftp_close(f);
  }
};

}  // namespace

std::chrono::milliseconds connect_bound() { return std::chrono::milliseconds(bound_ms().load()); }
void set_connect_bound(std::chrono::milliseconds bound) { bound_ms().store(bound.count()); }

std::filesystem::path known_hosts_path() {
  auto p = known_hosts_override().get();
  return p.empty() ? data_dir() / "sftp_known_hosts" : p;
}
void set_known_hosts_path(std::filesystem::path path) { known_hosts_override().set(std::move(path)); }

// Each line reads "label type base64", and the first line with the label wins. A line without the
// base64 part yields an empty key, which verify_host_key then reports as changed, not as unknown.
std::optional<KnownHostKey> find_known_host(std::string_view text, std::string_view label) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    // The last line may lack its newline; at then passes the end of the text and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The space after the label must match too, or "[nas]:22" would also find the line of
    // "[nas]:2222". The size test comes first and keeps the index in range.
    if (line.size() <= label.size() || !line.starts_with(label) || line[label.size()] != ' ') continue;
    const auto rest = line.substr(label.size() + 1);
    const auto space = rest.find(' ');
    KnownHostKey key;
    key.type = std::string(rest.substr(0, space));
    if (space != std::string_view::npos) key.base64 = std::string(rest.substr(space + 1));
    return key;
  }
  return std::nullopt;
}

std::string with_known_host(std::string text, std::string_view label, const KnownHostKey& key) {
  // Without this, a new record would be glued to a last line that has no newline, and both would
  // be unreadable.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += fmt::format("{} {} {}\n", label, key.type, key.base64);
  return text;
}

// Three outcomes: a recorded key that matches passes, a recorded key that differs fails, and a
// host without a record is recorded and passes. A key of another type counts as changed, even if
// the server still holds the recorded one.
Result<void> verify_host_key(const std::string& host, std::uint16_t port, const std::string& key_type,
                             const std::string& key_base64, const std::string& fingerprint) {
  const std::string label = host_key_label(host, port);
  const auto path = known_hosts_path();
  // Held from the read to the write. Two first connections could otherwise both start from the
  // same old text, and the later write would drop the record of the earlier one.
  std::lock_guard lock(known_hosts_mutex());
  std::string text;
  if (auto read = read_file(path)) {
    text = std::move(*read);
  } else if (read.error().os_code() != ENOENT) {
    return fail(ErrorKind::GeneralFailure, fmt::format("known hosts file {} cannot be read: {}", path.string(),
                                                       read.error().message()));
  }
  if (auto recorded = find_known_host(text, label)) {
    if (recorded->type == key_type && recorded->base64 == key_base64) return {};
    return fail(ErrorKind::GeneralFailure,
                fmt::format("the host key of {} has changed: recorded {} {}, offered {} {} (if the server's key "
                            "was changed on purpose, remove the line of {} from {})",
                            label, recorded->type, fingerprint_of_base64(recorded->type, recorded->base64), key_type,
                            fingerprint, label, path.string()));
  }
  text = with_known_host(std::move(text), label, KnownHostKey{key_type, key_base64});
  if (auto dir = create_dirs(path.parent_path(), 0700); !dir) return fail(dir.error());
  // The whole file is written again with the new line at its end. If that fails the connection
  // fails as well, so no key is accepted without being recorded.
  if (auto written = write_file_atomic(path, text, 0600, true); !written) {
    return fail(ErrorKind::GeneralFailure,
                fmt::format("known hosts file {} cannot be written: {}", path.string(), written.error().message()));
  }
  return {};
}

// Needs a session on which sftp_init has succeeded, since the server names its extensions in that
// exchange. The flags are read once here; volume_figures, write_at and WriteFile go by them.
Connection::Connection(ssh_session_struct* ssh, sftp_session_struct* sftp) : ssh_(ssh), sftp_(sftp) {
  has_statvfs = sftp_extension_supported(sftp_, "statvfs@openssh.com", "2") == 1;
  has_fsync = sftp_extension_supported(sftp_, "fsync@openssh.com", "1") == 1;
}

// The SFTP session runs over a channel of the SSH session, so it has to be freed first.
Connection::~Connection() {
  if (sftp_) sftp_free(sftp_);
  if (ssh_) ssh_free(ssh_);
}

std::string Connection::error_text() const { return session_error(ssh_); }

// The order matters: options, handshake, host key, authentication, then the SFTP channel. Until
// the last line SessionOwner holds the SSH session, so each failure on the way frees it.
Result<ConnectionHandle> connect(const SftpLoginInfo& login) {
  {
    // Resolved here too, so that a name without an address reads the same everywhere.
    addrinfo hints{};
    // One socket type is enough; without the hint each address would be listed once per type. The
    // result serves only as a test, as libssh is given the name and resolves it itself.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(login.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      return fail(connect_failed(fmt::format("{}: could not resolve to any address", login.host)));
    }
    freeaddrinfo(found);
  }
  SessionOwner s{ssh_new()};
  if (!s.s) return fail(connect_failed("no session could be made"));
  const long ms = static_cast<long>(connect_bound().count());
  // libssh takes the bound in two parts that add up: 1500 ms become 1 second and 500000
  // microseconds.
  long secs = ms / 1000, usecs = (ms % 1000) * 1000;
  // Widened to int because libssh reads a whole int through the pointer; the address of the 16-bit
  // field would not do.
  int port = login.port;
  bool process_config = false;
  int log_none = SSH_LOG_NOLOG;
  // Requests are small packets that must leave at once: a read's next request waits on them.
  int nodelay = 1;
  ssh_options_set(s.s, SSH_OPTIONS_LOG_VERBOSITY, &log_none);
  // The user's ssh configuration could rename the host or change the port.
  ssh_options_set(s.s, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  if (ssh_options_set(s.s, SSH_OPTIONS_HOST, login.host.c_str()) != SSH_OK ||
      ssh_options_set(s.s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s.s, SSH_OPTIONS_USER, login.username.c_str()) != SSH_OK ||
      ssh_options_set(s.s, SSH_OPTIONS_TIMEOUT, &secs) != SSH_OK ||
      ssh_options_set(s.s, SSH_OPTIONS_TIMEOUT_USEC, &usecs) != SSH_OK ||
      ssh_options_set(s.s, SSH_OPTIONS_NODELAY, &nodelay) != SSH_OK ||
      ssh_options_set(s.s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) != SSH_OK ||
      ssh_options_set(s.s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) != SSH_OK) {
    return fail(connect_failed(session_error(s.s)));
  }
  if (ssh_connect(s.s) != SSH_OK) return fail(connect_failed(session_error(s.s)));
  // Before any credential is sent.
  if (auto known = check_server_key(s.s, login); !known) return fail(known.error());
  if (auto authed = authenticate(s.s, login); !authed) return fail(authed.error());

  // One call opens the channel and requests the subsystem, and a null result does not say which
  // step failed. The error text is searched below to tell them apart.
  sftp_session sftp = sftp_new(s.s);
  if (!sftp) {
    const std::string text = session_error(s.s);
    if (text.find("subsystem") != std::string::npos && ssh_get_error_code(s.s) == SSH_REQUEST_DENIED) {
      return fail(ErrorKind::GeneralFailure, fmt::format("Failed to init SFTP session: {}", text));
    }
    if (text.find("Channel request") != std::string::npos) {
      return fail(ErrorKind::GeneralFailure, fmt::format("Failed to request SFTP subsystem: {}", text));
    }
    return fail(ErrorKind::GeneralFailure, fmt::format("Failed to open SSH channel: {}", text));
  }
  if (sftp_init(sftp) != SSH_OK) {
    const std::string text = session_error(s.s);
    // SessionOwner does not cover the SFTP session, so it is freed by hand, after the error text
    // was copied and before the SSH session goes.
    sftp_free(sftp);
    return fail(ErrorKind::GeneralFailure, fmt::format("Failed to init SFTP session: {}", text));
  }
  return std::make_unique<Connection>(s.release(), sftp);
}

// ---- requests ----

Result<std::vector<ListedName>> read_folder(Connection& c, const std::string& path) {
  // Names are passed on as the server sends them, so "." and ".." are not filtered here.
  sftp_dir dir = sftp_opendir(c.sftp(), path.c_str());
  if (!dir) return fail(request_failed("SFTP readdir failed", c));
  std::vector<ListedName> out;
  // A folder holds a name once. libssh 0.10 as Debian ships it was seen to hand out a batch of
  // names a second time (about one first listing in five on a new connection, on loopback);
  // repeats are dropped, so that no name shows twice.
  std::set<std::string> seen;
  while (true) {
    sftp_attributes a = sftp_readdir(c.sftp(), dir);
    // Null means the end of the listing or an error; sftp_dir_eof below tells which.
    if (!a) break;
    ListedName n;
    n.name = a->name ? a->name : "";
    if (!seen.insert(n.name).second) {
      sftp_attributes_free(a);
      continue;
    }
    // Attributes that the server did not send keep the defaults of ListedName.
    if (a->flags & SSH_FILEXFER_ATTR_SIZE) n.size = a->size;
    if (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) n.permissions = a->permissions;
    if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) {
      n.atime = a->atime;
      n.mtime = a->mtime;
    }
    sftp_attributes_free(a);
    out.push_back(std::move(n));
  }
  const bool complete = sftp_dir_eof(dir) == 1;
  // Built before sftp_closedir, whose own request could replace the error text. After a failure
  // the names read so far are dropped, so a partial listing never passes for a whole one.
  auto failure = complete ? std::optional<AppError>() : std::optional(request_failed("SFTP readdir failed", c));
  sftp_closedir(dir);
  if (failure) return fail(*failure);
  return out;
}

// Keeps up to kReadsInFlight requests under way, so that a long range does not wait a round trip
// per piece. With a read_limit of 32768, 100000 bytes from offset 0 become requests at 0, 32768,
// 65536 and 98304, the last for 1696 bytes. The result is shorter than length when the file ends
// inside the range.
Result<Bytes> read_range(Connection& c, const std::string& path, std::uint64_t offset, std::uint64_t length) {
  FileOwner f{sftp_open(c.sftp(), path.c_str(), O_RDONLY, 0)};
  if (!f.f) return fail(request_failed("SFTP open failed", c));
  // Full size from the start, so that each reply can be stored at its own place, r.at - offset, in
  // whatever order the pieces are asked for.
  Bytes out(length);
  struct Request {
    std::uint64_t at;
    std::uint32_t len;
    std::uint32_t id;
  };
  std::deque<Request> in_flight;
  std::uint64_t next = offset;
  const std::uint64_t end = offset + length;
  // Where the file ended, once a reply said so.
  std::uint64_t file_end = end;
  std::optional<AppError> failure;
  // The seek is needed each time, because the request starts at the handle's position and a
  // repeated piece lies behind it. On failure this sets failure and queues nothing.
  auto issue = [&](std::uint64_t at, std::uint32_t len) -> bool {
    if (sftp_seek64(f.f, at) != 0) {
      failure = request_failed("SFTP seek failed", c);
      return false;
    }
    const int id = sftp_async_read_begin(f.f, len);
    if (id < 0) {
      failure = request_failed("SFTP read failed", c);
      return false;
    }
    in_flight.push_back({at, len, static_cast<std::uint32_t>(id)});
    return true;
  };
  while (true) {
    // Stops asking once a failure is noted or a reply has lowered file_end; the requests already
    // sent are still collected below.
    while (!failure && in_flight.size() < kReadsInFlight && next < file_end) {
      const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(c.read_limit, file_end - next));
      if (!issue(next, len)) break;
      next += len;
    }
    if (in_flight.empty()) break;
    const Request r = in_flight.front();
    in_flight.pop_front();
    // Every reply is taken, also after the end of the file or a failure: none is left queued
    // in the session for the next operation. libssh stops reading replies once it saw an end
    // of file on the handle.
    f.f->eof = 0;
    const int got = sftp_async_read(f.f, out.data() + (r.at - offset), r.len, r.id);
    if (failure) continue;
    if (got < 0) {
      failure = request_failed("SFTP read failed", c);
    } else if (got == 0) {
      // The smallest such offset wins, as replies beyond the end come in any order. For a
      // 50000-byte file in the example above, the piece at 32768 returns 17232 bytes and its rest
      // is asked for at 50000. The pieces at 65536 and 98304 come back empty first and lower
      // file_end to 65536; the empty reply at 50000 then sets the true end.
      file_end = std::min(file_end, r.at);
    } else if (static_cast<std::uint32_t>(got) < r.len && r.at + static_cast<std::uint32_t>(got) < file_end) {
      // A short reply inside the range: the rest is asked for again, not taken for the end.
      issue(r.at + static_cast<std::uint32_t>(got), r.len - static_cast<std::uint32_t>(got));
    }
  }
  if (failure) return fail(*failure);
  // When the file ends at or before offset, the first empty reply sets file_end to offset and the
  // result is empty, not an error.
  out.resize(std::max(file_end, offset) - offset);
  return out;
}

// Creates a missing file, even for empty data, but does not truncate an existing one: bytes
// outside the written range stay as they are.
Result<void> write_at(Connection& c, const std::string& path, std::uint64_t offset, const Bytes& data) {
  FileOwner f{sftp_open(c.sftp(), path.c_str(), O_WRONLY | O_CREAT, 0644)};
  if (!f.f) return fail(request_failed("SFTP open for write failed", c));
  if (sftp_seek64(f.f, offset) != 0) return fail(request_failed("SFTP seek failed", c));
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min<std::size_t>(c.write_limit, data.size() - at);
    const auto wrote = sftp_write(f.f, data.data() + at, n);
    // Zero counts as a failure too, because at would not advance and the loop would never end.
    if (wrote <= 0) return fail(request_failed("SFTP write failed", c));
    at += static_cast<std::size_t>(wrote);
  }
  if (c.has_fsync && sftp_fsync(f.f) != 0) return fail(request_failed("SFTP flush failed", c));
  // Taken out of the owner so that it is closed once, and closed here because a server may report
  // a failed write only at the close.
  const int closed = sftp_close(std::exchange(f.f, nullptr));
  if (closed != 0) return fail(request_failed("SFTP flush failed", c));
  return {};
}

Result<void> set_size(Connection& c, const std::string& path, std::uint64_t size) {
  sftp_attributes_struct attr{};
  // Only the size is marked as present, so the zeroed mode, owner and times are not sent.
  attr.flags = SSH_FILEXFER_ATTR_SIZE;
  attr.size = size;
  if (sftp_setstat(c.sftp(), path.c_str(), &attr) != 0) return fail(request_failed("SFTP truncate failed", c));
  return {};
}

Result<void> make_folder(Connection& c, const std::string& path) {
  if (sftp_mkdir(c.sftp(), path.c_str(), 0777) != 0) return fail(request_failed("SFTP mkdir failed", c));
  return {};
}

// The error is the bare session text without an "SFTP ... failed" prefix, as in remove_file and
// remove_folder below; a caller that wants a prefix adds it.
Result<void> rename(Connection& c, const std::string& from, const std::string& to) {
  if (sftp_rename(c.sftp(), from.c_str(), to.c_str()) != 0) return fail(ErrorKind::GeneralFailure, sftp_error(c));
  return {};
}

Result<void> remove_file(Connection& c, const std::string& path) {
  if (sftp_unlink(c.sftp(), path.c_str()) != 0) return fail(ErrorKind::GeneralFailure, sftp_error(c));
  return {};
}

Result<void> remove_folder(Connection& c, const std::string& path) {
  if (sftp_rmdir(c.sftp(), path.c_str()) != 0) return fail(ErrorKind::GeneralFailure, sftp_error(c));
  return {};
}

// Looks at the name itself, so a symbolic link counts even if its target is gone. Any failed
// request gives false, so false can also mean that the server refused or the connection broke.
bool exists(Connection& c, const std::string& path) {
  sftp_attributes a = sftp_lstat(c.sftp(), path.c_str());
  if (!a) return false;
  sftp_attributes_free(a);
  return true;
}

// Nothing is returned both when the server lacks the extension and when the request fails, so
// callers cannot tell these apart.
std::optional<VolumeFigures> volume_figures(Connection& c, const std::string& path) {
  if (!c.has_statvfs) return std::nullopt;
  sftp_statvfs_t v = sftp_statvfs(c.sftp(), path.c_str());
  if (!v) return std::nullopt;
  // The three counts are in units of the first figure: 1000000 blocks of 4096 bytes are 4096000000
  // bytes. f_bfree includes blocks reserved for privileged users, f_bavail does not.
  VolumeFigures out{v->f_frsize, v->f_blocks, v->f_bfree, v->f_bavail};
  sftp_statvfs_free(v);
  return out;
}

Result<std::unique_ptr<WriteFile>> WriteFile::create(Connection& c, const std::string& path) {
  // O_EXCL makes this fail if the name is taken, so an upload never writes into an existing file.
  // The connection must outlive the WriteFile, which sends its requests and its close over it.
  sftp_file f = sftp_open(c.sftp(), path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!f) return fail(request_failed("SFTP create for upload failed", c));
  return std::unique_ptr<WriteFile>(new WriteFile(c, f));
}

// Closes a file that flush_and_close did not finish. The error is ignored, and what was written
// stays on the server under its name.
WriteFile::~WriteFile() {
  if (file_) sftp_close(static_cast<sftp_file>(file_));
}

// Writes at the handle's running position, so successive calls join up without offsets. After a
// failure part of the data may already be in the file. Not to be called after flush_and_close,
// which gives up the handle.
Result<void> WriteFile::append(const std::uint8_t* data, std::size_t n) {
  for (std::size_t at = 0; at < n;) {
    const std::size_t piece = std::min<std::size_t>(c_.write_limit, n - at);
    const auto wrote = sftp_write(static_cast<sftp_file>(file_), data + at, piece);
    if (wrote <= 0) return fail(request_failed("SFTP upload write failed", c_));
    at += static_cast<std::size_t>(wrote);
  }
  return {};
}

Result<void> WriteFile::flush_and_close() {
  // The handle is taken out first, so the destructor does not close it again; this can therefore
  // be called only once.
  auto f = static_cast<sftp_file>(std::exchange(file_, nullptr));
  // A server without the fsync extension counts as synced, and then only the close can report an
  // error.
  const bool synced = !c_.has_fsync || sftp_fsync(f) == 0;
  auto failure = synced ? std::optional<AppError>() : std::optional(request_failed("SFTP upload flush failed", c_));
  // The file is closed even when the sync failed, or the handle would stay open on the server. The
  // first failure is the one reported.
  if (sftp_close(f) != 0 && !failure) failure = request_failed("SFTP upload flush failed", c_);
  if (failure) return fail(*failure);
  return {};
}

}  // namespace qv::sftp
