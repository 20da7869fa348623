// The app's HTTP side on loopback, with the guards a local server needs
// against pages in the player's own browser:
// - it listens on 127.0.0.1 only, and refuses any Host but
//   127.0.0.1:PORT and localhost:PORT (DNS rebinding);
// - every /api/ request but POST /api/session needs the session cookie,
//   given once for the launch secret; without it: 403 and nothing done;
// - a request that changes anything is a POST with a same-origin Origin and
//   a JSON body (Content-Type: application/json); no CORS headers are sent;
// - every answer carries the Content-Security-Policy and nosniff, /api/
//   answers no-store; heads and bodies are bounded.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/api.h"
#include "common/result.h"

namespace ferrolt::app {

inline constexpr char kContentSecurityPolicy[] = "default-src 'self'; frame-ancestors 'none'";
inline constexpr char kSessionCookie[] = "ferrolt_session";
// The largest request body, and the longest request head, that are read.
inline constexpr size_t kBodyLimit = 65536;
inline constexpr size_t kHeadLimit = 16384;

class Server {
 public:
  // `launch_secret`: the text in the address's fragment; `on_quit` is
  // called once POST /api/quit is answered.
  Server(App& app, std::string launch_secret, std::function<void()> on_quit);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds a free port on 127.0.0.1; the port.
  Result<int> bind();
  // Serves until stop(); false when serving failed.
  bool serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The page's files compiled into the program: its bytes and media type, or
// nothing for a path that is none of them. "/" is "/index.html".
struct Asset {
  const unsigned char* bytes;
  size_t size;
  const char* type;
};
const Asset* find_asset(const std::string& path);

}  // namespace ferrolt::app
