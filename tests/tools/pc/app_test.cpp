// ferrolt-pc app run as a program against the relay on loopback: its
// guards refuse what a hostile page could send and change nothing, its
// launch finds a running app, and its API links, receives and lists drives
// with the commands' own functions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "app_support.h"
#include "link/link_code.h"
#include "pc_fixture.h"

namespace ferrolt::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// FERROLT_TEST_PKI is a macro set outside the source. The app gets this file with --ca, as the CA
// for its connections to the relay.
const std::string kCa = std::string(FERROLT_TEST_PKI) + "/ca.pem";

// A player's desktop for one test: a home, stand-ins for the browser and
// systemctl, and the PC's folders.
struct Desktop {
  // The order of these members matters: they are initialised from top to bottom, and home and
  // fake_bin are built from pc.dir, so pc has to come first.
  PcFixture pc;
  std::string home = pc.dir / "home";
  std::string fake_bin = pc.dir / "fake-bin";

  Desktop() {
    make_dirs(home);
    make_dirs(fake_bin);
    write_fake_systemctl(fake_bin);
  }

  // The arguments shared by the tests' app starts. Without an argument the result ends in
  // --no-browser; app_args(true) leaves that out, for the one test that counts how often the
  // browser was opened.
  std::vector<std::string> app_args(bool browser = false) const {
    std::vector<std::string> args = {"--data",  pc.data,        "--out", pc.out,
                                     "--relay", pc.relay.url(), "--ca",  kCa};
    if (!browser) args.push_back("--no-browser");
    return args;
  }

  // A file that does not exist yet reads as an empty text, so a test can search this before the
  // first call was recorded.
  std::string opened() const { return read_file(fake_bin + "/opened").value_or(""); }
  std::string systemctl_calls() const { return read_file(fake_bin + "/calls").value_or(""); }
  std::string timer_file() const { return home + "/.config/systemd/user/ferrolt-pc-receive.timer"; }

  // The relay's own view: what waits for the PC and its photo switch.
  std::string relay_state() {
    // Parsing runs with exceptions off. A missing file becomes "{}" and a broken one a discarded
    // value, and both end as "unlinked" instead of throwing in the middle of a comparison.
    const auto link = Json::parse(read_file(pc.data + "/link.json").value_or("{}"), nullptr, false);
    if (!link.is_object() || !link.contains("pc_token")) return "unlinked";
    const std::string token = link["pc_token"];
    // The relay is asked directly with the PC's token and not through the app, so the answer does
    // not depend on what the app says about itself.
    return pc.relay.request("GET", "/v1/pc/status", token).body + " " +
           pc.relay.request("GET", "/v1/pc/pieces", token).body;
  }
};

// Everything on disk and at the relay that a request could change.
std::string everything(Desktop& desktop) {
  // The result is one long text made to be compared with an earlier one: a file added, removed,
  // renamed or altered makes the two differ, and so does a change in the relay's answers at the
  // end.
  std::string text;
  for (const auto& folder : {desktop.pc.data, desktop.pc.out, desktop.home}) {
    for (const auto& [name, bytes] : files_under(folder))
      text += folder + "/" + name + "=" + bytes + "\n";
  }
  return text + desktop.relay_state();
}

