// The database's own wall in PostgreSQL: a session sees and changes only its customer's rows even
// when its statements name no customer at all, cannot read password hashes, and pays in the same
// transaction for every keyword it adds or extends. Runs against the throwaway cluster ./test.sh
// starts (TOLVEX_PG_URL, a superuser's URL); skipped without one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>

#include "server/pg_schema.h"
#include "tests/server/pg_cluster.h"

namespace tolvex::server {
namespace {

using test::ClusterUrl;
using test::Conninfo;
using test::TScratchDatabase;

class PgWall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sUrl = ClusterUrl();
    if (sUrl.empty()) return;
    sRole = "tolvex_wall_server_" + std::to_string(::getpid());
    sDatabase = std::make_unique<TScratchDatabase>("wall");
    sDb = sDatabase->Name();
    TPgConnection(sUrl).Exec("DROP ROLE IF EXISTS " + sRole);
    sOwner = std::make_unique<TPgConnection>(sDatabase->OwnerConninfo());
    MigratePostgres(*sOwner);
    // The login a server connects with: nothing of its own, the two working roles granted.
    sOwner->Exec("CREATE ROLE " + sRole +
                 " LOGIN PASSWORD 'wall-test' IN ROLE tolvex_app, tolvex_login");
  }

  static void TearDownTestSuite() {
    if (sUrl.empty()) return;
    sOwner.reset();
    sDatabase.reset();
    TPgConnection(sUrl).Exec("DROP ROLE IF EXISTS " + sRole);
  }

  void SetUp() override {
    if (sUrl.empty())
      GTEST_SKIP() << "no PostgreSQL cluster (TOLVEX_PG_URL): run through ./test.sh";
    // Two customers with a keyword each, written by the owner (no customer set: nothing charged).
    sOwner->Exec(
        "TRUNCATE t02, customer_fee, applied_request, customer_index RESTART IDENTITY CASCADE;"
        "INSERT INTO customer_index (customer_id, customer_name, customer_pw, available, yuaccount)"
        " VALUES (1, 'first', 'hash-of-first', true, 2), (2, 'second', 'hash-of-second', true, 5);"
        "INSERT INTO t02 (username, keyword1, keyword2, task_type, timeend) VALUES"
        " (1, 'one', 'one', 18, localtimestamp + interval '5 days'),"
        " (2, 'two', 'two', 18, localtimestamp + interval '5 days');"
        "INSERT INTO customer_fee (feeid, custid, feewordnum) VALUES ('old-2', 2, 3)");
  }

  std::unique_ptr<TPgConnection> Server() {
    auto c = std::make_unique<TPgConnection>(Conninfo(sUrl, sRole, "wall-test", sDb));
    c->Exec("SET statement_timeout = '20s'; SET lock_timeout = '20s'");
    return c;
  }

  static long long Balance(int customer) {
    return sOwner
        ->Query("SELECT yuaccount FROM customer_index WHERE customer_id = $1",
                {std::to_string(customer)})
        .Int(0, 0);
  }

  static inline std::string sUrl, sDb, sRole;
  static inline std::unique_ptr<TScratchDatabase> sDatabase;
  static inline std::unique_ptr<TPgConnection> sOwner;
};

TEST_F(PgWall, MigrationIsIdempotentAndRecordsItsVersion) {
  EXPECT_EQ(MigratePostgres(*sOwner), PgSchemaVersion());
  EXPECT_EQ(sOwner->Query("SELECT count(*), max(version) FROM tolvex_schema").Int(0, 0),
            PgSchemaVersion());
}

TEST_F(PgWall, StatementsWithoutACustomerSeeOnlyTheSessionsRows) {
  auto c = Server();
  test::BeginSession(*c, 1);
  EXPECT_EQ(c->Query("SELECT string_agg(keyword1, ',') FROM t02").Text(0, 0), "one");
  EXPECT_EQ(c->Query("SELECT count(*), min(customer_id) FROM customer_index").Int(0, 1), 1);
  EXPECT_EQ(c->Query("SELECT count(*) FROM customer_fee").Int(0, 0), 0);
  // A change aimed at every row reaches only the session's.
  c->Exec("UPDATE t02 SET keyword2 = 'changed'");
  c->Exec("COMMIT");
  EXPECT_EQ(sOwner->Query("SELECT string_agg(keyword2, ',' ORDER BY username) FROM t02").Text(0, 0),
            "changed,two");

  test::BeginSession(*c, 0);  // no customer: nothing at all
  EXPECT_EQ(c->Query("SELECT (SELECT count(*) FROM t02) + (SELECT count(*) FROM customer_index)")
                .Int(0, 0),
            0);
  c->Exec("ROLLBACK");
}

