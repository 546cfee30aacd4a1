// tolvex-server's data path against what it cannot avoid doing:
//   server_keyword_list_100k  Protect_OpenData of 100 000 keyword rows, loaded into a client
//   dataset,
//                             vs the same SQLite query in process plus the packet bytes over raw
//                             TCP
//   server_save_1000_rows     1 000 changed keyword rows saved by UpdateDataTrans vs the same
//   updates
//                             run in process by SQLite in one transaction
//   server_page_200_of_100k   a page of 200 rows of a kept 100 000-row result vs one raw loopback
//                             round trip of the same bytes
// The server runs in process on a loopback port; the client is the data module's channel and the
// services' proxies, so "ours" is the whole remote path.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "bench/call_times.h"
#include "channel/process_hooks.h"
#include "crypto/password_protection.h"
#include "data/client_db.h"
#include "platform/dataset/client_dataset.h"
#include "platform/dataset/params.h"
#include "platform/text/ansi_string.h"
#include "server/database.h"
#include "server/login_handler.h"
#include "server/server.h"
#include "server/service_dispatcher.h"
#include "server/sql_dialect.h"
#include "services/logic_library.h"
#include "services/qw_server_lib.h"
#include "support/log.h"
#include "support/process_objects.h"

namespace tolvex {
namespace {

using namespace tolvex::server;

// Number of keyword rows inserted for user 10001. KeywordListOurs marks a run with an error when
// its dataset holds fewer rows, and PageOurs uses it to keep every page start inside the result.
constexpr int kRows = 100000;
// Number of rows that SaveDeltas fetches and edits in each of its two rounds. SaveBaseline updates
// the same rec_ids, so both sides touch the same 1 000 rows.
constexpr int kSaved = 1000;
// Rows per page, both for the pages PageOurs asks for and for the page whose packet size
// PageBaseline copies.
constexpr int kPage = 200;

// ---- raw loopback: a peer that answers "n bytes please" with n bytes ----

bool SendAll(int fd, const uint8_t* p, size_t n) {
  // send may write fewer bytes than asked, so the loop advances by what was written. A return of
  // zero or less counts as failure. MSG_NOSIGNAL makes a closed peer give an error instead of
  // raising SIGPIPE.
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}
// recv returns 0 when the peer has closed. A stream that ends before n bytes therefore returns
// false instead of looping forever.
bool RecvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// A loopback TCP pair inside one process. A thread accepts the only connection and answers each
// 8-byte head (request length, reply length) by reading the request and sending back that many
// bytes. It gives the cost of moving the same bytes with no server logic at all.
class TRawPeer {
 public:
  TRawPeer() {
    fListen = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero from the value-initialisation, so bind takes an ephemeral port.
    // getsockname then writes the chosen port back into a, and connect uses it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fListen, 1);
    socklen_t len = sizeof a;
    ::getsockname(fListen, reinterpret_cast<sockaddr*>(&a), &len);
    // The thread blocks in accept until the connect below. A backlog of 1 is enough because fFd is
    // the only client.
    fThread = std::thread([this] {
      const int fd = ::accept(fListen, nullptr, nullptr);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<uint8_t> request, reply;
      for (;;) {
        // Both ends live in the same process, so the two lengths travel in host byte order with no
        // conversion.
        uint32_t head[2];  // request bytes that follow, reply bytes wanted
        if (!RecvAll(fd, reinterpret_cast<uint8_t*>(head), sizeof head)) break;
        request.resize(head[0]);
        if (!RecvAll(fd, request.data(), head[0])) break;
        // Only the reply's size matters; its contents are never read by the client.
        reply.resize(head[1]);  // a fresh reply of that size
        // Any failed send or recv ends the loop. That is how the destructor's shutdown stops this
        // thread.
        if (!SendAll(fd, reply.data(), reply.size())) break;
      }
      ::close(fd);
    });
    fFd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    ::setsockopt(fFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // shutdown comes first so the peer thread's RecvAll returns false and its loop ends. join can
  // then return before the listener is closed.
  ~TRawPeer() {
    ::shutdown(fFd, SHUT_RDWR);
    ::close(fFd);
    fThread.join();
    ::close(fListen);
  }
  // One round trip: requestBytes out, replyBytes back into a fresh buffer.
  void RoundTrip(uint32_t requestBytes, uint32_t replyBytes) {
    // The request is the 8-byte head followed by requestBytes of zeros. For example,
    // RoundTrip(200, 5000) writes 208 bytes and then reads exactly 5000.
    std::vector<uint8_t> out(8 + requestBytes);
    std::memcpy(out.data(), &requestBytes, 4);
    std::memcpy(out.data() + 4, &replyBytes, 4);
    SendAll(fFd, out.data(), out.size());
    std::vector<uint8_t> in(replyBytes);
    RecvAll(fFd, in.data(), in.size());
    benchmark::DoNotOptimize(in.data());
  }

 private:
  // fListen is the listening socket, owned by the peer thread's accept. fFd is the client end used
  // by RoundTrip.
  int fListen = -1, fFd = -1;
  std::thread fThread;
};

// ---- the server with 100 000 keyword rows of the demo customer ----

class TBenchServer {
 public:
  // The folder name carries the process id, so two runs at once use separate databases. Any
  // leftover folder of the same name is removed before the demo data is seeded.
  TBenchServer() {
    fDir = std::filesystem::temp_directory_path() /
           ("tolvex_bench_server_" + std::to_string(::getpid()));
    std::filesystem::remove_all(fDir);
    fDb = std::make_unique<Database>(fDir.string());
    fDb->SeedDemo();
    // The recursive CTE yields i = 1 … kRows, one t02 row each. Every row has username 10001 and
    // task_type 18, which is what the list query's where clause selects. DSCode cycles through 20
    // groups, and Pos_Now is null for even i, so the IsNull branch of the sort is used. TimeEnd's
    // day is 1 + i % 28; for i = 30 that is '03'.
    fDb->Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kRows) +
        ") INSERT INTO t02 (username, keyword1, keyword2, url, task_type, TimeStart, TimeEnd, "
        "Agent_ID, Add_Count, IsDS, DSCode, AddUser, mBaiduDown, mBaiduNum, mBaiduPos, Pos_Now) "
        "SELECT 10001, '关键词' || i, '杭州关键词' || i, 'http://example.com/' || i, 18, "
        "'2026-11-01 10:00:00.000', '2027-01-' || printf('%02d', 1 + i % 28) || ' 10:00:00.000', "
        "'A001', 1, 0, '分组' || (i % 20), 'demo', i % 2, i % 9, i % 10, "
        "CASE WHEN i % 2 = 1 THEN i % 10 END FROM n;");
    fDispatcher = std::make_unique<TServiceDispatcher>(*fDb, [](const std::string&) {});
    TServerConfig config;
    // Port 0 lets the server pick a free port. Port() reads it back for the client's connect
    // below.
    config.Port = 0;
    fServer = std::make_unique<TServer>(
        config,
        [this](TServerSession& s, const TServerRequest& r) -> std::optional<std::vector<uint8_t>> {
          // Frames marked kUserPackExtByte go to the login handler with the same key string that
          // SendLoginInfo uses to encrypt the password below. Every other frame goes to the
          // dispatcher.
          if (r.ExtByte == kUserPackExtByte)
            return HandleUserPackage(*fDb, "KestrelMinor", s, r, [](const std::string&) {});
          return fDispatcher->Handle(s, r);
        },
        [](const std::string&) {});
    // Installs the dispatcher's lane function as the server's router.
    fServer->SetLaneRouter(&TServiceDispatcher::Lane);  // as tolvex-server routes them
    fServer->Start();
    ConnectServer(fClient, "127.0.0.1:" + std::to_string(fServer->Port()));
    std::string error;
    // The password is converted to ANSI and DES-encrypted with the key the user-package handler
    // was given. The login error text is collected but not read.
    fClient.SendLoginInfo(AnsiString("demo"),
                          AnsiString(DesEncryptStr(Utf8ToAnsi("demo123").bytes(), "KestrelMinor")),
                          error);
  }
  // Teardown runs in dependency order. The server stops first, so no session still calls the
  // dispatcher. The dispatcher goes before the Database it holds a reference to, and the folder is
  // removed last.
  ~TBenchServer() {
    fServer.reset();
    fDispatcher.reset();
    fDb.reset();
    std::filesystem::remove_all(fDir);
  }
  TClientDB& Client() { return fClient; }
  Database& Db() { return *fDb; }

