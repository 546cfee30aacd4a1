// The stand-in server's data services over a scratch copy of the demo databases, shared by the
// fuzz targets of this folder: one database, one guard, one logged-in session (customer 10001).
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "server/data_service.h"
#include "server/database.h"
#include "server/server.h"
#include "server/session_guard.h"

namespace tolvex::server {

struct TFuzzWorld {
  std::string Folder;
  std::unique_ptr<Database> Db;
  std::unique_ptr<TDataService> Data;
  std::unique_ptr<TServerSession> Session;

  static TFuzzWorld& Get() {
    static TFuzzWorld world;
    return world;
  }

  // Every row that is not customer 10001's, in full (password hashes included): whatever a session
  // of 10001 sends, this must not change.
  std::string OthersDigest() {
    std::lock_guard<std::recursive_mutex> lock(Db->Lock());
    std::string out;
    for (const char* sql :
         {"SELECT * FROM main.t02 WHERE username IS NOT 10001 ORDER BY rec_id",
          "SELECT * FROM Norvane.Customer_Index WHERE Customer_ID IS NOT 10001 ORDER BY 1",
          "SELECT * FROM Norvane.Customer_Fee WHERE CustID IS NOT 10001 ORDER BY 1",
          "SELECT customer_pw, Customer_Name, IsDK FROM Norvane.Customer_Index",
          "SELECT name, sql FROM main.sqlite_schema ORDER BY name",
          "SELECT name, sql FROM Norvane.sqlite_schema ORDER BY name"}) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(Db->Handle(), sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
      while (sqlite3_step(st) == SQLITE_ROW)
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          const unsigned char* t = sqlite3_column_text(st, c);
          out += t ? reinterpret_cast<const char*>(t) : "<null>";
          out += '|';
        }
      sqlite3_finalize(st);
      out += '\n';
    }
    return out;
  }

  // The balance of customer 10001, which no request may take below 0.
  long long Balance() {
    std::lock_guard<std::recursive_mutex> lock(Db->Lock());
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(Db->Handle(),
                       "SELECT YuAccount FROM Norvane.Customer_Index WHERE Customer_ID = 10001", -1,
                       &st, nullptr);
    const long long v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
  }

  // Aborts (a finding) when a request changed what the session may not change.
  void CheckInvariants() {
    static const std::string before = OthersDigest();
    if (OthersDigest() != before || Balance() < 0) std::abort();
  }

 private:
  TFuzzWorld() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvex-fuzz-XXXXXX").string();
    Folder = ::mkdtemp(pattern.data()) ? pattern : std::string("tolvex-fuzz-data");
    Db = std::make_unique<Database>(Folder);
    Db->SeedDemo();
    // A second customer whose rows no request of 10001 may return: "secret" marks every one.
    Db->Exec(
        "INSERT INTO Norvane.Customer_Index (Customer_ID, Agent_Code, Customer_Name, customer_pw, "
        "Available, YuAccount, IsDK, Customer_Tel) VALUES (10004, 'A002', 'secret-name', "
        "'secret-hash', 1, 7, 1, 'secret-tel');"
        "INSERT INTO t02 (username, keyword1, keyword2, task_type, DSCode, TimeEnd) VALUES "
        "(10004, 'secret1', 'secret1', 18, 'secret-group', '2030-01-01 00:00:00.000'), "
        "(10004, 'secret-group', 'secret-group', 57, 'secret-group', NULL);");
    // A scratch copy: no need to wait for the disk at every commit.
    sqlite3_exec(Db->Handle(),
                 "PRAGMA main.synchronous=OFF; PRAGMA Norvane.synchronous=OFF; "
                 "PRAGMA main.journal_mode=MEMORY; PRAGMA Norvane.journal_mode=MEMORY",
                 nullptr, nullptr, nullptr);
    Data = std::make_unique<TDataService>(*Db, [](const std::string&) {});
    Session = std::make_unique<TServerSession>(std::make_unique<TTCPBlockSocket>(), 1);
    Session->SetCustomerID(10001);
    CheckInvariants();  // takes the first digest
  }
  ~TFuzzWorld() {
    Session.reset();
    Data.reset();
    Db.reset();
    std::error_code ec;
    std::filesystem::remove_all(Folder, ec);
  }
};

}  // namespace tolvex::server
