/*
 * Derives the key of a stored file from its password and header, seals and opens single blocks,
 * and converts between plain and stored sizes. New files and existing ones meet in
 * keys_with_header, which splits the 44 header bytes into salt, nonce and block size and takes the
 * key from a process-wide cache or derives it. The block functions then combine that key with a
 * nonce made from the header nonce and the block number. They keep no record of what was sealed,
 * so the caller must track which block numbers are used up under a key.
 */
#include "crypt/crypt_format.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "core/runtime.h"

namespace qv {

// sodium_init returns 1 when the library is already set up, so only a negative result is a
// failure. After a throw the flag stays unset and the next call tries again.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  });
}

namespace {

// The cipher takes raw pointers without lengths, so an array smaller than the library expects
// would be read or written past its end. These checks stop the build instead.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == CRYPT_NONCE_SIZE);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == CRYPT_TAG_SIZE);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

void put_u32_le(std::uint8_t* out, std::uint32_t v) {
  for (int b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(v >> (8 * b));
}

// Derived keys by (password digest, salt): a file opened again (a new listing, another view)
// takes its key from here instead of 100,000 more rounds. Memory only, wiped when cleared.
class DerivedKeyCache {
 public:
  using Key = std::array<std::uint8_t, 32 + CRYPT_SALT_SIZE>;
  // Returns a copy, which stays usable after the lock is released even if put wipes the stored
  // entry.
  std::optional<std::array<std::uint8_t, 32>> find(const Key& k) {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(k);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  void put(const Key& k, const std::array<std::uint8_t, 32>& key) {
    std::lock_guard lock(mutex_);
    // A full cache is emptied whole rather than entry by entry. Losing an entry costs only a new
    // derivation, as the same password and salt give the same key again.
    if (keys_.size() >= kMaxKeys) {
      for (auto& [name, value] : keys_) OPENSSL_cleanse(value.data(), value.size());
      keys_.clear();
    }
    keys_[k] = key;
  }

 private:
  static constexpr std::size_t kMaxKeys = 4096;
  std::mutex mutex_;
  std::map<Key, std::array<std::uint8_t, 32>> keys_;
};

DerivedKeyCache& derived_keys() {
  static DerivedKeyCache cache;
  return cache;
}

// Builds the key as SHA-256 of the password in bytes 0 to 31 and the salt in 32 to 47, so the map
// does not hold the password itself. The salt must not exceed CRYPT_SALT_SIZE, since the copy is
// not bounded by k.
DerivedKeyCache::Key cache_key(std::string_view password, std::span<const std::uint8_t> salt) {
  DerivedKeyCache::Key k{};
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), k.data());
  std::copy(salt.begin(), salt.end(), k.begin() + 32);
  return k;
}

CryptKeys keys_with_header(std::string_view password, std::span<const std::uint8_t, CRYPT_HEADER_SIZE> header) {
  CryptKeys keys;
  std::copy(header.begin(), header.end(), keys.header.begin());
  std::copy(header.begin() + CRYPT_SALT_SIZE, header.begin() + CRYPT_SALT_SIZE + CRYPT_NONCE_SIZE, keys.nonce.begin());
  std::uint32_t b = 0;
  // Little-endian, read from the highest byte down: 00 00 01 00 gives 0x10000 = 65,536.
  for (int k = 3; k >= 0; --k) b = (b << 8) | header[CRYPT_SALT_SIZE + CRYPT_NONCE_SIZE + k];
  keys.block_size = b;
  keys.stored_block_size = b + CRYPT_TAG_SIZE;
  const auto k = cache_key(password, header.first(CRYPT_SALT_SIZE));
  // No lock is held between this lookup and put, so two threads may derive the same key at once;
  // both then store the same value.
  if (auto known = derived_keys().find(k)) {
    keys.key = *known;
    return keys;
  }
  auto derived = pbkdf2_hmac_sha256(password, header.first(CRYPT_SALT_SIZE), kCryptKeyIterations, keys.key.size());
  std::copy(derived.begin(), derived.end(), keys.key.begin());
  OPENSSL_cleanse(derived.data(), derived.size());
  derived_keys().put(k, keys.key);
  return keys;
}

}  // namespace

// Each copy wipes its own key. Declaring the copy operations and the destructor leaves the type
// without a move, so std::move on a CryptKeys copies it and the source keeps its key until it is
// destroyed.
CryptKeys::~CryptKeys() { OPENSSL_cleanse(key.data(), key.size()); }

std::vector<std::uint8_t> pbkdf2_hmac_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                                             unsigned iterations, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                    static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length), out.data());
  return out;
}

CryptKeys new_crypt_keys(std::string_view password) {
  ensure_sodium();
  std::array<std::uint8_t, CRYPT_HEADER_SIZE> header{};
  // Fills salt and nonce in one call, which relies on their lying next to each other at the start
  // of the header.
  randombytes_buf(header.data(), CRYPT_SALT_SIZE + CRYPT_NONCE_SIZE);
  put_u32_le(header.data() + CRYPT_SALT_SIZE + CRYPT_NONCE_SIZE, static_cast<std::uint32_t>(CRYPT_BLOCK_SIZE));
  return keys_with_header(password, header);
}

Result<CryptKeys> crypt_keys_from_header(std::string_view password, std::span<const std::uint8_t> header,
                                         std::string_view path, std::uint64_t base_size) {
  // Must come before first<CRYPT_HEADER_SIZE>(), which is undefined on a shorter span.
  if (header.size() != CRYPT_HEADER_SIZE) return fail(ErrorKind::InvalidData, "invalid crypt file header");
  const auto fixed = header.first<CRYPT_HEADER_SIZE>();
  // The block size is checked before the costly derivation.
  if (std::all_of(fixed.begin() + 40, fixed.end(), [](std::uint8_t c) { return c == 0; })) {
    return fail(ErrorKind::InvalidData,
                fmt::format("invalid crypt file header for {}: block_size is zero (base size={}, header read {} bytes)",
                            path, base_size, header.size()));
  }
  return keys_with_header(password, fixed);
}

