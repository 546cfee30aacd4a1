// A tolvex-server (network side, dispatcher, login) on a loopback port over a seeded temporary
// database, and clients that log in through the data module's channel and call the services'
// proxies: every request is a real message over TCP.
//
// With TOLVEX_TEST_BACKEND=postgresql (the "_pg" test names) the server serves from PostgreSQL: the
// same seeded data copied into a scratch database of the run's cluster (TOLVEX_PG_URL), dropped
// when the server goes (tolvex_test_on_postgres skips those tests without a cluster).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "crypto/password_protection.h"
#include "data/client_db.h"
#include "platform/dataset/client_dataset.h"
#include "platform/dataset/params.h"
#include "platform/text/ansi_string.h"
#include "platform/text/date_time.h"
#include "server/database.h"
#include "server/login_handler.h"
#include "server/password_hash.h"
#include "server/pg_copy.h"
#include "server/pg_storage.h"
#include "server/server.h"
#include "server/service_dispatcher.h"
#include "services/logic_library.h"
#include "services/qw_server_lib.h"
#include "tests/server/pg_cluster.h"

namespace tolvex::server {

// The client's statements, as its templates hold them.
inline const char* kCustMainSql =
    "select *\n\n\n\n  from Norvane.dbo.Customer_Index\n  Where Customer_ID=:Customer_ID\n ";
// Distinct group codes of the user's task type 57 rows. The (100 = 100) line is always true and
// sits where a filter line would go.
inline const char* kDSCodeSql =
    "select distinct DSCode\n\n  \n  from t02\n\n\n  Where (username=:UserName) and "
    "(task_type=57)\n\n\n  and (100 = 100)\n\n\n    order by DSCode\n";
// Where (1=0) matches no row, so the statement returns only its column layout, AddUser included,
// and never any data.
inline const char* kWordsAddSql =
    "select username,keyword1,keyword2,url,task_type,  0  as PayNum, rec_id,TimeStart,TimeEnd, "
    "CAST(0 as bit) as SelectFlag , Agent_ID, Add_Count,IsDS,DSCode,AddUser,\n"
    "  (CASE when timeend > GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 END) as "
    "RemainDays \n  \n  \n  from t02 \n\n\n  Where (1=0)\n";
// Inserts one fee row built from the customer's own Customer_Index row, and only when that row's
// IsDK is 1. WordCount and Customer_ID are its two parameters, the pair FeeParams packs. Lines end
// in CR LF and are indented with tabs.
inline const char* kFeeSql =
    "insert into "
    "Norvane.dbo.Customer_Fee(FeeID,AgentCode,CustID,CustName,DSCode,FeeDate,FeeMode,FeePrice,"
    "FeeWordNum,IsJS,JSPrice)\r\n"
    "\t\tselect Replace(newid(), '-', ''), Agent_Code, Customer_ID, Customer_Name, '', "
    "convert(char(10),getdate(),120), FeeMode, FeePrice ,\r\n"
    "\t\t:WordCount, 0, JSPrice\r\n"
    "\t\tfrom Norvane.dbo.Customer_index b where b.Customer_ID=:Customer_ID and "
    "(Isnull(b.IsDK,0)=1)\r\n";
// Keeps rows whose TimeEnd is before the date seven days from today, written as yyyy-mm-dd text by
// style 120. It is meant for ListSql's filter slot.
inline const char* kWeekFilterText = " and (timeend<convert(char(10),getdate()+7,120)) ";
// The keyword list's template with its filter and ORDER BY lines as sorting and filtering write
// them (the template's own by default).
inline std::string ListSql(
    const std::string& filter = "  and (100 = 100)",
    const std::string& order = "    order by DSCode, IsNull(Pos_Now, 10000) ") {
  // The filter and order texts go between runs of three line breaks, in the slots the template's
  // (100 = 100) and ORDER BY lines hold. For example, ListSql(kWeekFilterText) swaps only the
  // filter and keeps the default order.
  return "select username,keyword1,keyword2,url,task_type,  0  as PayNum, "
         "rec_id,TimeStart,TimeEnd, "
         "CAST(0 as bit) as SelectFlag , Agent_ID, Add_Count,IsDS,DSCode,\n"
         "  (CASE when timeend > GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 END) as "
         "RemainDays,LockStartTime,\n  mBaiduDown, mBaiduNum, mBaiduPos\n\n  \n  \n  from t02\n\n\n"
         "  Where (username=:UserName) and (task_type=18)\n\n\n" +
         filter + "\n\n\n" + order + "\n\n\n";
}

// The password as the client sends it at login: first converted to the ANSI code page, then
// DES-encrypted with the same key the server passes to HandleUserPackage.
inline AnsiString ProtectedPassword(const std::string& password) {
  return AnsiString(DesEncryptStr(Utf8ToAnsi(password).bytes(), "KestrelMinor"));
}

// Packed parameters from (name, type, value) triples.
struct TTestParam {
  const char* Name;
  // Decides the declared parameter type, for example ftLargeint for customer numbers and ftInteger
  // for word counts.
  TFieldType Type;
  Variant Value;
};
// Each triple becomes one input parameter, in list order. PackParams then turns the whole list
// into the single Variant the service calls take as their parameters.
inline Variant Packed(std::initializer_list<TTestParam> list) {
  TParams p;
  for (const TTestParam& t : list)
    p.CreateParam(t.Type, t.Name, TParamType::ptInput).SetValue(t.Value);
  return PackParams(p);
}
// WordCount goes as a 32-bit integer and Customer_ID as a 64-bit one; the customer defaults to
// 10001.
inline Variant FeeParams(int32_t words, int64_t customer = 10001) {
  return Packed(
      {{"WordCount", TFieldType::ftInteger, Variant(words)},
       {"Customer_ID", TFieldType::ftLargeint, Variant(static_cast<long long>(customer))}});
}

// Sets UserName to the customer's own number, which the list statements compare against username.
inline Variant OwnUser(int64_t customer = 10001) {
  return Packed({{"UserName", TFieldType::ftLargeint, Variant(static_cast<long long>(customer))}});
}

// What the data module's SetProviderFlags does before a delta is taken.
inline void MarkKey(TClientDataSet& ds, const std::string& key) {
  for (int i = 0; i < ds.FieldCount(); ++i) {
    TField* f = ds.Field(i);
    // The key field gets both pfInWhere and pfInKey. Every other field loses pfInKey but keeps
    // whatever pfInWhere it already had.
    if (f->FieldName() == key)
      f->ProviderFlags |= pfInWhere | pfInKey;
    else
      f->ProviderFlags &= ~static_cast<TProviderFlags>(pfInKey);
    // Auto-increment fields also lose pfInUpdate, so a delta never carries values for them.
    if (f->DataType() == TFieldType::ftAutoInc)
      f->ProviderFlags &= ~static_cast<TProviderFlags>(pfInUpdate);
    // Each field's final flags are stored as its PROVFLAGS optional parameter, which travels with
    // the dataset's data.
    ds.SetOptionalParam("PROVFLAGS", Variant(static_cast<int32_t>(f->ProviderFlags)), true,
                        f->FieldNo());
  }
}

// Adds an entry carrying a dataset's delta for dataset index dsIndex, keyed on rec_id. It differs
// from AddStatement in UpdateKind (-4 here, -1 there) and in having no SQL text.
inline Struct_UpData& AddDelta(Array_UpData& a, int32_t dsIndex, const Variant& delta) {
  Struct_UpData& u = a.Add();
  u.DSIndex = dsIndex;
  u.Delta = delta;
  u.KeyFieldName = "rec_id";
  u.UpdateKind = -4;
  return u;
}
// Adds an entry with a null Delta: the SQL text goes in ExtInfo and its packed parameters in
// Params.
inline Struct_UpData& AddStatement(Array_UpData& a, int32_t dsIndex, const std::string& sql,
                                   const Variant& params) {
  Struct_UpData& u = a.Add();
  u.DSIndex = dsIndex;
  u.Delta = Variant::Null();
  u.ExtInfo = sql;
  u.Params = params;
  u.UpdateKind = -1;
  return u;
}

// Whether this run's servers serve from PostgreSQL.
inline bool UsesPostgres() {
  // Only the exact value postgresql selects PostgreSQL; an unset variable or any other value means
  // SQLite.
  const char* backend = std::getenv("TOLVEX_TEST_BACKEND");
  return backend && std::string(backend) == "postgresql";
}
// Owns a temporary SQLite folder, an optional PostgreSQL scratch copy, the dispatcher and the TCP
// server. The constructor leaves the server already listening.
class TLiveServer {
 public:
  explicit TLiveServer(const std::string& name, TCacheLimits limits = {}) {
    // The folder name holds the process id and the test's name, so different tests and concurrent
    // runs get separate folders. A leftover from an earlier run is removed first.
    fDir = std::filesystem::temp_directory_path() /
           ("tolvex_live_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(fDir);
    fDb = std::make_unique<Database>(fDir.string());
    fDb->SeedDemo();
    // A second point-card customer with keywords of its own.
    fDb->Exec(
        "INSERT INTO Norvane.Customer_Index (Customer_ID, Agent_Code, Customer_Name, customer_pw, "
        "Available, YuAccount, FeeMode, FeePrice, IsDK, JSPrice) VALUES (10004, 'A002', 'other', "
        "'" +
        HashPassword("other123", 1000) +
        "', 1, 7, 1, 60.0, 1, 45.0);"
        "INSERT INTO t02 (username, keyword1, keyword2, task_type, DSCode, TimeEnd) VALUES "
        "(10004, 'secret1', 'secret1', 18, 'G', '2030-01-01 00:00:00.000'), "
        "(10004, 'secret2', 'secret2', 18, 'G', '2030-01-01 00:00:00.000');");
    // Server, dispatcher and login handler all write through this callback. Appends are guarded by
    // fLogLock, which Log() also takes, so a read never sees half a line.
    auto log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(fLogLock);
      fLog += line + "\n";
    };
    // The seeded SQLite folder is built either way. With PostgreSQL it is copied into a scratch
    // database named by a process-wide counter (live_1, live_2, ...), so each server in a run gets
    // its own database.
    if (UsesPostgres()) {
      static int sServers = 0;
      fPgDatabase = std::make_unique<test::TScratchDatabase>("live_" + std::to_string(++sServers));
      CopyToPostgres(fDir.string(), fPgDatabase->OwnerConninfo());
      // The owner's own connection, used by Exec, Scalar and Snapshot. It is separate from the
      // storage the dispatcher serves from.
      fPg = std::make_unique<TPgConnection>(fPgDatabase->OwnerConninfo());
      fDispatcher = std::make_unique<TServiceDispatcher>(
          std::make_unique<TPgStorage>(fPgDatabase->OwnerConninfo(), 5), log, 104857600, limits);
    } else {
      fDispatcher = std::make_unique<TServiceDispatcher>(*fDb, log, 104857600, limits);
    }
    TServerConfig config;
    // Port 0 lets the system choose a free port; Endpoint reads the chosen port back from the
    // server.
    config.Port = 0;
    fServer = std::make_unique<TServer>(
        config,
        [this, log](TServerSession& s,
                    const TServerRequest& r) -> std::optional<std::vector<uint8_t>> {
          // Requests marked with kUserPackExtByte go to the login handler, using the same key
          // ProtectedPassword encrypts with. Every other request goes to the dispatcher.
          if (r.ExtByte == kUserPackExtByte)
            return HandleUserPackage(Storage(), "KestrelMinor", s, r, log);
          return fDispatcher->Handle(s, r);
        },
        log);
    fServer->SetLaneRouter(&TServiceDispatcher::Lane);  // as tolvex-server routes them
    fServer->Start();
  }
  // The server goes first, so no request reaches a dispatcher being destroyed. The owner
  // connection closes before the scratch database is dropped, and the SQLite database closes
  // before its folder is deleted.
  ~TLiveServer() {
    fServer.reset();
    fDispatcher.reset();
    fPg.reset();
    fPgDatabase.reset();
    fDb.reset();
    std::filesystem::remove_all(fDir);
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(fServer->Port()); }
  std::string Log() {
    std::lock_guard<std::mutex> lock(fLogLock);
    return fLog;
  }
  TDataService& Data() { return fDispatcher->Data(); }
  // Whichever storage the dispatcher was built with, SQLite or PostgreSQL; the login handler reads
  // through it too.
  TStorage& Storage() { return fDispatcher->Data().Storage(); }

