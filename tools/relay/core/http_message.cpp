/*
 * Reads parts of a request for the endpoints and turns their answers into HTTP/1.1 text. An
 * endpoint's JSON passes through json_answer() and dump() into a Response, which serialize() later
 * writes as status line, headers and body. The request accessors return views into the Request, so
 * it must outlive them. Letter case is folded for ASCII only, which keeps header matching
 * independent of the locale.
 */
#include "core/http_message.h"

namespace ferrolt::relay {

using nlohmann::json;

std::string_view Request::path() const {
  // The view is taken first because substr on the string itself would make a temporary copy and
  // leave the result dangling. Without a "?" find gives npos, and substr then keeps the whole
  // target.
  const std::string_view view = target;
  return view.substr(0, view.find('?'));
}

std::string_view Request::query() const {
  const std::string_view view = target;
  const std::size_t mark = view.find('?');
  // "/a?b=1" gives "b=1"; both "/a" and "/a?" give an empty view, so callers cannot tell these two
  // apart.
  return mark == std::string_view::npos ? std::string_view() : view.substr(mark + 1);
}

std::size_t Request::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [key, value] : headers) n += equals_ignoring_case(key, name) ? 1 : 0;
  return n;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string dump(const json& value) {
  // The -1 keeps the text on one line. The replace handler puts U+FFFD in place of invalid UTF-8,
  // where the default handler would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Response json_answer(int status, const json& body) {
  return Response{status, {{"Content-Type", kJsonType}}, dump(body), false, nullptr};
}

Response error_answer(int status, const std::string& message) {
  return json_answer(status, json{{"message", message}});
}

std::string default_message(int status) {
  switch (status) {
    case 400:
      return "The request is malformed.";
    case 401:
      return "The token is missing or unknown.";
    case 404:
      return "There is no such endpoint.";
    case 405:
      return "This endpoint does not take this method.";
    case 408:
      return "The request took too long.";
    case 413:
      return "The request body is larger than 16 MiB.";
    case 414:
      return "The request path is too long.";
    case 415:
      return "The request body must not be encoded.";
    case 431:
      return "The request headers are too large.";
    case 500:
      return "The relay could not use its storage.";
    case 503:
      return "The relay is stopping.";
    default:
      return "The request failed.";
  }
}

namespace {

const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 418:
      return "I'm a teapot";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 507:
      return "Insufficient Storage";
    default:
      return "Status";
  }
}

}  // namespace

std::string serialize(const Response& response, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status);
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // A 204 or 304 carries no length unless a body is sent anyway.
  const bool bodiless = response.status == 204 || response.status == 304;
  // A sliced body wins over `body`. The length is worked out before head_only is looked at, so a
  // HEAD answer announces the size that GET would send.
  const uint64_t length = response.sliced ? response.sliced->size() : response.body.size();
  // An empty 200 still gets "Content-Length: 0": on a connection that stays open, the client needs
  // it to know that the answer has ended.
  if (!bodiless || length > 0) out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += response.close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!head_only && !response.sliced) out += response.body;
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps the length to what is there, so a text shorter than the prefix compares unequal
  // and does not throw.
  return text.substr(0, prefix.size()) == prefix;
}

std::string printable(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned keeps values from 0x80 up positive, so c >> 4 stays within the
  // 16 digits of kHex.
  for (unsigned char c : text.substr(0, limit)) {
    // The backslash is escaped too, so that a literal "\x0a" in the input cannot be mistaken for
    // an escaped newline: it comes out as "\x5cx0a".
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  // The limit counts input bytes; as an escaped byte takes four characters, the result can reach
  // four times the limit plus the three dots.
  if (text.size() > limit) out += "...";
  return out;
}

}  // namespace ferrolt::relay
