// The stand-in server runs the client's SQL Server statements on SQLite. TranslateSql rewrites the
// small part of the T-SQL dialect that the client's statements use into SQLite's; the rest passes
// through unchanged. docs/SERVER.md lists what is supported.
#pragma once

#include <string>
#include <string_view>

namespace tolvex::server {

// Rewrites, outside string literals and case-insensitively:
//   Norvane.dbo.X -> Norvane.X, dbo.X -> X        (the customer database is attached as "Norvane")
//   IsNull(a, b) -> ifnull(a, b)
//   GETDATE() + n / GETDATE() - n -> tsql_dateadd_day(tsql_getdate(), +/-n); GETDATE() ->
//   tsql_getdate() DATEDIFF(DAY, a, b) -> tsql_datediff('DAY', a, b)   (also HOUR, MINUTE, SECOND,
//   MONTH, YEAR) CONVERT(char(n), x, style) -> tsql_convert(n, x, style) NEWID() -> tsql_newid();
//   N'text' -> 'text'
std::string TranslateSql(std::string_view tsql);

}  // namespace tolvex::server
