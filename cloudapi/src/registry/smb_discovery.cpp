/*
 * Lists the shares of an SMB server in two independent ways. The native way runs libsmbclient's
 * own directory listing on a worker and, if that yields no names without a connection failure,
 * opens the srvsvc pipe and speaks DCE/RPC by hand: bind, bind acknowledgement, request, response,
 * then decoding of the stub. The other way runs the smbclient program and parses its text output.
 * Native calls go through a session object that holds the process-wide library lock for its whole
 * life, so they run one after another and block their thread meanwhile.
 */
#include "registry/smb_discovery.h"

#include <fcntl.h>
#include <libsmbclient.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "api/smb/smb_client.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/captured_run.h"

namespace qv {

namespace {

constexpr std::string_view kTarget = "cloudapi::smb_discover";

// Does no bounds check: the caller must have made sure that at + 4 does not pass the end of the
// span.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// The 16-byte common header of a connection-oriented PDU.
void put_header(std::vector<std::uint8_t>& out, std::uint8_t ptype, std::uint16_t frag_length,
                std::uint32_t call_id) {
  // Version 5.0, then the PDU type, then flags 0x03 for a first and last fragment in one, then the
  // little-endian data representation. The 16-bit zero after the length says that no
  // authentication data follows.
  out.insert(out.end(), {5, 0, ptype, 0x03, 0x10, 0x00, 0x00, 0x00});
  put16(out, frag_length);
  put16(out, 0);
  put32(out, call_id);
}

// UTF-8 to UTF-16 code units (invalid input repaired first).
std::vector<std::uint16_t> utf16_units(std::string_view text) {
  const std::string valid = to_lossy_utf8(text);
  std::vector<std::uint16_t> units;
  std::size_t pos = 0;
  while (pos < valid.size()) {
    char32_t c = next_code_point(valid, pos);
    if (c >= 0x10000) {
      // Code points above the 16-bit range become a surrogate pair. For U+1F600 the rest is
      // 0xF600, whose upper part 0x3D gives 0xD83D and whose low ten bits 0x200 give 0xDE00.
      c -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(c));
    }
  }
  return units;
}

// Writes at most three bytes, so c must be below 0x10000; the one caller passes single UTF-16
// units with surrogates already replaced. U+00E9 becomes C3 A9.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The position rounded up to a multiple of 4, never past the end.
std::size_t pad4(std::size_t pos, std::size_t size) {
  const std::size_t padded = (pos + 3) & ~static_cast<std::size_t>(3);
  return padded < size ? padded : size;
}

// An error of the connection itself (as opposed to the listing over it).
bool connection_errno(int e) {
  // ENOENT counts as a connection error for the server listing, but the raw exchange excludes it,
  // since there it can mean that the pipe is missing.
  return e == EACCES || e == EPERM || e == ECONNREFUSED || e == ETIMEDOUT || e == EHOSTUNREACH ||
         e == ENETUNREACH || e == ENOENT || e == ECONNRESET;
}

std::string errno_text(int e) { return std::strerror(e); }

// libsmbclient keeps process-wide state: one session at a time.
// The provider's contexts share the lock: Samba's global state is set up under it.
std::recursive_mutex& smbclient_mutex() { return smb::library_mutex(); }

struct Credentials {
  std::string workgroup;
  std::string user;
  std::string password;
};

// Cuts the value to length - 1 bytes so that the terminator always fits in the library's buffer.
void copy_field(char* out, int length, const std::string& value) {
  if (length <= 0) return;
  const auto n = std::min<std::size_t>(value.size(), static_cast<std::size_t>(length - 1));
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
}

// Called by libsmbclient whenever it needs a login. The credentials come from the context's user
// data, which the session sets before the context is initialised. An empty workgroup leaves the
// library's own value in the buffer.
void auth_callback(SMBCCTX* ctx, const char*, const char*, char* wg, int wglen, char* un, int unlen,
                   char* pw, int pwlen) {
  auto* creds = static_cast<Credentials*>(smbc_getOptionUserData(ctx));
  if (creds == nullptr) return;
  if (!creds->workgroup.empty()) copy_field(wg, wglen, creds->workgroup);
  copy_field(un, unlen, creds->user);
  copy_field(pw, pwlen, creds->password);
}

// One libsmbclient context with the query's credentials.
class SmbSession {
 public:
  // The workgroup field stays empty on purpose of the callback's test, because the workgroup
  // already travels inside the login name, as in "WORK\alice". Callers must check ctx() for null
  // before using the session; init_errno() then holds the reason for a failed initialisation.
  SmbSession(const SmbShareQuery& q, const SmbDiscoveryOptions& options)
      : lock_(smbclient_mutex()),
        creds_{std::string(), smb_login_name(q.user_name, q.workgroup), q.password} {
    ctx_ = smbc_new_context();
    if (ctx_ == nullptr) return;
    smbc_setDebug(ctx_, 0);
    smbc_setOptionUserData(ctx_, &creds_);
    smbc_setFunctionAuthDataWithContext(ctx_, auth_callback);
    // Without this the library could fall back to an anonymous login after the given one fails,
    // and the listing would not be that of the user.
    smbc_setOptionNoAutoAnonymousLogin(ctx_, 1);
    smbc_setTimeout(ctx_, 20000);
    if (options.port != 0) smbc_setPort(ctx_, options.port);
    if (smbc_init_context(ctx_) == nullptr) {
      // Saved before the context is freed, as freeing may overwrite errno.
      init_errno_ = errno;
      smbc_free_context(ctx_, 1);
      ctx_ = nullptr;
    }
  }
  ~SmbSession() {
    if (ctx_ != nullptr) smbc_free_context(ctx_, 1);
    std::fill(creds_.password.begin(), creds_.password.end(), '\0');
  }
  SmbSession(const SmbSession&) = delete;
  SmbSession& operator=(const SmbSession&) = delete;
  SMBCCTX* ctx() const { return ctx_; }
  int init_errno() const { return init_errno_; }

