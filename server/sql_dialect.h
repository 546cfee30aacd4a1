// The server keeps its own copies of the client's SQL Server statements (statement_catalogue.h) and
// runs them on SQLite. TranslateSql rewrites the small part of the T-SQL dialect that they use into
// SQLite's; the rest passes through unchanged. It is given the server's own texts only.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/exception.h"

namespace tolvex::server {

// A statement that uses a T-SQL form this server does not translate (TOP, variables, EXEC,
// table hints...). It is refused as a whole, never run half-translated.
class EDialectError : public Exception {
 public:
  using Exception::Exception;
};

// The names under which a customer's session sees the three tables it may use: per-connection
// views filtered to its own rows (session_guard.h). In session mode TranslateSql points every
// reference to t02, Customer_Index and Customer_Fee (plain, dbo. or Norvane.dbo. qualified) at
// them.
inline constexpr const char* kSessionKeywords = "s_t02";
inline constexpr const char* kSessionCustomers = "s_Customer_Index";
inline constexpr const char* kSessionFees = "s_Customer_Fee";

// Rewrites, outside string literals and case-insensitively:
//   Norvane.dbo.X -> Norvane.X, dbo.X -> X        (the customer database is attached as "Norvane")
//   IsNull(a, b) -> ifnull(a, b)
//   GETDATE() + n / GETDATE() - n -> tsql_dateadd_day(tsql_getdate(), +/-n); GETDATE() ->
//   tsql_getdate() DATEDIFF(DAY, a, b) -> tsql_datediff('DAY', a, b)   (also HOUR, MINUTE, SECOND,
//   MONTH, YEAR) CONVERT(char(n), x, style) -> tsql_convert(n, x, style) NEWID() -> tsql_newid();
//   N'text' -> 'text'
// In session mode the three tables are mapped to the session views and the T-SQL forms that have no
// translation raise EDialectError.
std::string TranslateSql(std::string_view tsql, bool sessionMode = false);

}  // namespace tolvex::server
