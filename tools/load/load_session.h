// TLoadSession: one client of the load program and of the load benchmark. It owns its own data
// module (channel, message, service proxies), logs in as a customer and calls the service
// operations that the keyword list uses: the whole list (Protect_OpenData, the named query), a
// page of it (GetDataListADO over the list's own template, the result kept on the server under the
// session's GlobalID) and the save of a small edit (one changed keyword text of the page, saved by
// the data module's UpdateDataADO keyed on rec_id, as the window's save does).
//
// One thread per session; the process-wide objects (TProcessObjects with the channel's hooks) must
// be running. Each operation returns false (with LastError) on a refusal, a server error or the
// channel's silent abort; none raises.
#pragma once

#include <cstdint>
#include <string>

#include "data/client_db.h"
#include "data/h_data_set.h"

namespace tolvex::tools {

// The keyword list's template, as the window's list dataset holds it (the filter line included).
std::string KeywordListSQL(const std::string& filterLine = "  and (100 = 100)");

class TLoadSession {
 public:
  TLoadSession() = default;
  TLoadSession(const TLoadSession&) = delete;
  TLoadSession& operator=(const TLoadSession&) = delete;
  ~TLoadSession();

  // Connects to endpoint and logs in; the customer number is kept for the list's parameter.
  bool Login(const std::string& endpoint, const std::string& user, const std::string& password);
  // The whole list; rows in Rows().
  bool List();
  // PackCount rows of the paged list after the first nowRecNo rows; -1 runs the query afresh (as
  // the first page of a list does) and returns its first rows. TotalNo in Total().
  bool Page(int32_t nowRecNo, int32_t packCount);
  // Changes keyword2 of the row'th row (0-based, modulo the rows) of the last page to text and
  // saves that one change. Needs a page.
  bool SaveEdit(int row, const std::string& text);
  // The server's clock: the ping of tolvexctl.
  bool Now();
  // Ends the paged result on the server.
  void Release();

  int32_t Rows() const { return fRows; }
  int32_t Total() const { return fTotal; }
  int64_t CustomerID() const { return fCustomer; }
  // Pages whose result the server no longer kept, so that the list was opened again for them.
  int32_t Reopened() const { return fReopened; }
  const std::string& LastError() const { return fError; }
  TClientDB& Db() { return fDb; }

 private:
  bool Fail(const std::string& what);

  TClientDB fDb;
  ThDataSet fPage;
  std::string fGlobalID;
  int64_t fCustomer = 0;
  int32_t fRows = 0;
  int32_t fTotal = 0;
  int32_t fReopened = 0;
  std::string fError;
};

}  // namespace tolvex::tools
