// Requests and answers as the relay's endpoints see them, apart from any
// connection: a request is fully parsed and checked before an endpoint gets
// it, and an answer is written exactly as built here (status, headers in
// order, body; the server adds only Content-Length and Connection). A large
// body kept elsewhere (a piece in the store) is read in slices while it is
// sent, so that no answer holds it whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ferrolt::relay {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  HeaderList headers;  // names as sent, in order
  std::string body;
  // The key per-address limits count the client under (an IPv6 client by its
  // prefix); "" when the relay keeps no such limits.
  std::string client_key;

  std::string_view path() const;   // the target without its query
  std::string_view query() const;  // after "?", "" when none
  // How often the header `name` (any letter case) appears.
  std::size_t count(std::string_view name) const;
  // The value of the first header `name`; nothing when absent.
  std::optional<std::string_view> header(std::string_view name) const;
};

// An answer's body read a slice at a time from where it is kept. read()
// may block (the server calls it on a worker) and may be called from any
// thread, one call at a time.
class SlicedBody {
 public:
  virtual ~SlicedBody() = default;
  virtual uint64_t size() const = 0;
  // The bytes from `offset`, at most `most` of them; nothing when they can
  // no longer be had (the answer then ends with its connection).
  virtual std::optional<std::string> read(uint64_t offset, std::size_t most) = 0;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool close = false;  // the connection carries no further request
  // When set, the body instead of `body`.
  std::shared_ptr<SlicedBody> sliced;
};

const char* const kJsonType = "application/json";

// JSON text that never fails on bytes that are not UTF-8.
std::string dump(const nlohmann::json& value);
Response json_answer(int status, const nlohmann::json& body);
// Every error answer: a JSON object with a "message".
Response error_answer(int status, const std::string& message);
// The relay's own message for a status it answers without more to say.
std::string default_message(int status);

// The whole answer on the wire; `head_only` leaves the body out (HEAD), and
// so does a sliced body, which follows the head as it is read.
std::string serialize(const Response& response, bool head_only);

bool equals_ignoring_case(std::string_view a, std::string_view b);
std::string lower(std::string text);
bool starts_with(std::string_view text, std::string_view prefix);
// Control characters and non-ASCII bytes as \xNN, so that a log line stays one line.
std::string printable(std::string_view text, std::size_t limit = 200);

}  // namespace ferrolt::relay
