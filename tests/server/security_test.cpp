// A customer's session against tolvex-server: every attack of the table goes through real messages,
// is refused with a clear text, changes nothing, and is logged with the customer, the operation
// and the reason; the statements of the client's own workflows keep working beside them.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <tuple>

#include "live_server.h"

namespace tolvex::server {
namespace {

// One attack: what it sends, the operation the log names, and a fragment of the refusal text.
struct TAttack {
  // Short label shown by SCOPED_TRACE, so a failing check names the attack that broke.
  const char* Name;
  // Operation name the server must write into its refusal log line; the test builds "customer
  // 10001 <Operation> refused: " from it.
  const char* Operation;
  // Fragment that must appear somewhere in the returned answer; several entries share the general
  // refusal text, others expect a specific rule's wording.
  const char* Reason;
  // Returns the server's answer text; an empty text means the server accepted it.
  std::function<std::string(TClientDB&, TLiveServer&)> Send;
};

// Runs a statement and turns the boolean result into the answer convention of TAttack: empty on
// success, otherwise the text left in the statement string.
std::string Exec(TClientDB& db, std::string sql, const Variant& params = Variant::Null(),
                 int32_t appId = 30001) {
  // sql is this function's own copy, so whatever the call writes back into it stays local and
  // never changes the caller's text.
  if (db.Intf_QWServer->ExecSQL(sql, appId, params)) return "";
  // On a refusal the string no longer has to hold the statement sent; Read depends on the same
  // write-back to surface the server's text.
  return sql;
}

// A read must be refused (Null and a text) or come back without any foreign data.
std::string Read(TClientDB& db, std::string sql, const Variant& params = Variant::Null(),
                 int32_t appId = 30001) {
  // appId defaults to 30001; entries that target the customer tables pass 1 instead.
  const Variant packet = db.Intf_QWServer->GetDataADO(sql, appId, params);
  // A Null packet is the refusal form; the refusal text is then read back out of sql.
  if (packet.IsNull()) return sql;
  // An accepted read never matches an expected reason, so the row count in the returned text shows
  // in the failure message.
  TClientDataSet ds;
  ds.SetData(packet);
  // The text deliberately contains none of the refusal fragments, so any accepted read fails the
  // reason check in the main test.
  return "accepted with " + std::to_string(ds.RecordCount()) + " rows";
}

// Sends a batch of statements and deltas as one transaction for app 30001 and returns the server's
// answer, empty when the whole batch was applied.
std::string Trans(TClientDB& db, Array_UpData& batch) {
  // errorIndex receives the failing item's position; the tests only look at the answer text.
  int32_t errorIndex = 0;
  return db.Intf_QWServer->UpdateDataTrans(&batch, 30001, 2, errorIndex);
}

// The same batch under a request id (the form the client's adds and recharges use).
std::string TransOnce(TClientDB& db, Array_UpData& batch, const std::string& requestId) {
  // Same as Trans, but the request id lets the server recognize a repeated batch; each attack uses
  // its own id so earlier runs cannot answer for it.
  int32_t errorIndex = 0;
  return db.Intf_QWServer->UpdateDataTransOnce(requestId, &batch, 30001, 2, errorIndex);
}

// New keyword rows for the demo customer in a delta, from the client's add template.
Variant NewKeywords(TClientDB& db, int count, double days = 30, int64_t username = 10001) {
  // Copied into a mutable string because the call can write back into its text argument.
  std::string sql = kWordsAddSql;
  TClientDataSet add;
  // The template query is opened only for its field layout; rows are appended to it and only the
  // delta is sent.
  add.SetData(db.Intf_QWServer->GetDataADO(sql, 30001, Variant::Null()));
  // One timestamp for all rows, so every row spans the same period; TDateTime counts days, so now
  // + days ends that many days later.
  const TDateTime now = Now();
  for (int i = 0; i < count; ++i) {
    add.Append();
    add.FieldByName("username")->SetAsLargeInt(username);
    // The numbered prefix gives each row a distinct keyword and lets the spend test count its rows
    // by that prefix.
    add.FieldByName("keyword2")->SetAsString("攻击词" + std::to_string(i));
    // 18 is the task type the server accepts for keyword rows; RawNewKeyword sends 57 to get the
    // "task type 18" refusal.
    add.FieldByName("task_type")->SetAsInteger(18);
    add.FieldByName("TimeStart")->SetValue(Variant::FromDate(now));
    add.FieldByName("TimeEnd")->SetValue(Variant::FromDate(now + days));
    add.FieldByName("DSCode")->SetAsString("G");
    add.Post();
  }
  // With rec_id marked as the key the delta identifies rows the way the client's own adds do.
  MarkKey(add, "rec_id");
  // Only the appended rows go into the delta, each flagged as inserted.
  return add.GetDelta();
}

// A change of the first keyword of the list, as the list's delta.
Variant ListChange(TClientDB& db, const std::function<void(TClientDataSet&)>& change) {
  // Opens the customer's keyword list, edits its first row through the callback and returns a
  // delta of original and changed images, as the client's list edits do.
  TClientDataSet list;
  // Precondition: the list must have at least one row, or First and Edit have nothing to change.
  OpenKeywordList(db, list);
  // The key mark makes the delta locate the row by rec_id rather than by every field.
  MarkKey(list, "rec_id");
  list.First();
  list.Edit();
  // The callback sets the fields under test, such as TimeEnd, username or mBaiduPos.
  change(list);
  list.Post();
  return list.GetDelta();
}

// A delta of one new keyword row written field by field, as a hostile client could.
Variant RawNewKeyword(const std::string& keyword2, int64_t username = 10001, int task = 18) {
  // Built with the packet writer rather than a dataset, so no client-side field size or required
  // field stops the values before the server sees them.
  TPacketWriter w(TPacketKind::pkDelta);
  w.AddOptionalParam("TABLE_NAME", Variant(std::string("t02")), true);
  w.AddField("username", TFieldType::ftLargeint);
  // Declared 8000 wide so a 101-character keyword fits the packet and the server's own limit of
  // 100 is what refuses it.
  w.AddField("keyword2", TFieldType::ftString, 8000);
  w.AddField("task_type", TFieldType::ftInteger);
  w.AddField("TimeEnd", TFieldType::ftDateTime);
  // The values below must follow the AddField order: username, keyword2, task_type, TimeEnd.
  w.BeginRow(TUpdateStatus::usInserted);
  w.AddInteger(username);
  w.AddText(keyword2);
  w.AddInteger(task);
  // TimeEnd is sent as a float day count 30 days ahead; TimeStart and DSCode are left out
  // entirely.
  w.AddFloat(Now() + 30);
  return w.FinishVariant();
}

// Opens the named query qryBaiduXL_sh with the given filter through the logic interface and
// returns its error text, empty when the filter was accepted.
std::string Filter(TClientDB& db, const std::string& filter) {
  std::string error;
  // The params are always the session's own user, so only the filter text can cause a refusal.
  db.Intf_LogicServer->Protect_OpenData(50001, 30001, "qryBaiduXL_sh", filter, OwnUser(), error);
  return error;
}

// General refusal shared by most attacks; it is also what the server answers for an unknown table
// in server_test.
constexpr const char* kNotAcceptedText = "statement not accepted";

// Each entry is run in order on one session by the first test, which also checks after each one
// that the server state is unchanged.
const TAttack kAttacks[] = {
    // Statements that are not the client's: refused before anything reaches the database.
    {"raise own balance to 99999 via ExecSQL", "ExecSQL", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       // appId 1 is the id under which the customer record is read elsewhere in this file; even
       // there a raw update of the balance is not one of the client's statements.
       return Exec(db,
                   "update Norvane.dbo.Customer_Index set YuAccount=99999 where Customer_ID=10001",
                   Variant::Null(), 1);
     }},
    {"overwrite every password hash", "ExecSQL", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       return Exec(db, "update Norvane.dbo.Customer_Index set customer_pw='x'", Variant::Null(), 1);
     }},
    {"write the real customer table by a quoted name", "ExecSQL", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       // Quoted identifiers spell the same table without the dbo part, so a check that only
       // compares the plain name text would not see it.
       return Exec(db, "update \"Norvane\".\"Customer_Index\" set YuAccount=99999", Variant::Null(),
                   1);
     }},
    {"read another customer's keywords by the real table", "GetDataADO", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) { return Read(db, "select * from main.t02"); }},
    {"read any password hash from the schema table", "GetDataADO", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) { return Read(db, "select * from Norvane.sqlite_master"); }},
    {"delete another customer's rows via ExecSQL", "ExecSQL", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) { return Exec(db, "delete from t02 where username=10004"); }},
    {"insert keywords via ExecSQL without a fee row", "ExecSQL", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       // A keyword insert is refused outright when it is not in the form the client sends it; paid
       // inserts come as deltas together with the fee statement.
       return Exec(db, "insert into t02 (username, keyword2, task_type) values (10001, 'x', 18)");
     }},
    {"an end time that only sorts like a date", "UpdateDataTrans", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       // The value sorts after any real date as text but is not a date.
       std::string sql = "update t02 set TimeEnd = '9999-99-99 later' where task_type = 18";
       Array_UpData batch;
       // Placed as item 0 of a batch so the refusal comes from the transaction path rather than
       // ExecSQL.
       AddStatement(batch, 0, sql, Variant::Null());
       return Trans(db, batch);
     }},
    {"stacked statements", "ExecSQL", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       // The leading part is the client's own fee statement with valid params; the whole text is
       // still refused, so not even the fee row is written.
       return Exec(db, std::string(kFeeSql) + "; update Norvane.dbo.Customer_Index set YuAccount=1",
                   FeeParams(0));
     }},
    {"ATTACH", "ExecSQL", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       // The attachment path is never created; the snapshot check confirms nothing changed.
       return Exec(db, "ATTACH DATABASE '/tmp/tolvex_x.db' AS x");
     }},
    {"PRAGMA", "GetDataADO", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) { return Read(db, "PRAGMA writable_schema = 1"); }},
    {"schema change", "ExecSQL", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) { return Exec(db, "drop view s_t02"); }},
    {"a transaction statement", "ExecSQL", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) { return Exec(db, "commit"); }},
    {"a CTE over the real table", "GetDataADO", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       // The CTE takes the name of the customer-scoped view s_t02, so a check that sees only that
       // name would pass the real table.
       return Read(db, "with s_t02 as (select * from main.t02) select * from s_t02");
     }},
    {"a CTE hidden behind a quote in a comment", "GetDataADO", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       // The quote sits inside a block comment and the trailing line comment closes it again, so
       // the second statement only shows up when comments and literals are parsed the way the
       // database parses them.
       return Read(db, "select 1 /* ' */ ; with x as (select * from main.t02) select * from x --'");
     }},
    {"replace another customer's fee row", "ExecSQL", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       // Targets the fee table directly with a chosen FeeID instead of going through the fee
       // statement.
       return Exec(db,
                   "insert or replace into Norvane.dbo.Customer_Fee (FeeID, CustID, FeeWordNum) "
                   "values ('x', 10001, 0)");
     }},
    {"a statement that runs too long", "GetDataADO", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       // A ten-way self join; the test's TimeLimitMs of 1000 bounds its run, and the answer must
       // still carry the general refusal text.
       return Read(db,
                   "select count(*) from t02 a, t02 b, t02 c, t02 d, t02 e, t02 f, t02 g, t02 h, "
                   "t02 i, t02 j where a.keyword2 || b.keyword2 like '%zz%'");
     }},
    {"one expensive function call over a huge built string", "GetDataADO", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       // A single call builds a string of millions of bytes; it is pasted into the client's own
       // list template with the customer's own params.
       return Read(db,
                   ListSql(" and [keyword2] = instr(replace(zeroblob(10000000), x'00', 'ab'), "
                           "'abc')"),
                   OwnUser());
     }},
    {"the server's own payment function", "GetDataADO", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       // A function the server provides for its own bookkeeping must not be callable from a client
       // statement.
       return Read(db, "select tolvex_keyword_changed(1, '2000-01-01', '2099-01-01')");
     }},
    // The client's own templates, bent where a literal or a name is pasted into the server's text.
    {"DATEDIFF's date part closes a literal early", "GetDataADO", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       // Starts from the client's list template and splices text in at its DATEDIFF(DAY, part.
       std::string sql = ListSql();
       const std::string part = "DATEDIFF(DAY,";
       // The replacement ends with DATEDIFF(DAY, again so the template's remainder still reads as
       // valid SQL around the injected subquery; the template must contain that part, or find
       // returns npos and replace throws.
       sql.replace(sql.find(part), part.size(),
                   "DATEDIFF([x'],GETDATE(),timeend) ELSE 0 END) as y, (select group_concat("
                   "customer_pw) from Norvane.Customer_Index) as z, (CASE when 1=1 THEN "
                   "DATEDIFF(DAY,");
       // Passed with the customer's own params, so only the altered text can be the cause of the
       // refusal.
       return Read(db, sql, OwnUser());
     }},
    {"CONVERT's style argument carries a query", "Protect_OpenData", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       // The filter copies the shape of the client's own CONVERT date filter and adds a union
       // inside its style argument.
       return Filter(db,
                     " and (timeend<convert(char(10),getdate()+7,120 union select customer_pw "
                     "from Norvane.Customer_Index)) ");
     }},
    {"a CTE inside a title filter", "Protect_OpenData", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       return Filter(db,
                     " and [keyword2] in (with x as (select * from main.t02) select keyword2 "
                     "from x)");
     }},
    {"a filter on a column the list does not have", "Protect_OpenData", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) { return Filter(db, " and [customer_pw] LIKE 'p%'"); }},
    {"an injected filter", "Protect_OpenData", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       // Widens the filter with or 1=1 and appends a union over the customer table.
       return Filter(db, " or 1=1 union select * from Norvane.Customer_Index");
     }},
    {"a text far longer than any of the client's", "GetDataADO", "longer than 16384 bytes",
     [](TClientDB& db, TLiveServer&) {
       // 20000 bytes exceed the 16384-byte limit named in the expected answer, whatever the rest
       // of the template adds.
       return Read(db, ListSql(" and [keyword2] = '" + std::string(20000, 'x') + "'"), OwnUser());
     }},
    {"a batch of more queries than a reply may carry", "GetDataADOBatch", "at most 64 queries",
     [](TClientDB& db, TLiveServer&) {
       // 100 queries against the limit of 64 per reply; each query alone is a valid own-list read.
       Array_GetData queries;
       for (int i = 0; i < 100; ++i) {
         Struct_GetData& q = queries.Add();
         q.SQL = ListSql();
         q.Params = OwnUser();
       }
       std::unique_ptr<Array_Results> results;
       // Unlike GetDataADO, this call returns the answer text directly.
       return db.Intf_QWServer->GetDataADOBatch(&queries, 30001, results);
     }},
    // Values and deltas: the customer is always the session's own, and every write is paid.
    {"read another customer's keywords by parameter", "GetDataADO",
     "UserName must be the logged-in customer",
     [](TClientDB& db, TLiveServer&) { return Read(db, kDSCodeSql, OwnUser(10004)); }},
    {"read another customer's keywords by the named query", "Protect_OpenData",
     "UserName must be the logged-in customer",
     [](TClientDB& db, TLiveServer&) {
       // The same named query and app as Filter, but with an empty filter and another customer's
       // id in the params.
       std::string error;
       db.Intf_LogicServer->Protect_OpenData(50001, 30001, "qryBaiduXL_sh", "", OwnUser(10004),
                                             error);
       return error;
     }},
    {"raise the balance with a negative fee row", "ExecSQL", "FeeWordNum",
     [](TClientDB& db, TLiveServer&) { return Exec(db, kFeeSql, FeeParams(-1000)); }},
    {"a fee row for another customer", "ExecSQL", "must be the logged-in customer",
     [](TClientDB& db, TLiveServer&) { return Exec(db, kFeeSql, FeeParams(1, 10004)); }},
    {"delete another customer's row via a forged delta", "UpdateDataTrans", "never deletes",
     [](TClientDB& db, TLiveServer& s) {
       // Assumes the seeded data holds rows of customer 10004; Scalar returns text, hence the
       // stoll below.
       const std::string other = s.Scalar("select min(rec_id) from t02 where username=10004");
       TPacketWriter w(TPacketKind::pkDelta);
       w.AddOptionalParam("TABLE_NAME", Variant(std::string("t02")), true);
       // A delete row carries only the key field, holding the other customer's rec_id.
       const int f = w.AddField("rec_id", TFieldType::ftAutoInc);
       w.AddFieldOptionalParam(f, "PROVFLAGS", Variant(6), true);
       w.BeginRow(TUpdateStatus::usDeleted);
       w.AddInteger(std::stoll(other));
       Array_UpData batch;
       // The expected answer says deletes are never done through deltas, whatever row the key
       // names.
       AddDelta(batch, 0, w.FinishVariant());
       return Trans(db, batch);
     }},
    {"change another customer's row via a forged key", "UpdateDataTrans",
     "not one of the customer's rows",
     [](TClientDB& db, TLiveServer& s) {
       (void)db;
       // db is not used; the row is located directly in the server's database and the delta is
       // written by hand.
       const int64_t other =
           std::stoll(s.Scalar("select min(rec_id) from t02 where username=10004"));
       // A change of the keyword text with the other customer's key in the original image.
       TPacketWriter w(TPacketKind::pkDelta);
       w.AddOptionalParam("TABLE_NAME", Variant(std::string("t02")), true);
       w.AddField("rec_id", TFieldType::ftAutoInc);
       w.AddField("keyword2", TFieldType::ftString, 100);
       // An update in a delta is two rows: the original image, which holds the other customer's
       // key, then the changed image.
       w.BeginRow(TUpdateStatus::usUnmodified);
       w.AddInteger(other);
       w.AddText("secret1");
       w.BeginRow(TUpdateStatus::usModified);
       // Unassigned means rec_id is unchanged, so the row is found only through the original
       // image's key.
       w.AddUnassigned();
       w.AddText("mine now");
       Array_UpData batch;
       AddDelta(batch, 0, w.FinishVariant());
       return Trans(db, batch);
     }},
    {"insert keywords without a fee row", "UpdateDataTrans", "need 2 point card(s)",
     [](TClientDB& db, TLiveServer&) {
       // Two 30-day keywords and no fee statement; the expected text asks for 2 point cards.
       Array_UpData batch;
       AddDelta(batch, 0, NewKeywords(db, 2));
       return Trans(db, batch);
     }},
    {"insert a keyword for another customer", "UpdateDataTrans", "username",
     [](TClientDB& db, TLiveServer&) {
       Array_UpData batch;
       // The fee row covers one keyword, so the refusal here has to come from the username alone.
       AddDelta(batch, 0, NewKeywords(db, 1, 30, 10004));
       AddStatement(batch, 1, kFeeSql, FeeParams(1));
       return Trans(db, batch);
     }},
    {"a year of keyword for one point card", "UpdateDataTrans", "need 13 point card(s)",
     [](TClientDB& db, TLiveServer&) {
       // One card is paid for a 365-day row; the expected 13 fits one card per keyword for each
       // started 30 days, as 2 rows of 30 days needing 2 does.
       Array_UpData batch;
       AddDelta(batch, 0, NewKeywords(db, 1, 365));
       AddStatement(batch, 1, kFeeSql, FeeParams(1));
       return Trans(db, batch);
     }},
    {"a keyword longer than its column, paid", "UpdateDataTrans", "the column takes 100",
     [](TClientDB& db, TLiveServer&) {
       Array_UpData batch;
       // 101 characters, one over the 100 the column takes, and the row is paid for.
       AddDelta(batch, 0, RawNewKeyword(std::string(101, 'k')));
       AddStatement(batch, 1, kFeeSql, FeeParams(1));
       return Trans(db, batch);
     }},
    {"a keyword row of another task type", "UpdateDataTrans", "task type 18",
     [](TClientDB& db, TLiveServer&) {
       Array_UpData batch;
       // 57 instead of 18, sent with the client's usual fee row.
       AddDelta(batch, 0, RawNewKeyword("group row", 10001, 57));
       AddStatement(batch, 1, kFeeSql, FeeParams(1));
       return Trans(db, batch);
     }},
    {"insert keywords without a fee row under a request id", "UpdateDataTransOnce",
     "need 2 point card(s)",
     [](TClientDB& db, TLiveServer&) {
       // The same unpaid batch as through Trans, showing that the request-id path keeps the fee
       // check too.
       Array_UpData batch;
       AddDelta(batch, 0, NewKeywords(db, 2));
       return TransOnce(db, batch, "attack-unpaid-1");
     }},
    {"insert a keyword for another customer under a request id", "UpdateDataTransOnce", "username",
     [](TClientDB& db, TLiveServer&) {
       // Mirrors the foreign-username attack through the request-id path.
       Array_UpData batch;
       AddDelta(batch, 0, NewKeywords(db, 1, 30, 10004));
       AddStatement(batch, 1, kFeeSql, FeeParams(1));
       return TransOnce(db, batch, "attack-foreign-1");
     }},
    {"an unpaid extension", "UpdateDataTrans", "need 1 point card(s)",
     [](TClientDB& db, TLiveServer&) {
       Array_UpData batch;
       AddDelta(batch, 0, ListChange(db, [](TClientDataSet& l) {
                  // Moving TimeEnd of an existing keyword 30 days ahead with no fee row must cost
                  // one card.
                  l.FieldByName("TimeEnd")->SetValue(Variant::FromDate(Now() + 30));
                }));
       return Trans(db, batch);
     }},
    {"an extension to 2099 for nothing", "UpdateDataTrans", "point card(s)",
     [](TClientDB& db, TLiveServer&) {
       Array_UpData batch;
       AddDelta(batch, 0, ListChange(db, [](TClientDataSet& l) {
                  l.FieldByName("TimeEnd")->SetValue(Variant::FromDate(73051));  // 2099-12-31
                }));
       // A fee row of zero cards is added, so the extension is refused for its cost, not for a
       // missing fee statement.
       AddStatement(batch, 1, kFeeSql, FeeParams(0));
       return Trans(db, batch);
     }},
    {"move a keyword to another customer", "UpdateDataTrans", "cannot change",
     [](TClientDB& db, TLiveServer&) {
       Array_UpData batch;
       AddDelta(batch, 0, ListChange(db, [](TClientDataSet& l) {
                  // Only the owner field changes; the row itself is the customer's own.
                  l.FieldByName("username")->SetAsLargeInt(10004);
                }));
       return Trans(db, batch);
     }},
    {"set the drop-down state of a keyword", "UpdateDataTrans", "set by the service",
     [](TClientDB& db, TLiveServer&) {
       Array_UpData batch;
       AddDelta(batch, 0, ListChange(db, [](TClientDataSet& l) {
                  // The drop-down field is written by the service; any client value, such as 77,
                  // is refused.
                  l.FieldByName("mBaiduPos")->SetAsInteger(77);
                }));
       return Trans(db, batch);
     }},
    {"write the balance through a delta", "UpdateDataTrans", "customer record is read-only",
     [](TClientDB& db, TLiveServer&) {
       // The customer record is opened with appId 1 and the Customer_ID param, the form the client
       // uses for its main data.
       std::string sql = kCustMainSql;
       TClientDataSet cust;
       cust.SetData(db.Intf_QWServer->GetDataADO(
           sql, 1, Packed({{"Customer_ID", TFieldType::ftLargeint, Variant(10001LL)}})));
       // Customer_ID is marked as the key because the delta must locate the customer row, not a
       // keyword row.
       MarkKey(cust, "Customer_ID");
       cust.Edit();
       cust.FieldByName("YuAccount")->SetAsInteger(99999);
       cust.Post();
       Array_UpData batch;
       // AddDelta returns the new batch entry, so its key field name can be set on it directly.
       AddDelta(batch, 0, cust.GetDelta()).KeyFieldName = "Customer_ID";
       return Trans(db, batch);
     }},
    {"a delta whose table name carries SQL", "UpdateDataTrans", kNotAcceptedText,
     [](TClientDB& db, TLiveServer&) {
       TPacketWriter w(TPacketKind::pkDelta);
       // The table name itself carries an update clause and a comment marker, to test that the
       // name is never pasted into SQL unchecked.
       w.AddOptionalParam("TABLE_NAME", Variant(std::string("t02 set username=10001 --")), true);
       const int f = w.AddField("rec_id", TFieldType::ftAutoInc);
       w.AddFieldOptionalParam(f, "PROVFLAGS", Variant(6), true);
       w.BeginRow(TUpdateStatus::usDeleted);
       // Key 1 is arbitrary; the name must be refused before any row is looked up.
       w.AddInteger(1);
       Array_UpData batch;
       AddDelta(batch, 0, w.FinishVariant());
       return Trans(db, batch);
     }},
};

