/*
 * Tests a request's head first as raw bytes and then as parsed fields, stopping at the first
 * failed check. No value means the head passed; otherwise the caller gets an answer ready to send.
 * The raw pass settles line endings before it splits the header lines, so that the split can rely
 * on CR LF alone. check_framing() has to come before declared_length(), which reports a malformed
 * length as 0 and not as an error.
 */
#include "limits/relay_limits.h"

#include "core/tokens.h"

namespace ferrolt::relay {

namespace {

Response refusal(int status, const std::string& message) {
  Response response = error_answer(status, message);
  // The unread body would otherwise be taken for the next request on this connection.
  response.close = true;
  return response;
}

}  // namespace

std::optional<Response> check_head_bytes(std::string_view head) {
  // The request line.
  const std::size_t first_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, first_end);
  const std::size_t target_start = request_line.find(' ');
  const std::size_t target_end = request_line.rfind(' ');
  // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3 and
  // 6, so its length is 2. With fewer than two spaces there is nothing to measure here.
  if (target_start != std::string_view::npos && target_end > target_start &&
      target_end - target_start - 1 > kMaxTarget) {
    return refusal(414, default_message(414));
  }
  std::size_t lines = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '\n' && (i == 0 || head[i - 1] != '\r')) {
      return refusal(400, "Every line of the request head must end in CR LF.");
    }
    if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) {
      return refusal(400, "The request head holds a bare CR.");
    }
    if (c == '\0') return refusal(400, "The request head holds a NUL byte.");
  }
  // Without any CR LF the whole head is the request line, and the loop below does not run.
  std::size_t start = first_end == std::string_view::npos ? head.size() : first_end + 2;
  while (start < head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    // May pass the end of the head when the last line has no CR LF; the loop condition then ends
    // the scan.
    start = end + 2;
    if (line.empty()) break;  // the end of the head
    // The request line is not counted, so with a bound of 100 the 101st header line is refused.
    if (++lines > kMaxHeaderLines) return refusal(431, default_message(431));
    if (line[0] == ' ' || line[0] == '\t') {
      return refusal(400, "Folded header lines are not accepted.");
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        (line[colon - 1] == ' ' || line[colon - 1] == '\t')) {
      return refusal(400, "A header name must be followed by its colon at once.");
    }
  }
  return std::nullopt;
}

std::optional<Response> check_framing(const Request& head) {
  const std::size_t lengths = head.count("Content-Length");
  const std::size_t transfers = head.count("Transfer-Encoding");
  // A repeated field is refused even when both values agree.
  if (lengths > 1 || transfers > 1 || (lengths > 0 && transfers > 0)) {
    return refusal(400, "The request body is framed ambiguously.");
  }
  // The whole value is compared, so a list such as "gzip, chunked" is refused.
  if (transfers == 1 && lower(std::string(*head.header("Transfer-Encoding"))) != "chunked") {
    return refusal(400, "The request body's transfer encoding is not supported.");
  }
  if (const auto encoding = head.header("Content-Encoding");
      encoding && lower(std::string(*encoding)) != "identity") {
    return refusal(415, default_message(415));
  }
  uint64_t length = 0;
  if (lengths == 1) {
    const std::string_view text = *head.header("Content-Length");
    const std::optional<int64_t> parsed = parse_sequence(text);
    // The sign is tested on its own because "-0" is not below zero as a number.
    if (!parsed || *parsed < 0 || text[0] == '-') {
      return refusal(400, "The request's Content-Length is malformed.");
    }
    length = static_cast<uint64_t>(*parsed);
  }
  const bool body_method = head.method == "POST" || head.method == "PUT" ||
                           head.method == "PATCH" || head.method == "DELETE";
  // A chunked body has no declared length, so it is tested apart; a Content-Length of 0 is allowed
  // on any method.
  if (!body_method && (length > 0 || transfers > 0)) {
    return refusal(400, "This request must not have a body.");
  }
  if (length > kMaxBody) return refusal(413, default_message(413));
  return std::nullopt;
}

uint64_t declared_length(const Request& head) {
  const auto text = head.header("Content-Length");
  if (!text) return 0;
  const std::optional<int64_t> parsed = parse_sequence(*text);
  return parsed && *parsed > 0 ? static_cast<uint64_t>(*parsed) : 0;
}

}  // namespace ferrolt::relay
