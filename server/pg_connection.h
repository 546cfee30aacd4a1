// A connection to PostgreSQL through libpq, and its results. Resource types: one owner each, not
// copyable. A connection is used by one thread at a time (libpq's rule); separate connections may
// be used from separate threads.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/core/exception.h"

namespace tolvex::server {

// A failed PostgreSQL call. SqlState() is the five-character SQLSTATE when the server sent one
// ("40001" for a serialization failure, "42501" for a refused right), else empty.
class EPgError : public Exception {
 public:
  EPgError(const std::string& message, std::string sqlState)
      : Exception(message), fSqlState(std::move(sqlState)) {}
  const std::string& SqlState() const { return fSqlState; }

 private:
  std::string fSqlState;
};

// One statement's result rows, as text (libpq's text format) unless asked for in binary form.
class TPgResult {
 public:
  explicit TPgResult(PGresult* r) : fResult(r, &PQclear) {}
  int Rows() const { return PQntuples(fResult.get()); }
  int Columns() const { return PQnfields(fResult.get()); }
  bool IsNull(int row, int column) const { return PQgetisnull(fResult.get(), row, column) != 0; }
  std::string Text(int row, int column) const { return PQgetvalue(fResult.get(), row, column); }
  long long Int(int row, int column) const;
  const PGresult* Handle() const { return fResult.get(); }

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> fResult;
};

class TPgConnection {
 public:
  // Connects to url (postgresql://...); throws EPgError with the server's or libpq's reason.
  explicit TPgConnection(const std::string& url);
  TPgConnection(const TPgConnection&) = delete;
  TPgConnection& operator=(const TPgConnection&) = delete;

  // Runs one or more statements without parameters; throws EPgError on the first that fails.
  void Exec(const std::string& sql);
  // Runs one statement with text parameters ($1, $2, ...; std::nullopt is NULL).
  TPgResult Query(const std::string& sql,
                  const std::vector<std::optional<std::string>>& params = {});

  // Runs one of the caller's fixed statement texts with text parameters, as a statement prepared
  // on this connection the first time the text is run (named, described; at most kPreparedTexts
  // texts, further ones run unprepared). The result is in binary form when binary says so of the
  // statement's described result (its column types), else in text form.
  TPgResult QueryPrepared(const std::string& sql,
                          const std::vector<std::optional<std::string>>& params,
                          bool (*binary)(const PGresult* description) = nullptr);
  static constexpr size_t kPreparedTexts = 256;

  // Opens the connection again after it broke; what was prepared on it is forgotten.
  bool Reset();

  // Runs work in one transaction: committed when it returns, rolled back when it throws (the
  // exception goes on).
  void InTransaction(const std::function<void()>& work);

  PGconn* Handle() const { return fConn.get(); }

 private:
  struct TPrepared {
    std::string Name;
    int ResultFormat = 0;  // 0 text, 1 binary
  };
  std::unique_ptr<PGconn, decltype(&PQfinish)> fConn;
  std::unordered_map<std::string, TPrepared> fPrepared;
  uint64_t fPreparedNames = 0;  // names are never reused within a connection's life
};

}  // namespace tolvex::server