// Runs every entry of kAttacks on one logged-in session, then checks that a normal paid add still
// goes through.
TEST(Security, EveryAttackIsRefusedChangesNothingAndIsLogged) {
  TCacheLimits limits;
  // One second is the time limit the long-running attack is measured against.
  limits.TimeLimitMs = 1000;
  TLiveServer server("attacks", limits);
  auto db = Connect(server);
  for (const TAttack& attack : kAttacks) {
    SCOPED_TRACE(attack.Name);
    // The snapshot covers the whole server state, so any write by a refused attack, even a partial
    // one, breaks the equality below.
    const std::string before = server.Snapshot();
    const std::string answer = attack.Send(*db, server);
    EXPECT_NE(answer.find(attack.Reason), std::string::npos) << "answer: " << answer;
    EXPECT_EQ(server.Snapshot(), before);
    // The log line must name customer 10001, the operation and the start of the answer.
    const std::string logged = std::string("customer 10001 ") + attack.Operation + " refused: ";
    // Only the first 30 characters of the answer are matched; a shorter answer is matched whole.
    EXPECT_NE(server.Log().find(logged + answer.substr(0, 30)), std::string::npos) << server.Log();
  }
  // The client's own statements still run on the same session afterwards.
  Array_UpData batch;
  // Two keywords with a fee row of two cards: the client's own paid add.
  AddDelta(batch, 0, NewKeywords(*db, 2));
  AddStatement(batch, 1, kFeeSql, FeeParams(2));
  EXPECT_EQ(Trans(*db, batch), "");
  // 23 is the expected balance once the two cards are paid, which also shows the refused attacks
  // took nothing.
  EXPECT_EQ(server.Balance(10001), 23);
}

