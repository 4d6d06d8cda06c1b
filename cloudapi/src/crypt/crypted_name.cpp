#include "crypt/crypted_name.h"

#include <mutex>
#include <optional>
#include <unordered_map>

#include <openssl/sha.h>
#include <sodium.h>

#include "core/text.h"
#include "crypt/base_utf8.h"
#include "crypt/crypt_format.h"
#include "crypt/stored_cipher.h"

namespace qv {

namespace {

// A cryptographically secure source draws a salt whose text does not read back with
// probability 14 / 16384 per try; running out of tries means the source is broken.
constexpr int kSaltTries = 64;

std::array<std::uint8_t, 8> random_salt() {
  ensure_sodium();
  std::array<std::uint8_t, 8> salt{};
  randombytes_buf(salt.data(), salt.size());
  return salt;
}

AppError invalid_name() { return AppError(ErrorKind::InvalidData, "invalid file name"); }

}  // namespace

Result<std::string> encrypt_file_name(std::string_view name, std::string_view password) {
  return encrypt_file_name(name, password, random_salt);
}

Result<std::string> encrypt_file_name(std::string_view name, std::string_view password, const NameSaltSource& draw) {
  const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  for (int attempt = 0; attempt < kSaltTries; ++attempt) {
    const auto salt = draw();
    std::vector<std::uint8_t> d(salt.begin(), salt.end());
    const auto cipher = encrypt_bytes_with_password(plain, password, salt);
    d.insert(d.end(), cipher.begin(), cipher.end());
    std::string text = encode_name_alphabet(d);
    // When the bit count is a multiple of 14 the text has no marker, and a last character
    // that is also a marker character would be read as one: that name could never be opened.
    if (decode_name_alphabet(text) != d) continue;
    text += CRYPTED_NAME_MARKER;
    return text;
  }
  return fail(ErrorKind::InvalidData, "no readable name salt could be drawn");
}

namespace {

// Names read back, by password digest and stored name: every listing of an encrypted folder
// reads each of its names again, 1,000 rounds each.
class NameCache {
 public:
  static std::string key(std::string_view stored, std::string_view password) {
    std::string k(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(),
           reinterpret_cast<unsigned char*>(k.data()));
    k.append(stored);
    return k;
  }
  std::optional<std::string> find(const std::string& k) {
    std::lock_guard lock(mutex_);
    auto it = names_.find(k);
    if (it == names_.end()) return std::nullopt;
    return it->second;
  }
  void put(std::string k, std::string name) {
    std::lock_guard lock(mutex_);
    if (names_.size() >= kMaxNames) names_.clear();
    names_.emplace(std::move(k), std::move(name));
  }

 private:
  static constexpr std::size_t kMaxNames = 16384;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> names_;
};

NameCache& name_cache() {
  static NameCache cache;
  return cache;
}

Result<std::string> decrypted_name_bytes_uncached(std::string_view stored, std::string_view password);

Result<std::string> decrypted_name_bytes(std::string_view stored, std::string_view password) {
  auto k = NameCache::key(stored, password);
  if (auto known = name_cache().find(k)) return std::move(*known);
  auto bytes = decrypted_name_bytes_uncached(stored, password);
  if (bytes) name_cache().put(std::move(k), *bytes);
  return bytes;
}

Result<std::string> decrypted_name_bytes_uncached(std::string_view stored, std::string_view password) {
  if (stored.size() < CRYPTED_NAME_MARKER.size() || !stored.ends_with(CRYPTED_NAME_MARKER)) return fail(invalid_name());
  while (stored.ends_with(CRYPTED_NAME_MARKER)) stored.remove_suffix(CRYPTED_NAME_MARKER.size());
  const auto d = decode_name_alphabet(stored);
  if (!d || d->size() < 9) return fail(invalid_name());
  const std::span<const std::uint8_t> bytes(*d);
  auto plain = decrypt_bytes_with_password(bytes.subspan(8), password, bytes.first(8));
  if (!plain) return fail(ErrorKind::InvalidData, "invalid file name or password");
  return std::string(reinterpret_cast<const char*>(plain->data()), plain->size());
}

}  // namespace

Result<std::string> decrypt_file_name(std::string_view stored, std::string_view password) {
  auto bytes = decrypted_name_bytes(stored, password);
  if (!bytes) return fail(bytes.error());
  return to_lossy_utf8(*bytes);
}

Result<std::string> decrypt_own_file_name(std::string_view stored, std::string_view password) {
  auto bytes = decrypted_name_bytes(stored, password);
  if (!bytes) return fail(bytes.error());
  // A wrong password still gives valid padding once in 256 names; its bytes are then noise,
  // which is practically never UTF-8, while every name stored here is.
  if (!is_valid_utf8(*bytes)) return fail(ErrorKind::InvalidData, "invalid file name or password");
  return std::move(*bytes);
}

}  // namespace qv
