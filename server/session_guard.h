// What a customer's session may do to the databases, enforced inside SQLite behind the statement
// catalogue (statement_catalogue.h), so that a fault in the server's own statements still cannot
// cross customers or mint point cards.
//
// - Three TEMP views stand for the tables a session may use: s_t02 (its keyword rows),
//   s_Customer_Index (its own customer record) and s_Customer_Fee (its own fee rows), each filtered
//   to the logged-in customer. The server's statements are translated so that t02, Customer_Index
//   and Customer_Fee name these views (sql_dialect.h).
// - An authorizer, active only while a session's work runs, refuses every action at the top level
//   of a statement except reading the three views, inserting, updating and deleting keyword rows
//   and inserting fee rows, and calling the functions on a fixed list: no other table, no schema
//   change, ATTACH, PRAGMA, transaction statement or recursive query. `customer_pw` always reads as
//   NULL. Inside the server's own views and triggers, known by their exact names, everything is
//   allowed; any other inner context (a common table expression's) is judged as the top level.
// - INSTEAD OF triggers on the views do the real writes and check what a row may hold: keyword rows
//   and fee rows carry the session's customer number, rec_id, username and task_type never change,
//   the drop-down state is the service's, date-times must be date-times, fee rows spend 0 or more
//   point cards. A trigger on the customer table keeps YuAccount at 0 or above.
// - The keyword triggers record every row added or given a new end time in the TEMP table s_charge,
//   which no session statement may touch. Every session operation runs in one transaction that
//   commits only when the point cards of the fee rows written in it (the drop of YuAccount over the
//   transaction, which only fee rows can cause) cover what s_charge holds: one card per keyword per
//   started 30 days, at least one.
// All of it runs under the connection's lock, so two sessions never interleave on one connection.
// On a reader's connection (TConnectionRole::Reader) a session only reads: the connection is
// query-only and RunAs runs a deferred transaction without the payment check.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/database.h"

namespace tolvex::server {

// A request refused by the rules of customer sessions; the message says why.
class ERefused : public Exception {
 public:
  using Exception::Exception;
};

class TSessionGuard {
 public:
  // Installs the views, triggers, functions and authorizer on db's connection; db must outlive
  // the guard.
  explicit TSessionGuard(Database& db);
  ~TSessionGuard();
  TSessionGuard(const TSessionGuard&) = delete;
  TSessionGuard& operator=(const TSessionGuard&) = delete;

  // How long one RunAs may hold the database; beyond it the running statement is interrupted.
  void SetTimeLimitMs(int32_t ms) { fTimeLimitMs = ms; }

  // Runs work as customer in one transaction (the caller holds db.Lock()). Commits when work
  // returns and the payment check holds; otherwise rolls back and raises: ERefused for a refusal,
  // EDatabaseError or the work's own exception for anything else.
  // With a requestId the transaction also records it for the customer, and a requestId already
  // recorded is not run again: false then (the work was applied by an earlier call), true after
  // running the work.
  bool RunAs(int64_t customer, const std::function<void()>& work, std::string_view requestId = {});

  // How long a recorded request id is remembered, and how many per customer at most.
  static constexpr double kRequestIdDays = 7;
  static constexpr int kRequestIdsPerCustomer = 1000;

  // A prepared statement for translated session SQL, kept for the rest of the current RunAs (the
  // same text is prepared once per transaction). Bindings are cleared and the statement reset.
  // Raises ERefused when the text holds a second statement or an action the session may not do.
  sqlite3_stmt* Statement(const std::string& sqliteText);

  // Keyword or fee rows that the session's triggers wrote since the last call (resolver statements
  // use it to notice a row that is not the session's or no longer exists).
  int64_t TakeRowsTouched();
  // The customer of the running RunAs (0 outside).
  int64_t Customer() const;

  // Whether a failed step was a refusal by a trigger (as opposed to a plain database error).
  static bool IsTriggerRefusal(sqlite3* db, int rc);

  struct TContext;
  struct TKeywordCharge;

 private:
  void Refuse(const std::string& why);
  std::vector<TKeywordCharge> Charges();
  int64_t Balance(int64_t customer);
  bool RequestApplied(int64_t customer, std::string_view requestId);
  void RecordRequest(int64_t customer, std::string_view requestId);

  Database& fDb;
  std::unique_ptr<TContext> fCtx;
  std::map<std::string, sqlite3_stmt*> fStatements;
  int32_t fTimeLimitMs = 20000;
};

}  // namespace tolvex::server