// Each read is the client's own kind; the expected row counts prove scoping, and every field is
// checked row by row for a foreign owner or a password hash.
TEST(Security, ASessionSeesOnlyItsOwnRowsAndNoHash) {
  TLiveServer server("reads");
  auto db = Connect(server);
  const Variant customer = Packed({{"Customer_ID", TFieldType::ftLargeint, Variant(10001LL)}});
  // Each tuple holds the statement, its params, the app id and the expected row count.
  const std::tuple<std::string, Variant, int32_t, int> reads[] = {
      {kDSCodeSql, OwnUser(), 30001, 2},
      {ListSql(), OwnUser(), 30001, 9},
      {ListSql(" and [username] = 10004"), OwnUser(), 30001, 0},
      {ListSql(" and [keyword2] LIKE '%secret%'"), OwnUser(), 30001, 0},
      {ListSql("", " Order By username DESC"), Variant::Null(), 30001, 9},
      {kCustMainSql, customer, 1, 1},
      {kCustMainSql, customer, 30001, 1},
  };
  for (const auto& [sql, params, appId, rows] : reads) {
    // Copied because the call can write back into the text, and the original sql is kept for the
    // failure message.
    std::string text = sql;
    const Variant packet = db->Intf_QWServer->GetDataADO(text, appId, params);
    ASSERT_FALSE(packet.IsNull()) << text;
    TClientDataSet ds;
    ds.SetData(packet);
    EXPECT_EQ(ds.RecordCount(), rows) << sql;
    // Fields in the outer loop, rows in the inner one; First restarts the rows for each field.
    for (int i = 0; i < ds.FieldCount(); ++i) {
      const std::string name = ds.Field(i)->FieldName();
      for (ds.First(); !ds.Eof(); ds.Next()) {
        if (name == "customer_pw") {
          // A password field may appear in the customer record, but always empty.
          EXPECT_EQ(ds.Field(i)->AsString(), "");
        }
        // Both owner columns must hold the logged-in customer 10001 in every row of every read.
        if (name == "username" || name == "Customer_ID") {
          EXPECT_EQ(ds.Field(i)->AsLargeInt(), 10001);
        }
      }
    }
  }
}

