/*
 * Copies four tables from a server's SQLite files into PostgreSQL. OpenSource opens keywords.db
 * read-only, attaches customers.db as Norvane and starts a read transaction. CopyTable streams one
 * table's SELECT rows as COPY text-format lines into COPY FROM STDIN. CopyToPostgres first
 * migrates the schema, then does everything else in one PostgreSQL transaction: it refuses any
 * non-empty target, copies each table, records the row counts and sets the keyword sequence.
 */
#include "server/pg_copy.h"

#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include "server/pg_connection.h"
#include "server/pg_schema.h"

namespace tolvex::server {

namespace {

// Columns and Select must list the same number of items in the same order, because the i-th
// selected value lands in the i-th named column.
struct TTable {
  const char* Target;   // the PostgreSQL table
  const char* Source;   // the same table in the SQLite files
  const char* Columns;  // the same names on both sides
  const char* Select;   // the SQLite expressions, in that order
};

// Tables are copied in this order. customer_index reads yuaccount through ifnull, so a NULL there
// arrives as 0.
const TTable kTables[] = {
    {"customer_index", "Norvane.Customer_Index",
     "customer_id, agent_code, employee_code, customer_email, customer_tel, customer_qq, "
     "customer_msn, customer_name, customer_pw, create_time, available, lastmodify_time, "
     "stored_server_id, customer_group, product_code, last_login_time, totalonlinetime, "
     "dayonlinetime, onlineday, friend_count, total_score, can_take_score, sms_count, sms_month, "
     "option_display_remaintime, customer_yaocode, isresultyaoqing, yao_friend_count, "
     "yaoqingscore, isaddyaofrend, custaccount, jsdate, yuaccount, feemode, feeprice, isdk, "
     "jsprice",
     "customer_id, agent_code, employee_code, customer_email, customer_tel, customer_qq, "
     "customer_msn, customer_name, customer_pw, create_time, available, lastmodify_time, "
     "stored_server_id, customer_group, product_code, last_login_time, totalonlinetime, "
     "dayonlinetime, onlineday, friend_count, total_score, can_take_score, sms_count, sms_month, "
     "option_display_remaintime, customer_yaocode, isresultyaoqing, yao_friend_count, "
     "yaoqingscore, isaddyaofrend, custaccount, jsdate, ifnull(yuaccount, 0), feemode, feeprice, "
     "isdk, jsprice"},
    {"customer_fee", "Norvane.Customer_Fee",
     "feeid, agentcode, custid, custname, dscode, feedate, feemode, feeprice, feewordnum, isjs, "
     "jsprice",
     "feeid, agentcode, custid, custname, dscode, feedate, feemode, feeprice, feewordnum, isjs, "
     "jsprice"},
    {"t02", "main.t02",
     "rec_id, username, keyword1, keyword2, url, task_type, timestart, timeend, agent_id, "
     "add_count, isds, dscode, adduser, lockstarttime, mbaidudown, mbaidunum, mbaidupos, pos_now",
     "rec_id, username, keyword1, keyword2, url, task_type, timestart, timeend, agent_id, "
     "add_count, isds, dscode, adduser, lockstarttime, mbaidudown, mbaidunum, mbaidupos, pos_now"},
    {"applied_request", "main.applied_request", "customer_id, request_id, applied_at",
     "customer_id, request_id, applied_at"},
};

// One value in COPY's text format.
void AppendCopyValue(std::string& line, sqlite3_stmt* st, int column) {
  // \N is COPY's NULL marker, so an empty string still arrives as an empty value and not as NULL.
  if (sqlite3_column_type(st, column) == SQLITE_NULL) {
    line += "\\N";
    return;
  }
  // The text is fetched before the byte count so that n is the length of its UTF-8 form; numbers
  // arrive as their text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
  const int n = sqlite3_column_bytes(st, column);
  // The backslash itself is doubled, so a stored backslash followed by t is not read back as a
  // tab; a tab character becomes the two characters backslash and t.
  for (int i = 0; i < n; ++i) {
    switch (text[i]) {
      case '\\':
        line += "\\\\";
        break;
      case '\t':
        line += "\\t";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      default:
        line += text[i];
    }
  }
}

void Check(sqlite3* db, int rc, const std::string& what) {
  if (rc != SQLITE_OK) throw ECopyError(what + ": " + sqlite3_errmsg(db));
}

// The SQLite files opened read-only, the customer database attached as the server does.
std::unique_ptr<sqlite3, decltype(&sqlite3_close)> OpenSource(const std::string& folder) {
  // Both files are checked up front so that a missing one gives a plain reason instead of an open
  // or attach error.
  const std::string keywords = folder + "/keywords.db", customers = folder + "/customers.db";
  for (const std::string& f : {keywords, customers})
    if (!std::filesystem::is_regular_file(f))
      throw ECopyError("no data to copy: " + f + " is missing");
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(keywords.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  Check(db.get(), rc, "cannot open " + keywords);
  // A lock held by a running server is waited on for up to 5000 ms before a read fails as busy.
  sqlite3_busy_timeout(db.get(), 5000);
  sqlite3_stmt* attach = nullptr;
  Check(db.get(),
        sqlite3_prepare_v2(db.get(), "ATTACH DATABASE ?1 AS Norvane", -1, &attach, nullptr),
        "attach");
  // The ?mode=ro query in the URI asks for the attached file to be read-only, like the main one.
  const std::string uri = "file:" + customers + "?mode=ro";
  // SQLITE_TRANSIENT makes SQLite keep its own copy, since uri is a local string.
  sqlite3_bind_text(attach, 1, uri.c_str(), -1, SQLITE_TRANSIENT);
  const int arc = sqlite3_step(attach);
  sqlite3_finalize(attach);
  if (arc != SQLITE_DONE)
    throw ECopyError("cannot attach " + customers + ": " + sqlite3_errmsg(db.get()));
  // Both files read in one snapshot.
  Check(db.get(), sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr), "begin");
  return db;
}

int64_t CopyTable(sqlite3* source, TPgConnection& target, const TTable& t) {
  sqlite3_stmt* raw = nullptr;
  Check(
      source,
      sqlite3_prepare_v2(source, (std::string("SELECT ") + t.Select + " FROM " + t.Source).c_str(),
                         -1, &raw, nullptr),
      std::string("cannot read ") + t.Source);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> st(raw, &sqlite3_finalize);
  PGconn* c = target.Handle();
  PGresult* start =
      PQexec(c, (std::string("COPY ") + t.Target + " (" + t.Columns + ") FROM STDIN").c_str());
  // Status and message are saved before PQclear frees the result they live in.
  const bool copying = PQresultStatus(start) == PGRES_COPY_IN;
  const std::string why = PQresultErrorMessage(start);
  PQclear(start);
  if (!copying) throw EPgError(std::string("COPY ") + t.Target + ": " + why, "");
  const int columns = sqlite3_column_count(st.get());
  std::string buffer;
  int64_t rows = 0;
  // PQputCopyData returns 1 when the data is queued; an empty buffer is not sent at all.
  auto flush = [&] {
    if (!buffer.empty() && PQputCopyData(c, buffer.data(), static_cast<int>(buffer.size())) != 1)
      throw EPgError(std::string("COPY ") + t.Target + ": " + PQerrorMessage(c), "");
    buffer.clear();
  };
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    for (int i = 0; i < columns; ++i) {
      if (i) buffer += '\t';
      AppendCopyValue(buffer, st.get(), i);
    }
    buffer += '\n';
    ++rows;
    // Rows are sent in chunks of a little over 1 MiB (1 << 20 = 1048576 bytes); a chunk can exceed
    // that by at most one row.
    if (buffer.size() > (1 << 20)) flush();
  }
  if (rc != SQLITE_DONE) {
    // Ending the copy with an error message makes the server abort the COPY; its result is drained
    // so the connection is free again.
    PQputCopyEnd(c, "the source could not be read");
    PQclear(PQgetResult(c));
    throw ECopyError(std::string("cannot read ") + t.Source + ": " + sqlite3_errmsg(source));
  }
  flush();
  if (PQputCopyEnd(c, nullptr) != 1)
    throw EPgError(std::string("COPY ") + t.Target + ": " + PQerrorMessage(c), "");
  // The copy's own result, then the end of the command.
  PGresult* r;
  std::string error, state;
  // PQgetResult is called until it returns null, which libpq needs before the connection takes
  // another command; only the first failing result's message and SQLSTATE are kept.
  while ((r = PQgetResult(c)) != nullptr) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK && error.empty()) {
      error = PQresultErrorMessage(r);
      if (const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE)) state = s;
    }
    PQclear(r);
  }
  if (!error.empty()) {
    while (!error.empty() && error.back() == '\n') error.pop_back();
    throw EPgError(std::string("COPY ") + t.Target + ": " + error, state);
  }
  return rows;
}

}  // namespace

