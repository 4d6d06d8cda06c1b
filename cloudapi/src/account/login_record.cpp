/*
 * Moves the account login between the client object and its JSON record on disk. Loading parses
 * the record, fills the client and opens the stored password, first with the installation key and
 * then with the credential passphrase. Saving reads everything back from the client, seals the
 * password with the installation key and replaces the file. Loading ends in a save when the record
 * needs upgrading, so the client has to be filled before that point. Key, cipher and file work in
 * the coroutines runs through spawn_blocking.
 */
#include "account/login_record.h"

#include <cstdlib>

#include "config/record_codec.h"
#include "core/fs_util.h"
#include "core/runtime.h"
#include "core/text.h"
#include "crypt/local_key.h"
#include "crypt/stored_cipher.h"

namespace qv {

namespace {

// Maps JSON names to fields for reading. Only username is required; a record without any password
// still parses, and load_account_login_record decides what that means.
const RecordDef<AccountLoginRecord>& login_record_def() {
  using L = AccountLoginRecord;
  static const RecordDef<L> def{"LoginInfo",
                                {
                                    required("username", &L::username, read_text),
                                    optional("password", &L::password, read_text),
                                    optional("password_encrypted", &L::password_encrypted, read_text),
                                    optional("login_as_device", &L::login_as_device, read_bool),
                                    optional("third_party_machine_id", &L::third_party_machine_id,
                                             read_text),
                                    optional("refresh_token", &L::refresh_token, read_text),
                                }};
  return def;
}

// Which key a stored password opened with.
struct OpenedPassword {
  std::string text;
  // True when the installation key opened the text, false when the passphrase did. Loading uses it
  // to decide whether the record must be sealed anew.
  bool sealed = false;
};

Result<OpenedPassword> open_password(const VerolinClient& client, std::string_view stored) {
  // An empty text is what a failed encryption left: no password.
  if (stored.empty()) return fail(ErrorKind::InvalidData, "invalid data");
  auto key = load_or_create_local_key(client.credential_key_path());
  // An unavailable key and a text this key cannot open both fall through to the passphrase, so the
  // caller sees the passphrase attempt's error if that fails too.
  if (key) {
    if (auto plain = open_sealed_text(*key, stored)) return OpenedPassword{std::move(*plain), true};
  }
  auto old = decrypt_string_with_builtin_key(stored);
  if (!old) return fail(old.error());
  return OpenedPassword{std::move(*old), false};
}

}  // namespace

Result<AccountLoginRecord> deserialize_account_login_record(std::string_view text) {
  auto r = read_json_text<AccountLoginRecord>(
      text, [](JsonReader& reader) { return read_record(reader, login_record_def()); });
  // Gives every read failure the one kind InvalidJsonString and keeps only the reader's text.
  if (!r) return fail(ErrorKind::InvalidJsonString, r.error().text());
  return std::move(*r);
}

std::string serialize_account_login_record(const AccountLoginRecord& record) {
  JsonWriter w(true);
  w.begin_object();
  w.member("username", record.username);
  // Written even when there is no value, as an empty string, which open_password rejects on the
  // next load.
  w.member("password_encrypted", record.password_encrypted.value_or(std::string()));
  if (record.login_as_device) w.member("login_as_device", *record.login_as_device);
  if (record.third_party_machine_id) w.member("third_party_machine_id", *record.third_party_machine_id);
  if (record.refresh_token) w.member("refresh_token", *record.refresh_token);
  w.end_object();
  return w.take();
}

SecretText credential_passphrase_from(const EnvLookup& env) {
  auto v = env("CREDENTIAL_PASSPHRASE");
  // A variable set to an empty text counts as unset, so the built-in passphrase applies.
  if (v && !v->empty()) return SecretText(std::move(*v));
  return SecretText(std::string(kBuiltinCredentialPassphrase));
}

const SecretText& CREDENTIAL_PASSPHRASE() {
  // Evaluated on first use and kept for the life of the process, so later changes to the
  // environment have no effect. A value that is not valid UTF-8 is treated as absent.
  static const SecretText value = credential_passphrase_from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  });
  return value;
}

