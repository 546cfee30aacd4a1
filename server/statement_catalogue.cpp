/*
 * Accepts a client's statement only when it matches one of a fixed set of templates, and builds
 * the server's own statement for it. Tokenize turns the text into tokens within size limits.
 * MatchEntry compares the tokens with each template's head tokens and then reads an optional
 * filter and ORDER BY into a TStatementMatch, whose column names are the catalogue's spellings and
 * whose values stay apart from the text. ServerStatement then checks the AppID and the packed
 * parameters. It writes either SQLite text, translated and cached, or PostgreSQL text with
 * positional parameters, and in both cases binds the session's customer number as :Customer. The
 * catalogue is built once on first use, and each match points into it.
 */
#include "server/statement_catalogue.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "server/result_packet.h"
#include "server/sql_dialect.h"

namespace tolvex::server {
namespace {

// Bounds of what a client's statement may hold.
constexpr size_t kMaxTextBytes = 16384;
constexpr size_t kMaxTokens = 1024;
constexpr size_t kMaxConditions = 16;
constexpr size_t kMaxOrderItems = 8;
constexpr size_t kMaxLiteralChars = 256;
// Upper bound that ServerStatement accepts for the fee row's word count.
constexpr int64_t kMaxWordCount = 100000;

// Word is any identifier, keywords included; Name is a [bracketed] identifier; Param is a ":name"
// marker, held without its colon.
enum class TTokKind { Word, Name, Number, String, Param, Punct };

struct TTok {
  TTokKind Kind;
  std::string Text;  // a String's content without quotes; a Name's without brackets
};

// Every refusal goes through here with the common kNotAccepted prefix; since it never returns,
// callers need no value after it.
[[noreturn]] void NotAccepted(const std::string& why) {
  throw ERefused(std::string(kNotAccepted) + ": " + why);
}

bool IsIdentStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsIdentChar(char c) {
  return IsIdentStart(c) || (c >= '0' && c <= '9');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Compares ASCII letters without regard to case; strings of different lengths never match.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte "é" counts as
// one character.
size_t Utf8Chars(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Reads the whole text or refuses it: no comments, no double-quoted or back-quoted names, no
// statement separators, nothing this server's statements do not use.
std::vector<TTok> Tokenize(std::string_view s) {
  if (s.size() > kMaxTextBytes)
    NotAccepted("the text is longer than " + std::to_string(kMaxTextBytes) + " bytes");
  std::vector<TTok> out;
  size_t i = 0;
  while (i < s.size()) {
    // The count is checked before each new token, so at most kMaxTokens tokens are ever produced.
    if (out.size() >= kMaxTokens) NotAccepted("the text has too many parts");
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    // Only at the start of a token: a word such as "IN" followed by a quote has already been read
    // as a word before this test is reached.
    if ((c == 'N' || c == 'n') && i + 1 < s.size() && s[i + 1] == '\'') {
      ++i;  // N'text' is 'text'
      continue;
    }
    if (IsIdentStart(c)) {
      size_t j = i + 1;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      out.push_back({TTokKind::Word, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    if (IsDigit(c)) {
      size_t j = i + 1;
      while (j < s.size() && IsDigit(s[j])) ++j;
      // A fraction needs a digit after the point: "12.5" is one number, while "12." is refused by
      // the check below because a '.' follows.
      if (j + 1 < s.size() && s[j] == '.' && IsDigit(s[j + 1])) {
        j += 2;
        while (j < s.size() && IsDigit(s[j])) ++j;
      }
      // Refuses forms such as "1e5", "12abc" and "1.2.3", so that a number never runs into a name.
      if (j < s.size() && (IsIdentChar(s[j]) || s[j] == '.'))
        NotAccepted("a number is followed by '" + std::string(1, s[j]) + "'");
      // The limit counts the point too; 18 digits always fit in a 64-bit integer, whose largest
      // value has 19.
      if (j - i > 18) NotAccepted("a number has too many digits");
      out.push_back({TTokKind::Number, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    if (c == '\'') {
      std::string text;
      size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        // A doubled quote inside a literal stands for one quote, so 'it''s' gives the text it's.
        if (s[j] == '\'') {
          if (j + 1 < s.size() && s[j + 1] == '\'') {
            text += '\'';
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        text += s[j++];
      }
      if (!closed) NotAccepted("a literal is not closed");
      // The limit counts characters, not bytes, so a literal of 256 two-byte characters is still
      // accepted.
      if (Utf8Chars(text) > kMaxLiteralChars)
        NotAccepted("a literal is longer than " + std::to_string(kMaxLiteralChars) + " characters");
      out.push_back({TTokKind::String, std::move(text)});
      i = j;
      continue;
    }
    if (c == '[') {
      // The bracket contents must be a plain identifier, so "[Due Date]" or "[a]]b]" is refused
      // rather than passed through.
      const size_t close = s.find(']', i + 1);
      if (close == std::string_view::npos) NotAccepted("a [name] is not closed");
      const std::string_view name = s.substr(i + 1, close - i - 1);
      bool plain = !name.empty() && IsIdentStart(name[0]);
      for (char n : name) plain = plain && IsIdentChar(n);
      if (!plain) NotAccepted("[" + std::string(name.substr(0, 64)) + "] is not a column name");
      out.push_back({TTokKind::Name, std::string(name)});
      i = close + 1;
      continue;
    }
    // A lone ':' or "::" is not a parameter, and falls through to the character refusal below.
    if (c == ':' && i + 1 < s.size() && IsIdentStart(s[i + 1])) {
      size_t j = i + 2;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      out.push_back({TTokKind::Param, std::string(s.substr(i + 1, j - i - 1))});
      i = j;
      continue;
    }
    // Two-character operators are tried first, so "<=" is one token and not "<" followed by "=".
    static const char* const kTwoChar[] = {"<=", ">=", "<>", "!="};
    bool two = false;
    for (const char* p : kTwoChar)
      if (s.substr(i, 2) == p) {
        out.push_back({TTokKind::Punct, p});
        i += 2;
        two = true;
        break;
      }
    if (two) continue;
    // ';' is not in this set, so any statement separator is refused as an unknown character.
    if (std::string_view("(),=*+-.<>").find(c) != std::string_view::npos) {
      out.push_back({TTokKind::Punct, std::string(1, c)});
      ++i;
      continue;
    }
    const unsigned char u = static_cast<unsigned char>(c);
    // Only printable ASCII is echoed back in the message; any other byte is reported without its
    // value.
    NotAccepted(u >= 0x20 && u < 0x7F ? "the character '" + std::string(1, c) + "'"
                                      : "a character outside names, literals and operators");
  }
  return out;
}

bool SameTok(const TTok& a, const TTok& b) {
  if (a.Kind != b.Kind) return false;
  // Words and parameters match whatever their case; strings, bracketed names, numbers and
  // operators must match exactly.
  if (a.Kind == TTokKind::Word || a.Kind == TTokKind::Param) return SameWord(a.Text, b.Text);
  return a.Text == b.Text;
}

enum class TValueKind { Int, Float, Bool, Text, Date };

// One column a template returns, with the value kind that its filter literals must have.
struct TColumnSpec {
  const char* Name;
  TValueKind Kind;
  bool Filterable;  // false for the columns the query computes
};

// Customer means the value must be the logged-in customer's number; WordCount means a bounded
// whole number that is bound as given.
enum class TParamRule { Customer, WordCount };

struct TParamSpec {
  const char* Name;
  TParamRule Rule;
};

}  // namespace

// One accepted client statement. BuildCatalogue fills every field except the last four, which its
// final loop derives from the texts.
struct TCatalogueEntry {
  std::string Name;
  TStatementUse Use;
  const char* ClientHead;   // the client's text before its filter and ORDER BY
  bool HasFilter;           // a filter may follow, each condition led by "and"
  bool HasWeekFilter;       // the due-within-a-week condition is one of them
  bool HasOrder;            // an ORDER BY may end it
  const char* ClientOrder;  // the template's own ORDER BY list, when it has one
  bool KeywordDatabase;     // names t02 unqualified: runs in the keyword database only
  const char* ServerHead;   // the server's text (translated like a customer's), :Customer bound
  const char* ServerOrder;  // the ORDER BY list when the client keeps the template's
  std::string PgHead;       // the same for PostgreSQL, over its tables (row security applies)
  const char* PgOrder;      // the PostgreSQL ORDER BY list when the client keeps the template's
  std::vector<TColumnSpec> Columns;
  std::vector<TParamSpec> Params;
  std::vector<TTok> HeadTokens, OrderTokens;  // filled once
  std::set<std::string> BitColumns;           // of ServerHead, filled once
  bool HasRecId = false;                      // rec_id among Columns, filled once
};

namespace {

// The list ends with a comma so that each head can append AddUser or the RemainDays expression;
// the column order here must match KeywordColumns.
const char* const kKeywordSelect =
    "select username,keyword1,keyword2,url,task_type,  0  as PayNum, rec_id,TimeStart,TimeEnd, "
    "CAST(0 as bit) as SelectFlag , Agent_ID, Add_Count,IsDS,DSCode,";
const char* const kRemainDays =
    "(CASE when timeend > GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 END) as "
    "RemainDays";
// The exact client text of the week condition; WeekTokens tokenizes it for matching, and the
// SQLite path appends it unchanged.
const char* const kWeekCondition = "(timeend<convert(char(10),getdate()+7,120))";

// The columns in the order the select texts name them. With list set, the four list-only columns
// follow RemainDays; otherwise AddUser is inserted just before RemainDays, the last entry.
std::vector<TColumnSpec> KeywordColumns(bool list) {
  std::vector<TColumnSpec> c = {
      {"username", TValueKind::Int, true},   {"keyword1", TValueKind::Text, true},
      {"keyword2", TValueKind::Text, true},  {"url", TValueKind::Text, true},
      {"task_type", TValueKind::Int, true},  {"PayNum", TValueKind::Int, false},
      {"rec_id", TValueKind::Int, true},     {"TimeStart", TValueKind::Date, true},
      {"TimeEnd", TValueKind::Date, true},   {"SelectFlag", TValueKind::Bool, false},
      {"Agent_ID", TValueKind::Text, true},  {"Add_Count", TValueKind::Int, true},
      {"IsDS", TValueKind::Bool, true},      {"DSCode", TValueKind::Text, true},
      {"RemainDays", TValueKind::Int, false}};
  if (list) {
    c.push_back({"LockStartTime", TValueKind::Date, true});
    c.push_back({"mBaiduDown", TValueKind::Bool, true});
    c.push_back({"mBaiduNum", TValueKind::Int, true});
    c.push_back({"mBaiduPos", TValueKind::Int, true});
  } else {
    // The add page's template names AddUser before RemainDays.
    c.insert(c.end() - 1, {"AddUser", TValueKind::Text, true});
  }
  return c;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The current date-time and date are sub-selects, which PostgreSQL works out once per statement;
// written plainly they are worked out (through the time zone) for every row.
const char* const kPgWeekCondition =
    "(timeend < (SELECT CAST(CAST(localtimestamp AS date) + 7 AS timestamp)))";

// PostgreSQL: every column under the name SQLite reports for it (the name as the client's text
// writes it), so that a result looks the same from either database. Texts compare by their bytes
// there too (the schema's COLLATE "C").
const char* PgComputed(const std::string& name) {
  // Only the columns marked not filterable reach this function; any other name gives null, and
  // that column is read directly.
  if (name == "PayNum") return "0";
  if (name == "SelectFlag") return "false";
  // In PostgreSQL, subtracting one date from another gives whole days, the same count
  // DATEDIFF(DAY, ...) gives on the SQLite side.
  if (name == "RemainDays")
    return "(CASE WHEN timeend > (SELECT localtimestamp) THEN CAST(timeend AS date) - "
           "(SELECT CAST(localtimestamp AS date)) ELSE 0 END)";
  return nullptr;
}

// Each column is lowercased and given its catalogue spelling as a quoted alias. For example,
// {"DSCode"} with distinct set gives select distinct dscode as "DSCode" from followed by the from
// text.
std::string PgSelect(const std::vector<TColumnSpec>& columns, bool distinct, const char* from) {
  std::string sql = distinct ? "select distinct " : "select ";
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string name = columns[i].Name;
    const char* computed = columns[i].Filterable ? nullptr : PgComputed(name);
    sql +=
        (i ? ", " : "") + (computed ? std::string(computed) : Lower(name)) + " as \"" + name + "\"";
  }
  return sql + " from " + from;
}

// The customer record as "select *" shows it in SQLite: every column in the table's order, the
// password hash NULL (the session role cannot read it).
const char* const kCustomerRecordColumns[] = {"Customer_ID",
                                              "Agent_Code",
                                              "Employee_Code",
                                              "Customer_Email",
                                              "Customer_Tel",
                                              "Customer_QQ",
                                              "Customer_MSN",
                                              "Customer_Name",
                                              "customer_pw",
                                              "create_time",
                                              "Available",
                                              "lastmodify_time",
                                              "stored_Server_Id",
                                              "Customer_Group",
                                              "Product_Code",
                                              "Last_Login_Time",
                                              "TotalOnlineTime",
                                              "DayOnlineTime",
                                              "OnlineDay",
                                              "Friend_Count",
                                              "Total_Score",
                                              "Can_Take_Score",
                                              "SMS_Count",
                                              "SMS_Month",
                                              "Option_Display_RemainTime",
                                              "Customer_YaoCode",
                                              "IsResultYaoQing",
                                              "Yao_Friend_Count",
                                              "YaoQingScore",
                                              "IsAddYaoFrend",
                                              "CustAccount",
                                              "JSDate",
                                              "YuAccount",
                                              "FeeMode",
                                              "FeePrice",
                                              "IsDK",
                                              "JSPrice"};

std::string PgCustomerRecord() {
  std::string sql = "select ";
  bool first = true;
  for (const char* c : kCustomerRecordColumns) {
    const std::string name = c;
    // The password column keeps its place and type as a typed NULL, so the column list still
    // matches the SQLite record.
    sql += (first ? "" : ", ") +
           (name == "customer_pw" ? std::string("CAST(NULL AS varchar(150))") : Lower(name)) +
           " as \"" + name + "\"";
    first = false;
  }
  return sql + " from customer_index where customer_id = :Customer";
}

std::vector<TCatalogueEntry> BuildCatalogue() {
  // These strings are static because the entries keep only their c_str() pointers, which must stay
  // valid as long as the catalogue does.
  static const std::string wordsAdd =
      std::string(kKeywordSelect) + "AddUser, " + kRemainDays + " from t02 Where (1=0)";
  static const std::string list = std::string(kKeywordSelect) + " " + kRemainDays +
                                  ",LockStartTime, mBaiduDown, mBaiduNum, mBaiduPos from t02 "
                                  "Where (username=:UserName) and (task_type=18)";
  static const std::string listServer = std::string(kKeywordSelect) + " " + kRemainDays +
                                        ",LockStartTime, mBaiduDown, mBaiduNum, mBaiduPos from "
                                        "t02 Where (username=:Customer) and (task_type=18)";
  std::vector<TCatalogueEntry> c;
  // The entries are aggregate-initialised in TCatalogueEntry's field order. The client texts use
  // the client's parameter names, such as :UserName, while the server texts bind :Customer
  // instead.
  c.push_back({"keyword groups",
               TStatementUse::Query,
               "select distinct DSCode from t02 Where (username=:UserName) and (task_type=57)",
               true,
               false,
               true,
               "DSCode",
               true,
               "select distinct DSCode from t02 Where (username=:Customer) and (task_type=57)",
               "DSCode",
               PgSelect({{"DSCode", TValueKind::Text, true}}, true,
                        "t02 where (username = :Customer) and (task_type = 57)"),
               "dscode NULLS FIRST",
               {{"DSCode", TValueKind::Text, true}},
               {{"UserName", TParamRule::Customer}},
               {},
               {}});
  // The condition (1=0) returns no rows, only the column list; no :Customer marker is needed.
  c.push_back({"new keywords",
               TStatementUse::Query,
               wordsAdd.c_str(),
               true,
               false,
               true,
               nullptr,
               true,
               wordsAdd.c_str(),
               nullptr,
               PgSelect(KeywordColumns(false), false, "t02 where (1 = 0)"),
               nullptr,
               KeywordColumns(false),
               {},
               {},
               {}});
  // No filter is allowed here, but an ORDER BY may follow; the only column it can name is
  // Customer_ID.
  c.push_back({"customer record",
               TStatementUse::Query,
               "select * from Norvane.dbo.Customer_Index Where Customer_ID=:Customer_ID",
               false,
               false,
               true,
               nullptr,
               false,
               "select * from Norvane.dbo.Customer_Index Where Customer_ID=:Customer",
               nullptr,
               PgCustomerRecord(),
               nullptr,
               {{"Customer_ID", TValueKind::Int, false}},
               {{"Customer_ID", TParamRule::Customer}},
               {},
               {}});
  c.push_back({"keyword list",
               TStatementUse::Query,
               list.c_str(),
               true,
               true,
               true,
               "DSCode, IsNull(Pos_Now, 10000)",
               true,
               listServer.c_str(),
               "DSCode, IsNull(Pos_Now, 10000)",
               PgSelect(KeywordColumns(true), false,
                        "t02 where (username = :Customer) and (task_type = 18)"),
               "dscode NULLS FIRST, coalesce(pos_now, 10000) NULLS FIRST",
               KeywordColumns(true),
               {{"UserName", TParamRule::Customer}},
               {},
               {}});
  // An Exec entry takes neither a filter nor an order, and has no columns; only its two parameters
  // are checked.
  c.push_back(
      {"fee row",
       TStatementUse::Exec,
       "insert into Norvane.dbo.Customer_Fee(FeeID,AgentCode,CustID,CustName,DSCode,FeeDate,"
       "FeeMode,FeePrice,FeeWordNum,IsJS,JSPrice) select Replace(newid(), '-', ''), "
       "Agent_Code, Customer_ID, Customer_Name, '', convert(char(10),getdate(),120), "
       "FeeMode, FeePrice , :WordCount, 0, JSPrice from Norvane.dbo.Customer_index b "
       "where b.Customer_ID=:Customer_ID and (Isnull(b.IsDK,0)=1)",
       false,
       false,
       false,
       nullptr,
       false,
       "insert into Norvane.dbo.Customer_Fee(FeeID,AgentCode,CustID,CustName,DSCode,FeeDate,"
       "FeeMode,FeePrice,FeeWordNum,IsJS,JSPrice) select Replace(newid(), '-', ''), "
       "Agent_Code, Customer_ID, Customer_Name, '', convert(char(10),getdate(),120), "
       "FeeMode, FeePrice, :WordCount, 0, JSPrice from Norvane.dbo.Customer_Index b "
       "where b.Customer_ID=:Customer and (Isnull(b.IsDK,0)=1)",
       nullptr,
       "insert into customer_fee (feeid, agentcode, custid, custname, dscode, feedate, feemode, "
       "feeprice, feewordnum, isjs, jsprice) select upper(replace(CAST(gen_random_uuid() AS "
       "text), '-', '')), agent_code, customer_id, customer_name, '', to_char(localtimestamp, "
       "'YYYY-MM-DD'), feemode, feeprice, :WordCount, 0, jsprice from customer_index b where "
       "b.customer_id = :Customer and coalesce(b.isdk, false)",
       nullptr,
       {},
       {{"WordCount", TParamRule::WordCount}, {"Customer_ID", TParamRule::Customer}},
       {},
       {}});
  // The templates pass through the same tokenizer as client text, so a template that breaks its
  // limits makes the first Catalogue() call throw.
  for (TCatalogueEntry& e : c) {
    e.HeadTokens = Tokenize(e.ClientHead);
    if (e.ClientOrder) e.OrderTokens = Tokenize(e.ClientOrder);
    e.BitColumns = BitColumns(e.ServerHead);
    for (const TColumnSpec& col : e.Columns)
      e.HasRecId = e.HasRecId || std::string(col.Name) == "rec_id";
  }
  return c;
}

// A function-local static is built once, even under concurrent first calls. The vector is never
// changed afterwards, so the entry pointers that matches hold stay valid.
const std::vector<TCatalogueEntry>& Catalogue() {
  static const std::vector<TCatalogueEntry> catalogue = BuildCatalogue();
  return catalogue;
}

const std::vector<TTok>& WeekTokens() {
  static const std::vector<TTok> tokens = Tokenize(kWeekCondition);
  return tokens;
}
// The client may write "and (100 = 100)" as a condition that is always true; ReadFilter skips it
// without adding anything.
const std::vector<TTok>& NeutralTokens() {
  static const std::vector<TTok> tokens = Tokenize("(100 = 100)");
  return tokens;
}

// Reads the tokens of one client text from a position, refusing what it does not recognise.
class TReader {
 public:
  // The reader holds only a pointer and a position, so copying it gives a cheap probe that
  // ReadOrder can throw away.
  TReader(const std::vector<TTok>& t, size_t pos) : fT(&t), fPos(pos) {}
  bool AtEnd() const { return fPos >= fT->size(); }
  const TTok* Peek() const { return AtEnd() ? nullptr : &(*fT)[fPos]; }
  bool PeekWord(const char* w) const {
    return !AtEnd() && (*fT)[fPos].Kind == TTokKind::Word && SameWord((*fT)[fPos].Text, w);
  }
  bool PeekPunct(const char* p) const {
    return !AtEnd() && (*fT)[fPos].Kind == TTokKind::Punct && (*fT)[fPos].Text == p;
  }
  // Takes the sequence when the tokens from here are exactly it.
  bool Take(const std::vector<TTok>& seq) {
    // On a mismatch the position is left where it was, so the caller can try another sequence from
    // the same place.
    if (fT->size() - fPos < seq.size()) return false;
    for (size_t i = 0; i < seq.size(); ++i)
      if (!SameTok((*fT)[fPos + i], seq[i])) return false;
    fPos += seq.size();
    return true;
  }
  // Running out of tokens is a refusal that names what was expected, never a read past the end.
  const TTok& Next(const char* what) {
    if (AtEnd()) NotAccepted("the text ends where " + std::string(what) + " should follow");
    return (*fT)[fPos++];
  }
  void Expect(TTokKind kind, const char* text, const char* what) {
    const TTok& t = Next(what);
    if (!SameTok(t, TTok{kind, text})) NotAccepted(std::string(what) + " expected");
  }

 private:
  const std::vector<TTok>* fT;
  size_t fPos;
};

// Both bare words and [names] are matched without regard to case; the returned spec carries the
// catalogue's spelling.
const TColumnSpec& FindColumn(const TCatalogueEntry& e, const TTok& t, bool forFilter) {
  if (t.Kind != TTokKind::Word && t.Kind != TTokKind::Name) NotAccepted("a column name expected");
  for (const TColumnSpec& c : e.Columns)
    if (SameWord(c.Name, t.Text)) {
      if (forFilter && !c.Filterable)
        NotAccepted("the column " + std::string(c.Name) + " cannot be filtered");
      return c;
    }
  NotAccepted("the " + e.Name + " has no column " + t.Text.substr(0, 64));
}

// A '-' is accepted only directly before a number. LIKE accepts only a string literal, on a text
// or date column. Otherwise the literal must suit the column's kind: whole numbers for Int and
// Bool, any number for Float, a string of at most 64 bytes for Date, and a string or number for
// Text.
Variant Literal(const TColumnSpec& col, TReader& r, bool like) {
  const TTok& t = r.Next("a value");
  bool negative = false;
  const TTok* v = &t;
  if (t.Kind == TTokKind::Punct && t.Text == "-") {
    negative = true;
    v = &r.Next("a number");
    if (v->Kind != TTokKind::Number) NotAccepted("a number expected after '-'");
  }
  const std::string name = col.Name;
  if (like) {
    if (v->Kind != TTokKind::String ||
        (col.Kind != TValueKind::Text && col.Kind != TValueKind::Date))
      NotAccepted("LIKE takes a text column and a text literal");
    return Variant(v->Text);
  }
  switch (col.Kind) {
    case TValueKind::Int:
    case TValueKind::Bool: {
      if (v->Kind != TTokKind::Number || v->Text.find('.') != std::string::npos)
        NotAccepted("the column " + name + " takes a whole number");
      errno = 0;
      // errno is cleared before the call so that ERANGE on a number such as 9999999999999999999 is
      // seen as out of range.
      const long long n = std::strtoll(v->Text.c_str(), nullptr, 10);
      if (errno != 0) NotAccepted("a number is out of range");
      return Variant(negative ? -n : n);
    }
    case TValueKind::Float:
      if (v->Kind != TTokKind::Number) NotAccepted("the column " + name + " takes a number");
      // The tokenizer only allows digits with an optional fraction here, so strtod reads the whole
      // text, e.g. "-" followed by "2.5" gives -2.5.
      return Variant((negative ? -1 : 1) * std::strtod(v->Text.c_str(), nullptr));
    case TValueKind::Date:
      if (v->Kind != TTokKind::String || v->Text.size() > 64)
        NotAccepted("the column " + name + " takes a date-time text");
      return Variant(v->Text);
    case TValueKind::Text:
      if (v->Kind == TTokKind::String) return Variant(v->Text);
      // A number compared with a text column is kept as text, e.g. "-" followed by "3" gives "-3".
      if (v->Kind == TTokKind::Number) return Variant((negative ? "-" : "") + v->Text);
      NotAccepted("the column " + name + " takes a text literal");
  }
  NotAccepted("a value expected");
}

// [Column] op literal, optionally in parentheses, as the grid's title filter writes it.
void ReadCondition(const TCatalogueEntry& e, TReader& r, TStatementMatch& m) {
  // The limit is checked before reading, so a seventeenth condition is refused.
  if (m.Filter.size() >= kMaxConditions)
    NotAccepted("more than " + std::to_string(kMaxConditions) + " filter conditions");
  const bool paren = r.PeekPunct("(");
  if (paren) r.Next("(");
  // The condition stores the catalogue's spelling of the column, so the server's text never
  // contains the client's own spelling.
  const TColumnSpec& col = FindColumn(e, r.Next("a column"), true);
  const TTok& op = r.Next("an operator");
  std::string opText;
  // "!=" is stored as "<>", so only the seven operators written here and LIKE ever reach the
  // server's text.
  if (op.Kind == TTokKind::Punct &&
      (op.Text == "=" || op.Text == "<>" || op.Text == "!=" || op.Text == "<" || op.Text == ">" ||
       op.Text == "<=" || op.Text == ">="))
    opText = op.Text == "!=" ? "<>" : op.Text;
  else if (op.Kind == TTokKind::Word && SameWord(op.Text, "like"))
    opText = "LIKE";
  else
    NotAccepted("a comparison expected after " + std::string(col.Name));
  // Example: "and ([keyword1] like '%abc%')" gives {"keyword1", "LIKE", "%abc%"}, with the value
  // kept for binding.
  Variant value = Literal(col, r, opText == "LIKE");
  if (paren) r.Expect(TTokKind::Punct, ")", "')'");
  m.Filter.push_back({col.Name, opText, std::move(value)});
}

// Zero or more conditions, each led by "and".
void ReadFilter(const TCatalogueEntry& e, TReader& r, TStatementMatch& m) {
  // Each "and" may lead the neutral condition, the week condition when the entry allows it, or one
  // column condition.
  while (r.PeekWord("and")) {
    r.Next("and");
    if (r.Take(NeutralTokens())) continue;
    // The week condition may be written more than once; it only sets the flag.
    if (e.HasWeekFilter && r.Take(WeekTokens())) {
      m.WeekFilter = true;
      continue;
    }
    ReadCondition(e, r, m);
  }
}

void ReadOrder(const TCatalogueEntry& e, TReader& r, TStatementMatch& m) {
  if (!r.PeekWord("order")) return;
  r.Next("order");
  r.Expect(TTokKind::Word, "by", "BY");
  {
    // The template's own ORDER BY list is accepted only when it ends the text; m.Order then stays
    // empty, and the server uses its own order list.
    TReader probe = r;
    if (!e.OrderTokens.empty() && probe.Take(e.OrderTokens) && probe.AtEnd()) {
      r = probe;
      return;
    }
  }
  for (;;) {
    if (m.Order.size() >= kMaxOrderItems)
      NotAccepted("more than " + std::to_string(kMaxOrderItems) + " sort columns");
    // Sorting may name computed columns too, unlike filtering.
    const TColumnSpec& col = FindColumn(e, r.Next("a column"), false);
    bool desc = false;
    if (r.PeekWord("desc")) {
      r.Next("DESC");
      desc = true;
    } else if (r.PeekWord("asc")) {
      r.Next("ASC");
    }
    m.Order.push_back({col.Name, desc});
    if (!r.PeekPunct(",")) break;
    r.Next(",");
  }
}

// Matches the tokens against one entry; false when its head does not fit (another may), raises
// when the head fits and the rest is not what the entry allows.
bool MatchEntry(const TCatalogueEntry& e, const std::vector<TTok>& tokens, TStatementMatch& m) {
  TReader r(tokens, 0);
  // m is reset only after the head fits, so an entry whose head does not fit leaves the match
  // untouched for the next one.
  if (!r.Take(e.HeadTokens)) return false;
  m = TStatementMatch{};
  m.Entry = &e;
  if (e.HasFilter) ReadFilter(e, r, m);
  if (e.HasOrder) ReadOrder(e, r, m);
  // Once the head fits, leftover tokens are refused rather than handed to another entry, so the
  // first entry whose head fits decides.
  if (!r.AtEnd())
    NotAccepted("the " + e.Name + " statement goes on where it should end (at '" +
                r.Peek()->Text.substr(0, 32) + "')");
  return true;
}

struct TPacked {
  std::string Name;
  Variant Value;
};

// Expects a one-dimensional array whose items are arrays holding a name and then a value; any
// further elements of an item are ignored. A name that is not text becomes empty, and then matches
// no parameter.
std::vector<TPacked> ReadPacked(const Variant& packed) {
  std::vector<TPacked> out;
  if (packed.IsNull() || packed.IsEmpty()) return out;
  if (!packed.IsArray() || packed.ArrayDimCount() != 1)
    throw ERefused("Refused: the parameters are not an array of parameters");
  const int32_t count = packed.ArrayElementCount();
  if (count > 64) throw ERefused("Refused: more than 64 parameters");
  for (int32_t i = 0; i < count; ++i) {
    const Variant item = packed.GetElementAt(i);
    if (!item.IsArray() || item.ArrayDimCount() != 1 || item.ArrayElementCount() < 2)
      throw ERefused("Refused: parameter " + std::to_string(i) + " is not an array");
    const Variant name = item.GetElementAt(0);
    out.push_back({name.IsText() ? name.ToString() : std::string(), item.GetElementAt(1)});
  }
  return out;
}

// Names match without regard to case, and the first match wins when a name repeats.
const TPacked* FindPacked(const std::vector<TPacked>& params, const char* name) {
  for (const TPacked& p : params)
    if (SameWord(p.Name, name)) return &p;
  return nullptr;
}

void CheckAppID(const TCatalogueEntry& e, int32_t appId) {
  // 11 and 30011 are what a list opened with OpenList2 sends for the same two databases.
  const bool keywordDb = appId == 30001 || appId == 30011;
  // AppIDs 1 and 11 open the customer database; entries not marked KeywordDatabase accept both
  // sets of AppIDs.
  const bool customerDb = appId == 1 || appId == 11;
  if (!keywordDb && !customerDb)
    throw ERefused("Refused: AppID " + std::to_string(appId) + " names no database of this server");
  if (e.KeywordDatabase && !keywordDb)
    throw ERefused("Refused: the " + e.Name +
                   " runs in the keyword database (30001), not under AppID " +
                   std::to_string(appId));
}

// The server's texts translated once: the shapes are few (values are bound, never written in).
std::string Translated(const std::string& sql) {
  // The cache is shared by all callers, so the lock covers both the lookup and the insert; the
  // result is returned as a copy.
  static std::mutex lock;
  static std::unordered_map<std::string, std::string> done;
  std::lock_guard<std::mutex> guard(lock);
  if (auto it = done.find(sql); it != done.end()) return it->second;
  // The whole cache is dropped once it holds 256 texts, and refilled as shapes recur.
  if (done.size() >= 256) done.clear();  // many filter shapes: keep the cache bounded
  return done.emplace(sql, TranslateSql(sql, true)).first->second;
}

}  // namespace

const std::string& EntryName(const TCatalogueEntry& entry) {
  return entry.Name;
}

TStatementMatch MatchStatement(std::string_view tsql, TStatementUse use) {
  const std::vector<TTok> tokens = Tokenize(tsql);
  // Text that holds only blanks gives no tokens and is refused here.
  if (tokens.empty()) NotAccepted("the text is empty");
  TStatementMatch m;
  // Only entries of the requested use are tried, in catalogue order.
  for (const TCatalogueEntry& e : Catalogue())
    if (e.Use == use && MatchEntry(e, tokens, m)) return m;
  NotAccepted(use == TStatementUse::Query ? "not one of the client's queries"
                                          : "not one of the client's statements");
}

TStatementMatch MatchNamedQuery(std::string_view queryName, std::string_view filter) {
  // The name must match exactly, case included.
  if (queryName != "qryBaiduXL_sh")
    throw ERefused("Refused: the server holds no query named " +
                   std::string(queryName.substr(0, 64)));
  const TCatalogueEntry* list = nullptr;
  for (const TCatalogueEntry& e : Catalogue())
    if (e.Name == "keyword list") list = &e;
  // The filter text uses the same tokens as a statement's filter, with no head and no ORDER BY,
  // e.g. "and (timeend<convert(char(10),getdate()+7,120))" sets WeekFilter. Empty text gives no
  // conditions.
  const std::vector<TTok> tokens = Tokenize(filter);
  TStatementMatch m;
  m.Entry = list;
  TReader r(tokens, 0);
  ReadFilter(*list, r, m);
  if (!r.AtEnd())
    NotAccepted(
        "the filter of qryBaiduXL_sh must be empty, the due-within-a-week filter or "
        "conditions each led by \"and\"");
  return m;
}

std::pair<std::string, std::vector<std::pair<std::string, Variant>>> PgPositional(
    const std::string& sql, const std::vector<std::pair<std::string, Variant>>& bind) {
  // The server's own texts hold no "::" and no ':' inside literals. Each value the text uses
  // becomes $1, $2, ... in the order of first use.
  std::vector<std::pair<std::string, Variant>> used;
  std::string positional;
  // Markers become positions in the order of first use, and a repeated marker reuses its position.
  // Example: ":f0 and :Customer and :f0" gives "$1 and $2 and $1", with used holding f0 and then
  // Customer.
  for (size_t i = 0; i < sql.size();) {
    if (sql[i] != ':' || i + 1 >= sql.size() ||
        !(std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_')) {
      positional += sql[i++];
      continue;
    }
    size_t end = i + 1;
    while (end < sql.size() &&
           (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_'))
      ++end;
    const std::string name = sql.substr(i + 1, end - i - 1);
    size_t index = 0;
    while (index < used.size() && used[index].first != name) ++index;
    // Names are compared exactly, and the first bind entry with that name supplies the value;
    // bound values the text never uses are left out of the result.
    if (index == used.size()) {
      auto value =
          std::find_if(bind.begin(), bind.end(), [&](const auto& b) { return b.first == name; });
      if (value == bind.end())
        throw ERefused("Refused: the server's statement has no value for :" + name);
      used.push_back(*value);
    }
    positional += "$" + std::to_string(index + 1);
    i = end;
  }
  return {positional, used};
}

namespace {

// An entry's column by the server's spelling of its name (a match only holds such names).
const TColumnSpec& FindColumnSpec(const TCatalogueEntry& e, const std::string& name) {
  // An exact, case-sensitive match, since matches store the catalogue's spelling.
  for (const TColumnSpec& c : e.Columns)
    if (name == c.Name) return c;
  throw ERefused(std::string(kNotAccepted) + ": no column " + name.substr(0, 64));
}

// The PostgreSQL text of a match: the same shape as SQLite's, its ":name" markers turned into
// $1, $2, ... in the order of Bind. LIKE is ILIKE there (SQLite's LIKE ignores the case of ASCII
// letters; under COLLATE "C" so does ILIKE); NULLs sort first, as in SQLite.
TServerStatement PgStatement(const TStatementMatch& m, TServerStatement out, int64_t customer) {
  const TCatalogueEntry& e = *m.Entry;
  std::string sql = e.PgHead;
  for (size_t i = 0; i < m.Filter.size(); ++i) {
    const std::string marker = "f" + std::to_string(i);
    // Filter values go to markers f0, f1, ..., in filter order, and are bound rather than written
    // into the text.
    const std::string op = m.Filter[i].Op == "LIKE" ? "ILIKE" : m.Filter[i].Op;
    sql += " and (" + Lower(m.Filter[i].Column) + " " + op + " :" + marker + ")";
    out.Bind.emplace_back(marker, m.Filter[i].Value);
  }
  if (m.WeekFilter) sql += std::string(" and ") + kPgWeekCondition;
  if (e.HasOrder) {
    std::string order;
    for (const TOrderItem& o : m.Order) {
      const TColumnSpec& col = FindColumnSpec(e, o.Column);
      // A computed column has no table column, so it is sorted by its quoted alias. NULLS FIRST
      // ascending and NULLS LAST descending follow SQLite, where NULL sorts lowest.
      order += std::string(order.empty() ? "" : ", ") +
               (col.Filterable ? Lower(o.Column) : "\"" + o.Column + "\"") +
               (o.Descending ? " DESC NULLS LAST" : " NULLS FIRST");
    }
    if (order.empty() && e.PgOrder) order = e.PgOrder;
    // Rows that sort the same come in the order they were added, as SQLite gives them.
    if (!order.empty() && e.HasRecId) order += ", rec_id";
    if (!order.empty()) sql += " order by " + order;
  }
  // :Customer is appended last; PgPositional then keeps it only if the text uses it, e.g. "new
  // keywords" binds nothing.
  out.Bind.emplace_back("Customer", Variant(static_cast<long long>(customer)));
  auto [positional, used] = PgPositional(sql, out.Bind);
  out.Sql = std::move(positional);
  out.Bind = std::move(used);
  out.BitColumns.clear();  // PostgreSQL has booleans of its own
  return out;
}

}  // namespace

TServerStatement ServerStatement(const TStatementMatch& m, int32_t appId, const Variant& packed,
                                 int64_t customer, TSqlBackend backend) {
  const TCatalogueEntry& e = *m.Entry;
  // The AppID is checked before any parameter is looked at.
  CheckAppID(e, appId);
  TServerStatement out;
  const std::vector<TPacked> params = ReadPacked(packed);
  for (const TParamSpec& param : e.Params) {
    const TPacked* p = FindPacked(params, param.Name);
    if (param.Rule == TParamRule::Customer) {
      // A client value for a Customer parameter is only checked, never bound; the server's text
      // binds the session's number as :Customer.
      if (!p || p->Value.IsNull() || p->Value.IsEmpty()) continue;  // the session's own is bound
      // A value that cannot be turned into a number leaves v at -1, which then fails the
      // comparison with the session's number.
      int64_t v = -1;
      try {
        v = p->Value.ToInt64();
      } catch (const Exception&) {
      }
      if (v != customer)
        throw ERefused("Refused: the parameter " + std::string(param.Name) +
                       " must be the logged-in customer number");
      continue;
    }
    // The fee statement's word count: a whole number of point cards.
    int64_t count = -1;
    // A missing parameter or a non-numeric value counts as not whole, and is refused below.
    bool whole = p && p->Value.IsNumeric();
    if (whole) {
      try {
        const double d = p->Value.ToDouble();
        // Truncating and comparing back tells 12.0, which is accepted as 12, from 12.5, which is
        // refused.
        count = static_cast<int64_t>(d);
        whole = d == static_cast<double>(count);
      } catch (const Exception&) {
        whole = false;
      }
    }
    if (!whole || count < 0 || count > kMaxWordCount)
      throw ERefused("Refused: FeeWordNum of a fee row must be a whole number of 0 to " +
                     std::to_string(kMaxWordCount));
    // The count is bound under the template's name, "WordCount", matching the :WordCount marker in
    // both server texts.
    out.Bind.emplace_back(param.Name, Variant(static_cast<long long>(count)));
  }
  if (backend == TSqlBackend::PostgreSQL) return PgStatement(m, std::move(out), customer);
  std::string sql = e.ServerHead;
  for (size_t i = 0; i < m.Filter.size(); ++i) {
    const std::string marker = "f" + std::to_string(i);
    // The SQLite text uses the catalogue's column spelling and operator as they are; LIKE there
    // already ignores the case of ASCII letters.
    sql += " and (" + m.Filter[i].Column + " " + m.Filter[i].Op + " :" + marker + ")";
    out.Bind.emplace_back(marker, m.Filter[i].Value);
  }
  if (m.WeekFilter) sql += std::string(" and ") + kWeekCondition;
  if (e.HasOrder) {
    std::string order;
    for (const TOrderItem& o : m.Order)
      order += (order.empty() ? "" : ", ") + o.Column + (o.Descending ? " DESC" : "");
    // With no client order items, the server's own order list is used, if the entry has one.
    if (order.empty() && e.ServerOrder) order = e.ServerOrder;
    if (!order.empty()) sql += " order by " + order;
  }
  out.Bind.emplace_back("Customer", Variant(static_cast<long long>(customer)));
  out.BitColumns = e.BitColumns;
  // The translated text is cached by its exact shape; the values stay in Bind, so different values
  // share one entry.
  out.Sql = Translated(sql);
  return out;
}

// Gives each entry's name with a readable form of its template, e.g. "keyword groups" shows its
// head followed by " {filter} {order by DSCode}".
std::vector<std::pair<std::string, std::string>> CatalogueListing() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const TCatalogueEntry& e : Catalogue()) {
    std::string text = e.ClientHead;
    if (e.HasFilter) text += e.HasWeekFilter ? " {filter, or the week filter}" : " {filter}";
    if (e.HasOrder)
      text += std::string(" {order by") + (e.ClientOrder ? " " : "") +
              (e.ClientOrder ? e.ClientOrder : "") + "}";
    out.emplace_back(e.Name, text);
  }
  return out;
}

}  // namespace tolvex::server