// Waits for the receive the page started; its last answer.
Json receive_outcome(const AppProcess& app) {
  // The page's receive runs in the background, so its outcome has to be polled for. After 120
  // seconds the last answer is returned as it is; the caller's expectations then fail on it and
  // the test does not hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const Json progress = app.get("/api/receive").json();
    // Both conditions are needed. With "running" alone, an answer that shows no receive running
    // and no result yet would be taken for the end.
    if (progress.is_object() && progress["running"] == false && !progress["result"].is_null())
      return progress;
    if (std::chrono::steady_clock::now() > deadline) return progress;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Called for the page and for each refusal, since a refusal needs these headers as much as a
// success does. The text in `what` names the request in a failure message.
void expect_guard_headers(const HttpReply& reply, const std::string& what) {
  EXPECT_EQ(reply.header("content-security-policy"), "default-src 'self'; frame-ancestors 'none'")
      << what;
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << what;
  // No CORS header of any kind may appear, because one could allow another origin's script to read
  // the reply. HttpReply keeps header names in lower case, so this one prefix covers all
  // spellings.
  for (const auto& [name, value] : reply.headers) {
    EXPECT_NE(name.rfind("access-control-", 0), 0u) << what << ": " << name;
  }
}

// First the desktop is given something to lose: a link, and one piece waiting at the relay. A
// snapshot is taken, each refused request is sent and compared with that snapshot, and at the end
// the same kinds of call are made properly to show that they would have had an effect.
TEST(AppSecurity, EveryRefusedRequestChangesNothingOnDiskOrAtTheRelay) {
  Desktop desktop;
  const DeckLink deck = desktop.pc.link();
  ASSERT_EQ(desktop.pc.put(deck, 0, log_piece("native", "FerroltETS2-20261219.jsonl", 0, "{}\n")),
            201);
  AppProcess app(desktop.app_args(), desktop.home, desktop.fake_bin);
  // Port 0 means the printed line was not an address, and no request below could reach the app.
  // The test stops here and shows the line.
  ASSERT_GT(app.port(), 0) << app.line();
  const std::string own = "127.0.0.1:" + std::to_string(app.port());

  // The page's own files need no cookie; the API does.
  const HttpReply page = app.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type").value_or("").rfind("text/html", 0), 0u);
  expect_guard_headers(page, "the page");

  // A wrong secret gets no cookie; the right one an HttpOnly, strict one.
  const HttpReply wrong = app.post("/api/session", {{"secret", std::string(43, 'A')}});
  // The wrong secret has 43 characters from the allowed alphabet, the same shape as a real one, so
  // it is refused for its value and not for its form.
  EXPECT_EQ(wrong.status, 403);
  EXPECT_FALSE(wrong.header("set-cookie"));
  app.open_session();
  // open_session keeps the cookie inside AppProcess, which has no accessor for it. The secret is
  // exchanged a second time here to see the Set-Cookie header itself.
  const HttpReply again = app.post("/api/session", {{"secret", app.secret()}});
  const std::string cookie = again.header("set-cookie").value_or("");
  for (const char* part : {"HttpOnly", "SameSite=Strict", "Path=/"}) {
    EXPECT_NE(cookie.find(part), std::string::npos) << cookie;
  }
  const HttpReply status = app.get("/api/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.header("cache-control"), "no-store");
  EXPECT_EQ(status.json()["linked"], true);
  // localhost is the app's own name too.
  HttpRequest by_name;
  by_name.path = "/api/status";
  by_name.host = "localhost:" + std::to_string(app.port());
  EXPECT_EQ(app.send(by_name).status, 200);

  // The snapshot is taken after the session was opened and the status read, so whatever those
  // calls may write is already part of it and is not blamed on a refused request.
  const std::string before = everything(desktop);
  // Without a waiting piece, a wrongly accepted receive would have nothing to fetch and could pass
  // unnoticed.
  ASSERT_EQ(desktop.pc.waiting_seqs().size(), 1u) << "a piece waits";

  struct Case {
    const char* name;
    HttpRequest request;
    int status;
  };
  // Host, Origin, cookie and content type stay unset, so they get the app's own valid values. A
  // case then spoils just the part it is about, and the status it gets can be traced to that part.
  const auto post = [](const char* path, std::string body = "{}") {
    HttpRequest request;
    request.method = "POST";
    request.path = path;
    request.body = std::move(body);
    return request;
  };
  std::vector<Case> cases;
  {
    HttpRequest r = post("/api/receive");
    r.no_cookie = true;
    cases.push_back({"no cookie", r, 403});
    r = post("/api/unlink");
    r.cookie = "ferrolt_session=" + std::string(43, 'x');
    cases.push_back({"a forged cookie", r, 403});
    HttpRequest read;
    read.path = "/api/status";
    read.no_cookie = true;
    cases.push_back({"a read without cookie", read, 403});
    read.path = "/api/drives";
    cases.push_back({"the drives without cookie", read, 403});
    r = post("/api/receive");
    // Host and Origin are changed together so that they agree with each other. A check that only
    // compares the two would let this through; the name itself has to be refused.
    r.host = "evil.example:" + std::to_string(app.port());
    r.origin = "http://evil.example:" + std::to_string(app.port());
    cases.push_back({"a rebound name (foreign Host)", r, 403});
    HttpRequest rebound_read;
    rebound_read.path = "/api/status";
    rebound_read.host = "evil.example:" + std::to_string(app.port());
    cases.push_back({"a read under a foreign Host", rebound_read, 403});
    r = post("/api/unlink");
    // The address is the app's own and Origin matches Host again, so only the port is left to give
    // the request away.
    r.host = "127.0.0.1:1";
    r.origin = "http://127.0.0.1:1";
    cases.push_back({"another port in Host", r, 403});
    r = post("/api/photos", R"({"on":false})");
    r.origin = "http://evil.example";
    cases.push_back({"a foreign Origin", r, 403});
    r = post("/api/unlink");
    // localhost is accepted as a Host, but this request's Host is the default 127.0.0.1. Origin
    // has to equal the Host that was sent, not just be one of the app's names.
    r.origin = "http://localhost:" + std::to_string(app.port());
    cases.push_back({"an Origin that is not the Host", r, 403});
    r = post("/api/unlink");
    r.no_origin = true;
    cases.push_back({"no Origin", r, 403});
    r = post("/api/unlink");
    // Browsers send the word null as the Origin of a page without an origin of its own, such as a
    // sandboxed frame, so it must not count as a missing or harmless value.
    r.origin = "null";
    cases.push_back({"Origin null", r, 403});
    r = post("/api/receive", "{}");
    // Both Origin and content type are wrong, and the expected 403 shows that Origin is judged
    // first. The next case has only the content type wrong and gets 415.
    r.origin = "http://evil.example";
    r.content_type = "text/plain";
    cases.push_back({"a cross-site form post (text/plain)", r, 403});
    r = post("/api/unlink", "{}");
    r.content_type = "text/plain;charset=UTF-8";
    cases.push_back({"text/plain from the app's origin", r, 415});
    r = post("/api/settings", "out=/tmp/elsewhere");
    r.content_type = "application/x-www-form-urlencoded";
    cases.push_back({"a form encoding", r, 415});
    // The body is valid JSON and even holds the name of a setting, but it is an array. It must be
    // refused with 400 before any member is looked up.
    r = post("/api/settings", "[\"out\"]");
    cases.push_back({"JSON that is no object", r, 400});
    r = post("/api/settings", Json{{"out", std::string(70000, 'x')}}.dump());
    cases.push_back({"a body over the bound", r, 413});
    r = post("/api/settings", Json{{"out", std::string(70000, 'x')}}.dump());
    r.extra_headers.push_back("Transfer-Encoding: chunked");
    {
      // The same body in chunks, which would carry no length up front.
      std::string chunked;
      // Each chunk is its size in hexadecimal, a line end, the bytes and a line end. The body is
      // 70010 bytes: 70000 letters and 10 around them. That gives eight chunks headed 2000 and a
      // last one of 4474 bytes headed 117a.
      for (size_t at = 0; at < r.body.size(); at += 8192) {
        const std::string part = r.body.substr(at, 8192);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        chunked += size + part + "\r\n";
      }
      // A chunk of size 0 and an empty line end a chunked body, so the request is complete and the
      // 411 is not the answer to a broken-off one.
      r.body = chunked + "0\r\n\r\n";
      r.omit_length = true;
    }
    cases.push_back({"a chunked body", r, 411});
    HttpRequest huge_head;
    huge_head.path = "/api/status";
    // Three headers of 7009 characters each bring the head to more than 21000 bytes.
    for (char pad : {'c', 'd', 'e'})
      huge_head.extra_headers.push_back(std::string("X-Pad-") + pad + ": " +
                                        std::string(7000, pad));
    cases.push_back({"a head over the bound", huge_head, 431});
    HttpRequest get_of_post;
    // The path exists for POST only. A GET of it is answered as an unknown page, 404, while the
    // PUT and DELETE below get 405 for their method.
    get_of_post.path = "/api/unlink";
    cases.push_back({"a GET of a changing call", get_of_post, 404});
    r = post("/api/unlink");
    r.method = "PUT";
    cases.push_back({"PUT", r, 405});
    r = post("/api/unlink");
    r.method = "DELETE";
    cases.push_back({"DELETE", r, 405});
  }
  for (const Case& c : cases) {
    const HttpReply reply = app.send(c.request);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    expect_guard_headers(reply, c.name);
    // A refusal is still JSON in the app's usual form, with "ok" false and a text in "error".
    // is_object is tested first because the members may only be read from an object.
    const Json body = reply.json();
    EXPECT_TRUE(body.is_object() && body["ok"] == false && body["error"].is_string())
        << c.name << ": " << reply.body;
    EXPECT_FALSE(body.contains("linked")) << c.name << " showed data";
    // The comparison is with the one snapshot from before the loop, so the first case that fails
    // here is the one that made the change.
    EXPECT_EQ(everything(desktop), before) << c.name << " changed something";
  }

  // The same calls from the page itself do change things.
  const HttpReply started = app.post("/api/receive");
  // This is the piece that waited through all the refusals. That it is now applied shows they left
  // it in place, and that receiving was possible all along. Unlinking comes last because the
  // receive needs the link.
  EXPECT_EQ(started.json()["started"], true) << started.body;
  EXPECT_EQ(receive_outcome(app)["result"]["applied"], 1);
  EXPECT_EQ(read_file(desktop.pc.out + "/native/FerroltETS2-20261219.jsonl"), "{}\n");
  EXPECT_EQ(app.post("/api/unlink").json()["ok"], true);
  EXPECT_FALSE(exists(desktop.pc.data + "/link.json"));
}

// Follows one app from start to quit, with the browser left on. The address is rebuilt from the
// printed line and has to turn up again in the instance file, in the browser's calls and in the
// second start's output.
TEST(AppLaunch, TheLockFileIsPrivateAndASecondStartOpensTheRunningApp) {
  Desktop desktop;
  AppProcess app(desktop.app_args(true), desktop.home, desktop.fake_bin);
  ASSERT_TRUE(std::regex_match(
      app.line(), std::regex(R"(app listening http://127\.0\.0\.1:[0-9]+/#[A-Za-z0-9_-]{43})")))
      << app.line();
  const std::string address =
      "http://127.0.0.1:" + std::to_string(app.port()) + "/#" + app.secret();

  // The data folder and the file that holds the secret are the user's alone.
  const std::string instance = desktop.pc.data + "/app_instance.json";
  EXPECT_EQ(file_mode(desktop.pc.data), 0700u);
  EXPECT_EQ(file_mode(instance), 0600u);
  const Json kept = Json::parse(read_file(instance).value_or(""), nullptr, false);
  EXPECT_EQ(kept["port"], app.port());
  EXPECT_EQ(kept["secret"], app.secret());

  const auto opened_times = [&](size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::string text = desktop.opened();
      size_t seen = 0;
      for (size_t at = text.find(address); at != std::string::npos; at = text.find(address, at + 1))
        ++seen;
      if (seen >= count || std::chrono::steady_clock::now() > deadline) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  EXPECT_EQ(opened_times(1), 1u) << desktop.opened();

  // A second start only opens the browser at the running app.
  const RunResult second = run_pc({"app", "--data", desktop.pc.data, "--out", desktop.pc.out,
                                   "--relay", desktop.pc.relay.url()},
                                  desktop.home, desktop.fake_bin);
  // The second start got neither --ca nor --no-browser. It ends with status 0 and prints the first
  // app's address, with the same port and secret, so it made no app of its own.
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(second.out, "app already running " + address + "\n");
  // The record of openings keeps growing, so two is the total: one from the first start and one
  // from the second.
  EXPECT_EQ(opened_times(2), 2u) << desktop.opened();
  EXPECT_EQ(app.get("/").status, 200);

  // Closed from the page: it answers, ends, and takes its address away.
  app.open_session();
  EXPECT_EQ(app.post("/api/quit").json()["ok"], true);
  // The file is looked for only after the process has ended, since the answer to the quit call may
  // arrive before the app has cleaned up.
  EXPECT_EQ(app.wait_for_exit(), 0);
  EXPECT_FALSE(exists(instance));

  // Then a start is a new app with a new secret, and SIGTERM ends it.
  AppProcess next(desktop.app_args(), desktop.home, desktop.fake_bin);
  ASSERT_GT(next.port(), 0) << next.line();
  // The first app has ended, but its AppProcess still holds the secret it printed, so the two can
  // be compared.
  EXPECT_NE(next.secret(), app.secret());
  ::kill(next.pid(), SIGTERM);
  // A process killed by a signal has no exit status. Status 0 therefore shows that the app caught
  // SIGTERM and ended by itself.
  EXPECT_EQ(next.wait_for_exit(), 0);
}

// The marker a record leaves on the map, as the trip page draws them.
bool has_marker(const Json& record) {
  const std::string type = record.value("type", "");
  const std::string id = record.value("id", "");
  // A job counts only while active, so {"type":"job","active":false} leaves no marker, and of the
  // gameplay records only deliveries and fines do. If the trip page draws markers for other
  // records, this has to change with it.
  return type == "harsh" || type == "refuel" || (type == "job" && record.value("active", false)) ||
         (type == "gameplay" && (id == "job.delivered" || id == "player.fined"));
}

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Replays a drive into the real plugin; the event log it wrote.
std::pair<std::string, std::string> replayed_log(const TempDir& dir, const std::string& drive) {
  const std::string home = dir / "deck-home";
  // HOME points into the test's folder and XDG_DATA_HOME is removed from the environment. If it
  // stayed set, the plugin could write its log somewhere other than under .local/share in that
  // home.
  const RunResult replay =
      run(FERROLT_REPLAY_BINARY,
          {std::string(FERROLT_DRIVES_FOLDER) + "/" + drive, FERROLT_PLUGIN_LIBRARY},
          {{"HOME", home}, {"XDG_DATA_HOME", std::nullopt}});
  EXPECT_EQ(replay.status, 0) << replay.err;
  for (const auto& entry : fs::directory_iterator(home + "/.local/share/Ferrolt/logs")) {
    const std::string name = entry.path().filename();
    // An event log's name is "FerroltETS2-", eight digits and ".jsonl", which makes 12 + 8 + 6 =
    // 26 characters. Other files in the folder are passed over.
    if (name.size() == 26 && name.rfind("FerroltETS2-", 0) == 0)
      return {name, read_file(entry.path()).value_or("")};
  }
  // ADD_FAILURE marks the test as failed but does not leave it. The caller gets two empty texts
  // and stops at its own check for an empty log.
  ADD_FAILURE() << "the plugin wrote no event log";
  return {};
}

// One drive goes the whole way: replayed into a log, sent in pieces as a Deck would, received by
// the app, listed, shown and kept after unlinking. The expected values come from the log and from
// the report command, so the app is measured against them and not against itself.
TEST(AppApi, LinksReceivesAndShowsTheDrivesAsTheCommandsWouldMakeThem) {
  Desktop desktop;
  const auto [file, log] = replayed_log(desktop.pc.dir, "evening_run.drive");
  ASSERT_FALSE(log.empty());
  AppProcess app(desktop.app_args(), desktop.home, desktop.fake_bin);
  app.open_session();

  Json status = app.get("/api/status").json();
  EXPECT_EQ(status["linked"], false);
  EXPECT_EQ(status["first_run"], true);
  EXPECT_EQ(status["out"], desktop.pc.out);
  EXPECT_EQ(status["relay"], desktop.pc.relay.url());
  EXPECT_TRUE(status["device_id"].is_null());

  // Wrong codes, each with its sentence, link nothing.
  const Json bad_letter = app.post("/api/link", {{"code", "ABCDEF-GHJK-MNPQ-RSTU"}}).json();
  EXPECT_EQ(bad_letter["ok"], false);
  EXPECT_NE(bad_letter.value("error", "").find("without I, L, O and U"), std::string::npos);
  // This code is well formed, but no Deck has announced it to the relay, so the refusal comes from
  // the lookup and not from the spelling.
  const Json unknown = app.post("/api/link", {{"code", fresh_code().displayed}}).json();
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_NE(unknown.value("error", "").find("No Deck is waiting for this code"), std::string::npos)
      << unknown;
  EXPECT_FALSE(exists(desktop.pc.data + "/link.json"));

  // The Deck shows a code; the player types it in lower case without hyphens.
  const FreshCode code = fresh_code();
  // The Deck announces only the lookup and poll parts. The secret part is not in what it sends to
  // the relay; it gets to the PC only through the code the player types.
  const std::string attempt = Json{{"lookup", code.lookup}, {"poll", code.poll}}.dump();
  ASSERT_EQ(desktop.pc.relay.request("POST", "/v1/deck/pair", std::nullopt, attempt).status, 201);
  std::string typed;
  for (char c : code.lookup + code.secret) typed += static_cast<char>(std::tolower(c));
  const Json linked = app.post("/api/link", {{"code", typed}}).json();
  ASSERT_EQ(linked["ok"], true) << linked;
  // The Deck polls with the same body it announced itself with. After the link this returns its
  // device id, its token and the PC's key, which are what it needs to send pieces.
  const HttpAnswer polled =
      desktop.pc.relay.request("POST", "/v1/deck/poll", std::nullopt, attempt);
  ASSERT_EQ(polled.status, 200);
  const Json deck_side = Json::parse(polled.body);
  EXPECT_EQ(linked["device_id"], deck_side["device_id"]);
  // Receiving on its own is on once linked.
  EXPECT_EQ(linked["schedule"]["on"], true) << linked;
  EXPECT_TRUE(exists(desktop.timer_file()));
  EXPECT_NE(desktop.systemctl_calls().find("--user enable --now ferrolt-pc-receive.timer"),
            std::string::npos);

  DeckLink deck;
  deck.device_id = deck_side["device_id"];
  deck.device_token = deck_side["device_token"];
  deck.pc_key = *link::decode_pc_key(deck_side["pc_key"].get<std::string>());
  // The Deck's log in three pieces.
  const size_t third = log.size() / 3;
  // Each cut falls just after a line end, so no record is split. For a log of 900 bytes with line
  // ends at 310 and 625, the cuts are 0, 311, 626 and 900, and the pieces have 311, 315 and 274
  // bytes.
  const size_t cuts[] = {0, log.find('\n', third) + 1, log.find('\n', 2 * third) + 1, log.size()};
  // The loop number is the piece's sequence number, counted from 0 for this new link, and cuts[i]
  // is where its bytes begin in the whole log.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(desktop.pc.put(
                  deck, i,
                  log_piece("native", file, cuts[i], log.substr(cuts[i], cuts[i + 1] - cuts[i]))),
              201);
  }
  status = app.get("/api/status").json();
  EXPECT_EQ(status["linked"], true);
  EXPECT_EQ(status["waiting"]["pieces"], 3) << status;
  EXPECT_EQ(status["first_run"], false);

  EXPECT_EQ(app.post("/api/receive").json()["started"], true);
  const Json done = receive_outcome(app);
  EXPECT_EQ(done["running"], false);
  EXPECT_EQ(done["done"], 3);
  EXPECT_EQ(done["total"], 3);
  EXPECT_EQ(done["bytes"], log.size());
  EXPECT_EQ(done["result"]["ok"], true) << done;
  EXPECT_EQ(done["result"]["applied"], 3);
  EXPECT_EQ(done["result"]["waiting"], 0);
  // Byte for byte the Deck's log, and the trip page written after it.
  EXPECT_EQ(read_file(desktop.pc.out + "/native/" + file), log);
  EXPECT_TRUE(exists(desktop.pc.out + "/report.html"));
  status = app.get("/api/status").json();
  EXPECT_EQ(status["last_receive"]["applied"], 3) << status;
  EXPECT_EQ(status["receiving"], false);

  const Json list = app.get("/api/drives").json();
  ASSERT_EQ(list["drives"].size(), 1u) << list;
  EXPECT_TRUE(list["next"].is_null());
  const Json row = list["drives"][0];
  EXPECT_EQ(row["game"], "eut2");
  EXPECT_EQ(row["currency"], "EUR");
  // The day in the file name starts after the 12 characters of "FerroltETS2-". From
  // FerroltETS2-20261219.jsonl the three parts give 2026-12-19.
  EXPECT_EQ(row["day"], file.substr(12, 4) + "-" + file.substr(16, 2) + "-" + file.substr(18, 2));
  EXPECT_EQ(row["income"], 18340);
  // The list agrees with the trip page made by the command.
  const RunResult page =
      run(FERROLT_PC_BINARY, {"report", desktop.pc.out, "--out", desktop.pc.dir / "page.html"});
  const Json summary = Json::parse(page.out)["summary"];
  // The list counts in metres and the summary in kilometres, hence the factor 1000. The two need
  // to agree only within 10 m here, and within 1 s for the driving time.
  EXPECT_NEAR(row["distance_m"].get<double>(), summary["distance_km"].get<double>() * 1000, 10);
  EXPECT_NEAR(row["driving_s"].get<double>(), summary["driving_s"].get<double>(), 1);
  EXPECT_EQ(row["harsh_events"],
            summary["harsh_brakings"].get<int>() + summary["harsh_accelerations"].get<int>());
  ASSERT_TRUE(row["over_limit_share"].is_number());
  // The share is measured against limited_s and not against the whole driving time. The check
  // before this one makes sure that the row holds a number, as reading a null as a double would
  // throw.
  EXPECT_NEAR(row["over_limit_share"].get<double>(),
              summary["over_limit_s"].get<double>() / summary["limited_s"].get<double>(), 0.001);

  const HttpReply view = app.get("/api/drives/" + row["id"].get<std::string>());
  ASSERT_EQ(view.status, 200) << view.body;
  const Json drive = view.json();
  EXPECT_EQ(drive["drive"], row);
  const std::string map = drive["map_svg"], chart = drive["chart_svg"];
  size_t markers = 0, events = 0;
  size_t start = 0;
  while (start < log.size()) {
    const size_t end = log.find('\n', start);
    const Json record = Json::parse(log.substr(start, end - start), nullptr, false);
    start = end + 1;
    if (!record.is_object()) continue;
    if (has_marker(record)) ++markers;
  }
  // This keeps the next comparison from passing on a log without markers, where 0 would equal 0.
  EXPECT_GT(markers, 3u);
  EXPECT_EQ(count_of(map, "event-marker"), markers);
  for (const std::string& svg : {map, chart}) {
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    // The policy that expect_guard_headers demands allows only the app's own sources, so a browser
    // would ignore inline styles and refuse inline scripts. Drawings that relied on them would
    // look wrong in the page.
    EXPECT_EQ(svg.find("style="), std::string::npos);
    EXPECT_EQ(svg.find("<script"), std::string::npos);
  }
  std::vector<std::string> texts;
  for (const Json& event : drive["events"]) {
    ++events;
    texts.push_back(event["text"]);
  }
  // Not an equality: the list may also name events that leave no marker on the map.
  EXPECT_GE(events, markers);
  for (const char* said : {"Speed camera fine: €300", "Toll: €24"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), said), texts.end()) << said;
  }
  EXPECT_EQ(app.get("/api/drives/native~20990101~0").status, 404);
  // The first part of an id stands where "native" does in the one above. Two dots there must not
  // lead out of the folder, and are answered like a drive that does not exist.
  EXPECT_EQ(app.get("/api/drives/..~20261219~0").status, 404);

  // Unlinking forgets the link and takes the schedule away; key and drives stay.
  EXPECT_EQ(app.post("/api/unlink").json()["ok"], true);
  EXPECT_FALSE(exists(desktop.pc.data + "/link.json"));
  EXPECT_TRUE(exists(desktop.pc.data + "/key.json"));
  EXPECT_FALSE(exists(desktop.timer_file()));
  EXPECT_EQ(read_file(desktop.pc.out + "/native/" + file), log);
  EXPECT_EQ(app.get("/api/status").json()["linked"], false);
  EXPECT_EQ(app.get("/api/drives").json()["drives"].size(), 1u);
  // The command is the same function: with no link left it says so.
  const RunResult command = run(FERROLT_PC_BINARY, {"unlink", "--data", desktop.pc.data});
  EXPECT_EQ(command.out, "{\"ok\":true,\"unlinked\":false}\n");
  EXPECT_TRUE(exists(desktop.pc.data + "/key.json"));
}