 private:
  std::filesystem::path fDir;
  std::unique_ptr<Database> fDb;
  std::unique_ptr<TServiceDispatcher> fDispatcher;
  std::unique_ptr<TServer> fServer;
  TClientDB fClient;
};

// A pointer rather than a static object, so main can build it after StartProcessObjects and free
// it before StopProcessObjects.
std::unique_ptr<TBenchServer> gServer;  // made and released by main, inside the process objects
TBenchServer& Server() {
  return *gServer;
}

// Packs a single large-integer input parameter, UserName = 10001. That is the username of every
// inserted row and binds to :UserName in the queries.
Variant UserParams() {
  TParams p;
  p.CreateParam(TFieldType::ftLargeint, "UserName", TParamType::ptInput).SetValue(Variant(10001LL));
  return PackParams(p);
}

// Runs the named query through the logic server proxy of the logged-in client. A null packet
// becomes an exception carrying the server's error text.
Variant KeywordList() {
  std::string error;
  Variant packet = Server().Client().Intf_LogicServer->Protect_OpenData(
      50001, 30001, "qryBaiduXL_sh", "", UserParams(), error);
  if (packet.IsNull()) throw std::runtime_error("Protect_OpenData failed: " + error);
  return packet;
}

// The named query's statement as the server runs it, on the plain table.
const char* kListSql =
    "select username,keyword1,keyword2,url,task_type,  0  as PayNum, rec_id,TimeStart,TimeEnd, "
    "CAST(0 as bit) as SelectFlag , Agent_ID, Add_Count,IsDS,DSCode,\n"
    "  (CASE when timeend > GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 END) as "
    "RemainDays,LockStartTime,\n  mBaiduDown, mBaiduNum, mBaiduPos\n  from t02\n"
    "  Where (username=:UserName) and (task_type=18)\n  and (100 = 100)\n"
    "    order by DSCode, IsNull(Pos_Now, 10000) ";
// The list's template sorted by record number, as a paged grid writes its header sort.
const char* kPageSql =
    "select username,keyword1,keyword2,url,task_type,  0  as PayNum, rec_id,TimeStart,TimeEnd, "
    "CAST(0 as bit) as SelectFlag , Agent_ID, Add_Count,IsDS,DSCode,\n"
    "  (CASE when timeend > GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 END) as "
    "RemainDays,LockStartTime,\n  mBaiduDown, mBaiduNum, mBaiduPos\n  from t02\n"
    "  Where (username=:UserName) and (task_type=18)\n  and (100 = 100)\n Order By rec_id";

// Each iteration loads the whole packet into a fresh dataset. The time therefore covers the server
// query, the transfer and the client's decoding.
void KeywordListOurs(benchmark::State& state) {
  for (auto _ : state) {
    TClientDataSet ds;
    ds.SetData(KeywordList());
    if (ds.RecordCount() < kRows) state.SkipWithError("short list");
  }
}

// The packet size is measured once before timing. Each iteration then runs the same statement
// directly on the server's SQLite handle and moves that many bytes over TRawPeer, answering a
// fixed 200-byte request.
void KeywordListBaseline(benchmark::State& state) {
  const size_t bytes = KeywordList().Bytes().size();
  TRawPeer peer;
  Database& db = Server().Db();
  const std::string sql = TranslateSql(kListSql);
  for (auto _ : state) {
    {
      // Holds the same recursive mutex the Database hands out, so the direct query never overlaps
      // server work on the handle.
      std::lock_guard<std::recursive_mutex> lock(db.Lock());
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db.Handle(), sql.c_str(), -1, &st, nullptr);
      // Parameter 1 is :UserName; SQLite numbers named parameters from 1.
      sqlite3_bind_int64(st, 1, 10001);
      int64_t sum = 0;
      // Every column of every row is read: a text value adds its byte length and any other value
      // adds its integer value. The sum goes to DoNotOptimize, so no step is dropped.
      while (sqlite3_step(st) == SQLITE_ROW)
        for (int c = 0; c < sqlite3_column_count(st); ++c)
          sum += sqlite3_column_type(st, c) == SQLITE_TEXT ? sqlite3_column_bytes(st, c)
                                                           : sqlite3_column_int64(st, c);
      sqlite3_finalize(st);
      benchmark::DoNotOptimize(sum);
    }
    peer.RoundTrip(200, static_cast<uint32_t>(bytes));
  }
}

// Two deltas over the same 1 000 rows, setting keyword2 to one text and back.
struct TSaveDeltas {
  // Delta[0] holds the first round's edits and Delta[1] the second round's, each over the same
  // rows.
  Variant Delta[2];
  // The rec_id of each fetched row, in dataset order, so SaveBaseline updates exactly these rows.
  std::vector<int64_t> RecIds;
};

TSaveDeltas& SaveDeltas() {
  // Built once on first use, since it is a function-local static. It fetches the first kSaved rows
  // ordered by rec_id through the "save" cache.
  static TSaveDeltas d = [] {
    TSaveDeltas out;
    std::string sql = kPageSql;
    TClientDataSet ds;
    int32_t recOut = kSaved, total = 0;
    ds.SetData(Server().Client().Intf_QWServer->GetDataListADO(
        sql, recOut, total, 30001, "save", kSaved, -1, UserParams(), "", "", 0));
    // The cached result is only needed for this one fetch, so it is dropped at once.
    Server().Client().Intf_QWServer->DestroyCacheADO(0, "save");
    // Each field's provider flags are written as its PROVFLAGS optional parameter so the delta
    // carries them. rec_id is made a key used in the where clause and left out of the update.
    for (int i = 0; i < ds.FieldCount(); ++i) {
      TField* f = ds.Field(i);
      TProviderFlags flags = f->ProviderFlags;
      if (f->FieldName() == "rec_id")
        flags = (flags | pfInWhere | pfInKey) & ~static_cast<TProviderFlags>(pfInUpdate);
      ds.SetOptionalParam("PROVFLAGS", Variant(static_cast<int32_t>(flags)), true, f->FieldNo());
    }
    // Round 0 writes one text into keyword2 and round 1 another. MergeChangeLog after each
    // GetDelta means round 1's delta records only its own edits, made against round 0's values.
    for (int round = 0; round < 2; ++round) {
      for (ds.First(); !ds.Eof(); ds.Next()) {
        if (round == 0) out.RecIds.push_back(ds.FieldByName("rec_id")->AsLargeInt());
        ds.Edit();
        ds.FieldByName("keyword2")->SetAsString(round == 0 ? "保存的词甲" : "保存的词乙");
        ds.Post();
      }
      out.Delta[round] = ds.GetDelta();
      ds.MergeChangeLog();
    }
    return out;
  }();
  return d;
}

// The two deltas alternate: iteration 0 sends Delta[0], iteration 1 Delta[1], iteration 2 Delta[0]
// again, and so on.
void SaveOurs(benchmark::State& state) {
  TSaveDeltas& d = SaveDeltas();
  int round = 0;
  for (auto _ : state) {
    Array_UpData batch;
    Struct_UpData& u = batch.Add();
    u.Delta = d.Delta[round++ % 2];
    u.KeyFieldName = "rec_id";
    u.UpdateKind = -4;
    int32_t errorIndex = 0;
    const std::string error =
        Server().Client().Intf_QWServer->UpdateDataTrans(&batch, 30001, 2, errorIndex);
    // UpdateDataTrans reports failure as a non-empty string.
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
}

// The same rows and the same alternating texts as SaveOurs, run in one explicit transaction. A
// single prepared statement is reused through reset for every row.
void SaveBaseline(benchmark::State& state) {
  TSaveDeltas& d = SaveDeltas();
  Database& db = Server().Db();
  int round = 0;
  for (auto _ : state) {
    std::lock_guard<std::recursive_mutex> lock(db.Lock());
    // Even iterations write the round-0 text, matching Delta[0] in SaveOurs.
    const char* text = round++ % 2 ? "保存的词乙" : "保存的词甲";
    db.Exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.Handle(), "UPDATE t02 SET keyword2 = ?1 WHERE rec_id = ?2", -1, &st,
                       nullptr);
    for (int64_t id : d.RecIds) {
      // SQLITE_STATIC is enough because both texts are string literals that outlive the statement.
      sqlite3_bind_text(st, 1, text, -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 2, id);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    db.Exec("COMMIT");
  }
}

// The call before the loop opens the "page" cached result. Each iteration then asks for kPage rows
// starting at from. from steps 200, 400, … 99 600, then (99 600 + 200) % 99 800 = 0, so a page
// never runs past row 100 000.
void PageOurs(benchmark::State& state) {
  std::string sql = kPageSql;
  int32_t recOut = kPage, total = 0;
  Server().Client().Intf_QWServer->GetDataListADO(sql, recOut, total, 30001, "page", kPage, -1,
                                                  UserParams(), "", "", 0);
  int32_t from = kPage;
  // Records the time between each Start and Stop and hands the results to the state in Report.
  TCallTimes times;
  for (auto _ : state) {
    times.Start();
    std::string text = kPageSql;
    int32_t out = kPage, all = 0;
    const Variant page = Server().Client().Intf_QWServer->GetDataListADO(
        text, out, all, 30001, "page", kPage, from, UserParams(), "", "", 0);
    // out comes back as the row count returned and all as the result's total. A shorter page or
    // smaller total marks the run.
    if (out != kPage || all < kRows) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
    from = (from + kPage) % (kRows - kPage);
    times.Stop();
  }
  times.Report(state);
}

// The size of one 200-row page packet is taken once. Each iteration then moves that many bytes
// back over TRawPeer in answer to a 400-byte request.
void PageBaseline(benchmark::State& state) {
  std::string sql = kPageSql;
  int32_t recOut = kPage, total = 0;
  const size_t bytes =
      Server()
          .Client()
          .Intf_QWServer
          ->GetDataListADO(sql, recOut, total, 30001, "page", kPage, -1, UserParams(), "", "", 0)
          .Bytes()
          .size();
  TRawPeer peer;
  TCallTimes times;
  for (auto _ : state) {
    times.Start();
    peer.RoundTrip(400, static_cast<uint32_t>(bytes));
    times.Stop();
  }
  times.Report(state);
}

}  // namespace
}  // namespace tolvex

// Order matters here. Logging is turned off, the channel process objects are registered and
// started, and the server library is registered before the server and client are built. The server
// is freed before StopProcessObjects.
int main(int argc, char** argv) {
  using namespace tolvex;
  LogEnabled.store(false);
  RegisterChannelProcessObjects();
  StartProcessObjects();
  RegisterQWServerLib();
  gServer = std::make_unique<TBenchServer>();
  benchmark::RegisterBenchmark("server_keyword_list_100k/ours", KeywordListOurs)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("server_keyword_list_100k/baseline", KeywordListBaseline)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("server_save_1000_rows/ours", SaveOurs)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("server_save_1000_rows/baseline", SaveBaseline)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("server_page_200_of_100k/ours", PageOurs)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("server_page_200_of_100k/baseline", PageBaseline)
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gServer.reset();
  StopProcessObjects();
  return 0;
}
