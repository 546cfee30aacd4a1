/*
 * Wraps one libpq connection: the constructor connects and silences server notices, and each
 * statement's result passes through Checked, which turns a failure into an EPgError carrying the
 * primary message and SQLSTATE. QueryPrepared keeps a map from SQL text to a generated statement
 * name and result format, so each text is prepared once per session. Reset clears that map,
 * because the reconnected session has none of those statements. InTransaction wraps work in BEGIN
 * and COMMIT, and rolls back on any exception.
 */
#include "server/pg_connection.h"

#include <cstdlib>

namespace tolvex::server {

namespace {

// Throws unless r is a successful result; r is freed either way when it fails.
PGresult* Checked(PGconn* c, PGresult* r) {
  // A null result (out of memory or a lost connection) counts as a fatal error, so its message
  // comes from the connection instead.
  const ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return r;
  // The primary message alone ("Refused: ..." of the schema's checks), not libpq's "ERROR:  "
  // line with its details.
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  // The message is taken from the first source present: the primary field, then the result's whole
  // message, then the connection's.
  std::string message = primary ? primary : r ? PQresultErrorMessage(r) : PQerrorMessage(c);
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  std::string sqlState = state ? state : "";
  if (r) PQclear(r);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  throw EPgError(message, std::move(sqlState));
}

}  // namespace

long long TPgResult::Int(int row, int column) const {
  // strtoll gives 0 for text that is not a number, and a NULL cell's value is an empty string, so
  // NULL reads as 0.
  return std::strtoll(PQgetvalue(fResult.get(), row, column), nullptr, 10);
}

TPgConnection::TPgConnection(const std::string& url) : fConn(PQconnectdb(url.c_str()), &PQfinish) {
  if (!fConn || PQstatus(fConn.get()) != CONNECTION_OK) {
    std::string message = fConn ? PQerrorMessage(fConn.get()) : "out of memory";
    while (!message.empty() && message.back() == '\n') message.pop_back();
    throw EPgError("cannot connect to PostgreSQL: " + message, "");
  }
  // Server messages (notices) are not the caller's output.
  PQsetNoticeProcessor(
      fConn.get(), [](void*, const char*) {}, nullptr);
}

void TPgConnection::Exec(const std::string& sql) {
  PQclear(Checked(fConn.get(), PQexec(fConn.get(), sql.c_str())));
}

TPgResult TPgConnection::Query(const std::string& sql,
                               const std::vector<std::optional<std::string>>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  // A null pointer in the values array is how PQexecParams sends SQL NULL; the pointers stay valid
  // only while params lives.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  return TPgResult(
      Checked(fConn.get(), PQexecParams(fConn.get(), sql.c_str(), static_cast<int>(values.size()),
                                        nullptr, values.data(), nullptr, nullptr, 0)));
}

TPgResult TPgConnection::QueryPrepared(const std::string& sql,
                                       const std::vector<std::optional<std::string>>& params,
                                       bool (*binary)(const PGresult* description)) {
  auto known = fPrepared.find(sql);
  if (known == fPrepared.end()) {
    // Past the cap the text runs unprepared through Query, so the map never holds more than
    // kPreparedTexts entries and such results always come back as text.
    if (fPrepared.size() >= kPreparedTexts) return Query(sql, params);
    TPrepared p;
    // Names come from a counter that Reset does not rewind: s0, s1, s2 and so on.
    p.Name = "s" + std::to_string(fPreparedNames++);
    PQclear(Checked(fConn.get(), PQprepare(fConn.get(), p.Name.c_str(), sql.c_str(), 0, nullptr)));
    TPgResult described(Checked(fConn.get(), PQdescribePrepared(fConn.get(), p.Name.c_str())));
    // The callback sees the described column types, so a whole result is either binary or text.
    p.ResultFormat = binary && binary(described.Handle()) ? 1 : 0;
    known = fPrepared.emplace(sql, std::move(p)).first;
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  try {
    return TPgResult(Checked(
        fConn.get(), PQexecPrepared(fConn.get(), known->second.Name.c_str(),
                                    static_cast<int>(values.size()), values.data(), nullptr,
                                    nullptr, known->second.ResultFormat)));
  } catch (const EPgError& e) {
    // "cached plan must not change result type": a table the statement reads changed its
    // columns (a newer schema). The text is prepared afresh the next time it runs.
    if (e.SqlState() == "0A000") fPrepared.erase(known);
    throw;
  }
}

bool TPgConnection::Reset() {
  // Cleared before the reset because statements prepared on the old session do not exist on the
  // new one.
  fPrepared.clear();
  PQreset(fConn.get());
  return PQstatus(fConn.get()) == CONNECTION_OK;
}

void TPgConnection::InTransaction(const std::function<void()>& work) {
  Exec("BEGIN");
  try {
    work();
    Exec("COMMIT");
  } catch (...) {
    // The ROLLBACK result is freed without Checked, so a failed rollback cannot replace the
    // exception that is rethrown.
    PQclear(PQexec(fConn.get(), "ROLLBACK"));
    throw;
  }
}

}  // namespace tolvex::server
