/*
 * Checks a client's delta against a fixed description of the keyword row and writes it with the
 * server's own statements. ApplyKeywordDelta first checks the update mode, the table names and the
 * key field, then maps each delta field to an entry of kWritable or to an identity, computed or
 * service-state name, refusing any other name. Rows are then walked in order. An insert flushes
 * pending changes and writes one INSERT binding every writable column. A change is checked and
 * queued in TChangeBatch, which joins rows with the same column set into one UPDATE. Every failed
 * check throws ERefused through Refuse.
 */
#include "server/keyword_delta.h"

#include <set>
#include <vector>

#include "data/h_provider.h"
#include "platform/text/ansi_string.h"
#include "platform/text/date_time.h"
#include "server/sql_runner.h"
#include "server/statement_catalogue.h"

namespace tolvex::server {
namespace {

enum class TKind { Int, Bool, Text, Date };

// What a keyword row may hold as the client writes it.
struct TWritable {
  const char* Name;
  TKind Kind;
  // Only used for TKind::Text; Checked compares the value's ANSI byte count with it.
  int32_t Bytes;    // text columns: VARCHAR(n)
  // Only keyword2 and TimeEnd are true; a change to any other writable column is refused.
  bool Changeable;  // by the list's edits and recharges; every column here may be added
};

// The order here fixes the column order of the INSERT and of each change's column set, so two rows
// changing the same columns give equal vectors whatever the delta's field order.
const TWritable kWritable[] = {
    {"keyword1", TKind::Text, 50, false}, {"keyword2", TKind::Text, 100, true},
    {"url", TKind::Text, 500, false},     {"TimeStart", TKind::Date, 0, false},
    {"TimeEnd", TKind::Date, 0, true},    {"Agent_ID", TKind::Text, 50, false},
    {"Add_Count", TKind::Int, 0, false},  {"IsDS", TKind::Bool, 0, false},
    {"DSCode", TKind::Text, 50, false},   {"AddUser", TKind::Text, 50, false},
};

// Columns the queries compute: a delta carries them, and they are never written.
const char* const kComputed[] = {"PayNum", "SelectFlag", "RemainDays"};
// The service's own state of a keyword: never set by a customer.
const char* const kServiceState[] = {"LockStartTime", "mBaiduDown", "mBaiduNum", "mBaiduPos",
                                     "Pos_Now"};
// The row's identity: given when added (username, task_type), never changed.
const char* const kIdentity[] = {"rec_id", "username", "task_type"};

// sqlite3_stricmp ignores ASCII case only, so "T02" matches "t02".
bool Same(const std::string& a, const char* b) {
  return sqlite3_stricmp(a.c_str(), b) == 0;
}

template <size_t N>
bool OneOf(const std::string& name, const char* const (&list)[N]) {
  for (const char* n : list)
    if (Same(name, n)) return true;
  return false;
}

const TWritable* Writable(const std::string& name) {
  for (const TWritable& w : kWritable)
    if (Same(name, w.Name)) return &w;
  return nullptr;
}

// Both an empty and a null variant count as no value.
bool Unset(const Variant& v) {
  return v.IsEmpty() || v.IsNull();
}

[[noreturn]] void Refuse(const std::string& why) {
  throw ERefused(why);
}

// The table a delta is for: the keyword table, under the names the client gives it.
}  // namespace

// An empty name passes, since the request may name no table besides the delta.
void CheckKeywordTable(const std::string& table) {
  if (table.empty()) return;
  std::string t = table;
  // A prefix is stripped only when something follows it, and only the first match: "dbo.T02"
  // becomes "T02" and passes, while "dbo." alone stays whole and is refused.
  for (const char* prefix : {"dbo.", "Norvane.dbo."})
    if (t.size() > std::string(prefix).size() &&
        sqlite3_strnicmp(t.c_str(), prefix, static_cast<int>(std::string(prefix).size())) == 0) {
      t = t.substr(std::string(prefix).size());
      break;
    }
  if (Same(t, "t02")) return;
  if (Same(t, "Customer_Index"))
    Refuse(
        "Refused: the customer record is read-only; the balance YuAccount changes only "
        "through fee rows");
  if (Same(t, "Customer_Fee")) Refuse("Refused: fee rows cannot be changed");
  // The name is cut to 64 characters in the message.
  Refuse(std::string(kNotAccepted) + ": the delta names the table " + table.substr(0, 64) +
         "; the client writes keyword rows (t02) only");
}

namespace {

// Checks one value against its column and returns it as it is bound.
Variant Checked(const TWritable& w, const Variant& v, int row) {
  // An absent value is bound as SQL NULL whatever the column's kind.
  if (Unset(v)) return Variant::Null();
  const std::string where = std::string(w.Name) + " of row " + std::to_string(row);
  switch (w.Kind) {
    case TKind::Int:
    case TKind::Bool:
      // Numbers and booleans are bound as they came; no range is checked.
      if (!v.IsNumeric() && v.VarType() != varBoolean)
        Refuse("Refused: " + where + " must be a number");
      return v;
    case TKind::Date: {
      // A date-time, a TDateTime number or a date-time's text, bound as a date-time (every
      // engine stores it in its own form).
      double t = 0;
      // A date or a number is taken as a TDateTime value; text goes through TryStrToDateTime;
      // anything else is refused.
      bool ok = v.VarType() == varDate || v.IsNumeric();
      if (ok) {
        t = v.ToDouble();
      } else if (v.IsText()) {
        ok = TryStrToDateTime(v.ToString(), t);
      }
      if (!ok || t < -693593 || t > 2958465)
        Refuse("Refused: TimeStart and TimeEnd must be date-times (" + where + ")");
      return Variant::FromDate(t);
    }
    case TKind::Text: {
      if (!v.IsText() && !v.IsNumeric()) Refuse("Refused: " + where + " must be a text");
      // An ANSI string is measured as it is; other text, or a number's text, is converted from
      // UTF-8 to the ANSI code page first. A 51-byte keyword1 is refused, since that column takes
      // 50.
      const size_t bytes = v.VarType() == varString ? v.ToAnsiString().bytes().size()
                                                    : Utf8ToAnsi(v.ToString()).bytes().size();
      if (bytes > static_cast<size_t>(w.Bytes))
        Refuse("Refused: " + where + " is " + std::to_string(bytes) +
               " bytes long; the column takes " + std::to_string(w.Bytes));
      return v;
    }
  }
  return v;
}

// An unset or unconvertible value gives -1, so the username and task_type checks refuse it.
int64_t CustomerOf(const Variant& v) {
  try {
    return Unset(v) ? -1 : v.ToInt64();
  } catch (const Exception&) {
    return -1;
  }
}

// Runs one of the delta's writes, which must write exactly rows keyword rows.
void Run(TStorageConnection& c, const std::string& sql,
         const std::vector<std::pair<std::string, Variant>>& bind, const char* what,
         size_t rows = 1) {
  // A row count other than the expected one means the WHERE filtered out a key: another customer's
  // row, another task type, or a row removed meanwhile.
  if (c.WriteKeywords(sql, bind) != static_cast<int64_t>(rows))
    Refuse(std::string("Refused: ") + what +
           " is not one of the customer's rows, or it was changed or removed meanwhile");
}

// Changed rows of one column set, written by one statement: the session's view updated from the
// rows' values joined on rec_id. One UPDATE per row had SQLite copy the view's row into a table of
// its own and run the trigger's program once per statement. A row of another column set, or one
// whose key the batch holds already, starts the next batch; the statement must write every row of
// its batch. Engines without the session's view write row by row.
class TChangeBatch {
 public:
  // Only SQLite joins rows; other backends get a batch of one, so Flush always writes them with
  // the single-row UPDATE.
  explicit TChangeBatch(TStorageConnection& c)
      : fC(c), fMaxRows(c.Backend() == TSqlBackend::SQLite ? 32 : 1) {}