TEST_F(PgWall, WhatASessionMayNotDoIsRefusedByTheDatabase) {
  const struct {
    const char* sql;
    const char* why;
  } cases[] = {
      {"SELECT customer_pw FROM customer_index", "password hashes"},
      {"INSERT INTO t02 (username, task_type) VALUES (2, 18)", "another customer's keyword"},
      {"INSERT INTO t02 (username, task_type) VALUES (1, 57)", "a row that is not a keyword"},
      {"INSERT INTO t02 (username, task_type, mbaidudown) VALUES (1, 18, true)", "service state"},
      {"UPDATE t02 SET mbaidunum = 1", "the drop-down state"},
      {"UPDATE t02 SET username = 2", "moving a keyword to another customer"},
      {"DELETE FROM t02", "deleting keywords"},
      {"INSERT INTO customer_fee (feeid, custid, feewordnum) VALUES ('x', 2, 0)",
       "a fee row of another"},
      {"UPDATE customer_fee SET feewordnum = 0", "changing fee rows"},
      {"DELETE FROM customer_fee", "deleting fee rows"},
      {"UPDATE customer_index SET yuaccount = 100", "the balance"},
      {"INSERT INTO charge_paid (customer_id, cards) VALUES (1, 100)", "the payment record"},
      {"SELECT count(*) FROM charge_keyword", "the charge record"},
      {"INSERT INTO applied_request VALUES (2, 'r', localtimestamp)", "another's request ids"},
  };
  auto c = Server();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    test::BeginSession(*c, 1);
    try {
      c->Exec(k.sql);
      ADD_FAILURE() << "accepted: " << k.sql;
    } catch (const EPgError& e) {
      EXPECT_EQ(e.SqlState(), "42501") << e.what();  // insufficient privilege / row security
    }
    c->Exec("ROLLBACK");
  }
  EXPECT_EQ(sOwner->Query("SELECT count(*) FROM t02").Int(0, 0), 2);
  EXPECT_EQ(Balance(1), 2);
  EXPECT_EQ(Balance(2), 5);

  // The login check reads hashes and nothing else.
  c->Exec("BEGIN; SET LOCAL ROLE tolvex_login");
  EXPECT_EQ(
      c->Query("SELECT customer_pw FROM customer_index WHERE customer_name = 'second'").Text(0, 0),
      "hash-of-second");
  EXPECT_THROW(c->Exec("SELECT count(*) FROM t02"), EPgError);
  c->Exec("ROLLBACK");
}

TEST_F(PgWall, KeywordsAddedOrExtendedArePaidInTheSameTransaction) {
  auto c = Server();
  // Unpaid: refused at commit, nothing kept.
  test::BeginSession(*c, 1);
  c->Exec("UPDATE t02 SET timeend = timeend + interval '30 days'");
  try {
    c->Exec("COMMIT");
    ADD_FAILURE() << "an unpaid extension was committed";
  } catch (const EPgError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "need 1 point card(s) but the fee rows of the transaction pay 0"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(
      sOwner->Query("SELECT count(*) FROM t02 WHERE timeend > localtimestamp + interval '6 days'")
          .Int(0, 0),
      0);

  // Extended twice by 10 days in one transaction: one started period, one card.
  test::BeginSession(*c, 1);
  c->Exec("UPDATE t02 SET timeend = timeend + interval '10 days'");
  c->Exec("UPDATE t02 SET timeend = timeend + interval '10 days'");
  c->Exec("INSERT INTO customer_fee (feeid, custid, feewordnum) VALUES ('f1', 1, 1)");
  c->Exec("COMMIT");
  EXPECT_EQ(Balance(1), 1);

  // A new keyword for 60 days needs two cards; the second customer pays them.
  test::BeginSession(*c, 2);
  c->Exec(
      "INSERT INTO t02 (username, keyword1, task_type, timeend)"
      " VALUES (2, 'new', 18, localtimestamp + interval '60 days')");
  c->Exec("INSERT INTO customer_fee (feeid, custid, feewordnum) VALUES ('f2', 2, 2)");
  c->Exec("COMMIT");
  EXPECT_EQ(Balance(2), 3);

  // More cards than the balance: refused at once, the balance unchanged.
  test::BeginSession(*c, 1);
  try {
    c->Exec("INSERT INTO customer_fee (feeid, custid, feewordnum) VALUES ('f3', 1, 2)");
    ADD_FAILURE() << "an overspend was accepted";
  } catch (const EPgError& e) {
    EXPECT_NE(std::string(e.what()).find("点卡不足"), std::string::npos) << e.what();
  }
  c->Exec("ROLLBACK");
  EXPECT_EQ(Balance(1), 1);
  // The payment records are empty once every transaction ended.
  EXPECT_EQ(sOwner
                ->Query("SELECT (SELECT count(*) FROM charge_keyword) + "
                        "(SELECT count(*) FROM charge_paid)")
                .Int(0, 0),
            0);
}

TEST_F(PgWall, TwoSessionsSpendingTheLastCardAtOnceSucceedOnce) {
  // Each session extends a keyword of its own, so that only the balance is shared.
  sOwner->Exec(
      "UPDATE customer_index SET yuaccount = 1 WHERE customer_id = 1;"
      "INSERT INTO t02 (username, keyword1, task_type, timeend)"
      " VALUES (1, 'b', 18, localtimestamp + interval '5 days');"
      "UPDATE t02 SET keyword1 = 'a' WHERE keyword1 = 'one'");
  std::barrier ready(2);
  std::atomic<int> committed{0}, refused{0};
  auto spend = [&](const std::string& fee) {
    auto c = Server();
    test::BeginSession(*c, 1);
    c->Exec("UPDATE t02 SET timeend = timeend + interval '20 days' WHERE keyword1 = '" + fee + "'");
    ready.arrive_and_wait();
    try {
      c->Exec("INSERT INTO customer_fee (feeid, custid, feewordnum) VALUES ('" + fee + "', 1, 1)");
      c->Exec("COMMIT");
      ++committed;
    } catch (const EPgError&) {
      ++refused;
      PQclear(PQexec(c->Handle(), "ROLLBACK"));
    }
  };
  std::thread a(spend, "a"), b(spend, "b");
  a.join();
  b.join();
  EXPECT_EQ(committed.load(), 1);
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(Balance(1), 0);
  EXPECT_EQ(sOwner->Query("SELECT count(*) FROM customer_fee WHERE custid = 1").Int(0, 0), 1);
}

}  // namespace
}  // namespace tolvex::server
