/*
 * Defines how each provider's login record is read from MessagePack, written back and shown in
 * diagnostics. Each load_ function runs read_msgpack_record over a field table, and the read_
 * functions try the current shape before an older one. to_msgpack writes the values without keys
 * through Out, so its order must match the order of the table that reads them. The tables are
 * static and shared between calls; whatever varies per call, such as the reading time, enters
 * through an initial record. Diag builds the diagnostic texts and masks the fields marked as
 * secret.
 */
#include "registry/login_records.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "core/error.h"
#include "crypt/stored_cipher.h"

namespace qv {

namespace {

using P = MsgPackPresence;

// A defaulted field whose default is the value the record held before reading (the time of
// reading for expiry fields).
template <class T>
MsgPackFieldDef<T> keep_initial(MsgPackFieldDef<T> f) {
  f.presence = P::Defaulted;
  // With no default maker left, a missing field keeps what the initial record held. A maker here
  // would overwrite the value that the loader put there.
  f.absent = {};
  return f;
}

template <class T>
MsgPackFieldDef<T> u64_field(std::string_view key, std::uint64_t T::*m, P presence = P::Required) {
  // Required unless the caller says otherwise, so a plain u64 field that is missing makes the read
  // fail; now_field is the tolerant variant.
  return mp_unsigned<T, std::uint64_t>(key, m, "u64", presence);
}

template <class T>
MsgPackFieldDef<T> now_field(std::string_view key, std::uint64_t T::*m) {
  // The table outlives the call and cannot hold the current time, so each loader using this must
  // set the member to now in the initial record. Forgetting that leaves the struct's own starting
  // value as the expiry.
  return keep_initial(u64_field(key, m));
}

template <class T>
MsgPackFieldDef<T> port_field(std::string_view key, std::uint16_t T::*m, P presence = P::Required,
                              std::uint16_t dflt = 0) {
  // dflt is captured by value because the maker lives on in a static table long after this call
  // has returned. SMB is the one that passes Defaulted, with 445; the FTP and SFTP ports are
  // required.
  return mp_unsigned<T, std::uint16_t>(key, m, "u16", presence, [dflt] { return dflt; });
}

// ---- stored form ----

class Out {
 public:
  // A MessagePack array states its length before its elements, so fields must equal the number of
  // values appended afterwards. Nothing here counts them: when a field is added to a record,
  // change the number too.
  explicit Out(std::uint32_t fields) { w_.array_header(fields); }
  Out& text(std::string_view v) {
    w_.str(v);
    return *this;
  }
  Out& opt(const std::optional<std::string>& v) {
    if (v) {
      w_.str(*v);
    } else {
      // An absent value is written as nil instead of being skipped, since skipping it would shift
      // each later field one position forward for the reader.
      w_.nil();
    }
    return *this;
  }
  Out& num(std::uint64_t v) {
    w_.uint(v);
    return *this;
  }
  Out& flag(bool v) {
    w_.boolean(v);
    return *this;
  }
  // Ends a chain. In Out(3).text(a).text(b).num(c).take() the writer is a temporary that lives
  // until the end of that expression, so the bytes must be taken within it.
  std::vector<std::uint8_t> take() { return w_.take(); }

 private:
  MsgPackWriter w_;
};

// ---- diagnostic texts ----

class Diag {
 public:
  // Opens the text; field adds the separators and done closes the brace.
  // Diag("LoginInfo").num("port", 21).flag("use_tls", false).done() gives LoginInfo { port: 21,
  // use_tls: false }.
  explicit Diag(std::string_view name) : out_(std::string(name) + " {") {}
  Diag& text(std::string_view key, std::string_view v) { return field(key, debug_quote(v)); }
  Diag& opt(std::string_view key, const std::optional<std::string>& v) {
    // The Some and None wrappers keep an absent value distinct from an empty string, which shows
    // as Some around empty quotes.
    return field(key, v ? "Some(" + debug_quote(*v) + ")" : std::string("None"));
  }
  Diag& num(std::string_view key, std::uint64_t v) { return field(key, std::to_string(v)); }
  Diag& flag(std::string_view key, bool v) { return field(key, v ? "true" : "false"); }
  // Takes the key alone, so the secret's value cannot reach the text by this route. The mask is
  // the same for a set, empty or absent secret, so the output does not tell which it was.
  Diag& secret(std::string_view key) { return field(key, std::string(kSecretMask)); }
  std::string done() { return out_ + " }"; }

