// The PostgreSQL store's use of libpq, apart from its statements: bound
// parameters, results in binary format, one pooled connection, and a
// session that runs one call's statements and transaction on it and tells
// what went wrong (the connection broke, possibly after a change; the
// database cannot serve now; a conflict worth running again). Only
// pg_store.cpp and pg_statements.h include it.
#pragma once

#include <endian.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace ferrolt::relay::pg {

// A statement prepared once per connection under its name.
struct Sql {
  const char* name;
  const char* text;
};

// Bound parameters: numbers and texts as text, bytes as binary.
class Params {
 public:
  Params& add(int64_t value) { return add_owned(std::to_string(value)); }
  Params& add(bool value) { return add_owned(value ? "t" : "f"); }
  // Texts of ours or checked by the caller: never holding a NUL byte.
  Params& add(std::string_view text) { return add_owned(std::string(text)); }
  // Points at the caller's bytes, which must outlive the call.
  Params& add_bytes(std::string_view bytes) {
    values_.push_back(bytes.empty() ? "" : bytes.data());
    lengths_.push_back(static_cast<int>(bytes.size()));
    formats_.push_back(1);
    return *this;
  }
  Params& add(const Digest& digest) {
    return add_bytes(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  }

  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  Params& add_owned(std::string text) {
    owned_.push_back(std::move(text));
    values_.push_back(owned_.back().c_str());
    lengths_.push_back(0);
    formats_.push_back(0);
    return *this;
  }

  std::deque<std::string> owned_;  // stable addresses as it grows
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// A result in binary format.
class Rows {
 public:
  explicit Rows(PGresult* result) : result_(result, PQclear) {}
  int count() const { return PQntuples(result_.get()); }
  bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  std::string bytes_at(int row, int column) const {
    return std::string(PQgetvalue(result_.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
  }
  // bigint, integer, smallint or boolean.
  int64_t int_at(int row, int column) const {
    const char* data = PQgetvalue(result_.get(), row, column);
    switch (PQgetlength(result_.get(), row, column)) {
      case 8: {
        uint64_t value;
        std::memcpy(&value, data, 8);
        return static_cast<int64_t>(be64toh(value));
      }
      case 4: {
        uint32_t value;
        std::memcpy(&value, data, 4);
        return static_cast<int32_t>(be32toh(value));
      }
      case 2: {
        uint16_t value;
        std::memcpy(&value, data, 2);
        return static_cast<int16_t>(be16toh(value));
      }
      case 1:
        return data[0] != 0;
      default:
        return 0;
    }
  }
  PGresult* raw() const { return result_.get(); }
  int64_t affected() const {
    const char* tuples = PQcmdTuples(result_.get());
    return tuples[0] ? std::stoll(tuples) : 0;
  }

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

// SQLSTATEs meaning that the database is not there to answer: connection
// exceptions, shutdown and start-up, too many connections, a read-only
// standby.
inline bool means_unavailable(const std::string& state) {
  return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03" ||
         state == "53300" || state == "25006";
}

// Serialisation failures and deadlocks: the transaction was rolled back and
// may simply run again.
inline bool worth_repeating(const std::string& state) {
  return state == "40001" || state == "40P01";
}

struct Connection {
  PGconn* conn = nullptr;
  std::set<std::string> prepared;

  ~Connection() { drop(); }
  void drop() {
    if (conn) PQfinish(conn);
    conn = nullptr;
    prepared.clear();
  }
  // An idle connection has nothing to say: anything readable is the server
  // going away (a termination notice, the end of the stream).
  bool looks_alive() {
    if (!conn || PQstatus(conn) != CONNECTION_OK) return false;
    pollfd ready{PQsocket(conn), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return true;
    if (PQconsumeInput(conn) == 0 || PQstatus(conn) != CONNECTION_OK) return false;
    while (PGnotify* notice = PQnotifies(conn)) PQfreemem(notice);
    return !PQisBusy(conn);
  }
};

// One call's use of a connection: statements, the transaction, and what
// went wrong.
class Session {
 public:
  explicit Session(Connection& connection) : c_(connection) {}

  // Nothing on failure; the flags below then tell what happened. A
  // statement that writes on its own (outside a transaction) and would do
  // harm when repeated passes `uncertain_if_lost`.
  std::optional<Rows> run(const Sql& sql, const Params& params, bool uncertain_if_lost = false) {
    if (!c_.prepared.count(sql.name)) {
      Rows prepared(PQprepare(c_.conn, sql.name, sql.text, params.count(), nullptr));
      if (!check(prepared, PGRES_COMMAND_OK, false)) return std::nullopt;
      c_.prepared.insert(sql.name);
    }
    Rows rows(PQexecPrepared(c_.conn, sql.name, params.count(), params.values(), params.lengths(),
                             params.formats(), 1));
    if (!check(rows, PGRES_TUPLES_OK, uncertain_if_lost)) return std::nullopt;
    return rows;
  }

  bool begin() {
    if (!simple("BEGIN", false)) return false;
    in_transaction_ = true;
    return true;
  }
  // Whether COMMIT reached the database is unknown when the connection
  // breaks on it.
  bool commit() {
    in_transaction_ = false;
    Rows rows(PQexec(c_.conn, "COMMIT"));
    if (!check(rows, PGRES_COMMAND_OK, true)) return false;
    // The COMMIT of a failed transaction answers ROLLBACK.
    if (std::strcmp(PQcmdStatus(rows.raw()), "COMMIT") != 0) {
      message_ = "the transaction was rolled back";
      return false;
    }
    return true;
  }
  // Rolls back a transaction that the call left open.
  void finish() {
    if (!in_transaction_) return;
    in_transaction_ = false;
    if (lost_ || !c_.conn) return;
    Rows rows(PQexec(c_.conn, "ROLLBACK"));
    if (PQresultStatus(rows.raw()) != PGRES_COMMAND_OK) lost_ = true;
  }

  StoreError failure() const { return StoreError{StoreErrorKind::Failed, "storage: " + message_}; }
  const std::string& message() const { return message_; }
  // The connection broke.
  bool lost() const { return lost_; }
  // It broke where the change may have been made.
  bool uncertain() const { return uncertain_; }
  // The database rolled the transaction back for a conflict.
  bool repeatable() const { return repeat_; }
  // The database says it cannot serve now.
  bool unavailable() const { return unavailable_; }

 private:
  bool simple(const char* sql, bool uncertain_if_lost) {
    Rows rows(PQexec(c_.conn, sql));
    return check(rows, PGRES_COMMAND_OK, uncertain_if_lost);
  }

  bool check(const Rows& rows, ExecStatusType wanted, bool uncertain_if_lost) {
    const ExecStatusType status = rows.raw() ? PQresultStatus(rows.raw()) : PGRES_FATAL_ERROR;
    if (status == wanted || (wanted == PGRES_TUPLES_OK && status == PGRES_COMMAND_OK)) return true;
    const char* state = rows.raw() ? PQresultErrorField(rows.raw(), PG_DIAG_SQLSTATE) : nullptr;
    const std::string sqlstate = state ? state : "";
    const char* text = rows.raw() ? PQresultErrorMessage(rows.raw()) : "";
    message_ = text && *text ? text : PQerrorMessage(c_.conn);
    while (!message_.empty() && (message_.back() == '\n' || message_.back() == ' ')) {
      message_.pop_back();
    }
    // The server gives every error of its own a SQLSTATE; one without is
    // libpq's, about the connection (it may not have marked it bad yet).
    if (PQstatus(c_.conn) != CONNECTION_OK || sqlstate.empty()) {
      lost_ = true;
      uncertain_ = uncertain_if_lost;
    } else if (means_unavailable(sqlstate)) {
      unavailable_ = true;
    } else if (worth_repeating(sqlstate)) {
      repeat_ = true;
    }
    return false;
  }

  Connection& c_;
  bool in_transaction_ = false;
  bool lost_ = false;
  bool uncertain_ = false;
  bool repeat_ = false;
  bool unavailable_ = false;
  std::string message_;
};

}  // namespace ferrolt::relay::pg
