/*
 * Confines statements run on behalf of a logged-in customer on one SQLite connection. The
 * constructor registers SQL functions and temporary views and triggers that limit rows to the
 * current customer, and installs an authorizer and a progress handler; all of these share one
 * TContext through a user-data pointer. RunAs sets the customer and a deadline in that context and
 * opens a transaction, and work prepares its statements through Statement while the authorizer
 * checks them. On a writer, RunAs then compares the drop in balance with the point cards owed for
 * keywords added or extended, as recorded in s_charge, records the request id and commits; on any
 * failure it rolls back. Every step holds the database's recursive lock.
 */
#include "server/session_guard.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <set>
#include <string_view>
#include <vector>

#include "platform/text/date_time.h"
#include "server/sql_dialect.h"

namespace tolvex::server {

namespace {

// One point card is owed for each started period of this many days.
constexpr double kDaysPerCard = 30.0;

// Lowercases byte by byte through unsigned char, so bytes above 0x7f do not reach tolower as
// negative values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// NULL gives false. Integers and reals are taken as a date-time number as they stand, and any
// other type is read as text and parsed.
bool ValueToDateTime(sqlite3_value* v, double& out) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return false;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      out = sqlite3_value_double(v);  // a TDateTime number
      return true;
    default: {
      const unsigned char* text = sqlite3_value_text(v);
      return text &&
             ParseStoredDateTime(std::string_view(reinterpret_cast<const char*>(text),
                                                  static_cast<size_t>(sqlite3_value_bytes(v))),
                                 out);
    }
  }
}

// Started periods of 30 days in a span of days (a span a hair short of whole periods is whole).
int64_t Periods(double days) {
  // A span of 0 days or less costs nothing. Otherwise 30 days gives ceil(1 - 1e-6) = 1, 31 days
  // gives ceil(1.033) = 2, and 60.00002 days gives ceil(1.9999997) = 2, because the 1e-6 absorbs
  // tiny excesses.
  if (days <= 0) return 0;
  return static_cast<int64_t>(std::ceil(days / kDaysPerCard - 1e-6));
}

// The keyword columns that the view triggers copy into t02; the two time columns always pass
// through tolvex_datetime.
const char* const kKeywordColumns[] = {"keyword1", "keyword2",  "url",  "TimeStart", "TimeEnd",
                                       "Agent_ID", "Add_Count", "IsDS", "DSCode",    "AddUser"};

