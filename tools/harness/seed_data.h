// Direct writes and reads of tolvex-server's SQLite files for the load and soak programs: seeding
// customers and many keywords faster than any client could add them, and reading the final state
// for the end checks. The server may be running: every call waits for its locks (up to 10 s).
// A server on PostgreSQL (server_process.h) leaves its database's URL in the data folder
// (kDatabaseUrlFile); the same calls then write and read that database.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tolvex::tools {

// The file in a data folder that names the PostgreSQL database its server serves from.
inline constexpr const char* kDatabaseUrlFile = "database-url";

// A point-card customer (IsDK 1, available) with the given balance of point cards.
void SeedCustomer(const std::string& dataDir, int64_t id, const std::string& name,
                  const std::string& password, int balance);
// A keyword group row (task type 57) and count keywords (task type 18) in it, named
// prefix + number (1..count), running from yesterday until endDays from now.
void SeedKeywords(const std::string& dataDir, int64_t customer, const std::string& group,
                  const std::string& prefix, int count, int endDays);

struct TKeywordRow {
  int64_t RecID = 0;
  int64_t Customer = 0;
  std::string Keyword1;  // the main word, as added
  std::string Keyword;   // keyword2, the text the list shows and the client edits
  std::string Group;
  std::string TimeEnd;  // as stored
};
// Every keyword row (task type 18).
std::vector<TKeywordRow> ReadKeywords(const std::string& dataDir);
// YuAccount by customer number.
std::map<int64_t, int64_t> ReadBalances(const std::string& dataDir);
// The sum of FeeWordNum of the fee rows, by customer number.
std::map<int64_t, int64_t> ReadFeeCards(const std::string& dataDir);

// Days between two stored date-time texts (b - a), to the millisecond.
double DaysBetween(const std::string& a, const std::string& b);

}  // namespace tolvex::tools
