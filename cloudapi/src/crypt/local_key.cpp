/*
 * Keeps one random key in a file and uses it to seal and open short texts. Loading reads the file
 * first, creates it when it is missing, and reads again if another caller won the creation.
 * Sealing and opening share one layout, so the two size constants and both functions have to
 * change together. No state is kept here: the caller holds the key and passes it to each call.
 */
#include "crypt/local_key.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/fs_util.h"
#include "core/text.h"
#include "crypt/base64.h"

namespace qv {

namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

Result<LocalKey> key_from_file_text(const std::filesystem::path& file, const std::string& text) {
  LocalKey key{};
  // The size is tested before the copy and the chmod, so a file of another size leaves the key
  // unfilled and keeps its mode.
  if (text.size() != key.size()) {
    return fail(ErrorKind::InvalidData, fmt::format("key file {} has the wrong size", file.string()));
  }
  std::memcpy(key.data(), text.data(), key.size());
  ::chmod(file.c_str(), 0600);
  return key;
}

}  // namespace

Result<LocalKey> load_or_create_local_key(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (text) return key_from_file_text(file, *text);
  // A missing file alone leads to a new key; another read error is returned, so an unreadable key
  // is not taken for an absent one.
  if (text.error().os_code() != ENOENT) return fail(text.error());
  LocalKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return fail(ErrorKind::GeneralFailure, "no random bytes for the key file");
  }
  if (auto r = create_dirs(file.parent_path(), 0700); !r) return fail(r.error());
  auto created = create_file_exclusive(
      file, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
  if (!created) return fail(created.error());
  if (*created) return key;
  // This key never reached the disk, so nothing may be sealed with it.
  OPENSSL_cleanse(key.data(), key.size());
  // Another caller created it first: its key is the one.
  auto existing = read_file(file);
  if (!existing) return fail(existing.error());
  return key_from_file_text(file, *existing);
}

std::optional<std::string> seal_text(const LocalKey& key, std::string_view plain) {
  if (plain.empty()) return std::string();
  std::vector<std::uint8_t> out(kNonce + plain.size() + kTag);
  // Each call needs its own nonce, since repeating one under the same key breaks this cipher.
  if (RAND_bytes(out.data(), static_cast<int>(kNonce)) != 1) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), out.data()) == 1;
  int len = 0;
  ok = ok && EVP_EncryptUpdate(ctx, out.data() + kNonce, &len,
                               reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1;
  int fin = 0;
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + kNonce + len, &fin) == 1;
  // The tag exists only after the final step; 5 plain bytes give 12 + 5 + 16 = 33 bytes.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag,
                                 out.data() + kNonce + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return base64_encode(out);
}

std::optional<std::string> open_sealed_text(const LocalKey& key, std::string_view sealed) {
  if (sealed.empty()) return std::string();
  auto raw = base64_decode(sealed);
  if (!raw || raw->size() < kNonce + kTag) return std::nullopt;
  const std::size_t clen = raw->size() - kNonce - kTag;
  std::string plain(clen, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), raw->data()) == 1;
  int len = 0;
  ok = ok && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                               raw->data() + kNonce, static_cast<int>(clen)) == 1;
  // The tag must be set before the final step, which compares it; until then plain holds
  // unverified bytes.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, raw->data() + kNonce + clen) == 1;
  int fin = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || !is_valid_utf8(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace qv