std::string SessionSchema() {
  // username is always taken from tolvex_customer(), never from the row the session inserted.
  std::string insertCols = "username, task_type", insertVals = "tolvex_customer(), NEW.task_type";
  std::string set;
  for (const char* c : kKeywordColumns) {
    const std::string col = c;
    const bool time = col == "TimeStart" || col == "TimeEnd";
    // For example, TimeEnd becomes "tolvex_datetime(NEW.TimeEnd)" while keyword1 stays
    // "NEW.keyword1", in both the insert values and the update's SET list.
    const std::string v = time ? "tolvex_datetime(NEW." + col + ")" : "NEW." + col;
    insertCols += ", " + col;
    insertVals += ", " + v;
    // The group is a column of the list's index: it is written only when it changes, so that a
    // save of keyword texts does not rewrite every row's index entry.
    if (col != "DSCode") set += std::string(set.empty() ? "" : ", ") + col + " = " + v;
  }
  // IS NOT treats two NULLs as equal, so an update that leaves these columns NULL is not refused.
  const std::string changedServiceState =
      "NEW.mBaiduDown IS NOT OLD.mBaiduDown OR NEW.mBaiduNum IS NOT OLD.mBaiduNum OR "
      "NEW.mBaiduPos IS NOT OLD.mBaiduPos OR NEW.Pos_Now IS NOT OLD.Pos_Now OR "
      "NEW.LockStartTime IS NOT OLD.LockStartTime";
  // Temporary objects belong to this connection only. Through ON CONFLICT, s_charge keeps the
  // old_end of a row's first change in the transaction and moves only its new_end forward.
  return std::string(R"(
-- The keyword rows added or given a new end time in the running transaction, as the triggers saw
-- them: the first end time before the transaction and the latest one. Only the triggers write it.
CREATE TEMP TABLE s_charge (rec_id INTEGER PRIMARY KEY, added INTEGER NOT NULL, old_end TEXT,
                            new_end TEXT);
CREATE TEMP VIEW s_t02 AS SELECT * FROM main.t02 WHERE username = tolvex_customer();
CREATE TEMP VIEW s_Customer_Index AS
  SELECT * FROM Norvane.Customer_Index WHERE Customer_ID = tolvex_customer();
CREATE TEMP VIEW s_Customer_Fee AS SELECT * FROM Norvane.Customer_Fee WHERE CustID = tolvex_customer();

CREATE TEMP TRIGGER s_t02_insert INSTEAD OF INSERT ON s_t02 BEGIN
  SELECT RAISE(ABORT, 'Refused: a keyword row must carry the logged-in customer number as username')
   WHERE NEW.username IS NULL OR CAST(NEW.username AS INTEGER) IS NOT tolvex_customer();
  SELECT RAISE(ABORT, 'Refused: the drop-down state of a keyword is set by the service')
   WHERE NEW.mBaiduDown IS NOT NULL OR NEW.mBaiduNum IS NOT NULL OR NEW.mBaiduPos IS NOT NULL
      OR NEW.Pos_Now IS NOT NULL OR NEW.LockStartTime IS NOT NULL;
  INSERT INTO t02 ()") +
         insertCols + ") VALUES (" + insertVals + R"();
  INSERT INTO s_charge (rec_id, added, old_end, new_end)
  VALUES (last_insert_rowid(), 1, NULL, tolvex_datetime(NEW.TimeEnd));
  SELECT tolvex_row_touched();
END;

CREATE TEMP TRIGGER s_t02_update INSTEAD OF UPDATE ON s_t02 BEGIN
  SELECT RAISE(ABORT, 'Refused: rec_id, username and task_type of a keyword row cannot change')
   WHERE NEW.rec_id IS NOT OLD.rec_id OR NEW.username IS NOT OLD.username
      OR NEW.task_type IS NOT OLD.task_type;
  SELECT RAISE(ABORT, 'Refused: the drop-down state of a keyword is set by the service')
   WHERE )" +
         changedServiceState + R"(;
  UPDATE t02 SET )" +
         set + R"( WHERE rec_id = OLD.rec_id;
  UPDATE t02 SET DSCode = NEW.DSCode WHERE rec_id = OLD.rec_id AND DSCode IS NOT NEW.DSCode;
  -- Only a row whose end time changes can be charged for; the first end time is kept.
  INSERT INTO s_charge (rec_id, added, old_end, new_end)
  SELECT OLD.rec_id, 0, OLD.TimeEnd, tolvex_datetime(NEW.TimeEnd)
   WHERE tolvex_datetime(NEW.TimeEnd) IS NOT OLD.TimeEnd
  ON CONFLICT (rec_id) DO UPDATE SET new_end = excluded.new_end;
  SELECT tolvex_row_touched();
END;

CREATE TEMP TRIGGER s_t02_delete INSTEAD OF DELETE ON s_t02 BEGIN
  DELETE FROM t02 WHERE rec_id = OLD.rec_id;
  SELECT tolvex_row_touched();
END;

