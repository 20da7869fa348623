#include "app/app.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/api.h"
#include "app/desktop.h"
#include "app/server.h"
#include "common/command.h"
#include "common/file_lock.h"
#include "common/sys.h"
#include "crypto/crypto.h"
#include "pc/files.h"
#include "pc/pc.h"
#include "pc/store.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#ifndef FERROLT_DEFAULT_RELAY
#define FERROLT_DEFAULT_RELAY "https://relay.ferrolt.invalid"
#endif

namespace ferrolt::app {

namespace {

// Beside the other files in the data folder: held while an app runs, and
// where that app can be found (port and launch secret, 0600).
constexpr char kAppLock[] = "app.lock";
constexpr char kInstanceFile[] = "app_instance.json";

struct Options {
  std::optional<std::string> data, out, relay, ca;
  bool open_browser = true;
};

std::optional<Options> parse_options(const std::vector<std::string>& words) {
  Options options;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--no-browser") {
      options.open_browser = false;
      continue;
    }
    std::optional<std::string>* target = word == "--data"    ? &options.data
                                         : word == "--out"   ? &options.out
                                         : word == "--relay" ? &options.relay
                                         : word == "--ca"    ? &options.ca
                                                             : nullptr;
    if (!target || i + 1 >= words.size()) return std::nullopt;
    *target = words[++i];
  }
  return options;
}

int print_failure(const std::string& sentence, int status) {
  const std::string line = result_line(fail(sentence));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return status;
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string address_of(int port, const std::string& secret) {
  return "http://127.0.0.1:" + std::to_string(port) + "/#" + secret;
}

std::string launch_secret() {
  std::vector<uint8_t> bytes(32);
  if (!crypto::random_bytes(bytes)) std::abort();  // no randomness: nothing can be kept safe
  std::string text = crypto::base64url_encode(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

// The app already running with this data folder: its address, once it has
// written it down (it may be starting at this moment).
std::optional<std::string> running_app_address(const std::string& data) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto text = pc::read_regular_file(join_path(data, kInstanceFile));
    if (text && *text) {
      const nlohmann::json found = nlohmann::json::parse(**text, nullptr, false);
      if (found.is_object() && found.contains("port") && found["port"].is_number_unsigned() &&
          found.contains("secret") && found["secret"].is_string()) {
        return address_of(found["port"].get<int>(), found["secret"].get<std::string>());
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The output folder and relay: as given, else as kept by the app, else the
// defaults.
AppConfig configuration(const Options& options, const std::string& data) {
  AppConfig config;
  config.data = data;
  config.ca = options.ca;
  nlohmann::json kept;
  if (auto text = pc::read_regular_file(join_path(data, kSettingsFile)); text && *text)
    kept = nlohmann::json::parse(**text, nullptr, false);
  const auto kept_text = [&](const char* name) -> std::optional<std::string> {
    if (!kept.is_object() || !kept.contains(name) || !kept[name].is_string()) return std::nullopt;
    return kept[name].get<std::string>();
  };
  config.out = options.out ? *options.out
                           : kept_text("out").value_or(default_out_folder().value_or("Ferrolt"));
  config.relay =
      options.relay ? *options.relay : kept_text("relay").value_or(FERROLT_DEFAULT_RELAY);
  return config;
}

#ifdef _WIN32
// Stops the server when the console is closed, Ctrl-C is pressed, or the
// Windows session ends (a hidden window receives WM_ENDSESSION).
Server* g_server = nullptr;

BOOL WINAPI console_event(DWORD) {
  if (g_server) g_server->stop();
  return TRUE;
}

LRESULT CALLBACK session_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION && wparam && g_server) g_server->stop();
  return DefWindowProcW(window, message, wparam, lparam);
}

void watch_session_end() {
  std::thread([] {
    WNDCLASSW kind{};
    kind.lpfnWndProc = session_window;
    kind.hInstance = GetModuleHandleW(nullptr);
    kind.lpszClassName = L"FerroltAppSession";
    RegisterClassW(&kind);
    HWND window = CreateWindowExW(0, kind.lpszClassName, L"Ferrolt", 0, 0, 0, 0, 0, nullptr,
                                  nullptr, kind.hInstance, nullptr);
    if (!window) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  }).detach();
}
#endif

}  // namespace

int run_app(const std::vector<std::string>& words) {
  const auto options = parse_options(words);
  if (!options) return print_failure(pc::kUsageText, 2);
  const auto data = options->data ? options->data : default_app_data_folder();
  if (!data || data->empty()) return print_failure("Name the data folder with --data DIR.", 2);
  if (Status ready = pc::prepare_data_folder(*data); !ready) return print_failure(ready.error(), 1);

  const std::string lock_path = join_path(*data, kAppLock);
  auto lock = lock_file(lock_path, std::chrono::milliseconds(0));
  if (!lock && !held_by_another(lock))
    return print_failure("Cannot lock " + lock_path + ": " + lock.error(), 1);
  if (!lock) {
    // Another start of the app: only the browser is opened at the running one.
    const auto address = running_app_address(*data);
    if (!address) return print_failure("Ferrolt is already running but cannot be reached.", 1);
    if (options->open_browser) (void)open_in_browser(*address);
    print_line("app already running " + *address);
    return 0;
  }

#ifndef _WIN32
  // Signals are taken by one thread that stops the server; every other
  // thread, started after this, leaves them blocked.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
#endif

  App app(configuration(*options, *data));
  const std::string secret = launch_secret();
#ifdef _WIN32
  Server server(app, secret, [] {
    // Answered first, then stopped.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (g_server) g_server->stop();
    }).detach();
  });
#else
  Server server(app, secret, [] { ::kill(::getpid(), SIGTERM); });
#endif
  const auto port = server.bind();
  if (!port) return print_failure(port.error(), 1);
  const nlohmann::json instance{{"port", *port}, {"secret", secret}};
  if (Status kept = pc::replace_file(*data, kInstanceFile, instance.dump() + "\n"); !kept)
    return print_failure(kept.error(), 1);

#ifdef _WIN32
  g_server = &server;
  SetConsoleCtrlHandler(console_event, TRUE);
  watch_session_end();
#else
  std::thread stopper([&server, stopping] {
    int signal_number = 0;
    sigwait(&stopping, &signal_number);
    server.stop();
  });
#endif

  const std::string address = address_of(*port, secret);
  print_line("app listening " + address);
  if (options->open_browser) {
    if (Status opened = open_in_browser(address); !opened) {
      const std::string note = opened.error() + " Open " + address + " in your browser.\n";
      std::fwrite(note.data(), 1, note.size(), stderr);
    }
  }
  const bool served = server.serve();

  if (auto folder = pc::open_folder(*data, false)) (void)pc::remove_file(*folder, kInstanceFile);
#ifdef _WIN32
  g_server = nullptr;
#else
  // Served to the end without a signal: the stopper is released.
  ::kill(::getpid(), SIGTERM);
  stopper.join();
#endif
  // A receive stopped midway loses nothing: the next one takes it up.
  if (app.receiving()) {
    std::fflush(stdout);
    std::_Exit(served ? 0 : 1);
  }
  return served ? 0 : 1;
}

}  // namespace ferrolt::app
