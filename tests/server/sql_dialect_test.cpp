/*
 * Checks TranslateSql, which turns the T-SQL the client sends into SQLite text. By default it only
 * rewrites functions and names. With the second argument set to true it also maps each table onto
 * its s_ view and throws EDialectError on forms it cannot translate. Each case table pairs an
 * input with the exact expected output, and the input is streamed into the failure message so a
 * broken case names itself.
 */
#include "server/sql_dialect.h"

#include <gtest/gtest.h>

namespace tolvex::server {
namespace {

// Three-part names lose the database and dbo parts, T-SQL functions become tsql_ functions and the
// N prefix on literals drops. For example, getdate()+7 inside convert becomes
// tsql_dateadd_day(tsql_getdate(), +7), and char(10) shrinks to the length 10.
TEST(SqlDialect, RewritesTheConstructsTheClientUses) {
  const std::pair<const char*, const char*> cases[] = {
      {"select * from Norvane.dbo.Customer_Index where x=1",
       "select * from Norvane.Customer_Index where x=1"},
      {"order by DSCode, IsNull(Pos_Now, 10000) ", "order by DSCode, ifnull(Pos_Now, 10000) "},
      {"(CASE when timeend > GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 END)",
       "(CASE when timeend > tsql_getdate() THEN tsql_datediff('DAY',tsql_getdate(),timeend) ELSE "
       "0 END)"},
      {" and (timeend<convert(char(10),getdate()+7,120)) ",
       " and (timeend<tsql_convert(10, tsql_dateadd_day(tsql_getdate(), +7), 120)) "},
      {"select Replace(newid(), '-', ''), convert(char(10),getdate(),120)",
       "select Replace(tsql_newid(), '-', ''), tsql_convert(10, tsql_getdate(), 120)"},
      {"where name = N'关键词'", "where name = '关键词'"},
      {"(Isnull(b.IsDK,0)=1)", "(ifnull(b.IsDK,0)=1)"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(TranslateSql(in), out) << in;
}

// Text inside quotes, including a doubled quote, is copied untouched even where it looks like a
// function or a dbo name.
TEST(SqlDialect, LeavesStringLiteralsAlone) {
  EXPECT_EQ(TranslateSql("select 'IsNull(dbo.x) getdate()', 'it''s' from t"),
            "select 'IsNull(dbo.x) getdate()', 'it''s' from t");
  // An unterminated literal is passed on for SQLite to refuse.
  EXPECT_EQ(TranslateSql("select 'abc"), "select 'abc");
}

// Bare, dbo-qualified and Norvane.dbo-qualified table names all become s_ names in the table's own
// spelling, so Customer_index comes out as s_Customer_Index, and a t02. column qualifier follows
// its table.
TEST(SqlDialect, SessionModeNamesTheViewsAndRefusesUntranslatedForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"select * from Norvane.dbo.Customer_index b where b.Customer_ID=:Customer_ID",
       "select * from s_Customer_Index b where b.Customer_ID=:Customer_ID"},
      {"insert into Norvane.dbo.Customer_Fee(FeeID) select 1",
       "insert into s_Customer_Fee(FeeID) select 1"},
      {"update t02  set keyword2 = ? where rec_id = ?",
       "update s_t02  set keyword2 = ? where rec_id = ?"},
      {"select t02.keyword2 from dbo.t02", "select s_t02.keyword2 from s_t02"},
      // Names qualified otherwise stay what they are, for the authorizer to refuse.
      {"select * from main.t02", "select * from main.t02"},
      {"select * from \"Norvane\".\"Customer_Index\"",
       "select * from \"Norvane\".\"Customer_Index\""},
      {"select 't02' from t02", "select 't02' from s_t02"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(TranslateSql(in, true), out) << in;
  // The comment case hides a quote in a block comment and another after --, so comments must be
  // skipped rather than opening a literal there, or the with clause would go unseen.
  for (const char* refused : {"select top 5 * from t02", "exec sp_who", "select @@identity",
                              "with x as (select 1) select * from x",
                              "select 1 /* ' */ with x as (select 1) select 2 --'",
                              "select * from t02 with (nolock)", "declare @x int"})
    EXPECT_THROW(TranslateSql(refused, true), EDialectError) << refused;
  // The server's own statements keep the real tables.
  EXPECT_EQ(TranslateSql("select * from t02"), "select * from t02");
}

}  // namespace
}  // namespace tolvex::server