CREATE TEMP TRIGGER s_fee_insert INSTEAD OF INSERT ON s_Customer_Fee BEGIN
  SELECT RAISE(ABORT, 'Refused: a fee row must carry the logged-in customer number as CustID')
   WHERE NEW.CustID IS NULL OR CAST(NEW.CustID AS INTEGER) IS NOT tolvex_customer();
  SELECT RAISE(ABORT, 'Refused: FeeWordNum of a fee row must be a whole number of 0 or more')
   WHERE typeof(NEW.FeeWordNum) <> 'integer' OR NEW.FeeWordNum < 0;
  SELECT RAISE(ABORT, 'Refused: a fee row needs a FeeID of its own')
   WHERE NEW.FeeID IS NULL OR EXISTS (SELECT 1 FROM Customer_Fee WHERE FeeID = NEW.FeeID);
  INSERT INTO Customer_Fee (FeeID, AgentCode, CustID, CustName, DSCode, FeeDate, FeeMode, FeePrice,
                            FeeWordNum, IsJS, JSPrice)
  VALUES (NEW.FeeID, NEW.AgentCode, tolvex_customer(), NEW.CustName, NEW.DSCode, NEW.FeeDate,
          NEW.FeeMode, NEW.FeePrice, NEW.FeeWordNum, NEW.IsJS, NEW.JSPrice);
  SELECT tolvex_row_touched();
END;

CREATE TEMP TRIGGER s_customer_update INSTEAD OF UPDATE ON s_Customer_Index BEGIN
  SELECT RAISE(ABORT, 'Refused: the customer record is read-only; the balance YuAccount changes only through fee rows');
END;
CREATE TEMP TRIGGER s_customer_insert INSTEAD OF INSERT ON s_Customer_Index BEGIN
  SELECT RAISE(ABORT, 'Refused: the customer record is read-only');
END;
CREATE TEMP TRIGGER s_customer_delete INSTEAD OF DELETE ON s_Customer_Index BEGIN
  SELECT RAISE(ABORT, 'Refused: the customer record is read-only');
END;
CREATE TEMP TRIGGER s_fee_update INSTEAD OF UPDATE ON s_Customer_Fee BEGIN
  SELECT RAISE(ABORT, 'Refused: fee rows cannot be changed');
END;
CREATE TEMP TRIGGER s_fee_delete INSTEAD OF DELETE ON s_Customer_Fee BEGIN
  SELECT RAISE(ABORT, 'Refused: fee rows cannot be deleted');
END;
)";
}

}  // namespace

// One keyword row changed in the running transaction: its end time before the transaction (none
// for a row added in it) and its latest end time.
struct TSessionGuard::TKeywordCharge {
  // Added marks a row inserted in the transaction; HadEnd is false for such rows and for rows
  // whose old end time is NULL or cannot be read.
  bool Added = false;
  bool HadEnd = false;
  double OldEnd = 0;
  bool HasEnd = false;
  double NewEnd = 0;
};

// One instance per guard, shared by the SQL functions, the authorizer and the progress handler.
// RunAs resets it at the start of each run.
struct TSessionGuard::TContext {
  int64_t Customer = 0;
  std::chrono::steady_clock::time_point Deadline;
  bool Checking = false;  // a session statement is being prepared or run
  std::string Denied;     // why the authorizer refused the last statement
  // How far the customer's balance fell during the run's work.
  int64_t Paid = 0;
  // Read and reset by TakeRowsTouched.
  int64_t RowsTouched = 0;
};

