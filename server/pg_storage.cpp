#include "server/pg_storage.h"

#include <endian.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/database.h"
#include "server/pg_copy.h"
#include "server/pg_schema.h"

namespace tolvex::server {
namespace {

// Type oids of PostgreSQL's built-in types (pg_type.h; fixed since forever).
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
              kFloat4 = 700, kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kTimestamp = 1114,
              kNumeric = 1700;

constexpr int64_t kMicrosPerDay = 86400000000LL;
constexpr double kMillisPerDay = 86400000.0;
constexpr int64_t kDaysFrom1899To2000 = 36526;  // 1899-12-30 (day 0 of a date-time) -> 2000-01-01
// Days (since 1899-12-30) of 0001-01-01 and 9999-12-31: the date-times a cell can hold.
constexpr int64_t kFirstDay = -693593, kLastDay = 2958465;

// PostgreSQL's "yyyy-mm-dd hh:nn:ss[.f{1,6}]" as a date-time cell (through the stored form, with
// milliseconds).
void AddPgTimestamp(TPacketWriter& w, const char* s, int n) {
  if (n <= 19 || s[19] != '.')
    return AddStoredDateTime(w, std::string_view(s, static_cast<size_t>(n)));
  char stored[23];
  std::memcpy(stored, s, 20);
  for (int i = 0; i < 3; ++i) stored[20 + i] = 20 + i < n ? s[20 + i] : '0';
  AddStoredDateTime(w, std::string_view(stored, sizeof stored));
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// A binary timestamp (microseconds since 2000-01-01 00:00) as PostgreSQL's text form of it (ISO
// date style): the cells of a binary result that are not read as date-times are made from it, so
// that they come out as from a text result.
std::string PgTimestampText(int64_t micros) {
  if (micros == INT64_MAX) return "infinity";
  if (micros == INT64_MIN) return "-infinity";
  const int64_t days = FloorDiv(micros, kMicrosPerDay);
  int64_t time = micros - days * kMicrosPerDay;
  // Civil date of a day count since 1970-01-01 (H. Hinnant's algorithm).
  const int64_t z = days + 10957 + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  const int64_t micro = time % 1000000;
  time /= 1000000;
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                        static_cast<long long>(year <= 0 ? 1 - year : year),
                        static_cast<long long>(month), static_cast<long long>(day),
                        static_cast<long long>(time / 3600), static_cast<long long>(time / 60 % 60),
                        static_cast<long long>(time % 60));
  if (micro) {
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ".%06lld",
                       static_cast<long long>(micro));
    while (text[n - 1] == '0') --n;
  }
  std::string out(text, static_cast<size_t>(n));
  if (year <= 0) out += " BC";
  return out;
}

// A big-endian signed integer of n (2, 4 or 8) bytes.
int64_t BigEndianInt(const char* v, int n) {
  if (n == 8) {
    uint64_t x;
    std::memcpy(&x, v, 8);
    return static_cast<int64_t>(be64toh(x));
  }
  if (n == 4) {
    uint32_t x;
    std::memcpy(&x, v, 4);
    return static_cast<int32_t>(be32toh(x));
  }
  uint16_t x;
  std::memcpy(&x, v, 2);
  return static_cast<int16_t>(be16toh(x));
}

// The field a result column is sent as: a stored column's as SQLite declares it; a computed
// column's as SQLite types it (by its first value; Integer when there are no rows or it is NULL).
TPacketColumn DescribePgColumn(const PGresult* r, int c, const TPgColumnMap& columns) {
  TPacketColumn info;
  const std::string name = PQfname(r, c);
  auto stored = columns.find({PQftable(r, c), PQftablecol(r, c)});
  if (PQftable(r, c) != InvalidOid && stored != columns.end()) {
    info.Column = ColumnFromDeclType(name, stored->second->DeclType.c_str());
    if (stored->second->AutoIncrement) info.Column.Kind = TColumnKind::AutoInc;
    info.Table = stored->second->Table;
    info.Origin = stored->second->Column;
    return info;
  }
  if (const TStoredColumn* hash = FindStoredColumn("Customer_Index", "customer_pw");
      hash && sqlite3_stricmp(name.c_str(), "customer_pw") == 0) {
    // The password hash, NULL for a session, keeps its declared kind.
    info.Column = ColumnFromDeclType(name, hash->DeclType.c_str());
    return info;
  }
  info.Column = TResultColumn{name, TColumnKind::Integer, 0};
  const Oid type = PQftype(r, c);
  if (type == kBool) {
    info.Column.Kind = TColumnKind::Boolean;
  } else if (PQntuples(r) > 0 && !PQgetisnull(r, 0, c)) {
    if (type == kFloat4 || type == kFloat8 || type == kNumeric)
      info.Column.Kind = TColumnKind::Float;
    else if (type == kText || type == kVarchar || type == kBpchar)
      info.Column = TResultColumn{name, TColumnKind::WideString, 255};
    else if (type == kBytea)
      info.Column.Kind = TColumnKind::Blob;
  }
  return info;
}

// A non-null cell of a text result (or a text-like cell of a binary one: the same bytes).
void AddPgText(TPacketWriter& w, const char* v, int n, TFieldType type, std::string& scratch) {
  switch (type) {
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint:
    case TFieldType::ftAutoInc:
      if (v[0] == 't' || v[0] == 'f') return w.AddInteger(v[0] == 't' ? 1 : 0);
      return w.AddInteger(std::strtoll(v, nullptr, 10));
    case TFieldType::ftFloat:
      return w.AddFloat(std::strtod(v, nullptr));
    case TFieldType::ftBoolean:
      return w.AddBoolean(v[0] == 't' || (v[0] >= '1' && v[0] <= '9'));
    case TFieldType::ftDateTime:
      return AddPgTimestamp(w, v, n);
    case TFieldType::ftString:
    case TFieldType::ftMemo:  // stored as UTF-8, sent in the ANSI code page
      return AddAnsiText(w, std::string_view(v, static_cast<size_t>(n)), scratch);
    case TFieldType::ftBlob: {
      size_t size = 0;
      unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &size);
      w.AddText(std::string_view(reinterpret_cast<const char*>(bytes), bytes ? size : 0));
      PQfreemem(bytes);
      return;
    }
    default:
      return w.AddText(std::string_view(v, static_cast<size_t>(n)));
  }
}