  // Runs statements on the server's own (unguarded) view of the data: SQLite's text, which
  // PostgreSQL takes once the customer database's schema name is gone.
  void Exec(const std::string& sql) {
    // Runs on the owner connection after rewriting by ForPostgres, not inside any customer
    // session.
    if (fPg) return fPg->Exec(ForPostgres(sql));
    fDb->Exec(sql);
  }

  // One value of the server's own (unguarded) view of the data.
  std::string Scalar(const std::string& sql) {
    // Both backends return empty text when there is no row or the first cell is NULL.
    if (fPg) {
      const TPgResult r = fPg->Query(ForPostgres(sql));
      return r.Rows() > 0 && !r.IsNull(0, 0) ? r.Text(0, 0) : "";
    }
    // The database's lock is held across prepare, step and finalize. Only the first column of the
    // first row is read.
    std::lock_guard<std::recursive_mutex> lock(fDb->Lock());
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(fDb->Handle(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::string v;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return v;
  }
  // The customer's YuAccount as a number. std::stoll throws on the empty text Scalar returns for
  // an unknown customer.
  int64_t Balance(int64_t customer) {
    return std::stoll(Scalar("select YuAccount from Norvane.Customer_Index where Customer_ID = " +
                             std::to_string(customer)));
  }
  // Everything a customer could change, as one text.
  std::string Snapshot() {
    // Sections are joined by #: customers' password, balance and availability; keyword rows; fee
    // row count and word total; then tables, row-security policies and roles. On PostgreSQL each
    // list is ordered by its key.
    if (fPg)
      return Scalar(
                 "select string_agg(customer_id || ':' || coalesce(customer_pw,'') || ':' || "
                 "coalesce(yuaccount::text,'') || ':' || coalesce(available::text,''), '|' order "
                 "by customer_id) from customer_index") +
             "#" +
             Scalar(
                 "select string_agg(rec_id || ':' || username || ':' || coalesce(keyword2,'') || "
                 "':' || coalesce(timeend::text,'') || ':' || task_type, '|' order by rec_id) "
                 "from t02") +
             "#" +
             Scalar("select count(*) || ':' || coalesce(sum(feewordnum),0) from customer_fee") +
             "#" +
             Scalar(
                 "select string_agg(tablename, ',' order by tablename) from pg_tables where "
                 "schemaname = 'public'") +
             "#" +
             Scalar(
                 "select string_agg(policyname || ':' || qual, ',' order by policyname) from "
                 "pg_policies") +
             "#" + Scalar("select string_agg(rolname, ',' order by rolname) from pg_roles");
    // The SQLite form of the same sections, except that the last two list sqlite_master names and
    // attached databases.
    return Scalar(
               "select group_concat(Customer_ID || ':' || ifnull(customer_pw,'') || ':' || "
               "ifnull(YuAccount,'') || ':' || ifnull(Available,''), '|') from "
               "Norvane.Customer_Index") +
           "#" +
           Scalar(
               "select group_concat(rec_id || ':' || username || ':' || ifnull(keyword2,'') || "
               "':' || ifnull(TimeEnd,'') || ':' || task_type, '|') from t02") +
           "#" +
           Scalar("select count(*) || ':' || ifnull(sum(FeeWordNum),0) from Norvane.Customer_Fee") +
           "#" + Scalar("select group_concat(name, ',') from sqlite_master") + "#" +
           Scalar("select group_concat(name, ',') from pragma_database_list");
  }

 private:
  // SQLite's spelling of the server's statements for PostgreSQL: no schema name, no ifnull and
  // group_concat.
  static std::string ForPostgres(std::string sql) {
    // Norvane.dbo. is removed before Norvane., or the shorter prefix would leave dbo. behind. For
    // example, Norvane.dbo.Customer_Fee becomes Customer_Fee.
    for (const char* from : {"Norvane.dbo.", "Norvane."})
      for (size_t at; (at = sql.find(from)) != std::string::npos;)
        sql.erase(at, std::string(from).size());
    // Every ifnull( becomes coalesce(; 7 is the length of ifnull(.
    for (size_t at; (at = sql.find("ifnull(")) != std::string::npos;)
      sql.replace(at, 7, "coalesce(");
    return sql;
  }

  std::filesystem::path fDir;
  std::unique_ptr<Database> fDb;
  // Set only on PostgreSQL. Destroying it drops the scratch database.
  std::unique_ptr<test::TScratchDatabase> fPgDatabase;
  // Non-null exactly when serving from PostgreSQL; Exec and Scalar branch on it.
  std::unique_ptr<TPgConnection> fPg;
  std::unique_ptr<TServiceDispatcher> fDispatcher;
  std::unique_ptr<TServer> fServer;
  // Guards fLog, which the log callback appends to and Log() copies.
  std::mutex fLogLock;
  std::string fLog;
};

// A logged-in data module.
inline std::unique_ptr<TClientDB> Connect(TLiveServer& server, const std::string& user = "demo",
                                          const std::string& password = "demo123") {
  auto db = std::make_unique<TClientDB>();
  // Connection and login failures are recorded as test failures, but the module is still returned
  // and the test goes on with it.
  EXPECT_TRUE(ConnectServer(*db, server.Endpoint()));
  std::string error;
  EXPECT_EQ(db->SendLoginInfo(Utf8ToAnsi(user), ProtectedPassword(password), error), lrAccepted)
      << error;
  return db;
}

// The keyword list through the named query, loaded into a client dataset.
inline void OpenKeywordList(TClientDB& db, TClientDataSet& ds, const std::string& filter = "") {
  std::string error;
  // Always passes UserName 10001, whichever login db holds. The filter text goes to the named
  // query qryBaiduXL_sh unchanged.
  const Variant packet = db.Intf_LogicServer->Protect_OpenData(
      50001, 30001, "qryBaiduXL_sh", filter,
      Packed({{"UserName", TFieldType::ftLargeint, Variant(10001LL)}}), error);
  // ASSERT_TRUE returns from this void helper on an error, leaving ds without data.
  ASSERT_TRUE(error.empty()) << error;
  ds.SetData(packet);
}

}  // namespace tolvex::server
