// The relay's certificate and key, read again on SIGHUP for renewals. A new
// pair is read and checked in full (the chain parses, the key matches the
// certificate) before it takes the old one's place; a bad pair is refused and
// the old one stays. Only regular files of at most 1 MiB are read (symbolic
// links followed), opened without waiting for a writer. attach() makes a server's TLS context take
// the current pair at each handshake, so new connections get the new pair and open ones go on with
// theirs.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"

namespace ferrolt::relay {

class CertificateReloader {
 public:
  // Reads the pair once; fails with the reason when it is not usable.
  static Result<std::unique_ptr<CertificateReloader>> open(const std::string& cert_file,
                                                           const std::string& key_file);
  ~CertificateReloader();
  CertificateReloader(const CertificateReloader&) = delete;
  CertificateReloader& operator=(const CertificateReloader&) = delete;

  // Installs the current pair into `ctx` and a hook that gives every new
  // connection of `ctx` the pair current at its handshake. The reloader must
  // outlive the context's connections.
  Status attach(SSL_CTX* ctx);
  // Reads the files again; on success new handshakes use the new pair.
  Status reload();
  // The subject and serial of the current certificate, for log lines.
  std::string describe() const;

 private:
  struct Pair;
  CertificateReloader(std::string cert_file, std::string key_file, std::shared_ptr<Pair> pair);
  static Result<std::shared_ptr<Pair>> read_pair(const std::string& cert_file,
                                                 const std::string& key_file);
  static int on_certificate(SSL* ssl, void* self);
  std::shared_ptr<Pair> current() const;

  std::string cert_file_;
  std::string key_file_;
  mutable std::mutex mutex_;
  std::shared_ptr<Pair> pair_;
};

}  // namespace ferrolt::relay