Result<std::string> decrypt_string_with_builtin_key(std::string_view stored) {
  auto plain = decrypt_base64_with_password(stored, CREDENTIAL_PASSPHRASE().reveal());
  if (!plain) return fail(plain.error());
  return to_lossy_utf8(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

Result<std::string> encrypt_stored_password(const VerolinClient& client, std::string_view password) {
  auto key = load_or_create_local_key(client.credential_key_path());
  if (!key) return fail(key.error());
  auto sealed = seal_text(*key, password);
  if (!sealed) return fail(ErrorKind::GeneralFailure, "the password could not be encrypted");
  return std::move(*sealed);
}

// Uses the same two-step opening as the start-up load but drops the information about which key
// worked, so nothing is rewritten here.
Result<std::string> decrypt_stored_password(const VerolinClient& client, std::string_view stored) {
  auto opened = open_password(client, stored);
  if (!opened) return fail(opened.error());
  return std::move(opened->text);
}

// Both the user name and the password must be in the client; otherwise it fails before the file is
// touched. The client is used across suspension points, so the caller has to keep it alive until
// the coroutine ends.
boost::asio::awaitable<Result<void>> save_account_credentials(const VerolinClient& client) {
  auto user = client.account_user_name();
  if (!user) co_return fail(ErrorKind::PermissionDenied, "save config file username is none");
  auto password = client.account_password();
  if (!password) co_return fail(ErrorKind::PermissionDenied, "save config file password is none");
  AccountLoginRecord record;
  record.username = *user;
  const VerolinClient* c = &client;
  // Capturing password by reference works because it lives in the coroutine frame, which stays in
  // place while the co_await below is pending. The same holds for text in the write step.
  auto seal = [c, &password] { return encrypt_stored_password(*c, *password); };
  auto sealed = co_await spawn_blocking(seal);
  // A password that cannot be protected is not written at all.
  record.password_encrypted = sealed ? std::move(*sealed) : std::string();
  record.login_as_device = client.account_login_as_device();
  record.third_party_machine_id = client.account_third_party_machine_id();
  record.refresh_token = client.account_refresh_token();
  std::string text = serialize_account_login_record(record);
  auto write = [c, &text]() -> Result<void> {
    // The folder has to exist before the file can be written into it; if it cannot be made, that
    // error is returned and no write is tried.
    if (auto r = create_dirs(c->data_dir(), 0700); !r) return r;
    return write_file_atomic(c->login_record_path(), text, 0600, true);
  };
  co_return co_await spawn_blocking(write);
}

boost::asio::awaitable<Result<void>> load_account_login_record(VerolinClient& client) {
  VerolinClient* c = &client;
  auto read = [c] { return read_file(c->login_record_path()); };
  auto bytes = co_await spawn_blocking(read);
  if (!bytes) co_return fail(bytes.error());
  auto record = deserialize_account_login_record(to_lossy_utf8(*bytes));
  if (!record) co_return fail(record.error());
  bool rewrite = false;
  // Tests whether the mark is present, not its value: "alice" without the field becomes a device
  // login, while a stored false stays false and a name containing '@' is left alone.
  if (record->username.find('@') == std::string::npos && !record->login_as_device) {
    record->login_as_device = true;
    rewrite = true;
  }
  // These go into the client before any password work because save_account_credentials builds the
  // new record from the client. They also stay set when the load later fails.
  client.set_account_user_name(record->username);
  client.set_account_login_as_device(record->login_as_device);
  client.set_account_third_party_machine_id(record->third_party_machine_id);
  // An absent token leaves whatever the client already holds, unlike the two fields above, which
  // are overwritten with none.
  if (record->refresh_token) client.set_account_refresh_token(*record->refresh_token);
  std::optional<OpenedPassword> opened;
  if (record->password_encrypted) {
    const std::string stored = *record->password_encrypted;
    auto open = [c, &stored] { return open_password(*c, stored); };
    auto r = co_await spawn_blocking(open);
    // A password that does not open is not an error yet; the plain field below can still supply
    // one.
    if (r) opened = std::move(*r);
  }
  if (opened) {
    client.set_account_password(opened->text);
    // A password under the old passphrase is sealed with this installation's key now.
    if (rewrite || !opened->sealed) co_return co_await save_account_credentials(client);
    co_return Result<void>{};
  }
  // Reached only when the protected password was absent or did not open. The save replaces the
  // plain text with a sealed one, since the serializer never writes the plain field.
  if (record->password) {
    client.set_account_password(*record->password);
    co_return co_await save_account_credentials(client);
  }
  if (rewrite) co_return co_await save_account_credentials(client);
  // The record was readable but gave no usable password and needed no device mark, so the file
  // stays as it was.
  co_return fail(ErrorKind::InvalidData, "password not found");
}

}  // namespace qv