bool IsIntegerKind(TFieldType type) {
  return type == TFieldType::ftInteger || type == TFieldType::ftLargeint ||
         type == TFieldType::ftAutoInc;
}

// A non-null cell of a binary result (only the types PgBinaryReadable admits). The common pairs of
// stored type and field kind are read straight from the bytes; the rest go through the value's
// text form, so that every cell is the one a text result gives.
void AddPgBinary(TPacketWriter& w, const char* v, int n, Oid pgType, TFieldType type,
                 std::string& scratch, std::string& text) {
  switch (pgType) {
    case kInt2:
    case kInt4:
    case kInt8: {
      const int64_t x = BigEndianInt(v, n);
      if (IsIntegerKind(type)) return w.AddInteger(x);
      if (type == TFieldType::ftBoolean) return w.AddBoolean(x > 0);  // as its first digit says
      if (type == TFieldType::ftFloat) return w.AddFloat(static_cast<double>(x));
      text = std::to_string(x);
      break;
    }
    case kBool:
      if (IsIntegerKind(type)) return w.AddInteger(v[0] ? 1 : 0);
      if (type == TFieldType::ftBoolean) return w.AddBoolean(v[0] != 0);
      text = v[0] ? "t" : "f";
      break;
    case kTimestamp: {
      const int64_t micros = BigEndianInt(v, 8);
      if (type == TFieldType::ftDateTime && micros != INT64_MAX && micros != INT64_MIN) {
        const int64_t days = FloorDiv(micros, kMicrosPerDay);
        const int64_t day = days + kDaysFrom1899To2000;
        if (day >= kFirstDay && day <= kLastDay) {
          // As the stored form's encoding: whole days, then the milliseconds of the day (the
          // text's fraction cut to three digits) as a part of a day, away from day 0.
          const double part =
              static_cast<double>((micros - days * kMicrosPerDay) / 1000) / kMillisPerDay;
          return w.AddFloat(day >= 0 ? static_cast<double>(day) + part
                                     : static_cast<double>(day) - part);
        }
      }
      text = PgTimestampText(micros);
      break;
    }
    default:  // text, varchar, bpchar: the bytes of the text form
      return AddPgText(w, v, n, type, scratch);
  }
  AddPgText(w, text.c_str(), static_cast<int>(text.size()), type, scratch);
}

}  // namespace

