/*
 * Turns the server's T-SQL text into SQLite text in two passes. Tokenize splits the text into
 * words, numbers, string literals, punctuation and blanks; Translate walks those tokens, copies
 * most of them and rewrites the few dialect forms it knows. Literals pass through unchanged and
 * each comment becomes one blank, so a keyword inside either is never rewritten. In session mode
 * Translate also points the three table names at the session views and throws EDialectError on the
 * forms it refuses. CONVERT's expression argument is collected as raw text and translated again
 * through TranslateText in the same mode.
 */
#include "server/sql_dialect.h"

#include <cctype>
#include <vector>

#include "channel/trim.h"

namespace tolvex::server {
namespace {

enum class Kind { Word, Number, String, Punct, Space };

struct Token {
  Kind kind;
  std::string text;
};

// Bytes 0x80 and above count as word characters, so a UTF-8 name stays one Word. '@' and '#' are
// word characters too, so @var and #tmp each arrive as one token that RefuseUntranslated can
// catch.
bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    size_t j = i + 1;
    if (c == '\'') {  // string literal with '' as the escaped quote
      // An unclosed literal runs to the end of the text. 'it''s' stays one token because the
      // doubled quote advances j by two.
      while (j < s.size()) {
        if (s[j] == '\'') {
          if (j + 1 < s.size() && s[j + 1] == '\'') {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      out.push_back({Kind::String, std::string(s.substr(i, j - i))});
    } else if (c == '-' && j < s.size() && s[j] == '-') {  // line comment: keep as blank
      while (j < s.size() && s[j] != '\n') ++j;
      // The comment's text is dropped. Its ending newline is not consumed here, so it becomes the
      // next Space token.
      out.push_back({Kind::Space, " "});
    } else if (c == '/' && j < s.size() && s[j] == '*') {  // block comment (to the end if open)
      j = s.find("*/", j + 1);
      j = j == std::string_view::npos ? s.size() : j + 2;
      out.push_back({Kind::Space, " "});
    } else if (c == '"' || c == '`') {  // quoted identifier, the quote doubled inside
      while (j < s.size()) {
        if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      out.push_back({Kind::Word, std::string(s.substr(i, j - i))});
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Kind::Space, std::string(s.substr(i, j - i))});
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      out.push_back({Kind::Number, std::string(s.substr(i, j - i))});
    } else if (IsWordChar(c)) {
      while (j < s.size() && IsWordChar(s[j])) ++j;
      out.push_back({Kind::Word, std::string(s.substr(i, j - i))});
    } else if (c == '[') {  // bracketed identifier
      while (j < s.size() && s[j] != ']') ++j;
      // For an unclosed '[', min keeps the token's end within the text.
      j = std::min(j + 1, s.size());
      out.push_back({Kind::Word, std::string(s.substr(i, j - i))});
    } else {
      out.push_back({Kind::Punct, std::string(1, c)});
    }
    i = j;
  }
  return out;
}

// Compares whole tokens without regard to case. Is("getdate", "GETDATE") holds, while "t02x" never
// matches "t02".
bool Is(const Token& t, std::string_view word) {
  if (t.text.size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(t.text[i])) !=
        std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  return true;
}

// A cursor over the tokens that skips blanks when asked.
struct Cursor {
  const std::vector<Token>& t;
  size_t i;
  // Returns t.size() when only blanks remain. PunctAt checks its bound, so it is then false.
  size_t NextNonSpace(size_t k) const {
    while (k < t.size() && t[k].kind == Kind::Space) ++k;
    return k;
  }
  bool PunctAt(size_t k, char c) const {
    return k < t.size() && t[k].kind == Kind::Punct && t[k].text[0] == c;
  }
};

// Collects the tokens of one function argument starting at k, up to the ',' or ')' that ends it at
// depth 0; returns the index of that delimiter.
size_t Argument(const std::vector<Token>& t, size_t k, std::string& text) {
  // The post-decrement compares the old depth. In "char(10), x" the ')' of char(10) drops depth
  // from 1 to 0 without ending, and the ',' then ends the argument at 7. The collected text keeps
  // its blanks; with no delimiter the result is t.size().
  int depth = 0;
  for (; k < t.size(); ++k) {
    if (t[k].kind == Kind::Punct) {
      const char c = t[k].text[0];
      if (c == '(') ++depth;
      if (c == ')' && depth-- == 0) return k;
      if (c == ',' && depth == 0) return k;
    }
    text += t[k].text;
  }
  return k;
}

std::string Translate(const std::vector<Token>& t, bool session);

std::string TranslateText(const std::string& s, bool session) {
  return Translate(Tokenize(s), session);
}

const char* SessionView(const Token& tok) {
  if (Is(tok, "t02")) return kSessionKeywords;
  if (Is(tok, "Customer_Index")) return kSessionCustomers;
  if (Is(tok, "Customer_Fee")) return kSessionFees;
  return nullptr;
}

// T-SQL words with no SQLite translation here; a statement using one is refused whole.
void RefuseUntranslated(const Token& tok) {
  // WITH too: a common table expression would open a name scope of its own (see session_guard.h).
  static const char* const kWords[] = {"WITH",    "TOP",     "NOLOCK",   "DECLARE",  "EXEC",
                                       "EXECUTE", "GO",      "OUTPUT",   "READPAST", "ROWLOCK",
                                       "TABLOCK", "UPDLOCK", "IDENTITY", "PRINT"};
  // Only whole tokens match, so a column named topics is not taken for TOP.
  for (const char* w : kWords)
    if (Is(tok, w))
      throw EDialectError("The T-SQL form " + std::string(w) + " is not supported by this server");
  if (tok.text[0] == '@' || tok.text[0] == '#')
    throw EDialectError("T-SQL variables and temporary tables (" + tok.text +
                        ") are not supported by this server");
}

std::string Translate(const std::vector<Token>& t, bool session) {
  std::string out;
  Cursor cur{t, 0};
  for (size_t i = 0; i < t.size(); ++i) {
    const Token& tok = t[i];
    // A literal is copied verbatim, so GETDATE inside quotes stays as written.
    if (tok.kind == Kind::String) {
      out += tok.text;
      continue;
    }
    if (tok.kind != Kind::Word) {
      out += tok.text;
      continue;
    }
    if (session) {
      RefuseUntranslated(tok);
      // Conflict clauses (REPLACE INTO, INSERT OR REPLACE ...) would let a write remove rows it
      // cannot see; the Replace() function stays.
      if (Is(tok, "REPLACE") && !cur.PunctAt(cur.NextNonSpace(i + 1), '('))
        throw EDialectError("The T-SQL form REPLACE INTO is not supported by this server");
      // Only OR followed by a conflict word is refused; a plain "a OR b" passes.
      if (Is(tok, "OR")) {
        const size_t next = cur.NextNonSpace(i + 1);
        if (next < t.size())
          for (const char* w : {"REPLACE", "IGNORE", "ROLLBACK", "ABORT", "FAIL"})
            if (Is(t[next], w))
              throw EDialectError("The T-SQL form OR " + std::string(w) +
                                  " is not supported by this server");
      }
      // Norvane[.dbo].X and X name the session's view of X; a name qualified otherwise (main.t02)
      // is left for the authorizer to refuse.
      size_t k = i;
      // The dots must follow immediately. For Norvane.dbo.t02, k moves from Norvane to dbo to t02,
      // and i = k then consumes the whole qualified name.
      if (Is(tok, "Norvane") && cur.PunctAt(k + 1, '.')) {
        k += 2;
        if (k < t.size() && Is(t[k], "dbo") && cur.PunctAt(k + 1, '.')) k += 2;
      } else if (Is(tok, "dbo") && cur.PunctAt(k + 1, '.')) {
        k += 2;
      }
      // The token just before is checked, so in main.t02 the name t02 is not mapped.
      const bool qualifiedElsewhere = i > 0 && cur.PunctAt(i - 1, '.');
      if (k < t.size() && t[k].kind == Kind::Word && !qualifiedElsewhere) {
        if (const char* view = SessionView(t[k])) {
          out += view;
          i = k;
          continue;
        }
      }
    }
    // N'text' Unicode literal.
    if (Is(tok, "N") && i + 1 < t.size() && t[i + 1].kind == Kind::String) continue;
    // Schema qualifiers.
    if (Is(tok, "dbo") && cur.PunctAt(i + 1, '.')) {
      // Together with the loop's ++i this skips both "dbo" and the '.' after it.
      ++i;  // drop "dbo."
      continue;
    }
    // Blanks may separate a function name from its '(', as in GETDATE ().
    const size_t open = cur.NextNonSpace(i + 1);
    const bool call = cur.PunctAt(open, '(');
    if (call && Is(tok, "IsNull")) {
      out += "ifnull";
      continue;
    }
    if (call && Is(tok, "NEWID")) {
      out += "tsql_newid";
      continue;
    }
    // Only an empty argument list is rewritten. GETDATE() - 30 becomes
    // tsql_dateadd_day(tsql_getdate(), -30), with the sign and the number joined as "-30".
    if (call && Is(tok, "GETDATE") && cur.PunctAt(cur.NextNonSpace(open + 1), ')')) {
      const size_t close = cur.NextNonSpace(open + 1);
      const size_t op = cur.NextNonSpace(close + 1);
      const size_t num = cur.NextNonSpace(op + 1);
      if ((cur.PunctAt(op, '+') || cur.PunctAt(op, '-')) && num < t.size() &&
          t[num].kind == Kind::Number) {
        out += "tsql_dateadd_day(tsql_getdate(), " + t[op].text + t[num].text + ")";
        i = num;
      } else {
        out += "tsql_getdate()";
        i = close;
      }
      continue;
    }
    // Only the date part is consumed. i = comma leaves "a, b)" to the loop, so both arguments are
    // still translated.
    if (call && Is(tok, "DATEDIFF")) {
      const size_t part = cur.NextNonSpace(open + 1);
      const size_t comma = cur.NextNonSpace(part + 1);
      if (part < t.size() && t[part].kind == Kind::Word && cur.PunctAt(comma, ',')) {
        out += "tsql_datediff('" + t[part].text + "',";
        i = comma;
        continue;
      }
    }
    if (call && Is(tok, "CONVERT")) {
      // CONVERT(type(n), expr, style): the type is dropped, its length kept.
      std::string type;
      // CONVERT(char(10), GETDATE(), 120) gives type "char(10)", expr " GETDATE()" and style "
      // 120", and becomes tsql_convert(10, tsql_getdate(), 120). With no style the style is 0, and
      // with no length in the type the length is 30. Any other shape falls through and is copied
      // token by token.
      size_t k = Argument(t, open + 1, type);
      if (cur.PunctAt(k, ',')) {
        std::string expr;
        size_t k2 = Argument(t, k + 1, expr);
        std::string style;
        if (cur.PunctAt(k2, ',')) k2 = Argument(t, k2 + 1, style);
        if (TrimText(style).empty()) style = "0";
        if (cur.PunctAt(k2, ')')) {
          std::string length = "30";
          const size_t lp = type.find('('), rp = type.find(')');
          if (lp != std::string::npos && rp != std::string::npos && rp > lp)
            length = TrimText(type.substr(lp + 1, rp - lp - 1));
          // The expression was gathered as raw text, so it is tokenized and translated again here.
          out += "tsql_convert(" + length + ", " + TranslateText(TrimText(expr), session) + ", " +
                 TrimText(style) + ")";
          i = k2;
          continue;
        }
      }
    }
    out += tok.text;
  }
  return out;
}

}  // namespace

// Defaults to plain mode, which does no view mapping and no refusals.
std::string TranslateSql(std::string_view tsql, bool sessionMode) {
  return Translate(Tokenize(tsql), sessionMode);
}

}  // namespace tolvex::server