TEST(AppApi, EachLinkFailureHasItsOwnSentenceAndLinksNothing) {
  Desktop desktop;
  // A second relay that runs, but whose certificate is made out to another name. The connection is
  // possible, and only the check of the certificate can stop the link.
  TestRelay other("other-server");
  AppProcess app(desktop.app_args(), desktop.home, desktop.fake_bin);
  app.open_session();
  struct Case {
    const char* name;
    std::string relay;
    const char* says;
  };
  const Case cases[] = {
      {"a relay that is down", "https://127.0.0.1:" + std::to_string(free_loopback_port()),
       "no connection could be made"},
      {"a certificate for another name", other.url(), "its certificate is not trusted"},
  };
  for (const Case& c : cases) {
    // Saving succeeds even for the relay that is down: the address is checked for its form, and
    // the connection is first tried when linking.
    ASSERT_EQ(app.post("/api/settings", {{"relay", c.relay}}).json()["ok"], true) << c.name;
    const Json answer = app.post("/api/link", {{"code", fresh_code().displayed}}).json();
    EXPECT_EQ(answer["ok"], false) << c.name;
    EXPECT_NE(answer.value("error", "").find(c.says), std::string::npos)
        << c.name << ": " << answer;
  }
  // A damaged key is named, and kept as it is.
  ASSERT_EQ(app.post("/api/settings", {{"relay", desktop.pc.relay.url()}}).json()["ok"], true);
  // The working relay was set again just before, so the key is the only thing wrong. The file is
  // valid JSON with a member of the right name, and its content alone makes it damaged.
  write_file(desktop.pc.data + "/key.json", "{\"public_key\":\"x\"}");
  const Json damaged = app.post("/api/link", {{"code", fresh_code().displayed}}).json();
  EXPECT_NE(damaged.value("error", "").find("key file"), std::string::npos) << damaged;
  EXPECT_NE(damaged.value("error", "").find("is damaged"), std::string::npos) << damaged;
  // The bytes are compared to show that the app did not put a new key in place of the damaged one.
  EXPECT_EQ(read_file(desktop.pc.data + "/key.json"), "{\"public_key\":\"x\"}");
  EXPECT_FALSE(exists(desktop.pc.data + "/link.json"));
  EXPECT_FALSE(exists(desktop.timer_file()));
}