bool PgBinaryReadable(const PGresult* description) {
  for (int c = 0; c < PQnfields(description); ++c) {
    switch (PQftype(description, c)) {
      case kBool:
      case kInt2:
      case kInt4:
      case kInt8:
      case kText:
      case kVarchar:
      case kBpchar:
      case kTimestamp:
        break;
      default:
        return false;
    }
  }
  return true;
}

namespace {

std::vector<std::optional<std::string>> Parameters(const TSqlParams& bind) {
  std::vector<std::optional<std::string>> out;
  out.reserve(bind.size());
  for (const auto& b : bind) out.push_back(PgParameter(b.second));
  return out;
}

bool Retryable(const EPgError& e) {
  return e.SqlState() == "40001" || e.SqlState() == "40P01";
}

}  // namespace

std::string LocalTimeZoneName() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) return tz[0] == ':' ? tz + 1 : tz;
  std::error_code ec;
  const std::filesystem::path link = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    const std::string p = link.string();
    if (const size_t at = p.find("zoneinfo/"); at != std::string::npos) return p.substr(at + 9);
  }
  std::ifstream f("/etc/timezone");
  std::string name;
  if (f && std::getline(f, name) && !name.empty()) return name;
  return "UTC";
}

std::optional<std::string> PgParameter(const Variant& v) {
  if (v.IsEmpty() || v.IsNull()) return std::nullopt;
  switch (v.VarType()) {
    case varBoolean:
      return std::string(v.ToBoolean() ? "true" : "false");
    case varShortInt:
    case varByte:
    case varSmallint:
    case varWord:
    case varInteger:
    case varLongWord:
    case varInt64:
    case varUInt64:
      return std::to_string(v.ToInt64());
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDecimal: {
      char text[40];
      std::snprintf(text, sizeof text, "%.17g", v.ToDouble());
      return std::string(text);
    }
    case varDate:
      return DateTimeText(v.ToDateTime());
    default:
      break;
  }
  if (v.VarType() == (varArray | varByte)) {
    static const char* const kHex = "0123456789abcdef";
    std::string text = "\\x";
    for (uint8_t b : v.Bytes()) {
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
    return text;
  }
  return v.ToString();  // UTF-8, ANSI text converted
}

TEncodedResult EncodePgResult(const PGresult* r, const TPgColumnMap& columns,
                              const TResultLimits& limits, size_t maxRows) {
  const int width = PQnfields(r);
  std::vector<TPacketColumn> described;
  for (int c = 0; c < width; ++c) described.push_back(DescribePgColumn(r, c, columns));
  TResultBuilder b(described, limits);
  const std::vector<TFieldType>& types = b.Types();
  int rows = PQntuples(r);
  if (maxRows > 0 && static_cast<size_t>(rows) > maxRows) rows = static_cast<int>(maxRows);
  std::string scratch, text;
  // Binary results are asked for whole (every column), so the first column tells.
  const bool binary = width > 0 && PQfformat(r, 0) == 1;
  std::vector<Oid> pgTypes;
  for (int c = 0; c < width; ++c) pgTypes.push_back(PQftype(r, c));
  for (int row = 0; row < rows; ++row) {
    TPacketWriter& w = b.BeginRow();
    for (int c = 0; c < width; ++c) {
      // A NULL has length 0; so does an empty text, which alone is asked again.
      const int n = PQgetlength(r, row, c);
      if (n == 0 && PQgetisnull(r, row, c)) {
        w.AddNull();
        continue;
      }
      const TFieldType type = types[static_cast<size_t>(c)];
      if (binary)
        AddPgBinary(w, PQgetvalue(r, row, c), n, pgTypes[static_cast<size_t>(c)], type, scratch,
                    text);
      else
        AddPgText(w, PQgetvalue(r, row, c), n, type, scratch);
    }
    b.EndRow();
  }
  return b.Finish();
}

// One pooled connection; as a TStorageConnection, the running request's view of it.
class TPgStorage::TSession : public TStorageConnection {
 public:
  TSession(const std::string& url, const TPgColumnMap& columns) : fDb(url), fColumns(columns) {
    Prepare();
  }

  // The connection's settings, after it is opened or reset.
  void Prepare() {
    fDb.Exec(
        "SET client_encoding = 'UTF8'; SET DateStyle = 'ISO, YMD'; "
        "SET IntervalStyle = 'postgres'; SET extra_float_digits = 3; "
        "SET application_name = 'tolvex-server'");
    fDb.Query("SELECT set_config('TimeZone', $1, false)", {LocalTimeZoneName()});
  }
  // A connection that broke (the database restarted) is opened again before it is used.
  void Heal() {
    if (PQstatus(fDb.Handle()) == CONNECTION_OK) return;
    if (!fDb.Reset())
      throw EPgError("the connection to PostgreSQL was lost and could not be opened again", "");
    Prepare();
  }

  TPgConnection& Db() { return fDb; }
  // The customer the server's statements run for (the session's, but in tests).
  void Begin(int64_t statementCustomer) { fStatementCustomer = statementCustomer; }

  TSqlBackend Backend() const override { return TSqlBackend::PostgreSQL; }
  int64_t Customer() const override { return fStatementCustomer; }
  TQueryRows Query(const TServerStatement& s, const TResultLimits& limits,
                   size_t maxRows) override {
    TPgResult r = fDb.QueryPrepared(s.Sql, Parameters(s.Bind), &PgBinaryReadable);
    return TQueryRows(EncodePgResult(r.Handle(), fColumns, limits, maxRows));
  }
  void Exec(const TServerStatement& s) override { fDb.QueryPrepared(s.Sql, Parameters(s.Bind)); }
  const char* KeywordTable() const override { return "t02"; }
  int64_t WriteKeywords(const std::string& sql, const TSqlParams& bind) override {
    const auto [text, used] = PgPositional(sql, bind);
    TPgResult r = fDb.QueryPrepared(text, Parameters(used));
    return std::strtoll(PQcmdTuples(const_cast<PGresult*>(r.Handle())), nullptr, 10);
  }

 private:
  TPgConnection fDb;
  const TPgColumnMap& fColumns;
  int64_t fStatementCustomer = 0;
};

TPgStorage::TPgStorage(const std::string& url, int32_t connections) {
  {
    TPgConnection owner(url);
    try {
      MigratePostgres(owner);
    } catch (const EPgError& e) {
      // A login that is not the owner cannot migrate; it serves a schema the owner brought up.
      if (e.SqlState() != "42501" ||
          owner.Query("SELECT to_regclass('public.applied_request') IS NOT NULL").Text(0, 0) != "t")
        throw EPgError(e.Message() +
                           " (the server's first start on a database runs as its owner, which "
                           "creates the schema; see docs/SERVER.md)",
                       e.SqlState());
    }
    TPgResult r = owner.Query(
        "SELECT c.oid, a.attnum, c.relname, a.attname FROM pg_class c JOIN pg_attribute a ON "
        "a.attrelid = c.oid WHERE c.relnamespace = 'public'::regnamespace AND c.relname IN "
        "('t02', 'customer_index', 'customer_fee', 'applied_request') AND a.attnum > 0 AND NOT "
        "a.attisdropped");
    for (int i = 0; i < r.Rows(); ++i)
      if (const TStoredColumn* c = FindStoredColumn(r.Text(i, 2), r.Text(i, 3)))
        fColumns[{static_cast<unsigned>(r.Int(i, 0)), static_cast<int>(r.Int(i, 1))}] = c;
  }
  for (int32_t i = 0; i < std::max(connections, 1); ++i) {
    fAll.push_back(std::make_unique<TSession>(url, fColumns));
    fFree.push_back(fAll.back().get());
  }
}

TPgStorage::~TPgStorage() = default;

TPgStorage::TSession& TPgStorage::Take() {
  std::unique_lock<std::mutex> lock(fPoolLock);
  fPoolFree.wait(lock, [this] { return !fFree.empty(); });
  TSession* s = fFree.back();
  fFree.pop_back();
  return *s;
}

void TPgStorage::GiveBack(TSession& s) {
  {
    std::lock_guard<std::mutex> lock(fPoolLock);
    fFree.push_back(&s);
  }
  fPoolFree.notify_one();
}

bool TPgStorage::RunAs(TAccess access, int64_t customer,
                       const std::function<void(TStorageConnection&)>& work,
                       std::string_view requestId) {
  TLease lease(*this);
  TSession& s = lease.S;
  s.Heal();
  s.Begin(fStatementCustomer ? fStatementCustomer(customer) : customer);
  TPgConnection& db = s.Db();
  const std::string who = std::to_string(customer);
  // The transaction and its settings in one round trip (the values are numbers of our own).
  const std::string begin =
      std::string(access == TAccess::Read ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                                          : "BEGIN ISOLATION LEVEL READ COMMITTED") +
      "; SELECT set_config('role', 'tolvex_app', true), set_config('tolvex.customer', '" + who +
      "', true), set_config('statement_timeout', '" + std::to_string(fTimeLimitMs) + "', true)";
  for (int attempt = 0;; ++attempt) {
    try {
      db.Exec(begin);
      if (!requestId.empty() && access == TAccess::Write) {
        // Two servers given the same batch: the second waits on the first's row and then finds
        // it (or, when the first rolled back, records it itself).
        TPgResult fresh = db.QueryPrepared(
            "INSERT INTO applied_request (customer_id, request_id, applied_at) VALUES ($1, $2, "
            "localtimestamp) ON CONFLICT DO NOTHING RETURNING 1",
            {who, std::string(requestId)});
        if (fresh.Rows() == 0) {
          db.Exec("ROLLBACK");
          return false;
        }
        // Ids are remembered for a week, and the newest 1000 per customer.
        db.QueryPrepared(
            "DELETE FROM applied_request WHERE customer_id = $1 AND (applied_at < localtimestamp - "
            "interval '7 days' OR request_id IN (SELECT request_id FROM applied_request WHERE "
            "customer_id = $1 ORDER BY applied_at DESC, request_id OFFSET 1000))",
            {who});
      }
      work(s);
      db.Exec("COMMIT");
      return true;
    } catch (const EPgError& e) {
      PQclear(PQexec(db.Handle(), "ROLLBACK"));
      if (Retryable(e)) {
        if (attempt < kRetries) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1 << attempt));
          continue;
        }
        throw EDatabaseError("the database ended the transaction as conflicting with others " +
                             std::to_string(kRetries + 1) + " times; nothing was applied (" +
                             e.Message() + ")");
      }
      if (e.SqlState() == "57014") throw EDatabaseError("interrupted");
      if (e.Message().rfind("Refused", 0) == 0) throw ERefused(e.Message());
      throw EDatabaseError(e.Message());
    } catch (...) {
      PQclear(PQexec(db.Handle(), "ROLLBACK"));
      throw;
    }
  }
}

