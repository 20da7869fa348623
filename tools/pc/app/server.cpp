/*
 * Serves the app's page and its JSON calls over HTTP on 127.0.0.1. A request passes guard() first,
 * then the first matching route from routes(), which hands /api/ calls to App and other paths to
 * find_asset(); headers() adds the shared response headers last. The page trades the launch secret
 * for a session cookie at POST /api/session, and guard() asks for that cookie on the other /api/
 * calls. bind() has to come before serve(), because it opens the socket and stores the port that
 * guard() compares with the Host header. Handlers run on a small thread pool, so App is called
 * from several threads.
 */
#include "app/server.h"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "crypto/crypto.h"

namespace ferrolt::app {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Equal texts, compared in time that does not depend on where they differ.
bool same_secret(const std::string& given, const std::string& expected) {
  // sodium_memcmp reads the same number of bytes from both texts, so the sizes must match first;
  // otherwise it would read past the end of the shorter one.
  return given.size() == expected.size() &&
         sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string random_token() {
  std::vector<uint8_t> bytes(32);
  if (!crypto::random_bytes(bytes)) std::abort();  // no randomness: nothing can be kept safe
  std::string text = crypto::base64url_encode(bytes);
  // Clears the raw bytes through libsodium, since a plain memset just before the vector is freed
  // may be optimised away. The encoded text lives on as the token.
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

void answer(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json; charset=utf-8");
}

void answer(httplib::Response& response, const Answer& given) {
  answer(response, given.status, given.body);
}

// Gives a refusal the shape {"ok": false, "error": sentence}, so the page can treat failures
// alike.
void deny(httplib::Response& response, int status, const std::string& sentence) {
  answer(response, status, Json{{"ok", false}, {"error", sentence}});
}

// The value of one cookie in the Cookie header, or "".
std::string cookie_value(const httplib::Request& request, const std::string& name) {
  const std::string header = request.get_header_value("Cookie");
  size_t at = 0;
  // Walks the header part by part between semicolons. For "a=1; ferrolt_session=abc" the first
  // part "a=1" does not match, the second loses its leading space, its first 16 characters equal
  // "ferrolt_session=", and "abc" is returned. Where a name occurs twice, the first one counts.
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(at, end - at);
    const size_t first = part.find_first_not_of(' ');
    part = first == std::string::npos ? "" : part.substr(first);
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

// The request's JSON object; an empty body counts as {}.
std::optional<Json> body_object(const httplib::Request& request) {
  if (request.body.empty()) return Json::object();
  // With exceptions switched off, a syntax error yields a discarded value instead of a throw;
  // arrays, numbers and other non-objects are refused as well.
  Json parsed = Json::parse(request.body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "application/json", with or without parameters such as a charset.
bool is_json_type(const std::string& type) {
  // Media types ignore case: "Application/JSON ; charset=utf-8" is cut at the semicolon, trimmed
  // and lowered to "application/json". Without a semicolon, find() gives npos and the whole text
  // is kept.
  return lower(trimmed(type.substr(0, type.find(';')))) == "application/json";
}

}  // namespace

// Holds what the handlers share. The lambdas in routes() keep a pointer to this object, so it must
// stay at one address while the server runs; Server holds it through a unique_ptr.
struct Server::Impl {
  App& app;
  std::string launch_secret;
  // Made anew for each Server, so cookies from an earlier run stop working.
  std::string session_token = random_token();
  std::function<void()> on_quit;
  httplib::Server http;
  // Stays 0 until bind() fills it in; own_host() matches no real address before that.
  int port = 0;

  Impl(App& given_app, std::string secret, std::function<void()> quit)
      : app(given_app), launch_secret(std::move(secret)), on_quit(std::move(quit)) {}

  bool own_host(const std::string& host) const {
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || lower(host) == "localhost" + suffix;
  }

  // The guards every request passes before any handler runs.
  httplib::Server::HandlerResponse guard(const httplib::Request& request,
                                         httplib::Response& response) {
    const std::string host = request.get_header_value("Host");
    // Exactly one Host header is required, so there is no question which of several values was
    // checked.
    if (request.get_header_value_count("Host") != 1 || !own_host(host)) {
      deny(response, 403, "This address does not belong to the Ferrolt app.");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Approximates the size of the head as sent: method, target, and for each header its name and
    // value plus 4 for the colon, space and line end.
    size_t head = request.method.size() + request.target.size();
    for (const auto& [name, value] : request.headers) head += name.size() + value.size() + 4;
    if (head > kHeadLimit || request.headers.size() > 100) {
      deny(response, 431, "The request's head is too large.");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
      deny(response, 405, "The app does not take this kind of request.");
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool api = request.path.compare(0, 5, "/api/") == 0;
    // The exchange is exempt from the cookie check because it is what hands the cookie out. It
    // still has to pass the Origin and JSON checks below.
    const bool exchange = request.method == "POST" && request.path == "/api/session";
    if (api && !exchange) {
      // A missing cookie comes back as "", which differs in size from the token and is refused.
      const std::string given = cookie_value(request, kSessionCookie);
      if (!same_secret(given, session_token)) {
        deny(response, 403, "This page has no session with the app: open Ferrolt again.");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Origin and content type are checked for POST alone, so a GET handler must not change
    // anything. Register a changing call through post in routes().
    if (request.method == "POST") {
      if (request.get_header_value_count("Origin") != 1 ||
          request.get_header_value("Origin") != "http://" + host) {
        deny(response, 403, "Only the app's own page may change anything.");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!is_json_type(request.get_header_value("Content-Type"))) {
        deny(response, 415, "The app takes JSON only.");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Unhandled lets httplib go on to the routes; Handled above ends the request with the refusal
    // already set.
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void headers(const httplib::Request& request, httplib::Response& response) {
    response.set_header("Content-Security-Policy", kContentSecurityPolicy);
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    // Calls and errors must not be replayed from the browser's cache. Page files answered with 200
    // get no such header.
    if (request.path.compare(0, 5, "/api/") == 0 || response.status >= 400)
      response.set_header("Cache-Control", "no-store");
  }

  // httplib takes the first pattern that matches, in the order of registration. The two catch-all
  // patterns therefore stand last, the /api/ one before the page files.
  void routes() {
    using Request = httplib::Request;
    using Response = httplib::Response;
    // A changing call, given the request's JSON object.
    // The body is read after the guards ran, so it is checked here.
    const auto post = [this](const char* path, auto call) {
      http.Post(path, [call](const Request& request, Response& response) {
        const auto body = body_object(request);
        if (!body) return deny(response, 400, "The request was not understood.");
        answer(response, call(*body));
      });
    };
    http.Post("/api/session", [this](const Request& request, Response& response) {
      // A body that cannot be parsed becomes {}, so it gets the same 403 as a missing or wrong
      // secret.
      const Json body = body_object(request).value_or(Json::object());
      const auto secret = body.find("secret");
      if (secret == body.end() || !secret->is_string() ||
          !same_secret(secret->get<std::string>(), launch_secret)) {
        deny(response, 403, "This address is not the one the app opened: open Ferrolt again.");
        return;
      }
      // HttpOnly hides the token from scripts, and SameSite=Strict keeps the browser from sending
      // it with requests that other sites start.
      response.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + session_token +
                                            "; HttpOnly; SameSite=Strict; Path=/");
      answer(response, 200, Json{{"ok", true}});
    });
    http.Get("/api/status",
             [this](const Request&, Response& response) { answer(response, app.status()); });
    post("/api/settings", [this](const Json& body) { return app.settings(body); });
    post("/api/link", [this](const Json& body) { return app.link(body); });
    post("/api/receive", [this](const Json&) { return app.start_receive(); });
    http.Get("/api/receive", [this](const Request&, Response& response) {
      answer(response, app.receive_progress());
    });
    post("/api/schedule", [this](const Json& body) { return app.schedule(body); });
    post("/api/photos", [this](const Json& body) { return app.photos(body); });
    http.Get("/api/drives", [this](const Request& request, Response& response) {
      const auto parameter = [&](const char* name) -> std::optional<std::string> {
        // Keeps an absent parameter apart from an empty one: "?limit=" passes "" to App, no limit
        // at all passes nothing.
        if (!request.has_param(name)) return std::nullopt;
        return request.get_param_value(name);
      };
      answer(response, app.drives(parameter("before"), parameter("limit")));
    });
    // Takes one path segment: "/api/drives/7" passes "7", while "/api/drives/7/x" falls through to
    // the 404 for unknown calls.
    http.Get(R"(/api/drives/([^/]+))", [this](const Request& request, Response& response) {
      answer(response, app.drive(request.matches[1]));
    });
    post("/api/open-folder", [this](const Json&) { return app.open_folder(); });
    post("/api/unlink", [this](const Json&) { return app.unlink(); });
    post("/api/quit", [this](const Json&) {
      // An empty std::function would throw when called, so a Server without on_quit is allowed.
      if (on_quit) on_quit();
      return Answer{200, Json{{"ok", true}}};
    });
    http.Get(R"(/api/.*)", [](const Request&, Response& response) {
      deny(response, 404, "The app has no such call.");
    });
    http.Get(R"(/.*)", [](const Request& request, Response& response) {
      const Asset* asset = find_asset(request.path);
      if (!asset) {
        deny(response, 404, "There is no such page.");
        return;
      }
      response.set_content(reinterpret_cast<const char*>(asset->bytes), asset->size, asset->type);
    });
  }
};

Server::Server(App& app, std::string launch_secret, std::function<void()> on_quit)
    : impl_(std::make_unique<Impl>(app, std::move(launch_secret), std::move(on_quit))) {
  // The handlers below capture this Server. That holds because it can be neither copied nor moved.
  httplib::Server& http = impl_->http;
  // A few threads serve one player's page; idle, they wait without waking.
  http.new_task_queue = [] { return new httplib::ThreadPool(4); };
  // httplib itself refuses a longer body with 413, which the error handler below then puts into
  // words.
  http.set_payload_max_length(kBodyLimit);
  http.set_read_timeout(10, 0);
  http.set_write_timeout(10, 0);
  http.set_keep_alive_max_count(1000);
  http.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        return impl_->guard(request, response);
      });
  http.set_post_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        impl_->headers(request, response);
      });
  http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    // Runs for error statuses. A body is present when deny() already gave its own sentence, and
    // that one must be kept.
    if (!response.body.empty()) return;
    const int status = response.status;
    deny(response, status,
         status == 413 ? "The request is too large." : "The request was not understood.");
  });
  impl_->routes();
}

// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it.
Server::~Server() = default;

Result<int> Server::bind() {
  const int port = impl_->http.bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("The app could not listen on 127.0.0.1.");
  // Must be stored before serve() starts, or guard() would refuse the first requests.
  impl_->port = port;
  return port;
}

// Blocks the calling thread until stop() is called from another thread or from a handler.
bool Server::serve() {
  return impl_->http.listen_after_bind();
}

void Server::stop() {
  impl_->http.stop();
}

}  // namespace ferrolt::app