  void Add(std::vector<const TWritable*> columns, std::vector<Variant> values, const Variant& key) {
    // A batch is flushed on a different column set, a full batch or a repeated rec_id. A repeated
    // key starts a new statement so the later change is written after the earlier one and the row
    // counts stay exact. The set insert only runs when the first two tests pass.
    if (!fKeys.empty() &&
        (columns != fColumns || fKeys.size() >= fMaxRows || !fKeySet.insert(Key(key)).second))
      Flush();
    // The first row of a batch fixes its column set and restarts the key set.
    if (fKeys.empty()) {
      fColumns = std::move(columns);
      fKeySet = {Key(key)};
    }
    fKeys.push_back(key);
    fValues.push_back(std::move(values));
  }

  void Flush() {
    if (fKeys.empty()) return;
    std::vector<std::pair<std::string, Variant>> bind = {
        {"Customer", Variant(static_cast<long long>(fC.Customer()))}};
    std::string sql;
    // A single row is written by a plain UPDATE with one named parameter per column and :key for
    // rec_id.
    if (fKeys.size() == 1) {
      std::string set;
      for (size_t i = 0; i < fColumns.size(); ++i) {
        set +=
            std::string(set.empty() ? "" : ", ") + fColumns[i]->Name + " = :" + fColumns[i]->Name;
        bind.emplace_back(fColumns[i]->Name, fValues[0][i]);
      }
      bind.emplace_back("key", fKeys[0]);
      sql = std::string("UPDATE ") + fC.KeywordTable() + " SET " + set +
            " WHERE rec_id = :key AND username = :Customer AND task_type = 18";
    } else {
      // For two rows changing TimeEnd this builds WITH d(k, TimeEnd) AS (VALUES (:k0, :TimeEnd_0),
      // (:k1, :TimeEnd_1)) UPDATE ... SET TimeEnd = d.TimeEnd FROM d WHERE ..., with the customer
      // and task type 18 in the WHERE.
      std::string names = "k", set, rows;
      for (const TWritable* w : fColumns) {
        names += std::string(", ") + w->Name;
        set += std::string(set.empty() ? "" : ", ") + w->Name + " = d." + w->Name;
      }
      for (size_t r = 0; r < fKeys.size(); ++r) {
        const std::string n = std::to_string(r);
        rows += std::string(r ? ", " : "") + "(:k" + n;
        bind.emplace_back("k" + n, fKeys[r]);
        for (size_t i = 0; i < fColumns.size(); ++i) {
          rows += std::string(", :") + fColumns[i]->Name + "_" + n;
          bind.emplace_back(std::string(fColumns[i]->Name) + "_" + n, fValues[r][i]);
        }
        rows += ")";
      }
      const std::string table = fC.KeywordTable();
      sql = "WITH d(" + names + ") AS (VALUES " + rows + ") UPDATE " + table + " SET " + set +
            " FROM d WHERE " + table + ".rec_id = d.k AND " + table + ".username = :Customer AND " +
            table + ".task_type = 18";
    }
    // The buffers are cleared before Run, so a refusal leaves the batch empty.
    const size_t rows = fKeys.size();
    fKeys.clear();
    fValues.clear();
    fKeySet.clear();
    Run(fC, sql, bind, "the row", rows);
  }

