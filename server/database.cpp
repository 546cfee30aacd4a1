#include "server/database.h"

#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/text/date_time.h"
#include "server/password_hash.h"

namespace tolvex::server {
namespace {

const char* kCustomerSchema = R"(
CREATE TABLE IF NOT EXISTS Norvane.Customer_Index (
  Customer_ID INTEGER PRIMARY KEY,
  Agent_Code VARCHAR(20), Employee_Code VARCHAR(20), Customer_Email NVARCHAR(150),
  Customer_Tel NVARCHAR(50), Customer_QQ NVARCHAR(50), Customer_MSN NVARCHAR(50),
  Customer_Name NVARCHAR(50) NOT NULL UNIQUE, customer_pw VARCHAR(150),
  create_time DATETIME, Available BIT, lastmodify_time DATETIME, stored_Server_Id NVARCHAR(50),
  Customer_Group INT, Product_Code VARCHAR(50), Last_Login_Time DATETIME, TotalOnlineTime BIGINT,
  DayOnlineTime INT, OnlineDay DATETIME, Friend_Count INT, Total_Score BIGINT, Can_Take_Score BIGINT,
  SMS_Count INT, SMS_Month VARCHAR(10), Option_Display_RemainTime BIT, Customer_YaoCode NVARCHAR(50),
  IsResultYaoQing BIT, Yao_Friend_Count INT, YaoQingScore INT, IsAddYaoFrend BIT, CustAccount INT,
  JSDate VARCHAR(50), YuAccount INT, FeeMode INT, FeePrice FLOAT, IsDK BIT, JSPrice FLOAT
);
CREATE TABLE IF NOT EXISTS Norvane.Customer_Fee (
  FeeID VARCHAR(32) PRIMARY KEY, AgentCode VARCHAR(20), CustID BIGINT, CustName NVARCHAR(50),
  DSCode VARCHAR(50), FeeDate VARCHAR(10), FeeMode INT, FeePrice FLOAT, FeeWordNum INT, IsJS INT,
  JSPrice FLOAT
);
-- Point cards are spent by the fee record itself, as the service's own trigger does.
CREATE TRIGGER IF NOT EXISTS Norvane.Customer_Fee_Spend AFTER INSERT ON Customer_Fee
BEGIN
  UPDATE Customer_Index SET YuAccount = ifnull(YuAccount, 0) - NEW.FeeWordNum
   WHERE Customer_ID = NEW.CustID;
END;
-- The balance never drops below 0: a fee row that would overspend fails with its transaction.
CREATE TRIGGER IF NOT EXISTS Norvane.Customer_Balance_Not_Negative
  BEFORE UPDATE OF YuAccount ON Customer_Index WHEN NEW.YuAccount < 0
BEGIN
  SELECT RAISE(ABORT, 'Refused: not enough point cards (点卡不足): the balance YuAccount cannot drop below 0');
END;
)";

const char* kKeywordSchema = R"(
CREATE TABLE IF NOT EXISTS main.t02 (
  rec_id INTEGER PRIMARY KEY AUTOINCREMENT,
  username BIGINT, keyword1 VARCHAR(50), keyword2 VARCHAR(100), url VARCHAR(500), task_type INT,
  TimeStart DATETIME, TimeEnd DATETIME, Agent_ID VARCHAR(50), Add_Count INT, IsDS BIT,
  DSCode VARCHAR(50), AddUser VARCHAR(50), LockStartTime DATETIME, mBaiduDown BIT, mBaiduNum INT,
  mBaiduPos INT, Pos_Now INT
);
CREATE INDEX IF NOT EXISTS main.t02_user ON t02(username, task_type);
-- The keyword list in its page's order, so that the list is read in order instead of sorted (a
-- sort of 100 000 rows spills to temporary files under the page-cache budget). Created here for
-- new and existing folders alike.
CREATE INDEX IF NOT EXISTS main.t02_list ON t02(username, task_type, DSCode, ifnull(Pos_Now, 10000));
-- Update batches sent with a request id: one row per batch applied, so that a batch sent again
-- (its answer was lost) is answered without being applied twice.
CREATE TABLE IF NOT EXISTS main.applied_request (
  customer_id BIGINT NOT NULL, request_id VARCHAR(64) NOT NULL, applied_at DATETIME NOT NULL,
  PRIMARY KEY (customer_id, request_id)
) WITHOUT ROWID;
)";