boost::asio::awaitable<CryptKeys> new_crypt_keys_async(std::string password) {
  // The job owns its password because it runs on another thread, and is mutable so that it can
  // overwrite that copy once the keys exist.
  auto job = [password = std::move(password)]() mutable {
    CryptKeys keys = new_crypt_keys(password);
    OPENSSL_cleanse(password.data(), password.size());
    return keys;
  };
  co_return co_await spawn_blocking(std::move(job));
}

boost::asio::awaitable<Result<CryptKeys>> crypt_keys_from_header_async(std::string password,
                                                                       std::vector<std::uint8_t> header,
                                                                       std::string path, std::uint64_t base_size) {
  auto job = [password = std::move(password), header = std::move(header), path = std::move(path),
              base_size]() mutable {
    Result<CryptKeys> keys = crypt_keys_from_header(password, header, path, base_size);
    OPENSSL_cleanse(password.data(), password.size());
    return keys;
  };
  co_return co_await spawn_blocking(std::move(job));
}

// Block 258 (0x0102) puts 02 01 and six zeros in front of header nonce bytes 8 to 23. Different
// block numbers thus get different nonces within a file, and a sealed block opens only under its
// own number.
std::array<std::uint8_t, CRYPT_NONCE_SIZE> crypt_block_nonce(std::span<const std::uint8_t, CRYPT_NONCE_SIZE> nonce,
                                                             std::uint64_t i) {
  std::array<std::uint8_t, CRYPT_NONCE_SIZE> out{};
  std::copy(nonce.begin(), nonce.end(), out.begin());
  for (int b = 0; b < 8; ++b) out[b] = static_cast<std::uint8_t>(i >> (8 * b));
  return out;
}

// Must not be called twice for the same i and keys with different content: that would repeat a
// nonce under one key, which breaks the cipher's secrecy and its tags. Changed blocks therefore
// need new keys first.
Result<void> seal_crypt_block_into(const CryptKeys& keys, std::uint64_t i, std::span<const std::uint8_t> plain,
                                   std::uint8_t* out) {
  ensure_sodium();
  const auto nonce = crypt_block_nonce(keys.nonce, i);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, plain.data(), plain.size(), nullptr, 0, nullptr,
                                                 nonce.data(), keys.key.data()) != 0) {
    return fail(ErrorKind::InvalidData, "encrypt error Error");
  }
  return {};
}

bool open_crypt_block_into(const CryptKeys& keys, std::uint64_t i, std::span<const std::uint8_t> sealed,
                           std::uint8_t* out) {
  ensure_sodium();
  // Exactly 16 bytes pass this check: they are the tag of an empty block.
  if (sealed.size() < CRYPT_TAG_SIZE) return false;
  const auto nonce = crypt_block_nonce(keys.nonce, i);
  unsigned long long written = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                    nonce.data(), keys.key.data()) == 0;
}

Result<std::vector<std::uint8_t>> seal_crypt_block(const CryptKeys& keys, std::uint64_t i,
                                                   std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(plain.size() + CRYPT_TAG_SIZE);
  if (auto sealed = seal_crypt_block_into(keys, i, plain, out.data()); !sealed) return fail(sealed.error());
  return out;
}

std::optional<std::vector<std::uint8_t>> open_crypt_block(const CryptKeys& keys, std::uint64_t i,
                                                          std::span<const std::uint8_t> sealed) {
  // Checked here as well, before the subtraction below could wrap to a huge size.
  if (sealed.size() < CRYPT_TAG_SIZE) return std::nullopt;
  std::vector<std::uint8_t> out(sealed.size() - CRYPT_TAG_SIZE);
  if (!open_crypt_block_into(keys, i, sealed, out.data())) return std::nullopt;
  return out;
}

// 100,000 bytes make one full block and a rest of 34,464: 44 + 65,552 + 34,480 = 100,076. An exact
// multiple gets no empty block at its end. block_size must not be 0.
std::uint64_t crypted_stored_size(std::uint64_t n, std::uint64_t block_size) {
  if (n == 0) return CRYPT_HEADER_SIZE;
  const std::uint64_t stored_block = block_size + CRYPT_TAG_SIZE;
  const std::uint64_t rest = n % block_size;
  return CRYPT_HEADER_SIZE + (n / block_size) * stored_block + (rest == 0 ? 0 : rest + CRYPT_TAG_SIZE);
}

std::uint64_t crypted_plain_size(std::uint64_t stored_size) {
  // Below 60 bytes one of the unsigned subtractions that follow would wrap.
  if (stored_size < CRYPT_HEADER_SIZE + CRYPT_TAG_SIZE) return 0;
  const std::uint64_t q = (stored_size - CRYPT_HEADER_SIZE) / CRYPT_STORED_BLOCK_SIZE;
  const std::uint64_t s = (stored_size - CRYPT_HEADER_SIZE) % CRYPT_STORED_BLOCK_SIZE;
  // Undoes crypted_stored_size for the default block size: 100,076 - 44 gives q = 1 and s =
  // 34,480, and 65,536 + 34,480 - 16 = 100,000.
  return s == 0 ? CRYPT_BLOCK_SIZE * q : CRYPT_BLOCK_SIZE * q + s - CRYPT_TAG_SIZE;
}

}  // namespace qv