 private:
  // Keys are compared by their text, so rec_id 5 given as a number and as "5" count as the same
  // row.
  static std::string Key(const Variant& v) { return v.ToString(); }

  TStorageConnection& fC;
  const size_t fMaxRows;
  std::vector<const TWritable*> fColumns;
  std::vector<Variant> fKeys;
  std::vector<std::vector<Variant>> fValues;
  std::set<std::string> fKeySet;
};

}  // namespace

// For example "url" gives 500 and "TimeEnd" gives 0.
int32_t KeywordColumnBytes(const std::string& column) {
  const TWritable* w = Writable(column);
  return w && w->Kind == TKind::Text ? w->Bytes : 0;
}

void ApplyKeywordDelta(TStorageConnection& c, const Variant& delta, const std::string& keyField,
                       int32_t updateMode, const std::string& table, const TDeltaRecorder& record) {
  if (updateMode != 2)
    Refuse(std::string(kNotAccepted) + ": update mode " + std::to_string(updateMode) +
           " (the client sends 2: rows by their key)");
  CheckKeywordTable(table);
  TPacketDataSet d(delta);
  // A TABLE_NAME carried in the delta's optional parameters is checked like the request's table,
  // but only when it is text.
  if (const TOptionalParam* p = d.OptParams().Find("TABLE_NAME"); p && p->Value.IsText())
    CheckKeywordTable(p->Value.ToString());
  if (!keyField.empty() && !Same(keyField, "rec_id"))
    Refuse(std::string(kNotAccepted) + ": keyword rows are addressed by rec_id, not " +
           keyField.substr(0, 64));

  const int n = d.FieldCount();
  std::vector<const TWritable*> columns(n, nullptr);
  int recId = -1, username = -1, taskType = -1;
  // columns[i] points into kWritable or stays null; identity fields only record their positions.
  // Computed and service-state names are accepted here and checked row by row.
  for (int i = 0; i < n; ++i) {
    const std::string& name = d.Fields()[i].FieldName;
    if ((columns[i] = Writable(name))) continue;
    if (Same(name, "rec_id"))
      recId = i;
    else if (Same(name, "username"))
      username = i;
    else if (Same(name, "task_type"))
      taskType = i;
    else if (!OneOf(name, kComputed) && !OneOf(name, kServiceState))
      Refuse(std::string(kNotAccepted) + ": a keyword row has no column " + name.substr(0, 64));
  }

  const int64_t customer = c.Customer();
  std::set<std::string> recorded;
  TChangeBatch changes(c);
  while (d.Next()) {
    const int row = d.RecNo();
    std::vector<std::pair<std::string, Variant>> bind = {
        {"Customer", Variant(static_cast<long long>(customer))}};
    switch (d.UpdateStatus()) {
      case TUpdateStatus::usInserted: {
        // Pending changes are written before the insert so the statements follow the delta's row
        // order.
        changes.Flush();  // the delta's rows are written in their order
        for (int i = 0; i < n; ++i)
          if (OneOf(d.Fields()[i].FieldName, kServiceState) && !Unset(d.NewValue(i)))
            Refuse("Refused: the drop-down state of a keyword is set by the service");
        // Both must be present and match, yet the INSERT binds :Customer and 18 itself, not the
        // delta's values.
        if (username < 0 || CustomerOf(d.NewValue(username)) != customer)
          Refuse("Refused: a keyword row must carry the logged-in customer number as username");
        if (taskType < 0 || CustomerOf(d.NewValue(taskType)) != 18)
          Refuse(std::string(kNotAccepted) + ": the client adds keyword rows of task type 18");
        // Every writable column is named; one the delta lacks is bound as NULL, and if a name
        // repeats, the last field wins.
        std::string names = "username, task_type", values = ":Customer, 18", set;
        for (const TWritable& w : kWritable) {
          names += std::string(", ") + w.Name;
          values += std::string(", :") + w.Name;
          Variant v = Variant::Null();
          for (int i = 0; i < n; ++i)
            if (columns[i] == &w) v = Checked(w, d.NewValue(i), row);
          bind.emplace_back(w.Name, std::move(v));
        }
        Run(c,
            std::string("INSERT INTO ") + c.KeywordTable() + " (" + names + ") VALUES (" + values +
                ")",
            bind, "the new row");
        // Inserts are recorded once per delta, whatever their columns.
        if (record && recorded.insert("insert").second) record("keyword insert");
        break;
      }
      case TUpdateStatus::usModified: {
        // The row is addressed by the rec_id it had when read, which must be numeric.
        if (recId < 0 || Unset(d.OldValue(recId)) || !d.OldValue(recId).IsNumeric())
          Refuse(std::string(kNotAccepted) + ": a changed keyword row needs its rec_id");
        for (int i = 0; i < n; ++i) {
          const std::string& name = d.Fields()[i].FieldName;
          // An empty new value marks an unchanged field; a null one is a change to NULL and goes
          // on to the checks.
          if (d.NewValue(i).IsEmpty()) continue;  // unchanged
          if (OneOf(name, kIdentity))
            Refuse("Refused: rec_id, username and task_type of a keyword row cannot change");
          if (OneOf(name, kServiceState))
            Refuse("Refused: the drop-down state of a keyword is set by the service");
          // A writable column that is not changeable, such as url, is refused.
          if (columns[i] && !columns[i]->Changeable)
            Refuse(std::string(kNotAccepted) + ": the client does not change " + name +
                   " of a keyword row");
        }
        std::vector<const TWritable*> changedColumns;
        std::vector<Variant> values;
        std::string changed;
        // Walking kWritable in the outer loop gives changed columns in table order, so
        // TChangeBatch can compare column sets directly.
        for (const TWritable& w : kWritable)
          for (int i = 0; i < n; ++i)
            if (columns[i] == &w && !d.NewValue(i).IsEmpty()) {
              changedColumns.push_back(&w);
              values.push_back(Checked(w, d.NewValue(i), row));
              changed += std::string(changed.empty() ? "" : ", ") + w.Name;
            }
        // A computed column is not refused above, but nothing is written for it.
        if (changedColumns.empty()) break;  // only computed columns (the tick box) changed
        changes.Add(std::move(changedColumns), std::move(values), d.OldValue(recId));
        const std::string what = "keyword change (" + changed + ")";
        // Each distinct set of changed columns is recorded once.
        if (record && recorded.insert(what).second) record(what);
        break;
      }
      // Deletes, and any status other than insert or modify, are refused.
      default:
        Refuse(std::string(kNotAccepted) + ": the client never deletes keyword rows");
    }
  }
  // Writes the batch left after the last row.
  changes.Flush();
}

}  // namespace tolvex::server