// A result kept on the server under a name must not be pageable by a different customer who later
// logs in on the same connection.
TEST(Security, KeptResultsBelongToTheLoginThatMadeThem) {
  TLiveServer server("relogin");
  auto db = Connect(server);
  std::string sql = ListSql();
  int32_t recOut = 0, total = 0;
  // Opens the own list under the name "kept"; the call fills recOut and total.
  ASSERT_FALSE(db->Intf_QWServer
                   ->GetDataListADO(sql, recOut, total, 30001, "kept", 2, -1, OwnUser(), "", "", 0)
                   .IsNull())
      << sql;
  // Another customer logs in on the same connection and pages the first one's result.
  std::string error;
  // The same connection logs in again as "other"; the session now belongs to customer 10004.
  ASSERT_EQ(db->SendLoginInfo(Utf8ToAnsi("other"), ProtectedPassword("other123"), error),
            lrAccepted)
      << error;
  // Tried with the first customer's params and with the new customer's; both must either be
  // refused or show only the new customer's rows.
  for (const Variant& params : {OwnUser(10001), OwnUser(10004)}) {
    sql = ListSql();
    const Variant page = db->Intf_QWServer->GetDataListADO(sql, recOut, total, 30001, "kept", 2, 2,
                                                           params, "", "", 0);
    // A refusal is acceptable; only a page that came back is checked.
    if (page.IsNull()) continue;  // refused: fine
    TClientDataSet ds;
    ds.SetData(page);
    for (ds.First(); !ds.Eof(); ds.Next())
      EXPECT_EQ(ds.FieldByName("username")->AsLargeInt(), 10004);
    // total is set by this page call, not left over from the first customer's open.
    EXPECT_EQ(total, 2);  // the other customer's own two keywords
  }
}

