/*
 * Builds a key pair and a certificate signed with that same key, entirely in memory, then stores
 * both as PEM files. The coroutine at the end logs, hands one job to the blocking pool and awaits
 * its result. Inside that job the pair is complete before any folder or file is touched, so a
 * failure in OpenSSL leaves the disk as it was. OpenSSL failures become a Result error whose text
 * comes from the library's error queue.
 */
#include "server/cert_generator.h"

#include <filesystem>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/fs_util.h"
#include "core/logging.h"
#include "core/runtime.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "cloudapi::cert_generator";

// Takes the oldest queued error, usually the root cause, and clears the rest, so that a later
// failure on this pool thread does not report a stale one.
std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// One deleter for all the OpenSSL types held here; overload resolution picks the matching free
// function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy (-1 appends it), so ext is still freed here.
bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// The data pointer belongs to the BIO, hence the copy: the text must outlive it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A bare file name such as "cert.pem" has no parent and succeeds without creating anything.
Result<void> make_parent(const fs::path& p) {
  if (!p.has_parent_path()) return {};
  return create_dirs(p.parent_path(), 0700);
}

}  // namespace

Result<CertificatePem> make_self_signed_cert(const std::optional<std::string>& common_name,
                                             std::chrono::system_clock::time_point now) {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return fail(ErrorKind::GeneralFailure, "Failed to generate key pair: " + openssl_error());

  // Reads the error queue when called, so call it right after the OpenSSL call that failed.
  auto cert_fail = [] { return fail(ErrorKind::GeneralFailure, "Failed to generate certificate: " + openssl_error()); };
  Owned<X509> cert(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return cert_fail();

  // A random positive serial, as certificate libraries default to.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return cert_fail();
  // Clearing the top bit (0xc3 becomes 0x43) keeps the encoded integer within 16 bytes, with no
  // extra sign byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) {
    BN_free(bn);
    return cert_fail();
  }
  BN_free(bn);

  // This pointer refers into the certificate, so entries added to it change the subject directly.
  // The issuer is a copy and must be set after both entries.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn = common_name.value_or("Quorvalent Server");
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Quorvalent"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return cert_fail();
  }

  const std::time_t start = std::chrono::system_clock::to_time_t(now);
  const std::time_t end = start + 365LL * 24 * 60 * 60;
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), start) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), end)) {
    return cert_fail();
  }
  // Clients match the host against these alternative names, so a custom common_name does not make
  // the certificate valid for that host.
  if (X509_set_pubkey(cert.get(), key.get()) != 1 ||
      !add_extension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
      !add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !add_extension(cert.get(), NID_ext_key_usage, "serverAuth")) {
    return cert_fail();
  }
  // The signature covers every field above, so nothing may change after it. Success returns the
  // signature's length, not 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return cert_fail();

  Owned<BIO> cert_bio(BIO_new(BIO_s_mem()));
  Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return cert_fail();
  }
  return CertificatePem{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

boost::asio::awaitable<Result<void>> generate_self_signed_cert(std::string cert_path, std::string key_path,
                                                               std::optional<std::string> common_name) {
  QV_LOG_INFO(kTarget, "Generating self-signed certificate: cert={}, key={}", cert_path, key_path);
  // Captures copies, since the paths are logged again after the job ends.
  auto job = [cert_path, key_path, common_name]() -> Result<void> {
    Result<CertificatePem> pem = make_self_signed_cert(common_name, std::chrono::system_clock::now());
    if (!pem) return fail(pem.error());
    if (auto r = make_parent(cert_path); !r) return r;
    if (auto r = make_parent(key_path); !r) return r;
    if (auto r = write_file_atomic(cert_path, pem->certificate, 0644); !r) return r;
    // The key never exists with wider rights, not even for a moment.
    return write_file_atomic(key_path, pem->private_key, 0600, true);
  };
  Result<void> r = co_await spawn_blocking(std::move(job));
  if (r) QV_LOG_INFO(kTarget, "Self-signed certificate generated successfully: cert={}, key={}", cert_path, key_path);
  co_return r;
}

}  // namespace qv