 private:
  // Must stay the first member: it is then locked before the constructor body creates the context
  // and unlocked after the destructor body has freed it.
  std::lock_guard<std::recursive_mutex> lock_;
  // The context keeps a raw pointer to this object, which is why the session can't be copied and
  // why the credentials must outlive the context.
  Credentials creds_;
  SMBCCTX* ctx_ = nullptr;
  int init_errno_ = 0;
};

// A slash or backslash would turn part of the server name into a path once it is put into the smb
// URL, so "nas/x" is refused, as is an empty name.
std::optional<AppError> check_server(std::string_view server) {
  if (server.empty() || server.find_first_of("/\\") != std::string_view::npos) {
    return AppError(ErrorKind::GeneralFailure, fmt::format("Invalid UNC path: \\\\{}\\IPC$", server));
  }
  return std::nullopt;
}

AppError smb_failure(std::string text) { return AppError(ErrorKind::GeneralFailure, std::move(text)); }

// One PDU from the pipe, at most max bytes. The client's reads wait until they have all the
// bytes asked for, so the common header comes first and tells the fragment's length.
std::optional<std::vector<std::uint8_t>> read_pdu(SMBCCTX* ctx, SMBCFILE* pipe, smbc_read_fn read,
                                                  std::size_t max) {
  std::vector<std::uint8_t> pdu(16);
  const ssize_t head = read(ctx, pipe, pdu.data(), pdu.size());
  if (head < 0) return std::nullopt;
  pdu.resize(static_cast<std::size_t>(head));
  // A short header is returned as it is, not as an error; callers have to check the size before
  // they look at the fields.
  if (pdu.size() < 16) return pdu;
  // Bytes 8 and 9 hold the fragment length, low byte first. With 0x44 and 0x00 the fragment has 68
  // bytes, so 52 more are read after the header. The cap keeps a large announced length from
  // growing the buffer beyond max.
  const std::size_t frag = std::min<std::size_t>(pdu[8] | pdu[9] << 8, max);
  if (frag <= pdu.size()) return pdu;
  pdu.resize(frag);
  const ssize_t rest = read(ctx, pipe, pdu.data() + 16, frag - 16);
  if (rest < 0) return std::nullopt;
  pdu.resize(16 + static_cast<std::size_t>(rest));
  return pdu;
}

}  // namespace

