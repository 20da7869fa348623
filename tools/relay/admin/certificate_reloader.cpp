#include "admin/certificate_reloader.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "common/sys.h"

namespace ferrolt::relay {

struct CertificateReloader::Pair {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;
  EVP_PKEY* key = nullptr;
  ~Pair() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

namespace {

std::string openssl_detail() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "";
  char detail[256] = "";
  ERR_error_string_n(code, detail, sizeof detail);
  return std::string(" (") + detail + ")";
}

struct BioCloser {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioCloser>;

// A certificate chain or a key is a few KiB; more is not one of ours.
constexpr std::size_t kMaxPemFile = 1024 * 1024;

// The file's bytes as a memory BIO. Only a regular file is read (links
// followed), opened without waiting, so that a FIFO or device planted at the
// path cannot hold the reload up.
Result<Bio> read_pem_file(const std::string& path, const char* what) {
  Result<std::string> bytes = read_small_regular_file(path, kMaxPemFile);
  if (!bytes) return fail(std::string("cannot read the ") + what + " " + bytes.error());
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || BIO_write(bio.get(), bytes->data(), static_cast<int>(bytes->size())) !=
                  static_cast<int>(bytes->size())) {
    return fail(std::string("cannot read the ") + what + " " + path + openssl_detail());
  }
  return bio;
}

// An encrypted key is refused with a message instead of a prompt on the terminal.
int no_password(char*, int, int, void*) {
  return 0;
}

}  // namespace

CertificateReloader::CertificateReloader(std::string cert_file, std::string key_file,
                                         std::shared_ptr<Pair> pair)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)), pair_(std::move(pair)) {}

CertificateReloader::~CertificateReloader() = default;

Result<std::shared_ptr<CertificateReloader::Pair>> CertificateReloader::read_pair(
    const std::string& cert_file, const std::string& key_file) {
  ERR_clear_error();
  auto pair = std::make_shared<Pair>();
  Result<Bio> certs = read_pem_file(cert_file, "certificate");
  if (!certs) return certs.failure();
  pair->leaf = PEM_read_bio_X509(certs->get(), nullptr, no_password, nullptr);
  if (pair->leaf == nullptr) {
    return fail("cannot read the certificate " + cert_file + openssl_detail());
  }
  pair->chain = sk_X509_new_null();
  while (X509* extra = PEM_read_bio_X509(certs->get(), nullptr, no_password, nullptr)) {
    sk_X509_push(pair->chain, extra);
  }
  // The end of the file ends the chain; anything else is a damaged file.
  const unsigned long last = ERR_peek_last_error();
  if (last != 0 &&
      !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return fail("cannot read the certificate chain " + cert_file + openssl_detail());
  }
  ERR_clear_error();
  Result<Bio> keys = read_pem_file(key_file, "private key");
  if (!keys) return keys.failure();
  pair->key = PEM_read_bio_PrivateKey(keys->get(), nullptr, no_password, nullptr);
  if (pair->key == nullptr) {
    return fail("cannot read the private key " + key_file + openssl_detail());
  }
  if (X509_check_private_key(pair->leaf, pair->key) != 1) {
    ERR_clear_error();
    return fail("the private key " + key_file + " does not belong to the certificate " + cert_file);
  }
  return pair;
}

Result<std::unique_ptr<CertificateReloader>> CertificateReloader::open(
    const std::string& cert_file, const std::string& key_file) {
  Result<std::shared_ptr<Pair>> pair = read_pair(cert_file, key_file);
  if (!pair) return pair.failure();
  return std::unique_ptr<CertificateReloader>(
      new CertificateReloader(cert_file, key_file, std::move(pair.value())));
}

std::shared_ptr<CertificateReloader::Pair> CertificateReloader::current() const {
  std::lock_guard lock(mutex_);
  return pair_;
}

Status CertificateReloader::attach(SSL_CTX* ctx) {
  const std::shared_ptr<Pair> pair = current();
  if (SSL_CTX_use_cert_and_key(ctx, pair->leaf, pair->key, pair->chain, 1) != 1) {
    return fail("cannot use the certificate " + cert_file_ + openssl_detail());
  }
  SSL_CTX_set_cert_cb(ctx, on_certificate, this);
  return {};
}

int CertificateReloader::on_certificate(SSL* ssl, void* self) {
  const std::shared_ptr<Pair> pair = static_cast<CertificateReloader*>(self)->current();
  // The connection takes its own references, so a later reload cannot pull
  // the pair from under it.
  return SSL_use_cert_and_key(ssl, pair->leaf, pair->key, pair->chain, 1) == 1 ? 1 : 0;
}

Status CertificateReloader::reload() {
  Result<std::shared_ptr<Pair>> pair = read_pair(cert_file_, key_file_);
  if (!pair) return pair.failure();
  std::lock_guard lock(mutex_);
  pair_ = std::move(pair.value());
  return {};
}

std::string CertificateReloader::describe() const {
  const std::shared_ptr<Pair> pair = current();
  std::string text;
  if (char* subject = X509_NAME_oneline(X509_get_subject_name(pair->leaf), nullptr, 0)) {
    text = subject;
    OPENSSL_free(subject);
  }
  if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(pair->leaf), nullptr)) {
    if (char* hex = BN_bn2hex(serial)) {
      text += " serial " + std::string(hex);
      OPENSSL_free(hex);
    }
    BN_free(serial);
  }
  return text;
}

}  // namespace ferrolt::relay