// An argument's stored date-time text (or a plain date) as a TDateTime; false when it is none.
bool ParseStored(sqlite3_value* v, double& out) {
  const unsigned char* text = sqlite3_value_text(v);
  if (text == nullptr) return false;
  return ParseStoredDateTime(std::string_view(reinterpret_cast<const char*>(text),
                                              static_cast<size_t>(sqlite3_value_bytes(v))),
                             out);
}

// The keyword list asks for GETDATE() twice per row. Its text only changes with the millisecond,
// so each thread formats it once per millisecond (local-time conversion and formatting were an
// eighth of the list's time).
void GetDate(sqlite3_context* ctx, int, sqlite3_value**) {
  thread_local int64_t lastMs = INT64_MIN;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (ms != lastMs) {
    text = DateTimeText(FromSystemTime(now));
    lastMs = ms;
  }
  sqlite3_result_text(ctx, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void DateAddDay(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double t;
  if (!ParseStored(argv[0], t)) return sqlite3_result_null(ctx);
  const std::string s = DateTimeText(t + sqlite3_value_double(argv[1]));
  sqlite3_result_text(ctx, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// DATEDIFF counts the boundaries of the unit crossed between the two times.
void DateDiff(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double a, b;
  if (!ParseStored(argv[1], a) || !ParseStored(argv[2], b)) return sqlite3_result_null(ctx);
  // The keyword list asks for DAY on every row: the unit's name is compared without a copy.
  const char* name = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view given(name ? name : "", static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  char upper[8] = {};
  if (given.size() < sizeof upper)
    for (size_t i = 0; i < given.size(); ++i)
      upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(given[i])));
  const std::string_view part = given.size() < sizeof upper ? std::string_view(upper) : given;
  const double dayA = std::floor(a), dayB = std::floor(b);
  auto units = [&](double perDay) {
    return std::floor(b * perDay + 1e-9) - std::floor(a * perDay + 1e-9);
  };
  int64_t r;
  if (part == "DAY" || part == "DD" || part == "D")
    r = static_cast<int64_t>(dayB - dayA);
  else if (part == "HOUR" || part == "HH")
    r = static_cast<int64_t>(units(24));
  else if (part == "MINUTE" || part == "MI" || part == "N")
    r = static_cast<int64_t>(units(1440));
  else if (part == "SECOND" || part == "SS" || part == "S")
    r = static_cast<int64_t>(units(86400));
  else if (part == "MONTH" || part == "MM" || part == "M" || part == "YEAR" || part == "YY" ||
           part == "YYYY") {
    const TCivilTime ca = DecodeDateTime(a), cb = DecodeDateTime(b);
    r = part[0] == 'M' ? (cb.Year - ca.Year) * 12LL + (cb.Month - ca.Month) : cb.Year - ca.Year;
  } else
    return sqlite3_result_error(ctx, ("DATEDIFF does not support " + std::string(given)).c_str(),
                                -1);
  sqlite3_result_int64(ctx, r);
}

// CONVERT(char(n), x, style): styles 120/121 (ODBC canonical) and 23 (date) for date-times; other
// values are converted to text. The result is cut to n characters.
void Convert(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const int length = sqlite3_value_int(argv[0]);
  const int style = sqlite3_value_int(argv[2]);
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  std::string text(reinterpret_cast<const char*>(sqlite3_value_text(argv[1])));
  double t;
  if ((style == 120 || style == 121 || style == 23) && TryStrToDateTime(text, t))
    text = FormatDateTime(style == 121 ? "yyyy-mm-dd hh:nn:ss.zzz" : "yyyy-mm-dd hh:nn:ss", t);
  if (length > 0 && static_cast<int>(text.size()) > length)
    text.resize(static_cast<size_t>(length));
  sqlite3_result_text(ctx, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void NewId(sqlite3_context* ctx, int, sqlite3_value**) {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  char s[37];
  std::snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  sqlite3_result_text(ctx, s, 36, SQLITE_TRANSIENT);
}

// A connection that finds a file locked by another (the writer committing, or readers the writer
// waits for) tries again every half millisecond for up to 5 s, then gives up with SQLITE_BUSY.
// SQLite's own busy timeout backs off to sleeps of 100 ms, which leave a lock free and unused
// most of that time while readers and the writer take turns.
constexpr int kBusyRetryMicros = 500;
constexpr int kBusyLimitMs = 5000;

int RetryWhileBusy(void*, int tries) {
  if (tries >= kBusyLimitMs * 1000 / kBusyRetryMicros) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(kBusyRetryMicros));
  return 1;
}

void Check(sqlite3* db, int rc, const std::string& what) {
  if (rc != SQLITE_OK) throw EDatabaseError(what + ": " + sqlite3_errmsg(db));
}

}  // namespace

std::string DateTimeText(double t) {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t);
}

bool ParseStoredDateTime(std::string_view text, double& out) {
  const char* s = text.data();
  const size_t n = text.size();
  auto digits = [&](size_t at, size_t count) {
    int v = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if ((n == 10 || n == 19 || n == 23) && s[4] == '-' && s[7] == '-') {
    TCivilTime t{digits(0, 4), digits(5, 2), digits(8, 2), 0, 0, 0, 0};
    bool ok = t.Year >= 0 && t.Month >= 0 && t.Day >= 0;
    if (ok && n >= 19) {
      ok = s[10] == ' ' && s[13] == ':' && s[16] == ':';
      t.Hour = digits(11, 2);
      t.Minute = digits(14, 2);
      t.Second = digits(17, 2);
      ok = ok && t.Hour >= 0 && t.Minute >= 0 && t.Second >= 0;
    }
    if (ok && n == 23) {
      t.MilliSecond = digits(20, 3);
      ok = s[19] == '.' && t.MilliSecond >= 0;
    }
    if (ok) return TryEncodeDateTime(t, out);
  }
  return TryStrToDateTime(text, out);
}

const TStoredColumn* FindStoredColumn(const std::string& table, const std::string& column) {
  // Read once from an empty database in memory made by the same schema texts.
  static const std::vector<TStoredColumn> columns = [] {
    std::vector<TStoredColumn> out;
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owned(db, &sqlite3_close);
    for (const std::string& sql : {std::string("ATTACH ':memory:' AS Norvane"),
                                   std::string(kCustomerSchema), std::string(kKeywordSchema)})
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw EDatabaseError(std::string("the schema in memory: ") + sqlite3_errmsg(db));
    for (const char* table :
         {"Norvane.Customer_Index", "Norvane.Customer_Fee", "main.t02", "main.applied_request"}) {
      const std::string t = table;
      const std::string schema = t.substr(0, t.find('.')), name = t.substr(t.find('.') + 1);
      sqlite3_stmt* st = nullptr;
      const std::string sql = "PRAGMA " + schema + ".table_info(" + name + ")";
      sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
      while (st && sqlite3_step(st) == SQLITE_ROW) {
        TStoredColumn c;
        c.Table = name;
        c.Column = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        c.DeclType = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
        int autoInc = 0;
        sqlite3_table_column_metadata(db, schema.c_str(), name.c_str(), c.Column.c_str(), nullptr,
                                      nullptr, nullptr, nullptr, &autoInc);
        c.AutoIncrement = autoInc != 0;
        out.push_back(std::move(c));
      }
      sqlite3_finalize(st);
    }
    return out;
  }();
  for (const TStoredColumn& c : columns)
    if (sqlite3_stricmp(c.Table.c_str(), table.c_str()) == 0 &&
        sqlite3_stricmp(c.Column.c_str(), column.c_str()) == 0)
      return &c;
  return nullptr;
}

Database::Database(const std::string& folder, TConnectionRole role) : fFolder(folder), fRole(role) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string keywords = folder + "/keywords.db";
  const std::string customers = folder + "/customers.db";
  if (sqlite3_open_v2(keywords.c_str(), &fDb,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                          (role == TConnectionRole::Writer ? SQLITE_OPEN_CREATE : 0),
                      nullptr) != SQLITE_OK) {
    std::string msg = fDb ? sqlite3_errmsg(fDb) : "out of memory";
    sqlite3_close(fDb);
    fDb = nullptr;
    throw EDatabaseError("cannot open " + keywords + ": " + msg);
  }
  // No mutex of SQLite's own per connection: every caller holds Lock() already, and the list's
  // column calls took SQLite's mutex millions of times (a seventh of its time).
  sqlite3_busy_handler(fDb, RetryWhileBusy, nullptr);
  try {
    sqlite3_stmt* attach = nullptr;
    Check(fDb, sqlite3_prepare_v2(fDb, "ATTACH DATABASE ?1 AS Norvane", -1, &attach, nullptr),
          "attach");
    sqlite3_bind_text(attach, 1, customers.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(attach);
    sqlite3_finalize(attach);
    if (rc != SQLITE_DONE)
      throw EDatabaseError("cannot attach " + customers + ": " + sqlite3_errmsg(fDb));
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    Check(fDb,
          sqlite3_create_function(fDb, "tsql_getdate", 0, SQLITE_UTF8, nullptr, GetDate, nullptr,
                                  nullptr),
          "function");
    Check(fDb,
          sqlite3_create_function(fDb, "tsql_dateadd_day", 2, flags, nullptr, DateAddDay, nullptr,
                                  nullptr),
          "function");
    Check(fDb,
          sqlite3_create_function(fDb, "tsql_datediff", 3, flags, nullptr, DateDiff, nullptr,
                                  nullptr),
          "function");
    Check(
        fDb,
        sqlite3_create_function(fDb, "tsql_convert", 3, flags, nullptr, Convert, nullptr, nullptr),
        "function");
    Check(fDb,
          sqlite3_create_function(fDb, "tsql_newid", 0, SQLITE_UTF8, nullptr, NewId, nullptr,
                                  nullptr),
          "function");
    Exec("PRAGMA foreign_keys = ON;");
    // The page caches have a fixed budget, so that the server's size does not follow the size of
    // its files (the system's file cache keeps the rest close at hand).
    Exec("PRAGMA main.cache_size = -512; PRAGMA Norvane.cache_size = -256;");
    if (role == TConnectionRole::Reader) {
      // Readers map the keyword file instead of copying its pages into that small cache: the
      // list walks the table in the order of t02_list, page by page out of order, and would
      // otherwise read most pages several times. The mapped pages are the system's file cache.
      Exec("PRAGMA main.mmap_size = 268435456;");
    }
    if (role == TConnectionRole::Writer) {
      // Both files' journals reach the disk before a commit is reported (the default of the
      // rollback journal, stated here because a recharge's atomicity over the two files rests on
      // it).
      Exec("PRAGMA main.synchronous = FULL; PRAGMA Norvane.synchronous = FULL;");
      Exec(kCustomerSchema);
      Exec(kKeywordSchema);
    }
  } catch (...) {
    sqlite3_close(fDb);
    fDb = nullptr;
    throw;
  }
}

Database::~Database() {
  if (fDb) sqlite3_close(fDb);
}

void Database::Exec(const std::string& sql) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  char* err = nullptr;
  if (sqlite3_exec(fDb, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw EDatabaseError(msg);
  }
}

bool Database::SeedDemo() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  sqlite3_stmt* count = nullptr;
  Check(fDb,
        sqlite3_prepare_v2(fDb, "SELECT count(*) FROM Norvane.Customer_Index", -1, &count, nullptr),
        "seed");
  sqlite3_step(count);
  const int64_t customers = sqlite3_column_int64(count, 0);
  sqlite3_finalize(count);
  if (customers > 0) return false;

  const double now = Now();
  auto q = [](const std::string& s) { return "'" + s + "'"; };
  auto when = [&](double days) { return q(DateTimeText(now + days)); };
  std::string sql = "BEGIN;\n";
  struct Customer {
    int64_t id;
    const char* name;
    const char* password;
    int available, isDK, balance;
  };
  const Customer list[] = {{10001, "demo", "demo123", 1, 1, 25},
                           {10002, "plain", "plain123", 1, 0, 0},
                           {10003, "off", "off123", 0, 1, 5}};
  for (const Customer& c : list) {
    sql +=
        "INSERT INTO Norvane.Customer_Index (Customer_ID, Agent_Code, Employee_Code, "
        "Customer_Name, "
        "customer_pw, create_time, Available, Customer_Group, Product_Code, YuAccount, FeeMode, "
        "FeePrice, IsDK, JSPrice, Customer_Tel) VALUES (" +
        std::to_string(c.id) + ", 'A001', 'E01', " + q(c.name) + ", " +
        q(HashPassword(c.password)) + ", " + when(-90) + ", " + std::to_string(c.available) +
        ", 1, 'BDXL', " + std::to_string(c.balance) + ", 1, 60.0, " + std::to_string(c.isDK) +
        ", 45.0, '0571-88886666');\n";
  }
  // Group rows (task type 57) and keywords (task type 18) in every state the list shows.
  for (const char* group : {"鲜花速递", "家政服务"})
    sql += "INSERT INTO t02 (username, task_type, DSCode, keyword1, keyword2) VALUES (10001, 57, " +
           q(group) + ", '', '');\n";
  struct Word {
    const char* group;
    const char* word;
    double startDays, endDays;
    int down, num, pos;
  };
  const Word words[] = {
      {"鲜花速递", "杭州鲜花速递", -20, 10, 1, 3, 2},   // running, shows in the drop-down
      {"鲜花速递", "西湖区鲜花店", -1, 29, 0, 0, 0},    // added yesterday, not showing yet
      {"鲜花速递", "玫瑰花预订", -27, 3, 1, 2, 5},      // due within a week
      {"家政服务", "杭州家政公司", -40, -10, 0, 0, 0},  // expired
      {"家政服务", "保姆月嫂服务", 0, 30, 0, 0, 0},     // added today
      {"家政服务", "钟点工价格", -25, 5.5, 1, 4, 1},    // due within a week, showing
      {"鲜花速递", "生日鲜花", -29.8, 0.2, 1, 5, 3},    // ends later today: 0 days left
  };
  for (const Word& w : words)
    sql +=
        "INSERT INTO t02 (username, keyword1, keyword2, url, task_type, TimeStart, TimeEnd, "
        "Agent_ID, "
        "Add_Count, IsDS, DSCode, AddUser, mBaiduDown, mBaiduNum, mBaiduPos, Pos_Now) VALUES "
        "(10001, " +
        q(w.word) + ", " + q(w.word) + ", '', 18, " + when(w.startDays) + ", " + when(w.endDays) +
        ", 'A001', 1, 0, " + q(w.group) + ", 'demo', " + std::to_string(w.down) + ", " +
        std::to_string(w.num) + ", " + std::to_string(w.pos) + ", " +
        (w.down ? std::to_string(w.pos) : std::string("NULL")) + ");\n";
  // One keyword without an end time: the list counts it as expired.
  sql +=
      "INSERT INTO t02 (username, keyword1, keyword2, url, task_type, Agent_ID, Add_Count, IsDS, "
      "DSCode, "
      "AddUser) VALUES (10001, '家庭保洁', '家庭保洁', '', 18, 'A001', 1, 0, '家政服务', "
      "'demo');\n";
  // One keyword locked three days ago while it is worked into the drop-down.
  sql +=
      "INSERT INTO t02 (username, keyword1, keyword2, url, task_type, TimeStart, TimeEnd, "
      "Agent_ID, "
      "Add_Count, IsDS, DSCode, AddUser, LockStartTime, mBaiduDown, mBaiduNum, mBaiduPos) VALUES "
      "(10001, '月嫂培训', '月嫂培训', 'http://example.com/yuesao', 18, " +
      when(-3) + ", " + when(27) + ", 'A001', 1, 0, '家政服务', 'demo', " + when(-3) +
      ", 0, 0, 0);\n";
  sql += "COMMIT;";
  Exec(sql);
  return true;
}

}  // namespace tolvex::server