std::string smb_login_name(std::string_view user_name, const std::optional<std::string>& workgroup) {
  if (workgroup && !workgroup->empty()) return fmt::format("{}\\{}", *workgroup, user_name);
  return std::string(user_name);
}

// The entry count sits at offset 12 and the fixed 12-byte records start at 24: name pointer, type,
// remark pointer. The strings follow after the last record, a name and a remark for each entry in
// turn, so the types are collected first and matched with the strings in a second pass. A count of
// zero or above 10000 gives an empty list, not an error.
Result<std::vector<std::string>> parse_share_enum_response(std::span<const std::uint8_t> stub) {
  const std::size_t size = stub.size();
  if (size < 24) return fail(ErrorKind::GeneralFailure, "NDR32 response too short");
  const std::uint32_t count = le32(stub, 12);
  std::vector<std::string> names;
  if (count == 0 || count > 10000) return names;
  std::vector<std::uint32_t> types;
  std::size_t pos = 24;
  while (types.size() < count && size - pos >= 12) {
    types.push_back(le32(stub, pos + 4));
    pos += 12;
  }
  for (std::uint32_t type : types) {
    if (pos > size || size - pos < 12) break;
    // A string starts with three 32-bit words, the last being the number of units present. Kept in
    // 64 bits, the doubling below can't wrap around before it is compared with the bytes left.
    const std::uint64_t units = le32(stub, pos + 8);
    const std::size_t text_at = pos + 12;
    if (units * 2 > size - text_at) break;
    std::string name;
    for (std::uint64_t k = 0; k < units; ++k) {
      const std::size_t at = text_at + 2 * static_cast<std::size_t>(k);
      const std::uint16_t u = static_cast<std::uint16_t>(stub[at] | stub[at + 1] << 8);
      if (u == 0) break;
      if (u >= 0xD800 && u <= 0xDFFF) {
        name.push_back('?');
      } else {
        append_utf8(name, u);
      }
    }
    // The position advances by the full unit count even if the name ended at an earlier zero. With
    // two entries the first name's header is at 48 and its text at 60; "Docs" with its terminator
    // takes 10 bytes, so the text ends at 70 and the remark starts at 72.
    const std::size_t remark = pad4(text_at + 2 * static_cast<std::size_t>(units), size);
    if (size - remark >= 12) {
      const std::uint64_t remark_units = le32(stub, remark + 8);
      const std::uint64_t end = remark + 12 + 2 * remark_units;
      pos = end >= size ? size : pad4(static_cast<std::size_t>(end), size);
    } else {
      pos = remark;
    }
    // The top bit marks administrative shares and a value of 3 in the low two bits marks IPC. Type
    // 0x80000003 fails both tests, while plain disk (0) and printer (1) types pass.
    const bool special = (type & 0x80000000U) != 0;
    const bool ipc = (type & 3U) == 3U;
    if (!special && !ipc && !name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// The length of 72 is written in advance and must match what is appended: 16 header, 8 for
// fragment sizes and group, 4 for the context count, 4 for the context's start, and 20 for each of
// the two syntaxes. The first three fields of each UUID go out in little-endian order, the rest
// byte by byte.
std::vector<std::uint8_t> srvsvc_bind_pdu() {
  std::vector<std::uint8_t> pdu;
  put_header(pdu, 11, 72, 1);
  put16(pdu, 4280);
  put16(pdu, 4280);
  put32(pdu, 0);
  pdu.insert(pdu.end(), {1, 0, 0, 0});  // one context, padding
  put16(pdu, 0);                        // context id
  pdu.insert(pdu.end(), {1, 0});        // one transfer syntax, padding
  // srvsvc 4B324FC8-1670-01D3-1278-5A47BF6EE188 version 3.0
  pdu.insert(pdu.end(), {0xC8, 0x4F, 0x32, 0x4B, 0x70, 0x16, 0xD3, 0x01, 0x12, 0x78, 0x5A, 0x47,
                         0xBF, 0x6E, 0xE1, 0x88});
  put16(pdu, 3);
  put16(pdu, 0);
  // NDR 8A885D04-1CEB-11C9-9FE8-08002B104860 version 2
  pdu.insert(pdu.end(), {0x04, 0x5D, 0x88, 0x8A, 0xEB, 0x1C, 0xC9, 0x11, 0x9F, 0xE8, 0x08, 0x00,
                         0x2B, 0x10, 0x48, 0x60});
  put32(pdu, 2);
  return pdu;
}

// Strings carry their size, offset and length before the text, and the fields after the text must
// begin on a multiple of 4. For "nas" the text is "\\nas" plus a zero, 6 units or 12 bytes; the
// stub comes to 28 + 32 = 60 bytes and the PDU to 84, of which 24 are the header and the request
// fields.
std::vector<std::uint8_t> netr_share_enum_request_pdu(std::string_view server) {
  std::vector<std::uint8_t> stub;
  std::vector<std::uint16_t> units = utf16_units(fmt::format("\\\\{}", server));
  units.push_back(0);
  put32(stub, 1);  // ServerName: unique pointer
  put32(stub, static_cast<std::uint32_t>(units.size()));
  put32(stub, 0);
  put32(stub, static_cast<std::uint32_t>(units.size()));
  for (std::uint16_t u : units) put16(stub, u);
  while (stub.size() % 4 != 0) stub.push_back(0);
  put32(stub, 1);  // level
  put32(stub, 1);  // union discriminant
  put32(stub, 2);  // SHARE_INFO_1_CONTAINER pointer
  put32(stub, 0);  // entries read
  put32(stub, 0);  // null buffer
  put32(stub, 0xFFFFFFFFU);  // PreferedMaximumLength
  put32(stub, 3);  // resume handle pointer
  put32(stub, 0);
  std::vector<std::uint8_t> pdu;
  put_header(pdu, 0, static_cast<std::uint16_t>(24 + stub.size()), 2);
  put32(pdu, static_cast<std::uint32_t>(stub.size()));
  put16(pdu, 0);   // context id
  put16(pdu, 15);  // NetrShareEnum
  pdu.insert(pdu.end(), stub.begin(), stub.end());
  return pdu;
}

// Runs the whole exchange on the calling thread with the library lock held. The bind has to be
// acknowledged before the request is sent, since the request refers to the context id that the
// bind proposed.
Result<std::vector<std::string>> smb_share_enum_raw(const SmbShareQuery& query, const SmbDiscoveryOptions& options) {
  if (auto bad = check_server(query.server)) return fail(*bad);
  SmbSession session(query, options);
  if (session.ctx() == nullptr) return fail(smb_failure(fmt::format("SMB reconnect failed: {}", errno_text(session.init_errno()))));
  SMBCCTX* ctx = session.ctx();
  const std::string url = fmt::format("smb://{}/IPC$/srvsvc", query.server);
  SMBCFILE* pipe = smbc_getFunctionOpen(ctx)(ctx, url.c_str(), O_RDWR, 0);
  if (pipe == nullptr) {
    // Here and after each failed step errno is copied first, because closing the pipe or
    // formatting the message may change it.
    const int e = errno;
    if (connection_errno(e) && e != ENOENT) return fail(smb_failure(fmt::format("SMB reconnect failed: {}", errno_text(e))));
    return fail(smb_failure(fmt::format("SMB open srvsvc pipe failed: {}", errno_text(e))));
  }
  auto close = [&] { smbc_getFunctionClose(ctx)(ctx, pipe); };
  auto write = smbc_getFunctionWrite(ctx);
  auto read = smbc_getFunctionRead(ctx);

  const std::vector<std::uint8_t> bind = srvsvc_bind_pdu();
  if (write(ctx, pipe, bind.data(), bind.size()) != static_cast<ssize_t>(bind.size())) {
    const int e = errno;
    close();
    return fail(smb_failure(fmt::format("RPC bind write failed: {}", errno_text(e))));
  }
  auto ack = read_pdu(ctx, pipe, read, 4280);
  if (!ack) {
    const int e = errno;
    close();
    return fail(smb_failure(fmt::format("RPC bind read failed: {}", errno_text(e))));
  }
  // Type 12 is a bind acknowledgement; any other type, such as a bind refusal, ends the exchange
  // with the type in the message.
  if (ack->size() < 24 || (*ack)[2] != 12) {
    close();
    return fail(smb_failure(fmt::format("RPC bind_ack invalid: ptype={}", ack->size() >= 3 ? (*ack)[2] : 0)));
  }
  const std::vector<std::uint8_t> request = netr_share_enum_request_pdu(query.server);
  if (write(ctx, pipe, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    const int e = errno;
    close();
    return fail(smb_failure(fmt::format("RPC request write failed: {}", errno_text(e))));
  }
  auto response = read_pdu(ctx, pipe, read, 65535);
  const int read_errno = errno;
  close();
  if (!response) return fail(smb_failure(fmt::format("RPC response read failed: {}", errno_text(read_errno))));
  // Type 2 is a response, so an RPC fault ends up here. The size test also makes the subspan below
  // valid, which strips the 24 bytes before the stub.
  if (response->size() < 24 || (*response)[2] != 2) {
    return fail(smb_failure(
        fmt::format("RPC response invalid: ptype={}", response->size() >= 3 ? (*response)[2] : 0)));
  }
  return parse_share_enum_response(std::span<const std::uint8_t>(*response).subspan(24));
}

namespace {

// The SMB client's own listing of the server; names of special shares end with "$".
Result<std::vector<std::string>> client_share_list(const SmbShareQuery& query, const SmbDiscoveryOptions& options,
                                                   bool& connect_failed) {
  SmbSession session(query, options);
  if (session.ctx() == nullptr) {
    connect_failed = true;
    return fail(smb_failure(fmt::format("SMB IPC$ connect failed: {}", errno_text(session.init_errno()))));
  }
  SMBCCTX* ctx = session.ctx();
  const std::string url = fmt::format("smb://{}/", query.server);
  SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, url.c_str());
  if (dir == nullptr) {
    const int e = errno;
    // The flag tells the caller whether a second attempt is worthwhile; it is left untouched on
    // success, so the caller must set it to false beforehand.
    connect_failed = connection_errno(e);
    if (connect_failed) return fail(smb_failure(fmt::format("SMB IPC$ connect failed: {}", errno_text(e))));
    return fail(smb_failure(errno_text(e)));
  }
  std::vector<std::string> names;
  bool any = false;
  auto readdir = smbc_getFunctionReaddir(ctx);
  while (struct smbc_dirent* d = readdir(ctx, dir)) {
    // Counts entries of every type. A server that shows only hidden shares thus gives an empty
    // success, while a listing without a single entry is an error.
    any = true;
    const std::string name(d->name);
    const bool share = d->smbc_type == SMBC_FILE_SHARE || d->smbc_type == SMBC_PRINTER_SHARE ||
                       d->smbc_type == SMBC_COMMS_SHARE;
    if (share && !name.empty() && !name.ends_with('$')) names.push_back(name);
  }
  smbc_getFunctionClosedir(ctx)(ctx, dir);
  if (!any) return fail(smb_failure("NetrShareEnum returned no data"));
  return names;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<std::string>>> smb_share_enum_rpc(SmbShareQuery query,
                                                                         SmbDiscoveryOptions options) {
  if (auto bad = check_server(query.server)) co_return fail(*bad);
  // Captures by reference are valid because query and options live in the coroutine frame, which
  // stays suspended until the job has finished.
  auto job = [&query, &options]() -> Result<std::vector<std::string>> {
    bool connect_failed = false;
    auto listed = client_share_list(query, options, connect_failed);
    if (listed && !listed->empty()) return listed;
    // A server that could not be reached would not answer the raw exchange either, so its error is
    // returned at once. An empty list or another kind of failure goes on to the fallback.
    if (!listed && connect_failed) return listed;
    if (!listed) QV_LOG_INFO(kTarget, "SMB NDR64 list_shares failed: {}", listed.error().message());
    QV_LOG_INFO(kTarget, "SMB: trying raw NDR32 RPC for share enumeration");
    return smb_share_enum_raw(query, options);
  };
  co_return co_await spawn_blocking(job);
}

// Takes the second field of lines whose first field is exactly "Disk": "Disk|docs|Team files"
// gives "docs", while "IPC|IPC$|" is skipped. Names ending in "$" are kept here, unlike in the
// native listing. A last line without a newline is still read.
std::vector<std::string> parse_smbclient_shares(std::string_view out) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t bar = line.find('|');
    if (bar != std::string_view::npos && line.substr(0, bar) == "Disk") {
      std::string_view rest = line.substr(bar + 1);
      names.emplace_back(rest.substr(0, rest.find('|')));
    }
    start = end + 1;
  }
  return names;
}

// Joins the remaining lines with "; " to fit a one-line message, and returns nullopt if none
// remain, which lets the caller tell a silent failure from an explained one.
std::optional<std::string> smbclient_failure_text(std::string_view err) {
  std::string joined;
  std::size_t start = 0;
  while (start <= err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string_view::npos) end = err.size();
    std::string_view line = trim_unicode_whitespace(err.substr(start, end - start));
    if (!line.empty() && line.find("smb.conf") == std::string_view::npos) {
      if (!joined.empty()) joined += "; ";
      joined += line;
    }
    start = end + 1;
  }
  std::string_view trimmed = trim_unicode_whitespace(joined);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

boost::asio::awaitable<Result<std::vector<std::string>>> smbclient_share_list(SmbShareQuery query,
                                                                           SmbDiscoveryOptions options) {
  std::vector<std::string> args{"-L", "//" + query.server};
  std::vector<std::pair<std::string, std::string>> env;
  if (!query.user_name.empty()) {
    args.insert(args.end(), {"-U", query.user_name});
    env.emplace_back("PASSWD", query.password);
  } else {
    // Without a user the tool is told not to ask for a password, which it would otherwise wait
    // for.
    args.push_back("-N");
  }
  args.push_back("-g");
  auto job = [&options, &args, &env] { return run_and_capture(options.smbclient_program, args, env); };
  auto run = co_await spawn_blocking(job);
  // Done before the result is looked at, so that these copies of the password are overwritten on
  // the failure path as well.
  std::fill(query.password.begin(), query.password.end(), '\0');
  for (auto& [name, value] : env) std::fill(value.begin(), value.end(), '\0');
  if (!run) {
    co_return fail(ErrorKind::GeneralFailure,
                   fmt::format("smbclient not found or failed to execute: {}. Install samba client tools for share "
                               "discovery.",
                               errno_text(run.error().os_code())));
  }
  const std::string out = to_lossy_utf8(run->out);
  const std::string err = to_lossy_utf8(run->err);
  if (run->status != 0) {
    // A non-zero exit counts as a failure only if the tool also explained itself; otherwise
    // whatever it printed is still parsed.
    if (auto text = smbclient_failure_text(err)) {
      co_return fail(ErrorKind::PermissionDenied,
                     fmt::format("Share discovery failed: {}. Try providing username and password.", *text));
    }
  }
  co_return parse_smbclient_shares(out);
}

}  // namespace qv
