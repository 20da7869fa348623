// The TLS setup of the client port: TLS 1.2 and 1.3 only, no compression or
// renegotiation, and the certificate with its key, either read once from
// files or following a CertificateReloader.
#pragma once

#include <openssl/ssl.h>

#include "common/result.h"
#include "server/http_server.h"

namespace ferrolt::relay {

// A failure names the file and OpenSSL's cause.
Status configure_tls(SSL_CTX* ctx, const ServerSetup& setup);

}  // namespace ferrolt::relay