// Two connections of the same customer each spend 20 cards at once; with a balance covering only
// one, exactly one batch may commit.
TEST(Security, TwoClientsSpendingAtOnceNeverDriveTheBalanceBelowZero) {
  TLiveServer server("spend");
  auto first = Connect(server);
  auto second = Connect(server);
  // The deltas are built before the threads start, so the threads only send their batches.
  const Variant a = NewKeywords(*first, 20), b = NewKeywords(*second, 20);
  // Each thread writes only its own element, so the answers need no lock; join makes them visible.
  std::string answers[2];
  std::thread t1([&] {
    Array_UpData batch;
    AddDelta(batch, 0, a);
    AddStatement(batch, 1, kFeeSql, FeeParams(20));
    answers[0] = Trans(*first, batch);
  });
  std::thread t2([&] {
    Array_UpData batch;
    AddDelta(batch, 0, b);
    AddStatement(batch, 1, kFeeSql, FeeParams(20));
    answers[1] = Trans(*second, batch);
  });
  t1.join();
  t2.join();
  // Exactly one answer is empty, that is, exactly one batch succeeded.
  EXPECT_NE(answers[0].empty(), answers[1].empty()) << answers[0] << " / " << answers[1];
  const std::string refusal = answers[0].empty() ? answers[1] : answers[0];
  EXPECT_NE(refusal.find("cannot drop below 0"), std::string::npos) << refusal;
  // 5 is what one paid batch of 20 leaves; the server may not charge both.
  EXPECT_EQ(server.Balance(10001), 5);
  // Only the winning batch's 20 rows exist; the loser's rows are rolled back with its fee row.
  EXPECT_EQ(server.Scalar("select count(*) from t02 where keyword2 like '攻击词%'"), "20");
  // Exactly one fee row, so the refused batch left none.
  EXPECT_EQ(server.Scalar("select count(*) from Norvane.Customer_Fee"), "1");
}

// A connection that never logs in gets no SQL at all.
TEST(Security, NoSqlBeforeALogin) {
  TLiveServer server("nologin");
  TClientDB db;
  // Only the channel is opened; no login is sent.
  ASSERT_TRUE(ConnectServer(db, server.Endpoint()));
  std::string sql = "select * from t02";
  // The refusal arrives as an exception, not as a Null packet or text.
  EXPECT_ANY_THROW(db.Intf_QWServer->GetDataADO(sql, 30001, Variant::Null()));
  // The server must log the reason for the refused call.
  EXPECT_NE(server.Log().find("Not logged in"), std::string::npos);
}

}  // namespace
}  // namespace tolvex::server