// A drive of a few samples, `minutes` long, starting at `t0`.
std::string drive_lines(int64_t t0, const std::string& session, const char* game_id, int minutes) {
  std::string lines = "{\"t\":" + std::to_string(t0) +
                      ",\"type\":\"plugin_loaded\",\"format\":1,\"session\":\"" + session +
                      "\",\"game_id\":\"" + game_id + "\"}\n";
  // Both ends are included. Five minutes give six samples, at t0 + 1000 to t0 + 301000 ms, and the
  // unload follows at t0 + 302000. The values fit together: 25 m/s for 60 s is the 1500 m step in
  // position and the 1.5 step in odo.
  for (int i = 0; i <= minutes; ++i) {
    const int64_t t = t0 + 1000 + i * 60000;
    lines += "{\"t\":" + std::to_string(t) + ",\"type\":\"sample\",\"pos\":[" +
             std::to_string(i * 1500) + ",0," + std::to_string(i * 100) +
             "],\"spd\":25,\"lim\":25,\"odo\":" + std::to_string(1000 + i * 1.5) +
             ",\"drv\":[60,10,0,0]}\n";
  }
  return lines + "{\"t\":" + std::to_string(t0 + 2000 + minutes * 60000) +
         ",\"type\":\"plugin_unloaded\"}\n";
}