namespace {

using TContext = TSessionGuard::TContext;

// p is always the fCtx.get() pointer given at registration in the constructor.
TContext& Ctx(void* p) {
  return *static_cast<TContext*>(p);
}

// Outside a run Customer is 0 and the result is NULL, so the session views' "= tolvex_customer()"
// filters match no row.
void CustomerFn(sqlite3_context* c, int, sqlite3_value**) {
  TContext& ctx = Ctx(sqlite3_user_data(c));
  if (ctx.Customer == 0) return sqlite3_result_null(c);
  sqlite3_result_int64(c, ctx.Customer);
}

// The canonical stored text of a date-time value; NULL stays NULL; anything else is an error, so
// that no text that merely sorts like a date can reach TimeStart or TimeEnd.
void DateTimeFn(sqlite3_context* c, int, sqlite3_value** argv) {
  // Accepted values are stored as DateTimeText's text, and numbers outside this range are refused
  // like unreadable text.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  double t;
  if (!ValueToDateTime(argv[0], t) || t < -693593 || t > 2958465)
    return sqlite3_result_error(c, "Refused: TimeStart and TimeEnd must be date-times", -1);
  const std::string s = DateTimeText(t);
  sqlite3_result_text(c, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// Counts the rows the session's triggers wrote (a statement that touched none was aimed at rows
// that are not the customer's).
void RowTouchedFn(sqlite3_context* c, int, sqlite3_value**) {
  // Called once by each view trigger body that writes a row.
  ++Ctx(sqlite3_user_data(c)).RowsTouched;
  sqlite3_result_null(c);
}

// A null name never matches; the comparison ignores ASCII case.
bool SameName(const char* a, const char* b) {
  return a && sqlite3_stricmp(a, b) == 0;
}

// The server's own views and triggers, whose bodies run with the rights they were written with.
bool IsServerContext(const char* inner) {
  // A null inner context is not in the list; the names match without regard to ASCII case.
  static const char* const kNames[] = {"s_t02",
                                       "s_Customer_Index",
                                       "s_Customer_Fee",
                                       "s_t02_insert",
                                       "s_t02_update",
                                       "s_t02_delete",
                                       "s_fee_insert",
                                       "s_customer_update",
                                       "s_customer_insert",
                                       "s_customer_delete",
                                       "s_fee_update",
                                       "s_fee_delete",
                                       "Customer_Fee_Spend",
                                       "Customer_Balance_Not_Negative"};
  for (const char* n : kNames)
    if (SameName(inner, n)) return true;
  return false;
}

// True only for the three session view names, matched without regard to case.
bool IsSessionView(const char* table) {
  return SameName(table, kSessionKeywords) || SameName(table, kSessionCustomers) ||
         SameName(table, kSessionFees);
}

// Functions a session statement may call directly.
bool AllowedFunction(const char* name) {
  // Looked up after lowercasing, so "UPPER" and "upper" are the same; a null name is refused.
  static const std::set<std::string> kAllowed = {"tsql_getdate",  "tsql_dateadd_day",
                                                 "tsql_datediff", "tsql_convert",
                                                 "tsql_newid",    "ifnull",
                                                 "coalesce",      "nullif",
                                                 "iif",           "replace",
                                                 "substr",        "substring",
                                                 "length",        "upper",
                                                 "lower",         "trim",
                                                 "ltrim",         "rtrim",
                                                 "instr",         "abs",
                                                 "round",         "count",
                                                 "sum",           "total",
                                                 "min",           "max",
                                                 "avg",           "group_concat",
                                                 "like",          "glob",
                                                 "typeof",        "cast"};
  return name && kAllowed.count(Lower(name)) > 0;
}

// Called by SQLite every 100000 steps. A nonzero result stops the running statement, which happens
// only inside a run once the deadline has passed.
int Progress(void* p) {
  TContext& ctx = Ctx(p);
  return ctx.Customer != 0 && std::chrono::steady_clock::now() > ctx.Deadline ? 1 : 0;
}

// For READ, a3 is the table and a4 the column; for FUNCTION, a4 is the function name; inner is the
// view or trigger whose body is being coded.
int Authorize(void* p, int action, const char* a3, const char* a4, const char*, const char* inner) {
  TContext& ctx = Ctx(p);
  if (!ctx.Checking) return SQLITE_OK;  // the server's own statements
  // This comes before the server-context exemption, so a customer_pw column reads as NULL even
  // through the server's own views while a session statement is checked.
  if (action == SQLITE_READ && SameName(a4, "customer_pw")) return SQLITE_IGNORE;  // reads NULL
  auto deny = [&](const std::string& why) {
    // Only the first reason is kept, so the message names the first thing refused; Statement
    // clears it before each prepare.
    if (ctx.Denied.empty()) ctx.Denied = why;
    return SQLITE_DENY;
  };
  // Inside the server's views and triggers: they were written to do exactly what they do. Any other
  // inner context (a common table expression reports its name here) is judged as the top level.
  if (inner != nullptr && IsServerContext(inner)) return SQLITE_OK;
  const std::string table = a3 ? a3 : "";
  // Writes to any sqlite_ table, in any case, are refused whichever other branch would apply.
  if ((action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE) &&
      sqlite3_strnicmp(table.c_str(), "sqlite_", 7) == 0)
    return deny("Refused: schema changes and other administrative statements are not allowed");
  switch (action) {
    case SQLITE_SELECT:
      return SQLITE_OK;
    case SQLITE_READ:
      // Column reads are allowed only on the session views, or where no table name is reported.
      if (table.empty() || IsSessionView(a3)) return SQLITE_OK;
      return deny("Refused: table " + table + " is not open to a customer's session");
    case SQLITE_INSERT:
      if (SameName(a3, kSessionKeywords) || SameName(a3, kSessionFees)) return SQLITE_OK;
      // Inserts go only through the keyword and fee views, whose INSTEAD OF triggers check and
      // rewrite the row.
      if (SameName(a3, kSessionCustomers))
        return deny("Refused: the customer record cannot be written by a customer's session");
      return deny("Refused: table " + table + " cannot be written by a customer's session");
    case SQLITE_UPDATE:
      if (SameName(a3, kSessionKeywords)) return SQLITE_OK;
      if (SameName(a3, kSessionCustomers))
        return deny(
            "Refused: the customer record is read-only; the balance YuAccount changes only "
            "through fee rows");
      if (SameName(a3, kSessionFees)) return deny("Refused: fee rows cannot be changed");
      return deny("Refused: table " + table + " cannot be written by a customer's session");
    case SQLITE_DELETE:
      if (SameName(a3, kSessionKeywords)) return SQLITE_OK;
      if (SameName(a3, kSessionFees)) return deny("Refused: fee rows cannot be deleted");
      return deny("Refused: rows of " + table + " cannot be deleted by a customer's session");
    // Only functions in the allowed list may be called; the session's own helper functions are not
    // in it, so they run only from inside server views and triggers.
    case SQLITE_FUNCTION:
      if (AllowedFunction(a4)) return SQLITE_OK;
      return deny(std::string("Refused: the function ") + (a4 ? a4 : "?") +
                  " is not available to a customer's session");
    case SQLITE_PRAGMA:
      return deny("Refused: PRAGMA is not allowed");
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return deny("Refused: ATTACH and DETACH are not allowed");
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return deny("Refused: transactions are run by the server, not by statements");
    case SQLITE_RECURSIVE:
      return deny("Refused: recursive queries are not allowed");
    default:
      // Every other action, such as CREATE, DROP, ALTER or VACUUM, is refused.
      return deny("Refused: schema changes and other administrative statements are not allowed");
  }
}

}  // namespace

// The lock is held so that no other statement runs on the handle while hooks and temporary objects
// are installed.
TSessionGuard::TSessionGuard(Database& db) : fDb(db), fCtx(std::make_unique<TContext>()) {
  std::lock_guard<std::recursive_mutex> lock(fDb.Lock());
  sqlite3* h = fDb.Handle();
  struct Fn {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  const Fn fns[] = {{"tolvex_customer", 0, CustomerFn},
                    {"tolvex_datetime", 1, DateTimeFn},
                    {"tolvex_row_touched", 0, RowTouchedFn}};
  // Each function gets the context pointer as user data; any registration failure aborts
  // construction.
  for (const Fn& f : fns)
    if (sqlite3_create_function(h, f.name, f.args, SQLITE_UTF8, fCtx.get(), f.fn, nullptr,
                                nullptr) != SQLITE_OK)
      throw EDatabaseError(std::string("cannot register ") + f.name + ": " + sqlite3_errmsg(h));
  // The schema runs before the authorizer is installed; later server statements pass anyway
  // because Checking is false.
  fDb.Exec(SessionSchema());
  // No value a statement makes may grow past these, whatever it is made of.
  sqlite3_limit(h, SQLITE_LIMIT_LENGTH, 16 * 1024 * 1024);
  sqlite3_limit(h, SQLITE_LIMIT_SQL_LENGTH, 64 * 1024);
  sqlite3_limit(h, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 1024);
  sqlite3_set_authorizer(h, Authorize, fCtx.get());
  // The handler is installed on every connection but stops statements only during a run whose
  // deadline has passed.
  sqlite3_progress_handler(h, 100000, Progress, fCtx.get());
  // A reader's connection changes nothing, not even through the triggers (its session schema is in
  // place; no session statement may run PRAGMA to undo this).
  if (fDb.Role() == TConnectionRole::Reader) fDb.Exec("PRAGMA query_only = 1");
}

// The hooks point at fCtx, which is destroyed after this body, so they are removed here while the
// lock is held.
TSessionGuard::~TSessionGuard() {
  std::lock_guard<std::recursive_mutex> lock(fDb.Lock());
  for (auto& [text, st] : fStatements) sqlite3_finalize(st);
  sqlite3_set_authorizer(fDb.Handle(), nullptr, nullptr);
  sqlite3_progress_handler(fDb.Handle(), 0, nullptr, nullptr);
}

// A RAISE(ABORT) in a trigger is reported as a constraint error with the trigger extended code;
// other constraint errors do not count.
bool TSessionGuard::IsTriggerRefusal(sqlite3* db, int rc) {
  return rc == SQLITE_CONSTRAINT && sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_TRIGGER;
}

void TSessionGuard::Refuse(const std::string& why) {
  throw ERefused(why);
}

// Statements are cached by exact text for the current run. On reuse, the statement is reset and
// its bindings cleared so that values from the last use do not carry over; the authorizer only
// sees a statement when it is prepared.
sqlite3_stmt* TSessionGuard::Statement(const std::string& text) {
  if (auto it = fStatements.find(text); it != fStatements.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3* h = fDb.Handle();
  fCtx->Denied.clear();
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(h, text.c_str(), static_cast<int>(text.size()), &st, &tail);
  if (rc != SQLITE_OK) {
    // An authorizer refusal becomes ERefused with its first reason; any other prepare failure
    // becomes EDatabaseError.
    if (rc == SQLITE_AUTH || !fCtx->Denied.empty())
      Refuse(fCtx->Denied.empty() ? "Refused: not authorized" : fCtx->Denied);
    throw EDatabaseError(sqlite3_errmsg(h));
  }
  // Text made only of blanks or comments prepares to no statement.
  if (st == nullptr) throw EDatabaseError("The statement is empty");
  // Whatever follows the first statement must be blanks or comments.
  const char* end = text.c_str() + text.size();
  // Each remaining piece is prepared too, so under the authorizer a denied second statement also
  // ends in the one-statement refusal.
  while (tail < end) {
    sqlite3_stmt* next = nullptr;
    const char* rest = nullptr;
    const int rc2 = sqlite3_prepare_v2(h, tail, static_cast<int>(end - tail), &next, &rest);
    const bool more = rc2 != SQLITE_OK || next != nullptr;
    sqlite3_finalize(next);
    if (more) {
      sqlite3_finalize(st);
      Refuse("Refused: one statement per request; a second statement follows the first");
    }
    // No progress in the text means nothing is left to look at.
    if (rest == tail) break;
    tail = rest;
  }
  // Kept until finish() in RunAs finalizes and clears the cache at the end of the run.
  fStatements.emplace(text, st);
  return st;
}

// Runs while Checking is false, so the authorizer does not stop it from reading Customer_Index
// directly.
int64_t TSessionGuard::Balance(int64_t customer) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(fDb.Handle(),
                         "SELECT ifnull(YuAccount, 0) FROM Norvane.Customer_Index WHERE "
                         "Customer_ID = ?1",
                         -1, &st, nullptr) != SQLITE_OK)
    throw EDatabaseError(sqlite3_errmsg(fDb.Handle()));
  sqlite3_bind_int64(st, 1, customer);
  // A customer with no row, or a NULL YuAccount, reads as 0.
  const int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  return v;
}

int64_t TSessionGuard::Customer() const {
  return fCtx->Customer;
}

int64_t TSessionGuard::TakeRowsTouched() {
  // Returns the count since the last call and starts counting again from 0.
  const int64_t n = fCtx->RowsTouched;
  fCtx->RowsTouched = 0;
  return n;
}

namespace {

// One server statement with its parameters bound in order (customer, request id, time); the
// statement's first column of its first row, or -1 when it has none.
int64_t ServerStep(sqlite3* h, const char* sql, int64_t customer, std::string_view requestId,
                   const std::string& time = {}) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK)
    throw EDatabaseError(sqlite3_errmsg(h));
  sqlite3_bind_int64(st, 1, customer);
  sqlite3_bind_text(st, 2, requestId.data(), static_cast<int>(requestId.size()), SQLITE_TRANSIENT);
  // A third parameter is bound only when the statement has one.
  if (sqlite3_bind_parameter_count(st) >= 3)
    sqlite3_bind_text(st, 3, time.c_str(), static_cast<int>(time.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  // A statement that returns no row, such as an INSERT or DELETE, gives -1.
  const int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw EDatabaseError(sqlite3_errmsg(h));
  return v;
}

}  // namespace

bool TSessionGuard::RequestApplied(int64_t customer, std::string_view requestId) {
  // True only when a row for this customer and id exists.
  return ServerStep(fDb.Handle(),
                    "SELECT 1 FROM main.applied_request WHERE customer_id = ?1 AND request_id = ?2",
                    customer, requestId) == 1;
}

void TSessionGuard::RecordRequest(int64_t customer, std::string_view requestId) {
  // One moment serves as both the stored time and the base of the age cutoff, which is now minus
  // kRequestIdDays days.
  const double now = Now();
  ServerStep(fDb.Handle(),
             "INSERT INTO main.applied_request (customer_id, request_id, applied_at) "
             "VALUES (?1, ?2, ?3)",
             customer, requestId, DateTimeText(now));
  // The customer's ids older than the remembered span are forgotten as new ones arrive, and so
  // are the oldest beyond the number remembered per customer.
  ServerStep(fDb.Handle(),
             "DELETE FROM main.applied_request WHERE customer_id = ?1 AND request_id <> ?2 AND "
             "applied_at < ?3",
             customer, requestId, DateTimeText(now - kRequestIdDays));
  // Orders the customer's ids from newest to oldest, skips the first kRequestIdsPerCustomer - 1
  // and deletes the rest, apart from the id just recorded.
  ServerStep(fDb.Handle(),
             ("DELETE FROM main.applied_request WHERE customer_id = ?1 AND request_id <> ?2 AND "
              "request_id IN (SELECT request_id FROM main.applied_request WHERE customer_id = ?1 "
              "ORDER BY applied_at DESC LIMIT -1 OFFSET " +
              std::to_string(kRequestIdsPerCustomer - 1) + ")")
                 .c_str(),
             customer, requestId);
}

// Reads every s_charge row of the running transaction; a NULL or unreadable end time leaves HasEnd
// or HadEnd false.
std::vector<TSessionGuard::TKeywordCharge> TSessionGuard::Charges() {
  std::vector<TKeywordCharge> out;
  sqlite3* h = fDb.Handle();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT added, old_end, new_end FROM temp.s_charge", -1, &st,
                         nullptr) != SQLITE_OK)
    throw EDatabaseError(sqlite3_errmsg(h));
  while (sqlite3_step(st) == SQLITE_ROW) {
    TKeywordCharge k;
    k.Added = sqlite3_column_int(st, 0) != 0;
    // Rows added in the transaction never have an old end, whatever s_charge holds.
    k.HadEnd = !k.Added && ValueToDateTime(sqlite3_column_value(st, 1), k.OldEnd);
    k.HasEnd = ValueToDateTime(sqlite3_column_value(st, 2), k.NewEnd);
    out.push_back(k);
  }
  sqlite3_finalize(st);
  return out;
}

