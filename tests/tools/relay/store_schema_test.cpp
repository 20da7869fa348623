// The schema version: a new database gets the current one, an older one is
// upgraded with its content kept, a newer one is refused with a message.
#include <sqlite3.h>

#include <thread>

#include "store_fixture.h"

namespace ferrolt::relay {
namespace {

// The layout of the first SQLite relays, which kept no version table.
constexpr const char* kSqliteVersion1 = R"sql(
CREATE TABLE attempts (lookup TEXT PRIMARY KEY, poll_digest BLOB NOT NULL,
  created_ms INTEGER NOT NULL, device_id INTEGER, pc_key TEXT, key_mac TEXT);
CREATE TABLE devices (id INTEGER PRIMARY KEY AUTOINCREMENT,
  pc_token_digest BLOB NOT NULL UNIQUE, device_token_digest BLOB UNIQUE,
  photos INTEGER NOT NULL DEFAULT 1, linked_ms INTEGER NOT NULL);
CREATE TABLE pieces (device_id INTEGER NOT NULL REFERENCES devices(id),
  seq INTEGER NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL, content BLOB,
  waiting INTEGER NOT NULL, stored_ms INTEGER NOT NULL, UNIQUE (device_id, seq));
PRAGMA user_version = 1;
)sql";

// The first PostgreSQL layout.
constexpr const char* kPostgresqlVersion1 = R"sql(
CREATE TABLE schema_version (version bigint NOT NULL);
INSERT INTO schema_version VALUES (1);
CREATE TABLE attempts (lookup text PRIMARY KEY, poll_digest bytea NOT NULL,
  created_ms bigint NOT NULL, device_id bigint, pc_key text, key_mac text);
CREATE TABLE device_ids (last_id bigint NOT NULL);
INSERT INTO device_ids VALUES (0);
CREATE TABLE devices (id bigint PRIMARY KEY, pc_token_digest bytea NOT NULL UNIQUE,
  device_token_digest bytea UNIQUE, photos boolean NOT NULL DEFAULT true,
  linked_ms bigint NOT NULL);
CREATE TABLE pieces (device_id bigint NOT NULL REFERENCES devices (id), seq bigint NOT NULL,
  size bigint NOT NULL, sha256 text NOT NULL, content bytea, waiting boolean NOT NULL,
  stored_ms bigint NOT NULL, PRIMARY KEY (device_id, seq));
)sql";

std::string hex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void sqlite_exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(done, SQLITE_OK) << message;
}

std::string sqlite_value(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

// What the older relay left: a device with a waiting and an acknowledged
// piece.
std::string old_content(bool postgresql) {
  auto blob = [&](const std::string& hex_text) {
    return postgresql ? "'\\x" + hex_text + "'::bytea" : "X'" + hex_text + "'";
  };
  const std::string yes = postgresql ? "true" : "1";
  const std::string no = postgresql ? "false" : "0";
  return "INSERT INTO devices (id, pc_token_digest, device_token_digest, linked_ms) VALUES (1, " +
         blob(hex(sha256("pc"))) + ", " + blob(hex(sha256("device"))) +
         ", 5000);"
         "INSERT INTO pieces VALUES (1, 0, 5, '" +
         sha256_hex("hello") + "', " + blob("68656c6c6f") + ", " + yes +
         ", 6000);"
         "INSERT INTO pieces VALUES (1, 1, 3, '" +
         sha256_hex("old") + "', NULL, " + no + ", 7000);";
}

// The old content reads as before, and the new columns start sensibly.
void expect_old_content_kept(Store& store) {
  EXPECT_EQ(*store.device_of_pc_token(sha256("pc"), 5000), std::optional<int64_t>(1));
  EXPECT_EQ(*store.device_of_device_token(sha256("device"), 5000), std::optional<int64_t>(1));
  StoreResult<std::optional<Piece>> piece = store.waiting_piece(1, 0);
  ASSERT_TRUE(piece && *piece) << (piece ? "none" : piece.error());
  EXPECT_EQ((*piece)->content, "hello");
  EXPECT_EQ(store.device_status(1)->waiting_bytes, 5);
  EXPECT_EQ(*store.acknowledge(1, 1, sha256_hex("old")), AckOutcome::Acknowledged);
  // Linked at 5000, so not seen since; acknowledged records date from their storing.
  EXPECT_EQ(*store.purge_acknowledged(6999, 10), 0);
  EXPECT_EQ(*store.purge_acknowledged(7001, 10), 1);
  EXPECT_EQ(*store.put_piece(1, 0, "hello", sha256_hex("hello"), 8000, 5), PutOutcome::Replaced);
  EXPECT_EQ(*store.put_piece(1, 2, "x", sha256_hex("x"), 8000, 5), PutOutcome::OverQuota);
}

TEST(SqliteSchema, ANewDatabaseGetsTheCurrentVersion) {
  test::TempDir dir;
  const std::string path = dir / "relay.db";
  ASSERT_TRUE(open_sqlite_store(path));
  EXPECT_EQ(sqlite_value(path, "SELECT version FROM schema_version"),
            std::to_string(kSchemaVersion));
  EXPECT_EQ(sqlite_value(path, "SELECT COUNT(*) FROM schema_version"), "1");
  // Opening it again changes nothing.
  ASSERT_TRUE(open_sqlite_store(path));
  EXPECT_EQ(sqlite_value(path, "SELECT COUNT(*) FROM schema_version"), "1");
}

TEST(SqliteSchema, ADatabaseOfTheFirstLayoutIsUpgradedWithItsContent) {
  test::TempDir dir;
  const std::string path = dir / "relay.db";
  sqlite_exec(path, kSqliteVersion1);
  sqlite_exec(path, old_content(false));
  Result<std::unique_ptr<Store>> opened = open_sqlite_store(path);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(sqlite_value(path, "SELECT version FROM schema_version"),
            std::to_string(kSchemaVersion));
  expect_old_content_kept(**opened);
  ASSERT_TRUE((*opened)->register_attempt("ABCDEF", sha256("p"), 9000, 0));
  EXPECT_EQ((*opened)->link_attempt("ABCDEF", "k", "m", sha256("pc2"), 9000, 0)->device_id, 2);
}

TEST(SqliteSchema, ANewerSchemaIsRefused) {
  test::TempDir dir;
  const std::string path = dir / "relay.db";
  ASSERT_TRUE(open_sqlite_store(path));
  sqlite_exec(path, "UPDATE schema_version SET version = " + std::to_string(kSchemaVersion + 1));
  Result<std::unique_ptr<Store>> opened = open_sqlite_store(path);
  ASSERT_FALSE(opened);
  const std::string newer = "schema version " + std::to_string(kSchemaVersion + 1) +
                            ", newer than this relay's (" + std::to_string(kSchemaVersion) + ")";
  EXPECT_NE(opened.error().find(newer), std::string::npos) << opened.error();
}

class PostgresqlSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = test::PgCluster::shared();
    if (cluster_ == nullptr) GTEST_SKIP() << *test::PgCluster::missing();
    uri_ = cluster_->create_database();
    name_ = test::PgCluster::database_of(uri_);
  }
  test::PgCluster* cluster_ = nullptr;
  std::string uri_;
  std::string name_;
};