std::optional<TStoredLogin> TPgStorage::FindLogin(const std::string& name) {
  TLease lease(*this);
  TSession& s = lease.S;
  s.Heal();
  std::optional<TStoredLogin> found;
  try {
    s.Db().InTransaction([&] {
      s.Db().Exec("SET LOCAL ROLE tolvex_login");
      TPgResult r = s.Db().Query(
          "SELECT customer_id, customer_pw, coalesce(available, false) FROM customer_index WHERE "
          "customer_name = $1",
          {name});
      if (r.Rows() == 0) return;
      TStoredLogin c;
      c.Id = r.Int(0, 0);
      if (!r.IsNull(0, 1)) c.Hash = r.Text(0, 1);
      c.Available = r.Text(0, 2) == "t";
      found = c;
    });
  } catch (const EPgError& e) {
    throw EDatabaseError(e.Message());
  }
  return found;
}

bool SeedDemoPostgres(const std::string& url, const std::string& scratchFolder) {
  {
    TPgConnection db(url);
    MigratePostgres(db);
    if (db.Query("SELECT count(*) FROM customer_index").Int(0, 0) > 0) return false;
  }
  std::filesystem::remove_all(scratchFolder);
  {
    Database seed(scratchFolder);
    seed.SeedDemo();
  }
  try {
    CopyToPostgres(scratchFolder, url);
  } catch (...) {
    std::filesystem::remove_all(scratchFolder);
    throw;
  }
  std::filesystem::remove_all(scratchFolder);
  return true;
}

}  // namespace tolvex::server
