// A PostgreSQL 15 server of its own for a test: Debian's initdb makes a
// cluster in a fresh folder under /tmp and the postgres program serves it on
// a free loopback port and on a unix socket in that folder, with trust
// authentication for the user "postgres". Run as root (as CI does), the
// server runs as the user "nobody", since PostgreSQL refuses to run as root.
//
// The server is a child of the thread that started it and is told to stop
// (SIGQUIT, an immediate shutdown) when that thread ends, so a test that
// crashes leaves no server behind: start it from the test's main thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

// libpq's connection (PGconn).
struct pg_conn;

namespace ferrolt::test {

class PgCluster {
 public:
  struct Options {
    // fsync and full page writes. Tests need neither (a server that is
    // killed loses nothing committed unless the machine goes down too);
    // benchmarks want them on.
    bool durable = false;
    int max_connections = 300;
    // More server settings, each "name=value" (e.g. "shared_buffers=256MB").
    std::vector<std::string> settings;
  };

  // Why a cluster cannot be made here (PostgreSQL 15 is not installed, no
  // unprivileged user to run it as), or nothing when it can.
  static std::optional<std::string> missing();

  // Makes and starts the cluster; throws std::runtime_error when it fails.
  PgCluster();
  explicit PgCluster(const Options& options);
  // Stops the server and removes the folder.
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // The cluster of this test program, started on first use from the main
  // thread and stopped at exit; nullptr when missing() says why not.
  // FERROLT_PG_DURABLE=1 makes it durable (for benchmarks).
  static PgCluster* shared();

  int port() const { return port_; }
  const std::string& socket_dir() const { return run_dir_; }
  // postgresql://postgres@/DATABASE?host=SOCKET_DIR&port=PORT
  std::string uri(const std::string& database = "postgres") const;
  // The same over TCP on 127.0.0.1.
  std::string tcp_uri(const std::string& database = "postgres") const;

  // Makes a fresh, empty database and answers its URI (unix socket).
  std::string create_database();
  // The name of the database a URI of create_database() names.
  static std::string database_of(const std::string& uri);

  // Runs one command (or several, separated by ";") in `database`; the
  // first value of the first row the last one answers, "" when none.
  // Throws std::runtime_error when it fails.
  std::string sql(const std::string& database, const std::string& command);

  bool running() const { return pid_ > 0; }
  // An immediate shutdown, as `pg_ctl stop -m immediate`: no checkpoint,
  // connections cut; what was committed comes back on the next start.
  void stop();
  // Starts it again on the same folder and port.
  void start();
  // stop() then start(), as `pg_ctl restart -m immediate`.
  void restart();
  // What the server wrote to its log.
  std::string log() const;

 private:
  void launch();

  Options options_;
  std::string base_;     // under /tmp, so that the socket path stays short
  std::string run_dir_;  // owned by the server's user: data, socket, log
  std::string data_dir_;
  std::string log_path_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool switch_user_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
  int databases_ = 0;
};

// One connection of the test's own to a database of the cluster, whose
// commands run in turn on it: a transaction begun here stays open (and
// holds its locks) until the test ends it or the session goes away.
class PgSession {
 public:
  // Throws std::runtime_error when it cannot connect.
  PgSession(const PgCluster& cluster, const std::string& database);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // As PgCluster::sql, on this connection.
  std::string sql(const std::string& command);

 private:
  ::pg_conn* conn_ = nullptr;
};

}  // namespace ferrolt::test