// The index is only a derived copy of the logs. Each case spoils it or changes a log behind its
// back, and the list has to follow the logs.
TEST(AppApi, TheDriveListPagesThroughTheIndexWhichIsRebuiltWhenDamagedOrStale) {
  Desktop desktop;
  desktop.pc.link();
  // Two drives a day over six days, in both games.
  const int64_t day_ms = 86400000, first_ms = 1797811200000;  // 2026-12-21
  for (int day = 0; day < 6; ++day) {
    // The last digit of the date is 1 + day, so the names run from 20261221 to 20261226. This way
    // of building them works only while that sum is a single digit.
    const std::string name = "FerroltETS2-2026122" + std::to_string(1 + day) + ".jsonl";
    const int64_t t = first_ms + day * day_ms;
    // The two drives of a day start at 01:00 and 02:00 UTC, the "ats" one later. All twelve start
    // times are different, which the strict ordering checked below depends on.
    write_file(desktop.pc.out + "/native/" + name,
               drive_lines(t + 3600000, "a" + std::to_string(day), "eut2", 5) +
                   drive_lines(t + 7200000, "b" + std::to_string(day), "ats", 3));
  }
  // A receive with nothing waiting still makes the index of what is there.
  desktop.pc.receive();
  const std::string index_path = desktop.pc.out + "/drives-index.json";
  ASSERT_TRUE(exists(index_path));
  AppProcess app(desktop.app_args(), desktop.home, desktop.fake_bin);
  app.open_session();

  const Json whole = app.get("/api/drives?limit=200").json()["drives"];
  ASSERT_EQ(whole.size(), 12u);
  for (size_t i = 1; i < whole.size(); ++i)
    EXPECT_GT(whole[i - 1]["start_ms"].get<int64_t>(), whole[i]["start_ms"].get<int64_t>());
  // Newest first: row 0 is the "ats" drive that starts at 02:00 on the last day, and row 1 is the
  // "eut2" drive of 01:00.
  EXPECT_EQ(whole[0]["game"], "ats");
  EXPECT_EQ(whole[0]["currency"], "USD");
  EXPECT_EQ(whole[0]["day"], "2026-12-26");
  EXPECT_EQ(whole[1]["currency"], "EUR");
  // Each sample has "drv":[60,10,0,0], and 10 of 60 is the share expected here. The speed equals
  // the limit in each sample, so it does not come from comparing those two.
  EXPECT_NEAR(whole[1]["over_limit_share"].get<double>(), 10.0 / 60.0, 0.001);

  // Pages of five, one after the other, give the whole list once.
  Json paged = Json::array();
  std::string next;
  // Twelve rows come as pages of 5, 5 and 2, and the third has no "next". The bound of ten pages
  // ends the loop if "next" never becomes null.
  for (int page = 0; page < 10; ++page) {
    const Json answer =
        app.get("/api/drives?limit=5" + (next.empty() ? "" : "&before=" + next)).json();
    ASSERT_EQ(answer["ok"], true) << answer;
    for (const Json& row : answer["drives"]) paged.push_back(row);
    if (answer["next"].is_null()) break;
    next = answer["next"];
  }
  // Equality covers order and content, so a row repeated or lost where two pages meet is noticed.
  EXPECT_EQ(paged, whole);
  EXPECT_EQ(app.get("/api/drives").json()["drives"].size(), 12u);  // 50 by default

  // The limits 0 and 201 lie just outside the accepted range, whose upper end 200 is used above.
  // The other queries have a number or a cursor of the wrong form, and are refused instead of
  // falling back to a default.
  for (const char* query : {"limit=0", "limit=201", "limit=ten", "limit=", "before=x",
                            "before=12.native~2026~1", "before=1.native~20261221~0'"}) {
    const HttpReply refused = app.get(std::string("/api/drives?") + query);
    EXPECT_EQ(refused.status, 400) << query << ": " << refused.body;
  }

  // However the index is damaged, the next run lists what the logs hold.
  struct Damage {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything. The index path and
    // the output folder are handed in, and the case of the grown log repeats the dates as numbers.
    void (*apply)(const std::string& index, const std::string& out);
    // The number of drives expected after this case. Changes to the logs stay for later cases: 12
    // becomes 13 when a drive is added, and 11 when the log of the first day goes with its two
    // drives.
    size_t drives;
  };
  const Damage damages[] = {
      {"missing", [](const std::string& index, const std::string&) { fs::remove(index); }, 12},
      {"garbage", [](const std::string& index, const std::string&) { write_file(index, "\x01{{"); },
       12},
      {"cut short",
       [](const std::string& index, const std::string&) {
         const std::string text = read_file(index).value_or("");
         write_file(index, text.substr(0, text.size() / 2));
       },
       12},
      {"of another version",
       [](const std::string& index, const std::string&) {
         std::string text = read_file(index).value_or("");
         // The text "v":1 is five characters long and is replaced by one of the same length, so
         // the index stays valid JSON and only its version is wrong.
         text.replace(text.find("\"v\":1"), 5, "\"v\":9");
         write_file(index, text);
       },
       12},
      {"a row damaged",
       [](const std::string& index, const std::string&) {
         std::string text = read_file(index).value_or("");
         // An opening quote is put before the number and no closing one after it, which spoils the
         // index at its first row.
         text.replace(text.find("\"start_ms\":"), 11, "\"start_ms\":\"");
         write_file(index, text);
       },
       12},
      {"stale: a log grew after it",
       [](const std::string&, const std::string& out) {
         const std::string path = out + "/native/FerroltETS2-20261226.jsonl";
         write_file(path, read_file(path).value_or("") +
                              drive_lines(1797811200000 + 5 * 86400000 + 10800000, "c", "eut2", 2));
       },
       13},
      {"stale: a log gone",
       [](const std::string&, const std::string& out) {
         fs::remove(out + "/native/FerroltETS2-20261221.jsonl");
       },
       11},
  };
  for (const Damage& damage : damages) {
    // The order is damage, receive, list. The same app keeps running through all cases, so its
    // answers have to follow the files and not a list it read earlier.
    damage.apply(index_path, desktop.pc.out);
    desktop.pc.receive();
    const Json listed = app.get("/api/drives?limit=200").json();
    ASSERT_EQ(listed["ok"], true) << damage.name << ": " << listed;
    EXPECT_EQ(listed["drives"].size(), damage.drives) << damage.name;
    EXPECT_TRUE(Json::parse(read_file(index_path).value_or(""), nullptr, false).is_object())
        << damage.name;
  }
  // The app rebuilds a missing index by itself too.
  fs::remove(index_path);
  // No receive runs between the removal and this request, so the app alone has to build the index
  // from the logs.
  EXPECT_EQ(app.get("/api/drives?limit=200").json()["drives"].size(), 11u);
  EXPECT_TRUE(exists(index_path));
}

