// The app's API as plain calls: each takes the request's JSON and gives the
// answer's, with "ok" and, on failure, "error" holding the player's
// sentence. The HTTP side and its security live in server.h.
#pragma once

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "index/drive_index.h"
#include "pc/receive.h"

namespace ferrolt::app {

using Json = nlohmann::json;

// Beside the other files in the data folder: the choices made in the app
// (output folder, relay, automatic receiving), 0600.
inline constexpr char kSettingsFile[] = "app_settings.json";

struct AppConfig {
  std::string data;
  std::string out;    // as given, or kept, or the default
  std::string relay;  // likewise
  std::optional<std::string> ca;
};

// An answer and the HTTP status it goes with.
struct Answer {
  int status = 200;
  Json body;
};

class App {
 public:
  explicit App(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Answer status();
  Answer settings(const Json& request);
  Answer link(const Json& request);
  Answer start_receive();
  Answer receive_progress();
  Answer schedule(const Json& request);
  Answer photos(const Json& request);
  Answer drives(const std::optional<std::string>& before, const std::optional<std::string>& limit);
  Answer drive(const std::string& id);
  Answer open_folder();
  Answer unlink();

  // Whether a receive runs here when the app ends.
  bool receiving() const { return receive_running_; }

 private:
  pc::Invocation invocation(std::vector<std::string> arguments) const;
  Json schedule_json() const;
  Json schedule_on(bool on);
  void keep_settings();
  bool other_receive_running() const;
  const std::vector<drive_index::DriveRow>& current_rows(std::string& error);

  AppConfig config_;
  std::optional<bool> schedule_wanted_;
  mutable std::mutex mutex_;  // the configuration and the changing calls

  std::thread receive_thread_;
  std::atomic<bool> receive_running_{false};
  pc::ReceiveProgress progress_;
  std::optional<Json> receive_result_;  // under mutex_

  std::mutex index_mutex_;
  std::string index_out_;
  std::string index_stamp_;  // size and time of the index file when read
  std::vector<drive_index::DriveRow> rows_;
};

}  // namespace ferrolt::app
