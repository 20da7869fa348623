#include "server/server_tls.h"

#include <openssl/err.h>

#include <string>

namespace ferrolt::relay {
namespace {

// TLS 1.3 with OpenSSL's suites; TLS 1.2 only with forward-secret key
// exchange and AEAD ciphers (the common "intermediate" server profile).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

Status tls_failure(const std::string& what) {
  char detail[256] = "";
  ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
  return fail(what + " (" + detail + ")");
}

}  // namespace

Status configure_tls(SSL_CTX* ctx, const ServerSetup& setup) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Buffers of idle connections go back to the allocator.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return tls_failure("cannot set ciphers");
  // An encrypted key is refused with a message instead of a prompt on the terminal.
  SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
  if (setup.certificates != nullptr) return setup.certificates->attach(ctx);
  if (SSL_CTX_use_certificate_chain_file(ctx, setup.cert_file.c_str()) != 1) {
    return tls_failure("cannot read the certificate " + setup.cert_file);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, setup.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return tls_failure("cannot read the private key " + setup.key_file);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return tls_failure("the private key does not belong to the certificate");
  }
  return {};
}

}  // namespace ferrolt::relay