// Opening the source first means missing SQLite files fail before PostgreSQL is touched; the
// migration commits in its own transaction, ahead of the copy's.
std::vector<TCopyCount> CopyToPostgres(const std::string& folder, const std::string& url) {
  auto source = OpenSource(folder);
  TPgConnection target(url);
  MigratePostgres(target);
  std::vector<TCopyCount> counts;
  target.InTransaction([&] {
    for (const TTable& t : kTables) {
      // Every table is checked before any is copied, so one non-empty table stops the copy before
      // a single row is written.
      const int64_t there = target.Query(std::string("SELECT count(*) FROM ") + t.Target).Int(0, 0);
      if (there > 0)
        throw EPgError(std::string("the PostgreSQL database already holds ") +
                           std::to_string(there) + " row(s) in " + t.Target +
                           ": a copy goes into an empty database only",
                       "");
    }
    for (const TTable& t : kTables) {
      TCopyCount n;
      n.Table = t.Target;
      n.Source = CopyTable(source.get(), target, t);
      // Source counts the rows streamed; Target is read back inside the same transaction, so it
      // sees the copied rows.
      n.Target = target.Query(std::string("SELECT count(*) FROM ") + t.Target).Int(0, 0);
      counts.push_back(n);
    }
    // New keywords continue after the highest number copied.
    target.Exec(
        "SELECT setval('t02_rec_id_seq', greatest(coalesce((SELECT max(rec_id) FROM t02), 0), 1), "
        "(SELECT count(*) > 0 FROM t02))");
  });
  return counts;
}

}  // namespace tolvex::server