TEST(AppApi, TheScheduleSwitchWritesAndRemovesTheTimerAndSettingsAreCheckedBeforeKept) {
  Desktop desktop;
  // This links through the fixture and not through the app's page, so the schedule that linking in
  // the app switches on is still off when the test begins.
  desktop.pc.link();
  AppProcess app(desktop.app_args(), desktop.home, desktop.fake_bin);
  app.open_session();
  EXPECT_EQ(app.get("/api/status").json()["schedule"]["on"], false);

  const Json on = app.post("/api/schedule", {{"on", true}}).json();
  EXPECT_EQ(on["ok"], true) << on;
  EXPECT_EQ(on["on"], true);
  EXPECT_TRUE(on["state"].is_string());
  EXPECT_TRUE(exists(desktop.timer_file()));
  const std::string service =
      read_file(desktop.home + "/.config/systemd/user/ferrolt-pc-receive.service").value_or("");
  EXPECT_NE(service.find("receive \"" + desktop.pc.out + "\""), std::string::npos) << service;
  EXPECT_NE(desktop.systemctl_calls().find("--user enable --now ferrolt-pc-receive.timer"),
            std::string::npos);
  EXPECT_EQ(app.get("/api/status").json()["schedule"]["on"], true);

  // A new output folder is checked, kept, and followed by the schedule.
  const std::string moved = desktop.pc.dir / "moved out";
  // The new folder's name has a space in it, so the quotes around it in the service file below are
  // needed for it to stay one argument.
  const Json changed = app.post("/api/settings", {{"out", moved}}).json();
  EXPECT_EQ(changed["ok"], true) << changed;
  EXPECT_EQ(changed["out"], moved);
  // The service file is read again and not taken from before: changing the folder has to rewrite
  // it, or the scheduled receive would go on filling the old one.
  EXPECT_NE(read_file(desktop.home + "/.config/systemd/user/ferrolt-pc-receive.service")
                .value_or("")
                .find("receive \"" + moved + "\""),
            std::string::npos);
  const Json kept = Json::parse(read_file(desktop.pc.data + "/app_settings.json").value_or(""));
  EXPECT_EQ(kept["out"], moved);
  EXPECT_EQ(kept["schedule"], true);

  // Settings that cannot work are refused, and nothing is kept.
  write_file(desktop.pc.dir / "a file", "x");
  struct Refused {
    Json request;
    const char* says;
  };
  // Each entry is a request and a part of the sentence it must be answered with. In the first, the
  // parent of the wanted folder is an ordinary file, so the folder cannot be made.
  const Refused refusals[] = {
      {{{"out", desktop.pc.dir / "a file/below"}}, "cannot be made"},
      {{{"out", ""}}, "Choose a folder"},
      {{{"relay", "http://relay.example"}}, "https://relay.example"},
      {{{"relay", "https://relay.example/path"}}, "without a path"},
      {{{"relay", "https://"}}, "https://relay.example"},
      {{{"out", 5}}, "texts"},
  };
  const std::string settings_before =
      read_file(desktop.pc.data + "/app_settings.json").value_or("");
  for (const Refused& refusal : refusals) {
    const Json answer = app.post("/api/settings", refusal.request).json();
    EXPECT_EQ(answer["ok"], false) << refusal.request;
    EXPECT_NE(answer.value("error", "").find(refusal.says), std::string::npos) << answer;
  }
  // The file is compared byte for byte with its state before the refusals, so half of a refused
  // request would be noticed as well.
  EXPECT_EQ(read_file(desktop.pc.data + "/app_settings.json"), settings_before);
  EXPECT_EQ(app.get("/api/status").json()["out"], moved);

  const Json off = app.post("/api/schedule", {{"on", false}}).json();
  EXPECT_EQ(off["ok"], true) << off;
  EXPECT_EQ(off["on"], false);
  EXPECT_FALSE(exists(desktop.timer_file()));
  EXPECT_NE(desktop.systemctl_calls().find("--user disable --now ferrolt-pc-receive.timer"),
            std::string::npos);
  EXPECT_EQ(Json::parse(read_file(desktop.pc.data + "/app_settings.json").value_or(""))["schedule"],
            false);

  // The photo switch goes to the relay, as the command's does.
  const Json photos = app.post("/api/photos", {{"on", false}}).json();
  EXPECT_EQ(photos["ok"], true) << photos;
  EXPECT_EQ(photos["photos"], false);
  EXPECT_EQ(app.get("/api/status").json()["photos"], false);
  // The text "yes" is not turned into a boolean; the request is refused with 400.
  EXPECT_EQ(app.post("/api/photos", {{"on", "yes"}}).status, 400);

  // A receive that another run holds (the schedule's) shows as running, and
  // the page starts none beside it.
  {
    // The file is created if no receive has made it yet. The test then holds its lock as another
    // run would, and the app has to learn from the lock that a receive is going on.
    const int held = ::open((desktop.pc.data + "/receive.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(app.get("/api/receive").json()["running"], true);
    EXPECT_EQ(app.get("/api/status").json()["receiving"], true);
    EXPECT_EQ(app.post("/api/receive").json()["started"], false);
    ::close(held);
    // Closing the descriptor gave the lock up, and the app sees that at once without being told.
    EXPECT_EQ(app.get("/api/receive").json()["running"], false);
  }

  // The folder is shown in the file manager.
  EXPECT_EQ(app.post("/api/open-folder").json()["ok"], true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (desktop.opened().find(moved) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The whole record is compared. The app was started with --no-browser, so the folder has to be
  // the one thing opened, and opened once.
  EXPECT_EQ(desktop.opened(), moved + "\n");
}

}  // namespace
}  // namespace ferrolt::test
