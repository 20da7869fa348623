/*
 * Runs a throwaway PostgreSQL server in a temporary folder that is removed at the end.
 * Construction runs initdb as a child process, picks a port and launches the server as a second
 * child; a later start launches it again with the same port and data, so URIs already handed out
 * stay valid. The process id is the shared state: it is -1 while no server is owned, and stopping
 * reaps the child before resetting it. SQL runs either on a connection opened for a single command
 * or on a session that keeps its own.
 */
#include "pg_cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace ferrolt::test {
namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

std::string program(const char* name) {
  return std::string(kBin) + "/" + name;
}

// Forks a child that becomes the given user, writes to `log_path` and runs
// `args`. With `die_with_parent` it gets SIGQUIT when this thread ends.
pid_t spawn_as(const std::vector<std::string>& args, bool switch_user, uid_t uid, gid_t gid,
               const std::string& log_path, bool die_with_parent) {
  // The argument array is built before the fork because the child must not allocate memory:
  // another thread may have held the allocator's lock at that moment. execv wants writable
  // pointers, hence the copy.
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;
  // The child: only calls that are safe after fork in a threaded process.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int null = ::open("/dev/null", O_RDONLY);
  // The log was opened before the change of user, so the program writes through an inherited
  // descriptor and needs no rights to the file itself. Exit code 126 means the setup failed, 127
  // that the program could not be run.
  if (log < 0 || null < 0) ::_exit(126);
  ::dup2(null, 0);
  ::dup2(log, 1);
  ::dup2(log, 2);
  // The groups go first: once the user id is given up, the process may no longer change them.
  if (switch_user) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(126);
    }
  }
  // Set after the change of user, which would clear it.
  if (die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
    // If the parent ended between the fork and prctl, its death signal will not come; a changed
    // parent id shows that.
    if (::getppid() != parent) ::_exit(126);
  }
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGQUIT, signal 3, gives 131.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string percent_encoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned, since a negative value would index kHex out of range. For example
  // "/" is 0x2F, so 2 and 15 select "%2F".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PgCluster::missing() {
  for (const char* name : {"initdb", "postgres"}) {
    if (::access(program(name).c_str(), X_OK) != 0) {
      return "PostgreSQL 15 is not installed (no " + program(name) +
             "): apt-get install "
             "postgresql-15";
    }
  }
  if (::geteuid() == 0 && ::getpwnam("nobody") == nullptr) {
    return std::string("running as root, and there is no user \"nobody\" to run PostgreSQL as");
  }
  return std::nullopt;
}

PgCluster::PgCluster() : PgCluster(Options()) {}

PgCluster::PgCluster(const Options& options) : options_(options) {
  if (const auto why = missing()) throw std::runtime_error(*why);
  std::string pattern = "/tmp/ferrolt-pg-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern then holds the real name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  base_ = pattern;
  run_dir_ = base_ + "/run";
  data_dir_ = run_dir_ + "/data";
  log_path_ = run_dir_ + "/postgres.log";
  if (::mkdir(run_dir_.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + run_dir_);
  if (::geteuid() == 0) {
    // missing() has already made sure that this user exists, so the pointer is not null.
    const passwd* nobody = ::getpwnam("nobody");
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    switch_user_ = true;
    // The server's user passes through the base folder into its own.
    ::chmod(base_.c_str(), 0711);
    if (::chown(run_dir_.c_str(), uid_, gid_) != 0) {
      throw std::runtime_error("cannot hand " + run_dir_ + " to nobody");
    }
  }
  const pid_t initdb =
      spawn_as({program("initdb"), "-D", data_dir_, "-U", "postgres", "-A", "trust", "--locale=C",
                "-E", "UTF8", "--no-sync", "--no-instructions"},
               switch_user_, uid_, gid_, log_path_, false);
  if (wait_child(initdb) != 0) {
    // The log lies inside the folder and has to be read before that is removed. The removal is
    // done here because the destructor does not run when the constructor throws.
    const std::string said = log();
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
    throw std::runtime_error("initdb failed: " + said);
  }
  // A port taken between choosing and binding it is chosen again.
  for (int attempt = 0;; ++attempt) {
    port_ = free_loopback_port();
    try {
      launch();
      return;
    } catch (const std::runtime_error&) {
      // The fifth failure is final. Any failed launch is tried again, not only one caused by a
      // taken port.
      if (attempt == 4) {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
        throw;
      }
    }
  }
}

PgCluster::~PgCluster() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(base_, ignored);
}

PgCluster* PgCluster::shared() {
  if (missing()) return nullptr;
  // Built on the first call that finds PostgreSQL installed, and destroyed at normal program exit,
  // which stops the server. If construction throws, the next call tries again.
  static std::unique_ptr<PgCluster> cluster = [] {
    Options options;
    const char* durable = std::getenv("FERROLT_PG_DURABLE");
    options.durable = durable != nullptr && std::string_view(durable) == "1";
    return std::make_unique<PgCluster>(options);
  }();
  return cluster.get();
}

