// A write that the database ends as conflicting with another transaction runs again: a real
// deadlock between a request and a second connection costs the client nothing (the request is
// applied once and succeeds), and a transaction that conflicts on every attempt gives up with a
// clear error and leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "server/database.h"
#include "server/pg_schema.h"
#include "server/pg_storage.h"
#include "tests/server/pg_cluster.h"

namespace tolvex::server {
namespace {

constexpr int64_t kCustomer = 1;

class PgRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::ClusterUrl().empty())
      GTEST_SKIP() << "no PostgreSQL cluster (TOLVEX_PG_URL): run through ./test.sh";
    fDatabase = std::make_unique<test::TScratchDatabase>("retry");
    fOwner = std::make_unique<TPgConnection>(fDatabase->OwnerConninfo());
    MigratePostgres(*fOwner);
    // The server's sessions look for a deadlock after 1 s of waiting on a lock; the test's own
    // connection much later, so that the server's transaction is the one the database ends.
    fOwner->Exec("ALTER DATABASE " + fDatabase->Name() + " SET deadlock_timeout = '1s'");
    fOwner->Exec(
        "INSERT INTO customer_index (customer_id, customer_name, available, yuaccount) VALUES "
        "(1, 'first', true, 2);"
        "INSERT INTO t02 (username, keyword1, keyword2, task_type) VALUES (1, 'x', 'x', 18), "
        "(1, 'y', 'y', 18)");
    fStorage = std::make_unique<TPgStorage>(fDatabase->OwnerConninfo(), 2);
  }

  std::string Scalar(const std::string& sql) { return fOwner->Query(sql).Text(0, 0); }
  // The texts of both rows ("x:y") and the number of request ids recorded.
  std::string State() {
    return Scalar(
        "SELECT string_agg(keyword2, ':' ORDER BY rec_id) || ' / ' || "
        "(SELECT count(*) FROM applied_request) FROM t02");
  }
  // Adds "+" to the row's text, as a request's statement.
  static void Mark(TStorageConnection& c, int64_t recId) {
    c.Exec(TServerStatement{"UPDATE t02 SET keyword2 = keyword2 || '+' WHERE rec_id = $1",
                            {{"rec", Variant(static_cast<long long>(recId))}},
                            {}});
  }

  std::unique_ptr<test::TScratchDatabase> fDatabase;
  std::unique_ptr<TPgConnection> fOwner;
  std::unique_ptr<TPgStorage> fStorage;
};

TEST_F(PgRetry, ADeadlockedRequestRunsAgainAndIsAppliedOnce) {
  // The other transaction holds row 1; the request changes row 2 and then waits for row 1; the
  // other then asks for row 2: a deadlock, which the database ends in the request's transaction.
  TPgConnection other(fDatabase->OwnerConninfo());
  other.Exec(
      "BEGIN; SET LOCAL deadlock_timeout = '30s'; SET LOCAL statement_timeout = '30s'; "
      "UPDATE t02 SET keyword2 = keyword2 || 'o' WHERE rec_id = 1");
  std::atomic<int> attempts{0};
  std::atomic<bool> applied{false};
  std::string failure;
  std::thread request([&] {
    try {
      applied = fStorage->RunAs(
          TAccess::Write, kCustomer,
          [&](TStorageConnection& c) {
            ++attempts;
            Mark(c, 2);
            Mark(c, 1);
          },
          "request-1");
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // Bounded wait for the request to be waiting on row 1.
  bool waiting = false;
  for (int i = 0; i < 2000 && !waiting; ++i) {
    waiting = Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND application_name = 'tolvex-server' AND wait_event_type = 'Lock'") == "1";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waiting);
  // Blocks until the database has ended the request's transaction (releasing row 2).
  other.Exec("UPDATE t02 SET keyword2 = keyword2 || 'o' WHERE rec_id = 2");
  other.Exec("COMMIT");
  request.join();

  EXPECT_EQ(failure, "");
  EXPECT_TRUE(applied);
  // Ended at least once; again when the retry takes row 2 back before the other connection's
  // waiting update does (the same deadlock once more).
  EXPECT_GE(attempts.load(), 2);
  EXPECT_EQ(State(), "xo+:yo+ / 1");

  // The same request again is recognised and not applied a second time.
  EXPECT_FALSE(fStorage->RunAs(
      TAccess::Write, kCustomer, [&](TStorageConnection& c) { Mark(c, 1); }, "request-1"));
  EXPECT_EQ(State(), "xo+:yo+ / 1");
}

TEST_F(PgRetry, AConflictOnEveryAttemptGivesUpAndAppliesNothing) {
  fOwner->Exec(
      "CREATE FUNCTION conflicts() RETURNS void LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
      "'could not serialize access due to concurrent update' USING ERRCODE = "
      "'serialization_failure'; END $$");
  int attempts = 0;
  std::string failure;
  try {
    fStorage->RunAs(
        TAccess::Write, kCustomer,
        [&](TStorageConnection& c) {
          ++attempts;
          Mark(c, 1);
          c.Exec(TServerStatement{"SELECT conflicts()", {}, {}});
        },
        "request-2");
  } catch (const EDatabaseError& e) {
    failure = e.what();
  }
  EXPECT_EQ(attempts, TPgStorage::kRetries + 1);
  EXPECT_EQ(failure,
            "the database ended the transaction as conflicting with others 6 times; nothing was "
            "applied (could not serialize access due to concurrent update)");
  EXPECT_EQ(State(), "x:y / 0");

  // A deadlock is retried as well; another error is not.
  for (const auto& [code, tries] : {std::pair{"deadlock_detected", 6}, {"unique_violation", 1}}) {
    SCOPED_TRACE(code);
    fOwner->Exec(std::string("CREATE OR REPLACE FUNCTION conflicts() RETURNS void LANGUAGE "
                             "plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused' USING ERRCODE = '") +
                 code + "'; END $$");
    attempts = 0;
    EXPECT_THROW(fStorage->RunAs(TAccess::Write, kCustomer,
                                 [&](TStorageConnection& c) {
                                   ++attempts;
                                   c.Exec(TServerStatement{"SELECT conflicts()", {}, {}});
                                 }),
                 EDatabaseError);
    EXPECT_EQ(attempts, tries);
  }
}

}  // namespace
}  // namespace tolvex::server
