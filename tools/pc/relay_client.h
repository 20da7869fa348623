// The PC side's HTTPS client for the relay: one TLS connection to the relay
// named by --relay, the server verified against --ca (else the system's
// roots) and its name, the PC token as bearer token. Tokens never appear in
// a message.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace httplib {
class SSLClient;
}

namespace ferrolt::pc {

struct RelayAnswer {
  int status = 0;
  std::string body;
  std::string piece_sha256;  // the "x-piece-sha256" header, when present
};

// Whether the relay gives the same outcome when a request comes twice (a
// read, an acknowledgement with the same digest, the photo switch), so that
// it may be sent again when its answer was lost; registering a link may not.
enum class Repeatable { no, yes };

class RelayClient {
 public:
  // Only "https://host[:port][/prefix]" is accepted: the PC token must not
  // travel in the clear.
  static Result<std::unique_ptr<RelayClient>> open(const std::string& url,
                                                   const std::optional<std::string>& ca_file);
  ~RelayClient();

  Result<RelayAnswer> get(const std::string& path, const std::optional<std::string>& token);
  Result<RelayAnswer> post_json(const std::string& path, const std::optional<std::string>& token,
                                const std::string& body, Repeatable repeatable);
  Result<RelayAnswer> put_json(const std::string& path, const std::optional<std::string>& token,
                               const std::string& body);

  const std::string& url() const { return url_; }

 private:
  RelayClient() = default;
  Result<RelayAnswer> send(const char* method, const std::string& path,
                           const std::optional<std::string>& token, const std::string* body,
                           Repeatable repeatable);
  struct Exchange;
  Exchange exchange(const char* method, const std::string& path,
                    const std::optional<std::string>& token, const std::string* body);

  std::string url_;
  std::string host_;
  std::string prefix_;
  std::unique_ptr<httplib::SSLClient> client_;
  // The connection stayed open after the last answer and will be used again.
  bool kept_open_ = false;
};

// The text for an answer that the caller did not expect: the relay's
// "message" when it gave one (shortened), else the status.
std::string relay_error_message(const RelayAnswer& answer);

// A bearer token as the relay makes them: 43 characters of unpadded base64url.
bool is_token_text(const std::string& text);

}  // namespace ferrolt::pc
