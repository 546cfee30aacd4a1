// The statements this server accepts from a customer: exactly those the client is built to send
// (its dataset templates, the fee statement of its update batches, and the filter and ORDER BY
// forms that sorting and filtering write into a template), each with the server's own SQL.
//
// A client's text is read by a strict tokenizer (plain words, [bracketed] names, numbers,
// 'literals', :Name markers and a few operators; anything else, comments and double quotes
// included, ends it) and matched token by token against the catalogue, without regard to case
// or blanks. What it may vary is typed: a filter names a column of the entry's own list, compares
// it with a literal of that column's kind and of bounded length; an ORDER BY names columns of
// that list. The result is the entry and those typed values. The server then runs its own text
// for the entry with every value bound as a parameter and the session's customer in its WHERE;
// the client's text never reaches the database.
//
// Thread-safe: the catalogue is built once, on first use, and constant afterwards.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rpc/variant.h"
#include "server/session_guard.h"

namespace tolvex::server {

// The text every refusal of an unknown statement begins with.
inline constexpr const char* kNotAccepted = "Refused: statement not accepted";

enum class TStatementUse {
  Query,  // GetDataADO, GetDataADOBatch, GetDataListADO
  Exec,   // ExecSQL and the statements of update batches
};

struct TCatalogueEntry;

struct TFilterCondition {
  std::string Column;  // the server's spelling
  std::string Op;      // =, <>, <, >, <=, >= or LIKE
  Variant Value;       // a number for numeric columns, else text
};

struct TOrderItem {
  std::string Column;
  bool Descending = false;
};

// A client's statement recognised as one catalogue entry, with the parts it may vary.
struct TStatementMatch {
  const TCatalogueEntry* Entry = nullptr;
  bool WeekFilter = false;               // the due-within-a-week condition of the keyword list
  std::vector<TFilterCondition> Filter;  // title-filter conditions, joined by AND
  std::vector<TOrderItem> Order;         // empty: the entry's own order
};

// The database a server statement is written for.
enum class TSqlBackend { SQLite, PostgreSQL };

// What the server runs for a match.
struct TServerStatement {
  // SQLite: text over the session's views with ":name" markers. PostgreSQL: text over the tables
  // (row security limits them to the session's customer) with $1, $2, ... for Bind in its order.
  std::string Sql;
  std::vector<std::pair<std::string, Variant>> Bind;  // markers and their values
  std::set<std::string> BitColumns;                   // computed columns that are booleans
};

// The entry's name as docs and logs show it ("keyword list", "fee row", ...).
const std::string& EntryName(const TCatalogueEntry& entry);

// Recognises a client's statement; raises ERefused with a text that begins with kNotAccepted and
// says what was not recognised.
TStatementMatch MatchStatement(std::string_view tsql, TStatementUse use);

// The keyword list as Protect_OpenData names it: the query name and the filter the client sends
// (empty, the week filter, or title-filter conditions each led by "and"). Raises like
// MatchStatement.
TStatementMatch MatchNamedQuery(std::string_view queryName, std::string_view filter);

// Checks the match against the request's database (AppID) and the client's packed parameters
// (those that name a customer must name the session's own; the fee statement's word count must be
// a whole number of 0 to 100000), and returns the server's statement for the session's customer.
// Raises ERefused.
TServerStatement ServerStatement(const TStatementMatch& match, int32_t appId, const Variant& packed,
                                 int64_t customer, TSqlBackend backend = TSqlBackend::SQLite);

// A server statement's ":name" markers as PostgreSQL's $1, $2, ... (in the order of first use), and
// the values of bind they take, in that order. Raises ERefused for a marker without a value.
std::pair<std::string, std::vector<std::pair<std::string, Variant>>> PgPositional(
    const std::string& sql, const std::vector<std::pair<std::string, Variant>>& bind);

// Every entry's name and its client text with its slots (for docs and tests).
std::vector<std::pair<std::string, std::string>> CatalogueListing();

}  // namespace tolvex::server