std::string PgCluster::uri(const std::string& database) const {
  // The host part is left empty and the socket folder is given as a parameter, so connections go
  // through the Unix socket. Its slashes must be encoded to fit there.
  return "postgresql://postgres@/" + database + "?host=" + percent_encoded(run_dir_) +
         "&port=" + std::to_string(port_);
}

std::string PgCluster::tcp_uri(const std::string& database) const {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PgCluster::create_database() {
  const std::string name =
      "relay_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  sql("postgres", "CREATE DATABASE " + name);
  return uri(name);
}

std::string PgCluster::database_of(const std::string& uri) {
  const std::size_t slash = uri.find("@/");
  const std::size_t mark = uri.find('?');
  if (slash == std::string::npos || mark == std::string::npos) return "";
  return uri.substr(slash + 2, mark - slash - 2);
}

namespace {

PGconn* connect_to(const std::string& uri) {
  PGconn* conn = PQconnectdb(uri.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish, which is needed even
    // after a failed attempt.
    const std::string why = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("cannot connect to the test database: " + why);
  }
  return conn;
}

// Runs `command` on `conn`: the first value of the first row the last
// statement answers, "" when none; throws when it fails.
std::string run_sql(PGconn* conn, const std::string& command) {
  PGresult* result = PQexec(conn, command.c_str());
  const ExecStatusType status = PQresultStatus(result);
  std::string value;
  std::string error;
  if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && PQnfields(result) > 0) {
    // The value is owned by the result and is copied before PQclear. An SQL NULL also reads as "".
    value = PQgetvalue(result, 0, 0);
  } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    error = PQresultErrorMessage(result);
  }
  PQclear(result);
  if (!error.empty()) throw std::runtime_error(command + ": " + error);
  return value;
}

}  // namespace

std::string PgCluster::sql(const std::string& database, const std::string& command) {
  // Each call has its own connection, so temporary tables and session settings do not last to the
  // next one; PgSession is for those.
  PGconn* conn = connect_to(uri(database));
  try {
    std::string value = run_sql(conn, command);
    PQfinish(conn);
    return value;
  } catch (...) {
    PQfinish(conn);
    throw;
  }
}

PgSession::PgSession(const PgCluster& cluster, const std::string& database)
    : conn_(connect_to(cluster.uri(database))) {}

PgSession::~PgSession() {
  PQfinish(conn_);
}

std::string PgSession::sql(const std::string& command) {
  return run_sql(conn_, command);
}

void PgCluster::launch() {
  std::vector<std::string> args{program("postgres"),
                                "-D",
                                data_dir_,
                                "-p",
                                std::to_string(port_),
                                "-k",
                                run_dir_,
                                "-c",
                                "listen_addresses=127.0.0.1",
                                "-c",
                                "max_connections=" + std::to_string(options_.max_connections),
                                "-c",
                                "shared_buffers=32MB"};
  if (!options_.durable) {
    args.insert(args.end(), {"-c", "fsync=off", "-c", "full_page_writes=off"});
  }
  // The caller's settings come last because the server lets a later -c override an earlier one.
  for (const std::string& setting : options_.settings) args.insert(args.end(), {"-c", setting});
  // The server gets SIGQUIT when the thread that launched it ends, so that thread has to live as
  // long as the server is needed.
  pid_ = spawn_as(args, switch_user_, uid_, gid_, log_path_, true);
  const std::string ping = uri("postgres");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (PQping(ping.c_str()) != PQPING_OK) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      // If waitpid has just reaped the server, the process id is gone and this test fails. After a
      // timeout the server is still there and must be ended and reaped.
      if (::kill(pid_, 0) == 0) {
        ::kill(pid_, SIGQUIT);
        wait_child(pid_);
      }
      pid_ = -1;
      throw std::runtime_error("PostgreSQL did not start: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// SIGQUIT asks for an immediate shutdown without a checkpoint, so the next start goes through
// crash recovery. Calling this with no server running does nothing.
void PgCluster::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGQUIT);
  wait_child(pid_);
  pid_ = -1;
  // The server's children end on their own once it is gone; the next start
  // waits for the old socket and lock files to be free.
}

void PgCluster::start() {
  if (running()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    try {
      launch();
      return;
    } catch (const std::runtime_error&) {
      // Backends of the old server may still hold the shared memory for a moment.
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

void PgCluster::restart() {
  stop();
  start();
}

std::string PgCluster::log() const {
  return read_file(log_path_).value_or("");
}

}  // namespace ferrolt::test
