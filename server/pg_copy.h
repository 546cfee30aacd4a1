// Moving a server's SQLite data folder into PostgreSQL (tolvex-server --copy-to URL).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/exception.h"

namespace tolvex::server {

// The SQLite side of a copy failed (missing or unreadable files).
class ECopyError : public Exception {
 public:
  using Exception::Exception;
};

// What was copied: the rows of each table on both sides after the copy.
struct TCopyCount {
  std::string Table;
  int64_t Source = 0;
  int64_t Target = 0;
};

// Copies customers (password hashes included), keywords, fee rows and request ids from the SQLite
// files under folder into the PostgreSQL database at url, which is first brought to the server's
// schema. One transaction: all or nothing. The target must hold no customers, keywords, fee rows
// or request ids yet (a copy never merges). The operator's copy charges nothing and keeps every
// balance and end time as it is. Throws (EPgError, ECopyError) with the reason when it fails.
std::vector<TCopyCount> CopyToPostgres(const std::string& folder, const std::string& url);

}  // namespace tolvex::server