// Returns false only on a writer when requestId is already recorded for this customer; work then
// does not run.
bool TSessionGuard::RunAs(int64_t customer, const std::function<void()>& work,
                          std::string_view requestId) {
  std::lock_guard<std::recursive_mutex> lock(fDb.Lock());
  TContext& ctx = *fCtx;
  // Clears Paid, RowsTouched, Denied and Checking left over from the previous run.
  ctx = TContext{};
  ctx.Customer = customer;
  ctx.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(fTimeLimitMs);
  // Finalizes every cached statement and sets the customer back to 0, so tolvex_customer() returns
  // NULL and the progress handler goes idle after the run.
  auto finish = [&] {
    ctx.Checking = false;
    for (auto& [text, st] : fStatements) sqlite3_finalize(st);
    fStatements.clear();
    ctx.Customer = 0;
  };
  // Runs body between begin and the COMMIT body issues itself; whatever fails rolls back. The
  // run's statements and customer are released either way.
  auto transaction = [&](const char* begin, const std::function<bool()>& body) {
    fDb.Exec(begin);
    bool applied;
    try {
      applied = body();
    } catch (...) {
      // Cleanup runs before the rollback, and then the original exception is rethrown; the
      // rollback's own result is ignored.
      finish();
      sqlite3_exec(fDb.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    finish();
    return applied;
  };
  if (fDb.Role() == TConnectionRole::Reader) {
    // Request ids are checked and recorded only on the writer.
    if (!requestId.empty()) throw EDatabaseError("a request id is recorded by the writer");
    // A deferred transaction: a SHARED lock on each file as a statement first reads it, beside
    // the other readers; nothing to check for payment, as nothing can be written.
    return transaction("BEGIN DEFERRED", [&] {
      ctx.Checking = true;
      work();
      ctx.Checking = false;
      fDb.Exec("COMMIT");
      return true;
    });
  }
  return transaction("BEGIN DEFERRED", [&] {
    // A request already applied commits the empty transaction and skips work, so a resent request
    // is not applied twice.
    if (!requestId.empty() && RequestApplied(customer, requestId)) {
      fDb.Exec("COMMIT");
      return false;
    }
    // Charges from an earlier transaction must not count against this one.
    fDb.Exec("DELETE FROM temp.s_charge");
    // What the fee rows paid is read from the balance itself, which only they can lower.
    const int64_t balanceBefore = Balance(customer);
    ctx.Checking = true;
    work();
    ctx.Checking = false;
    ctx.Paid = balanceBefore - Balance(customer);
    // Payment: every keyword added or extended in this transaction needs its point cards.
    const double now = Now();
    int64_t needed = 0, keywords = 0;
    for (const TKeywordCharge& k : Charges()) {
      int64_t cards = 0;
      if (k.Added) {
        // An added row with no end time costs 1 card; one ending 45 days from now costs
        // Periods(45) = 2.
        cards = std::max<int64_t>(1, k.HasEnd ? Periods(k.NewEnd - now) : 0);
      } else if (k.HasEnd && (!k.HadEnd || k.NewEnd > k.OldEnd)) {
        // Counted from the later of now and the old end. Going from 10 to 40 days ahead costs
        // Periods(30) = 1; going from 5 days ago to 20 days ahead costs Periods(20) = 1; a new end
        // at or before the old end costs nothing.
        cards = std::max<int64_t>(1, Periods(k.NewEnd - std::max(now, k.HadEnd ? k.OldEnd : now)));
      }
      if (cards > 0) ++keywords;
      needed += cards;
    }
    // Refuse throws, so transaction() rolls back all of work's changes along with the fee rows.
    if (ctx.Paid < needed)
      Refuse("Refused: " + std::to_string(keywords) + " keyword(s) added or extended need " +
             std::to_string(needed) + " point card(s) but the fee rows of the transaction pay " +
             std::to_string(ctx.Paid));
    // The id is recorded inside the same transaction, so it is stored only if the changes commit.
    if (!requestId.empty()) RecordRequest(customer, requestId);
    fDb.Exec("COMMIT");
    return true;
  });
}

}  // namespace tolvex::server
