/*
 * Gives tests a relay whose lifetime is tied to a TestRelay object, and sends it HTTPS requests.
 * The process type stays behind Impl, so it is named only here.
 */
#include "pc_fixture.h"

#include <stdexcept>

#include "relay_process.h"

namespace ferrolt::test {

struct TestRelay::Impl {
  RelayProcess process;
};

TestRelay::TestRelay() : impl_(new Impl) {}

TestRelay::~TestRelay() {
  delete impl_;
}

std::string TestRelay::url() const {
  return impl_->process.url();
}

HttpAnswer TestRelay::request(const std::string& method, const std::string& path,
                              const std::optional<std::string>& token, const std::string& body,
                              const std::string& content_type) {
  std::map<std::string, std::string> headers{{"Content-Type", content_type}};
  if (token) headers["Authorization"] = "Bearer " + *token;
  const HttpsAnswer answer = https_request(url(), method, path, headers, body);
  // A negative status means no HTTP answer came; throwing keeps it from being compared with real
  // statuses.
  if (answer.status < 0) throw std::runtime_error("relay request failed: " + answer.error);
  return HttpAnswer{answer.status, answer.body};
}

}  // namespace ferrolt::test