 private:
  Diag& field(std::string_view key, const std::string& value) {
    // The first field follows the opening brace after a space, later ones after a comma; first_
    // tells the two cases apart.
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += fmt::format("{}: {}", key, value);
    return *this;
  }
  std::string out_;
  bool first_ = true;
};

template <class T>
MsgPackResult<T> fallback(MsgPackResult<T> current, MsgPackResult<T> (*older)(LoginBytes), LoginBytes b) {
  // The current shape goes first because it fills fields the older one lacks. When both fail, the
  // first error is dropped and the older shape's is returned, so a damaged current record is
  // reported in terms of the older shape. The bytes are read a second time from the start.
  if (current) return current;
  return older(b);
}

}  // namespace

// ---- Xunlei open platform ----

MsgPackResult<XunleiOpenLoginInfo> load_xunlei_open_login(LoginBytes bytes) {
  using T = XunleiOpenLoginInfo;
  // All three fields are required, expires included, so no reading time is needed here, unlike
  // load_xunlei_login.
  static const MsgPackRecordDef<T> def{
      "LoginInfo",
      {mp_text("refresh_token", &T::refresh_token), mp_text("access_token", &T::access_token),
       u64_field("expires", &T::expires)}};
  return read_msgpack_record(bytes, def);
}

std::vector<std::uint8_t> XunleiOpenLoginInfo::to_msgpack() const {
  return Out(3).text(refresh_token).text(access_token).num(expires).take();
}

std::string XunleiOpenLoginInfo::diagnostic() const {
  return Diag("LoginInfo").secret("refresh_token").secret("access_token").num("expires", expires).done();
}

// ---- WebDAV ----

MsgPackResult<WebDavLoginInfo> load_webdav_login(LoginBytes bytes) {
  using T = WebDavLoginInfo;
  // A missing sync_to_cloud reads as true. The field order here is also the order in to_msgpack.
  static const MsgPackRecordDef<T> def{
      "LoginInfo",
      {mp_text("server_url", &T::server_url), mp_text("username", &T::username),
       mp_text("password", &T::password), mp_bool("sync_to_cloud", &T::sync_to_cloud, P::Defaulted, true)}};
  return read_msgpack_record(bytes, def);
}

MsgPackResult<WebDavLoginInfo> load_webdav_login_v1(LoginBytes bytes) {
  using T = WebDavLoginInfo;
  // sync_to_cloud is not part of this shape, so it keeps the initial value of WebDavLoginInfo.
  static const MsgPackRecordDef<T> def{
      "LoginInfoV1",
      {mp_text("server_url", &T::server_url), mp_text("username", &T::username),
       mp_text("password", &T::password)}};
  return read_msgpack_record(bytes, def);
}

MsgPackResult<WebDavLoginInfo> read_webdav_login_record(LoginBytes bytes) {
  return fallback(load_webdav_login(bytes), &load_webdav_login_v1, bytes);
}

std::vector<std::uint8_t> WebDavLoginInfo::to_msgpack() const {
  return Out(4).text(server_url).text(username).text(password).flag(sync_to_cloud).take();
}

std::string WebDavLoginInfo::diagnostic() const {
  return Diag("LoginInfo").text("server_url", server_url).text("username", username)
      .secret("password").flag("sync_to_cloud", sync_to_cloud).done();
}

// ---- remote instance ----

MsgPackResult<QuorvalentLoginInfo> load_quorvalent_login(LoginBytes bytes) {
  using T = QuorvalentLoginInfo;
  // The two flags default in opposite directions: a missing insecure_tls reads as false, so
  // turning it on takes an explicit true, while a missing sync_to_cloud reads as true.
  static const MsgPackRecordDef<T> def{
      "LoginInfo",
      {mp_text("grpc_url", &T::grpc_url), mp_text("token", &T::token),
       mp_bool("insecure_tls", &T::insecure_tls, P::Defaulted, false),
       mp_bool("sync_to_cloud", &T::sync_to_cloud, P::Defaulted, true)}};
  return read_msgpack_record(bytes, def);
}

MsgPackResult<QuorvalentLoginInfo> load_quorvalent_login_v1(LoginBytes bytes) {
  using T = QuorvalentLoginInfo;
  // Differs from the current shape just by lacking sync_to_cloud, which keeps the struct's initial
  // value.
  static const MsgPackRecordDef<T> def{
      "LoginInfoV1",
      {mp_text("grpc_url", &T::grpc_url), mp_text("token", &T::token),
       mp_bool("insecure_tls", &T::insecure_tls, P::Defaulted, false)}};
  return read_msgpack_record(bytes, def);
}

MsgPackResult<QuorvalentLoginInfo> read_quorvalent_login_record(LoginBytes bytes) {
  return fallback(load_quorvalent_login(bytes), &load_quorvalent_login_v1, bytes);
}

std::vector<std::uint8_t> QuorvalentLoginInfo::to_msgpack() const {
  return Out(4).text(grpc_url).text(token).flag(insecure_tls).flag(sync_to_cloud).take();
}

std::string QuorvalentLoginInfo::diagnostic() const {
  return Diag("LoginInfo").text("grpc_url", grpc_url).secret("token")
      .flag("insecure_tls", insecure_tls).flag("sync_to_cloud", sync_to_cloud).done();
}

// ---- 123pan and 115 open platform ----

namespace {
// Shared by 123pan and 115open, whose records have the same three fields. Either token may be
// missing without failing the read, so callers must be ready for a record with no usable token.
MsgPackResult<TokenLoginInfo> load_token_login(LoginBytes bytes, std::uint64_t now) {
  using T = TokenLoginInfo;
  static const MsgPackRecordDef<T> def{
      "LoginInfo",
      {mp_text("access_token", &T::access_token, P::Defaulted),
       mp_text("refresh_token", &T::refresh_token, P::Defaulted), now_field("expires", &T::expires)}};
  T initial;
  // A record without an expiry is treated as expiring at the moment it is read, which makes
  // api115_token_push decline to send it.
  initial.expires = now;
  return read_msgpack_record(bytes, def, std::move(initial));
}
}  // namespace

MsgPackResult<TokenLoginInfo> load_api123_login(LoginBytes bytes, std::uint64_t now) {
  return load_token_login(bytes, now);
}

MsgPackResult<TokenLoginInfo> load_115open_login(LoginBytes bytes, std::uint64_t now) {
  return load_token_login(bytes, now);
}

std::vector<std::uint8_t> TokenLoginInfo::to_msgpack() const {
  return Out(3).text(access_token).text(refresh_token).num(expires).take();
}

std::string TokenLoginInfo::diagnostic() const {
  return Diag("LoginInfo").secret("access_token").secret("refresh_token").num("expires", expires).done();
}

// Decides whether a stored token pair is worth pushing, and with what remaining lifetime. Nothing
// is returned when syncing is off, when there is no refresh token, or when too little time is
// left.
std::optional<Api115TokenPush> api115_token_push(const TokenLoginInfo& record, std::string_view user,
                                                 bool sync_with_cloud, std::uint64_t now) {
  if (!sync_with_cloud || record.refresh_token.empty()) return std::nullopt;
  // Needs more than 5 units left: with now 1000, an expiry of 1005 is refused and 1006 goes
  // through with 6 remaining. The test also protects the unsigned subtraction below, which would
  // wrap to a huge lifetime for an expiry already past.
  if (record.expires <= now + 5) return std::nullopt;
  // The push carries the time remaining, whereas the record stores the point in time at which the
  // token expires.
  return Api115TokenPush{std::string(user), record.access_token, record.refresh_token,
                         record.expires - now};
}

// ---- Xunlei ----

MsgPackResult<XunleiLoginInfo> load_xunlei_login(LoginBytes bytes, std::uint64_t now) {
  using T = XunleiLoginInfo;
  // Tolerates a missing refresh_token and a missing expires, in contrast to the open platform
  // record, which requires both.
  static const MsgPackRecordDef<T> def{
      "LoginInfo",
      {mp_text("refresh_token", &T::refresh_token, P::Defaulted), now_field("expires", &T::expires)}};
  T initial;
  initial.expires = now;
  return read_msgpack_record(bytes, def, std::move(initial));
}

std::vector<std::uint8_t> XunleiLoginInfo::to_msgpack() const {
  return Out(2).text(refresh_token).num(expires).take();
}

std::string XunleiLoginInfo::diagnostic() const {
  return Diag("LoginInfo").secret("refresh_token").num("expires", expires).done();
}

// ---- Baidu Netdisk ----

MsgPackResult<BaiduLoginInfo> load_baidu_login(LoginBytes bytes, std::uint64_t now) {
  using T = BaiduLoginInfo;
  // The refresh token comes before the access token here, the reverse of TokenLoginInfo;
  // to_msgpack keeps the same order.
  static const MsgPackRecordDef<T> def{
      "LoginInfo",
      {mp_text("refresh_token", &T::refresh_token, P::Defaulted),
       mp_text("access_token", &T::access_token, P::Defaulted), now_field("expires_in", &T::expires_in)}};
  T initial;
  // Despite the key's name, a missing expires_in becomes the reading time itself, not a duration
  // of 0.
  initial.expires_in = now;
  return read_msgpack_record(bytes, def, std::move(initial));
}

std::vector<std::uint8_t> BaiduLoginInfo::to_msgpack() const {
  return Out(3).text(refresh_token).text(access_token).num(expires_in).take();
}

std::string BaiduLoginInfo::diagnostic() const {
  return Diag("LoginInfo").secret("refresh_token").secret("access_token").num("expires_in", expires_in).done();
}

// ---- OneDrive ----

MsgPackResult<OneDriveLoginInfo> load_onedrive_login(LoginBytes bytes) {
  using T = OneDriveLoginInfo;
  // Both fields are required, so a record with nothing but a refresh token is refused here and
  // goes on to the older shape.
  static const MsgPackRecordDef<T> def{
      "LoginInfo",
      {mp_text("refresh_token", &T::refresh_token), u64_field("refresh_token_expires", &T::refresh_token_expires)}};
  return read_msgpack_record(bytes, def);
}

MsgPackResult<OneDriveLoginInfo> load_onedrive_login_old(LoginBytes bytes, std::uint64_t now) {
  using T = OneDriveLoginInfo;
  static const MsgPackRecordDef<T> def{"LoginInfoOld", {mp_text("refresh_token", &T::refresh_token, P::Defaulted)}};
  T initial;
  // The older shape stores no expiry, so the token is given the reading time as its expiry.
  initial.refresh_token_expires = now;
  return read_msgpack_record(bytes, def, std::move(initial));
}

// Written out instead of using fallback because the older loader also needs now, and fallback
// takes a function of the bytes alone. The rule is the same: current shape first, the older
// shape's error if both fail.
MsgPackResult<OneDriveLoginInfo> read_onedrive_login_record(LoginBytes bytes, std::uint64_t now) {
  auto current = load_onedrive_login(bytes);
  if (current) return current;
  return load_onedrive_login_old(bytes, now);
}

std::vector<std::uint8_t> OneDriveLoginInfo::to_msgpack() const {
  return Out(2).text(refresh_token).num(refresh_token_expires).take();
}

std::string OneDriveLoginInfo::diagnostic() const {
  return Diag("LoginInfo").secret("refresh_token").num("refresh_token_expires", refresh_token_expires).done();
}

// ---- Guangya ----

MsgPackResult<GuangyaLoginInfo> load_guangya_login(LoginBytes bytes, std::uint64_t now) {
  using T = GuangyaLoginInfo;
  // device_id stands last, after the expiry, and to_msgpack writes it in that place. A record
  // without it still reads.
  static const MsgPackRecordDef<T> def{
      "LoginInfo",
      {mp_text("access_token", &T::access_token, P::Defaulted),
       mp_text("refresh_token", &T::refresh_token, P::Defaulted), now_field("expires", &T::expires),
       mp_text("device_id", &T::device_id, P::Defaulted)}};
  T initial;
  initial.expires = now;
  return read_msgpack_record(bytes, def, std::move(initial));
}

std::string guangya_random_device_id() {
  std::array<std::uint8_t, 16> raw{};
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  // Two hex digits per byte turn the 16 bytes into an id of 32 lowercase characters.
  return hex_lower(raw);
}

std::vector<std::uint8_t> GuangyaLoginInfo::to_msgpack() const {
  return Out(4).text(access_token).text(refresh_token).num(expires).text(device_id).take();
}

std::string GuangyaLoginInfo::diagnostic() const {
  // The device id is printed in full, while both tokens are masked.
  return Diag("LoginInfo").secret("access_token").secret("refresh_token").num("expires", expires)
      .text("device_id", device_id).done();
}

// ---- 189 cloud ----

MsgPackResult<Cloud189LoginInfo> load_189_login(LoginBytes bytes) {
  using T = Cloud189LoginInfo;
  // Eight fields in stored order. The keys, famili_session_secret included, are part of the stored
  // form: respelling one would stop the reader from matching map records that hold it. The three
  // optional fields may be absent; the other five are required.
  static const MsgPackRecordDef<T> def{
      "LoginInfo",
      {mp_text("user_name", &T::user_name), mp_optional_text("password", &T::password, P::MapDefault),
       mp_text("session_key", &T::session_key), mp_text("session_secret", &T::session_secret),
       mp_optional_text("family_session_key", &T::family_session_key, P::MapDefault),
       mp_optional_text("famili_session_secret", &T::famili_session_secret, P::MapDefault),
       mp_text("access_token", &T::access_token), mp_text("refresh_token", &T::refresh_token)}};
  return read_msgpack_record(bytes, def);
}

MsgPackResult<Cloud189LoginInfo> load_189_login_old(LoginBytes bytes) {
  using T = Cloud189LoginInfo;
  // The older shape ends after session_secret. The family session pair and the access and refresh
  // tokens are not in it and keep their initial values, so code using those tokens must expect a
  // record without them.
  static const MsgPackRecordDef<T> def{
      "LoginInfoOld",
      {mp_text("user_name", &T::user_name), mp_optional_text("password", &T::password, P::MapDefault),
       mp_text("session_key", &T::session_key), mp_text("session_secret", &T::session_secret)}};
  return read_msgpack_record(bytes, def);
}

MsgPackResult<Cloud189LoginInfo> read_189_login_record(LoginBytes bytes) {
  return fallback(load_189_login(bytes), &load_189_login_old, bytes);
}

std::vector<std::uint8_t> Cloud189LoginInfo::to_msgpack() const {
  // Eight values are written whatever is set. Without a password and family session the array is
  // user_name, nil, session_key, session_secret, nil, nil, access_token, refresh_token.
  return Out(8).text(user_name).opt(password).text(session_key).text(session_secret)
      .opt(family_session_key).opt(famili_session_secret).text(access_token).text(refresh_token).take();
}

std::string Cloud189LoginInfo::diagnostic() const {
  // password and the family session fields are optional, yet they show the mask even when absent,
  // so this text cannot be used to check whether they are set.
  return Diag("LoginInfo").text("user_name", user_name).secret("password").secret("session_key")
      .secret("session_secret").secret("family_session_key").secret("famili_session_secret")
      .secret("access_token").secret("refresh_token").done();
}

// ---- Aliyun Drive open platform ----

MsgPackResult<AliyunOpenLoginInfo> load_aliyun_open_login(LoginBytes bytes, std::uint64_t now) {
  using T = AliyunOpenLoginInfo;
  // default_drive_id is the one required field: a record without it fails, while a missing token
  // or expiry is filled in.
  static const MsgPackRecordDef<T> def{
      "LoginInfo",
      {mp_text("refresh_token", &T::refresh_token, P::Defaulted),
       mp_text("default_drive_id", &T::default_drive_id), now_field("expires", &T::expires),
       now_field("refresh_token_expires", &T::refresh_token_expires)}};
  T initial;
  // Both expiries start from the same now, so a record lacking both gets two equal times.
  initial.expires = now;
  initial.refresh_token_expires = now;
  return read_msgpack_record(bytes, def, std::move(initial));
}

std::vector<std::uint8_t> AliyunOpenLoginInfo::to_msgpack() const {
  return Out(4).text(refresh_token).text(default_drive_id).num(expires).num(refresh_token_expires).take();
}

std::string AliyunOpenLoginInfo::diagnostic() const {
  return Diag("LoginInfo").secret("refresh_token").text("default_drive_id", default_drive_id)
      .num("expires", expires).num("refresh_token_expires", refresh_token_expires).done();
}

// ---- Google Drive ----

MsgPackResult<GDriveLoginInfo> load_gdrive_login(LoginBytes bytes) {
  using T = GDriveLoginInfo;
  // client_id and client_secret are optional, so a record may hold a refresh token without a
  // client of its own.
  static const MsgPackRecordDef<T> def{
      "LoginInfo",
      {mp_text("refresh_token", &T::refresh_token, P::Defaulted),
       mp_optional_text("client_id", &T::client_id, P::MapDefault),
       mp_optional_text("client_secret", &T::client_secret, P::MapDefault)}};
  return read_msgpack_record(bytes, def);
}

MsgPackResult<GDriveLoginInfo> load_gdrive_login_old(LoginBytes bytes) {
  using T = GDriveLoginInfo;
  // Holds the refresh token alone; the client fields stay as GDriveLoginInfo starts them.
  static const MsgPackRecordDef<T> def{"LoginInfoOld", {mp_text("refresh_token", &T::refresh_token, P::Defaulted)}};
  return read_msgpack_record(bytes, def);
}

MsgPackResult<GDriveLoginInfo> read_gdrive_login_record(LoginBytes bytes) {
  return fallback(load_gdrive_login(bytes), &load_gdrive_login_old, bytes);
}

std::vector<std::uint8_t> GDriveLoginInfo::to_msgpack() const {
  return Out(3).text(refresh_token).opt(client_id).opt(client_secret).take();
}

std::string GDriveLoginInfo::diagnostic() const {
  // client_id appears as Some or None, which tells whether the record names a client;
  // client_secret is masked in either case.
  return Diag("LoginInfo").secret("refresh_token").opt("client_id", client_id).secret("client_secret").done();
}

// ---- FTP ----

MsgPackResult<FtpLoginInfo> load_ftp_login(LoginBytes bytes) {
  using T = FtpLoginInfo;
  // The port has no default and must be stored. Missing flags read as use_tls false, passive_mode
  // true and sync_to_cloud true.
  static const MsgPackRecordDef<T> def{
      "LoginInfo",
      {mp_text("host", &T::host), port_field("port", &T::port), mp_text("username", &T::username),
       mp_text("password", &T::password), mp_bool("use_tls", &T::use_tls, P::Defaulted, false),
       mp_bool("passive_mode", &T::passive_mode, P::Defaulted, true),
       mp_optional_text("root_path", &T::root_path),
       mp_bool("sync_to_cloud", &T::sync_to_cloud, P::Defaulted, true)}};
  return read_msgpack_record(bytes, def);
}

std::vector<std::uint8_t> FtpLoginInfo::to_msgpack() const {
  // root_path is written as nil when absent, so sync_to_cloud stays the eighth value.
  return Out(8).text(host).num(port).text(username).text(password).flag(use_tls).flag(passive_mode)
      .opt(root_path).flag(sync_to_cloud).take();
}

std::string FtpLoginInfo::diagnostic() const {
  return Diag("LoginInfo").text("host", host).num("port", port).text("username", username)
      .secret("password").flag("use_tls", use_tls).flag("passive_mode", passive_mode)
      .opt("root_path", root_path).flag("sync_to_cloud", sync_to_cloud).done();
}

// ---- SMB ----

MsgPackResult<SmbLoginInfo> load_smb_login(LoginBytes bytes) {
  using T = SmbLoginInfo;
  // The port may be missing and then reads as 445, the standard port for SMB over TCP. server,
  // share, username and password must be present.
  static const MsgPackRecordDef<T> def{
      "LoginInfo",
      {mp_text("server", &T::server), mp_text("share", &T::share),
       port_field("port", &T::port, P::Defaulted, 445), mp_text("username", &T::username),
       mp_text("password", &T::password), mp_optional_text("workgroup", &T::workgroup),
       mp_optional_text("root_path", &T::root_path),
       mp_bool("sync_to_cloud", &T::sync_to_cloud, P::Defaulted, true)}};
  return read_msgpack_record(bytes, def);
}

std::vector<std::uint8_t> SmbLoginInfo::to_msgpack() const {
  // The port comes third here, after server and share, whereas it is second in the FTP and SFTP
  // records.
  return Out(8).text(server).text(share).num(port).text(username).text(password).opt(workgroup)
      .opt(root_path).flag(sync_to_cloud).take();
}

std::string SmbLoginInfo::diagnostic() const {
  return Diag("LoginInfo").text("server", server).text("share", share).num("port", port)
      .text("username", username).secret("password").opt("workgroup", workgroup)
      .opt("root_path", root_path).flag("sync_to_cloud", sync_to_cloud).done();
}

// ---- S3 ----

namespace {
template <class T>
std::vector<MsgPackFieldDef<T>> s3_common_fields() {
  // The six fields both S3 shapes begin with, in stored order. Keeping them in one place stops the
  // current and legacy tables from drifting apart; a change here alters how both are read.
  return {mp_text("access_key_id", &T::access_key_id), mp_text("secret_access_key", &T::secret_access_key),
          mp_text("region", &T::region), mp_text("bucket", &T::bucket),
          mp_optional_text("endpoint", &T::endpoint), mp_bool("path_style", &T::path_style, P::Defaulted, false)};
}
}  // namespace

MsgPackResult<S3LoginInfo> load_s3_login(LoginBytes bytes) {
  using T = S3LoginInfo;
  // Built by a lambda that runs once, because the table is const and the seventh field has to be
  // appended to the shared six first.
  static const MsgPackRecordDef<T> def = [] {
    MsgPackRecordDef<T> d{"LoginInfo", s3_common_fields<T>()};
    // Appended last to match the seventh position in to_msgpack. A record that ends without it
    // reads as version 4, the same value a legacy record gets.
    d.fields.push_back(mp_unsigned<T, std::uint8_t>("signature_version", &T::signature_version, "u8",
                                                    P::Defaulted, [] { return std::uint8_t{4}; }));
    return d;
  }();
  return read_msgpack_record(bytes, def);
}

MsgPackResult<S3LoginInfo> load_s3_login_legacy(LoginBytes bytes) {
  using T = S3LoginInfo;
  static const MsgPackRecordDef<T> def{"LoginInfoLegacy", s3_common_fields<T>()};
  // signature_version is not part of the shape: it keeps 4.
  return read_msgpack_record(bytes, def);
}

MsgPackResult<S3LoginInfo> read_s3_login_record(LoginBytes bytes) {
  return fallback(load_s3_login(bytes), &load_s3_login_legacy, bytes);
}

std::vector<std::uint8_t> S3LoginInfo::to_msgpack() const {
  return Out(7).text(access_key_id).text(secret_access_key).text(region).text(bucket).opt(endpoint)
      .flag(path_style).num(signature_version).take();
}

std::string S3LoginInfo::diagnostic() const {
  // access_key_id is shown in full and just secret_access_key is masked, so the output still tells
  // which key the account uses.
  return Diag("LoginInfo").text("access_key_id", access_key_id).secret("secret_access_key")
      .text("region", region).text("bucket", bucket).opt("endpoint", endpoint)
      .flag("path_style", path_style).num("signature_version", signature_version).done();
}

// ---- SFTP ----

MsgPackResult<SftpLoginInfo> load_sftp_login(LoginBytes bytes) {
  using T = SftpLoginInfo;
  // password, private_key and passphrase are all optional, so a record with none of them set still
  // reads; which credentials to use is for the provider to decide.
  static const MsgPackRecordDef<T> def{
      "LoginInfo",
      {mp_text("host", &T::host), port_field("port", &T::port), mp_text("username", &T::username),
       mp_optional_text("password", &T::password), mp_optional_text("private_key", &T::private_key),
       mp_optional_text("passphrase", &T::passphrase), mp_optional_text("root_path", &T::root_path),
       mp_bool("sync_to_cloud", &T::sync_to_cloud, P::Defaulted, true)}};
  return read_msgpack_record(bytes, def);
}

std::vector<std::uint8_t> SftpLoginInfo::to_msgpack() const {
  // sync_to_cloud is stored just when it is false, since the reader takes a missing one as true.
  // True gives 7 values ending at root_path, false gives 8 with a final false. This works because
  // the field is last: dropping one in the middle would shift the rest.
  Out out(sync_to_cloud ? 7 : 8);
  out.text(host).num(port).text(username).opt(password).opt(private_key).opt(passphrase).opt(root_path);
  // This condition must agree with the count chosen above; otherwise the array header would
  // announce a different number of values than follow.
  if (!sync_to_cloud) out.flag(false);
  return out.take();
}

std::string SftpLoginInfo::diagnostic() const {
  // The flag is printed in both cases, even though the stored form leaves it out when it is true.
  return Diag("LoginInfo").text("host", host).num("port", port).text("username", username)
      .secret("password").secret("private_key").secret("passphrase").opt("root_path", root_path)
      .flag("sync_to_cloud", sync_to_cloud).done();
}

}  // namespace qv
