// Rows read in binary form encode to the very cells the same rows give in text form: every type
// the server asks for in binary, read as every field kind a stored column can declare, at the edges
// of their ranges (negative, extreme and NULL numbers; date-times before 1899-12-30, with and without
// fractions, at the first and last day a cell holds and beyond; texts of more than the code page).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/database.h"
#include "server/pg_storage.h"
#include "tests/server/pg_cluster.h"

namespace tolvex::server {
namespace {

TEST(PgBinaryRows, EncodeToTheCellsOfTextRows) {
  if (test::ClusterUrl().empty()) GTEST_SKIP() << "no PostgreSQL cluster (TOLVEX_PG_URL)";
  test::TScratchDatabase database("binary");
  TPgConnection db(database.OwnerConninfo());
  db.Exec("SET DateStyle = 'ISO, YMD'; SET client_encoding = 'UTF8'");
  // unnest pads the shorter lists with NULLs.
  db.Exec(
      "CREATE TABLE cells (id serial, i2 int2, i4 int4, i8 int8, b boolean, t text, "
      "vc varchar(20), bc char(4), ts timestamp, ts3 timestamp(3));"
      "INSERT INTO cells (i2, i4, i8, b, t, vc, bc, ts, ts3) SELECT * FROM unnest("
      "'{0,-1,1,32767,-32768,7}'::int2[], "
      "'{0,-1,10,2147483647,-2147483648,123456}'::int4[], "
      "'{0,-1,9223372036854775807,-9223372036854775808,9007199254740993,42}'::int8[], "
      "'{t,f,NULL,t}'::boolean[], "
      "'{\"\",abc,鲜花 ☃,\"2026-01-02 03:04:05\",t,12x,-5}'::text[], "
      "'{\"\",f,鲜花,\"0.5\"}'::varchar[], "
      "'{ab,\"\",鲜}'::char(4)[], "
      "'{\"2026-01-02 03:04:05\",\"2026-01-02 03:04:05.5\",\"2026-01-02 03:04:05.123456\","
      "\"1999-12-31 23:59:59.999999\",\"2000-01-01\",\"1899-12-30 12:00\","
      "\"1899-12-29 06:00:00.25\",\"1850-06-15 00:00:00.001\",\"0001-01-01\","
      "\"9999-12-31 23:59:59.999\",\"10000-01-01\",\"0001-12-31 BC\",infinity,-infinity,"
      "\"1970-01-01\"}'::timestamp[], "
      "'{\"2026-05-06 07:08:09.1\",\"1601-02-03 04:05:06.789\"}'::timestamp(3)[])");
  const unsigned table =
      static_cast<unsigned>(db.Query("SELECT 'cells'::regclass::oid").Int(0, 0));

  // Each stored column kind the schema declares.
  const std::vector<TStoredColumn> kinds = {
      {"cells", "c", "INT", false},          {"cells", "c", "BIGINT", false},
      {"cells", "c", "INTEGER", true},       {"cells", "c", "BIT", false},
      {"cells", "c", "FLOAT", false},        {"cells", "c", "DATETIME", false},
      {"cells", "c", "VARCHAR(50)", false},  {"cells", "c", "NVARCHAR(50)", false},
      {"cells", "c", "TEXT", false},
  };
  const std::vector<std::string> columns = {"i2", "i4", "i8", "b", "t", "vc", "bc", "ts", "ts3"};
  for (size_t at = 0; at < columns.size(); ++at) {
    const std::string sql = "SELECT id, " + columns[at] + " FROM cells ORDER BY id";
    const TPgResult text = db.Query(sql);
    const TPgResult binary = db.QueryPrepared(sql, {}, &PgBinaryReadable);
    ASSERT_EQ(PQfformat(binary.Handle(), 1), 1) << columns[at] << " was not read in binary";
    ASSERT_EQ(PQfformat(text.Handle(), 1), 0);
    ASSERT_GE(text.Rows(), 15);
    for (const TStoredColumn& kind : kinds) {
      SCOPED_TRACE(columns[at] + " as " + kind.DeclType);
      const TPgColumnMap map = {{{table, static_cast<int>(at) + 2}, &kind}};
      // The packet, or the refusal (a 64-bit number in a 32-bit field).
      auto encode = [&](const TPgResult& r) -> std::string {
        try {
          const std::vector<uint8_t> bytes =
              EncodePgResult(r.Handle(), map, TResultLimits{}).PageBytes(0, 100);
          return std::string(bytes.begin(), bytes.end());
        } catch (const Exception& e) {
          return std::string("refused: ") + e.what();
        }
      };
      EXPECT_EQ(encode(binary), encode(text));
    }
  }

  // Numbers with fractions (and other types) stay in text form.
  for (const char* sql : {"SELECT 1.5::float8", "SELECT 2.5::numeric", "SELECT 1, now()"})
    EXPECT_EQ(PQfformat(db.QueryPrepared(sql, {}, &PgBinaryReadable).Handle(), 0), 0) << sql;
}

// A prepared text whose table changes its columns fails once (the database will not change a
// prepared statement's result) and is prepared afresh on its next run.
TEST(PgPrepared, ATextIsPreparedAgainAfterItsTableChanged) {
  if (test::ClusterUrl().empty()) GTEST_SKIP() << "no PostgreSQL cluster (TOLVEX_PG_URL)";
  test::TScratchDatabase database("prepared");
  TPgConnection db(database.OwnerConninfo());
  db.Exec("CREATE TABLE t (a int); INSERT INTO t VALUES (1)");
  const std::string sql = "SELECT * FROM t";
  EXPECT_EQ(db.QueryPrepared(sql, {}).Columns(), 1);
  db.Exec("ALTER TABLE t ADD COLUMN b text");
  try {
    db.QueryPrepared(sql, {});
    ADD_FAILURE() << "the changed result was not refused";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.SqlState(), "0A000") << e.what();
  }
  EXPECT_EQ(db.QueryPrepared(sql, {}).Columns(), 2);
}

}  // namespace
}  // namespace tolvex::server