TEST_F(PostgresqlSchema, NodesStartingTogetherCreateTheCurrentVersionOnce) {
  std::vector<std::thread> nodes;
  std::vector<std::string> errors(6);
  for (int i = 0; i < 6; ++i) {
    nodes.emplace_back([&, i] {
      Result<std::unique_ptr<Store>> opened = open_postgresql_store(uri_, StoreOptions{2});
      if (!opened) errors[i] = opened.error();
    });
  }
  for (std::thread& node : nodes) node.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  EXPECT_EQ(cluster_->sql(name_, "SELECT version FROM schema_version"),
            std::to_string(kSchemaVersion));
  EXPECT_EQ(cluster_->sql(name_, "SELECT COUNT(*) FROM schema_version"), "1");
}

TEST_F(PostgresqlSchema, AnOlderVersionIsUpgradedWithItsContent) {
  cluster_->sql(name_, kPostgresqlVersion1);
  cluster_->sql(name_, old_content(true) + "UPDATE device_ids SET last_id = 1;");
  Result<std::unique_ptr<Store>> opened = open_postgresql_store(uri_, StoreOptions{2});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(cluster_->sql(name_, "SELECT version FROM schema_version"),
            std::to_string(kSchemaVersion));
  expect_old_content_kept(**opened);
  ASSERT_TRUE((*opened)->register_attempt("ABCDEF", sha256("p"), 9000, 0));
  EXPECT_EQ((*opened)->link_attempt("ABCDEF", "k", "m", sha256("pc2"), 9000, 0)->device_id, 2);
}

TEST_F(PostgresqlSchema, ANewerSchemaIsRefused) {
  ASSERT_TRUE(open_postgresql_store(uri_, StoreOptions{1}));
  cluster_->sql(name_, "UPDATE schema_version SET version = " + std::to_string(kSchemaVersion + 1));
  Result<std::unique_ptr<Store>> opened = open_postgresql_store(uri_, StoreOptions{1});
  ASSERT_FALSE(opened);
  const std::string newer = "schema version " + std::to_string(kSchemaVersion + 1) +
                            ", newer than this relay's (" + std::to_string(kSchemaVersion) + ")";
  EXPECT_NE(opened.error().find(newer), std::string::npos) << opened.error();
}

TEST_F(PostgresqlSchema, APasswordInTheUriNeverShowsInAMessage) {
  const std::string port = std::to_string(cluster_->port());
  for (const std::string& uri :
       {"postgresql://postgres:s3cretpw@127.0.0.1:" + port + "/no_such_database",
        "postgres://postgres@127.0.0.1:" + port + "/no_such_database?password=s3cretpw",
        std::string(
            "postgresql://postgres:s3cretpw@127.0.0.1:1/x?%70assword=s3cretpw&sslmode=disable")}) {
    Result<std::unique_ptr<Store>> opened = open_store(uri, StoreOptions{1});
    ASSERT_FALSE(opened) << uri;
    EXPECT_EQ(opened.error().find("s3cretpw"), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find("cannot reach the database postgres"), std::string::npos)
        << opened.error();
  }
}

TEST(StoreUri, PasswordsAreTakenOutOfUris) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://u:pw@db.example:5432/relay", "postgresql://u@db.example:5432/relay"},
      {"postgres://u:p%40w@h/d?sslmode=require&password=x", "postgres://u@h/d?sslmode=require"},
      {"postgresql:///relay?host=/run/pg&%70assword=x&port=5",
       "postgresql:///relay?host=/run/pg&port=5"},
      {"postgresql://h", "postgresql://h"},
      {"postgresql://a:b@c@h/d", "postgresql://a@h/d"},
  };
  for (const auto& [uri, redacted] : cases) EXPECT_EQ(redact_uri(uri), redacted);
  EXPECT_TRUE(is_postgresql_uri("postgresql://h/d"));
  EXPECT_TRUE(is_postgresql_uri("postgres://h/d"));
  EXPECT_FALSE(is_postgresql_uri("/var/lib/ferrolt/relay.db"));
  EXPECT_FALSE(is_postgresql_uri("postgresql.db"));
}

}  // namespace
}  // namespace ferrolt::relay
