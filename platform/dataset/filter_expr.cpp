/*
 * Compiles a filter text once into a tree of TFilterNode and then evaluates that tree for each
 * record. The Lexer hands out one token at a time, and the recursive-descent Parser consumes them.
 * OR binds loosest, then AND, then NOT and parentheses. The Parser resolves each field name
 * through the caller's lookup while parsing, so an unknown field fails at construction and not
 * during evaluation. Eval walks the tree with a value getter supplied by the caller, so one
 * expression serves any record, and applies the case-folding and partial-compare flags fixed at
 * construction.
 */
#include "platform/dataset/filter_expr.h"

#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "platform/dataset/fields.h"

namespace tolvex {

enum class FilterOp { And, Or, Not, Eq, Ne, Lt, Gt, Le, Ge, Like, IsNull, IsNotNull };

// Interior nodes (And, Or, Not) own their children. Comparison leaves hold a field and a literal,
// and IsNull/IsNotNull leaves use only the field.
struct TFilterNode {
  FilterOp Op = FilterOp::And;
  std::unique_ptr<TFilterNode> Left, Right;  // And, Or, Not (Left only)
  const TField* Field = nullptr;             // comparisons
  Variant Literal;                           // comparisons; Null for "= NULL"
};

namespace {

enum class Tok { End, Ident, Bracket, String, Number, Op, LParen, RParen };

struct Token {
  Tok Kind = Tok::End;
  std::string Text;
};

// Holds exactly one lookahead token. The constructor reads the first one so Peek is valid at once,
// and Take returns it while reading the next.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : fText(s) { Advance(); }
  const Token& Peek() const { return fTok; }
  Token Take() {
    Token t = fTok;
    Advance();
    return t;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) {
    throw EDatabaseError("Filter expression incorrectly formatted: " + what);
  }
  // Skips whitespace, then chooses the token kind from the first character. At the end of the text
  // the token stays Tok::End with empty Text, and Peek keeps returning it.
  void Advance() {
    while (fPos < fText.size() && std::isspace(static_cast<unsigned char>(fText[fPos]))) ++fPos;
    fTok = Token();
    if (fPos >= fText.size()) return;
    char c = fText[fPos];
    if (c == '(' || c == ')') {
      fTok.Kind = c == '(' ? Tok::LParen : Tok::RParen;
      ++fPos;
      return;
    }
    // A bracketed name takes everything up to the first ], spaces included, so "[Order Date]"
    // yields Order Date; a name cannot contain ].
    if (c == '[') {
      size_t end = fText.find(']', fPos + 1);
      if (end == std::string_view::npos) Fail("missing ]");
      fTok.Kind = Tok::Bracket;
      fTok.Text = std::string(fText.substr(fPos + 1, end - fPos - 1));
      fPos = end + 1;
      return;
    }
    // A doubled quote inside a literal is one quote, so 'it''s' gives it's. The closing quote is
    // consumed by setting fPos past it.
    if (c == '\'') {
      std::string s;
      size_t i = fPos + 1;
      for (;;) {
        if (i >= fText.size()) Fail("unterminated string");
        if (fText[i] == '\'') {
          if (i + 1 < fText.size() && fText[i + 1] == '\'') {
            s += '\'';
            i += 2;
            continue;
          }
          break;
        }
        s += fText[i++];
      }
      fTok.Kind = Tok::String;
      fTok.Text = std::move(s);
      fPos = i + 1;
      return;
    }
    // A leading '-' or '.' also starts a number, and '+' or '-' is taken only right after e/E, so
    // "1.5e-3" is one token. The text is not checked here; ParseCondition checks it with strtod.
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.') {
      size_t i = fPos + 1;
      while (i < fText.size() && (std::isdigit(static_cast<unsigned char>(fText[i])) ||
                                  fText[i] == '.' || fText[i] == 'e' || fText[i] == 'E' ||
                                  ((fText[i] == '-' || fText[i] == '+') &&
                                   (fText[i - 1] == 'e' || fText[i - 1] == 'E'))))
        ++i;
      fTok.Kind = Tok::Number;
      fTok.Text = std::string(fText.substr(fPos, i - fPos));
      fPos = i;
      return;
    }
    // Only '=' may follow these characters, plus '>' after '<'. A lone '!' is rejected here, and
    // "==" is lexed but then rejected by the parser as an unknown operator.
    if (c == '=' || c == '<' || c == '>' || c == '!') {
      size_t i = fPos + 1;
      if (i < fText.size() && (fText[i] == '=' || (c == '<' && fText[i] == '>'))) ++i;
      fTok.Kind = Tok::Op;
      fTok.Text = std::string(fText.substr(fPos, i - fPos));
      if (fTok.Text == "!") Fail("unknown operator !");
      fPos = i;
      return;
    }
    // Bytes of 0x80 and above count as letters, so an unbracketed UTF-8 name lexes as one
    // identifier. Keywords such as AND, OR, NOT, IS, LIKE and NULL are also Ident tokens and are
    // recognized later by IsWord.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
        static_cast<unsigned char>(c) >= 0x80) {
      size_t i = fPos + 1;
      while (i < fText.size() && (std::isalnum(static_cast<unsigned char>(fText[i])) ||
                                  fText[i] == '_' || static_cast<unsigned char>(fText[i]) >= 0x80))
        ++i;
      fTok.Kind = Tok::Ident;
      fTok.Text = std::string(fText.substr(fPos, i - fPos));
      fPos = i;
      return;
    }
    Fail(std::string("unexpected character ") + c);
  }

  std::string_view fText;
  size_t fPos = 0;
  Token fTok;
};

bool IsWord(const Token& t, const char* word) {
  return t.Kind == Tok::Ident && strcasecmp(t.Text.c_str(), word) == 0;
}

// fFind is held by reference, so the parser must not outlive the findField passed to it.
// TFilterExpr's constructor uses it only as a temporary.
class Parser {
 public:
  Parser(std::string_view text, const std::function<TField*(std::string_view)>& findField)
      : fLex(text), fFind(findField) {}

  // Any token left after the whole expression is an error: "[A] = 1 [B]" fails with "unexpected
  // B".
  std::unique_ptr<TFilterNode> Parse() {
    auto root = ParseOr();
    if (fLex.Peek().Kind != Tok::End) Fail("unexpected " + fLex.Peek().Text);
    return root;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) {
    throw EDatabaseError("Filter expression incorrectly formatted: " + what);
  }
  std::unique_ptr<TFilterNode> Binary(FilterOp op, std::unique_ptr<TFilterNode> l,
                                      std::unique_ptr<TFilterNode> r) {
    auto n = std::make_unique<TFilterNode>();
    n->Op = op;
    n->Left = std::move(l);
    n->Right = std::move(r);
    return n;
  }
  // Builds left-associative trees: "a or b or c" becomes Or(Or(a, b), c). Because ParseAnd runs
  // first, "x = 1 or y = 2 and z = 3" groups as x = 1 or (y = 2 and z = 3).
  std::unique_ptr<TFilterNode> ParseOr() {
    auto left = ParseAnd();
    while (IsWord(fLex.Peek(), "or")) {
      fLex.Take();
      left = Binary(FilterOp::Or, std::move(left), ParseAnd());
    }
    return left;
  }
  std::unique_ptr<TFilterNode> ParseAnd() {
    auto left = ParseNot();
    while (IsWord(fLex.Peek(), "and")) {
      fLex.Take();
      left = Binary(FilterOp::And, std::move(left), ParseNot());
    }
    return left;
  }
  // NOT recurses into itself, so "not not [A] = 1" nests twice. It binds tighter than AND, so "not
  // [A] = 1 and [B] = 2" negates only the first condition.
  std::unique_ptr<TFilterNode> ParseNot() {
    if (IsWord(fLex.Peek(), "not")) {
      fLex.Take();
      return Binary(FilterOp::Not, ParseNot(), nullptr);
    }
    if (fLex.Peek().Kind == Tok::LParen) {
      fLex.Take();
      auto inner = ParseOr();
      // Takes the next token whatever it is, so a text that ends before the ) reports "missing )".
      if (fLex.Take().Kind != Tok::RParen) Fail("missing )");
      return inner;
    }
    return ParseCondition();
  }
  // Reads the field, the operator and the value in that order. The field is resolved at once, and
  // the node keeps that raw pointer for every later evaluation.
  std::unique_ptr<TFilterNode> ParseCondition() {
    Token f = fLex.Take();
    if (f.Kind != Tok::Bracket && f.Kind != Tok::Ident) Fail("field name expected");
    TField* field = fFind(f.Text);
    if (!field) throw EDatabaseError("Field '" + f.Text + "' not found");
    auto n = std::make_unique<TFilterNode>();
    n->Field = field;
    Token op = fLex.Take();
    // IS is followed only by NULL or NOT NULL and takes no value token.
    if (IsWord(op, "is")) {
      bool negate = false;
      if (IsWord(fLex.Peek(), "not")) {
        fLex.Take();
        negate = true;
      }
      if (!IsWord(fLex.Take(), "null")) Fail("NULL expected");
      n->Op = negate ? FilterOp::IsNotNull : FilterOp::IsNull;
      return n;
    }
    if (IsWord(op, "like"))
      n->Op = FilterOp::Like;
    else if (op.Kind != Tok::Op)
      Fail("operator expected");
    else if (op.Text == "=")
      n->Op = FilterOp::Eq;
    else if (op.Text == "<>" || op.Text == "!=")
      n->Op = FilterOp::Ne;
    else if (op.Text == "<")
      n->Op = FilterOp::Lt;
    else if (op.Text == ">")
      n->Op = FilterOp::Gt;
    else if (op.Text == "<=")
      n->Op = FilterOp::Le;
    else if (op.Text == ">=")
      n->Op = FilterOp::Ge;
    else
      Fail("unknown operator " + op.Text);
    // A Number token must parse completely. "1.2.3" lexes as one token, but strtod stops at the
    // second dot, so it fails as a bad number; a lone "-" fails the same way.
    Token v = fLex.Take();
    if (v.Kind == Tok::String) {
      n->Literal = Variant(v.Text);
    } else if (v.Kind == Tok::Number) {
      char* end = nullptr;
      double d = std::strtod(v.Text.c_str(), &end);
      if (end != v.Text.c_str() + v.Text.size()) Fail("bad number " + v.Text);
      n->Literal = Variant(d);
    } else if (IsWord(v, "null")) {
      // "= NULL" and "<> NULL" are rewritten to IsNull/IsNotNull, so they act like IS [NOT] NULL
      // and not like comparisons with null, which are always false.
      n->Literal = Variant::Null();
      if (n->Op == FilterOp::Eq)
        n->Op = FilterOp::IsNull;
      else if (n->Op == FilterOp::Ne)
        n->Op = FilterOp::IsNotNull;
      else
        Fail("NULL compared with an order operator");
    } else if (IsWord(v, "true") || IsWord(v, "false")) {
      // TRUE and FALSE, in any case, become boolean literals.
      n->Literal = Variant(IsWord(v, "true"));
    } else {
      Fail("value expected");
    }
    return n;
  }

  Lexer fLex;
  const std::function<TField*(std::string_view)>& fFind;
};

// Upper-cases ASCII letters only and leaves the bytes of UTF-8 sequences as they are, so
// case-insensitive filtering does not fold non-ASCII letters.
std::string Fold(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// On a mismatch after a %, it restarts the pattern just after that % and lets the % take one more
// byte of s. Example: s "ABC", p "A%C": A matches, % sets star=1 and mark=1, C fails against B so
// si goes to 2, C matches C, and the pattern is used up, giving true. _ matches one byte, so a
// multibyte character needs several.
bool LikeMatch(std::string_view s, std::string_view p) {
  // Iterative wildcard match: % any run, _ one byte.
  size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '_' || p[pi] == s[si])) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi] == '%') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  // Trailing % signs match the empty rest, so "AB" matches "AB%". Any other unused pattern means
  // no match.
  return pi == p.size();
}

// And and Or short-circuit, so valueOf is not called for the fields of a branch that is skipped.
bool Eval(const TFilterNode& n, const std::function<Variant(const TField*)>& valueOf, bool ci,
          bool partial) {
  switch (n.Op) {
    case FilterOp::And:
      return Eval(*n.Left, valueOf, ci, partial) && Eval(*n.Right, valueOf, ci, partial);
    case FilterOp::Or:
      return Eval(*n.Left, valueOf, ci, partial) || Eval(*n.Right, valueOf, ci, partial);
    case FilterOp::Not:
      return !Eval(*n.Left, valueOf, ci, partial);
    default:
      break;
  }
  Variant v = valueOf(n.Field);
  // Null and Empty both count as null. After the IS tests, every comparison against a null value
  // is false, <> included, so "[A] <> 1" excludes rows where A is null.
  bool isNull = v.IsNull() || v.IsEmpty();
  if (n.Op == FilterOp::IsNull) return isNull;
  if (n.Op == FilterOp::IsNotNull) return !isNull;
  if (isNull) return false;  // a comparison with null is never true
  TFieldType t = n.Field->DataType();
  int cmp = 0;
  try {
    if (n.Op == FilterOp::Like || IsStringType(t) || t == TFieldType::ftMemo ||
        t == TFieldType::ftWideMemo) {
      std::string have = v.ToString(), want = n.Literal.ToString();
      if (ci) {
        have = Fold(std::move(have));
        want = Fold(std::move(want));
      }
      if (n.Op == FilterOp::Like) return LikeMatch(have, want);
      // With partial compare, an = literal ending in * is a prefix test: "[Name] = 'Sm*'" keeps
      // "Smith" because its first two bytes equal "Sm". Every other operator compares whole
      // strings.
      if (partial && n.Op == FilterOp::Eq && !want.empty() && want.back() == '*') {
        want.pop_back();
        return have.compare(0, want.size(), want) == 0;
      }
      // Byte-order comparison, so with case folding off "a" sorts after "B".
      cmp = have.compare(want);
    } else if (IsDateTimeType(t)) {
      double a = v.ToDateTime(), b = n.Literal.ToDateTime();
      cmp = a < b ? -1 : (a > b ? 1 : 0);
    } else if (t == TFieldType::ftBoolean) {
      // Each side is 0 or 1, so true compares greater than false.
      int a = v.ToBoolean(), b = n.Literal.ToBoolean();
      cmp = a - b;
    } else {
      double a = v.ToDouble(), b = n.Literal.ToDouble();
      cmp = a < b ? -1 : (a > b ? 1 : 0);
    }
  } catch (const Exception&) {
    return false;  // a literal that does not fit the field matches nothing
  }
  switch (n.Op) {
    case FilterOp::Eq:
      return cmp == 0;
    case FilterOp::Ne:
      return cmp != 0;
    case FilterOp::Lt:
      return cmp < 0;
    case FilterOp::Gt:
      return cmp > 0;
    case FilterOp::Le:
      return cmp <= 0;
    case FilterOp::Ge:
      return cmp >= 0;
    default:
      return false;
  }
}

}  // namespace

// All parsing happens in the constructor; a failed parse throws, and no expression object exists.
TFilterExpr::TFilterExpr(std::string_view text,
                         const std::function<TField*(std::string_view)>& findField,
                         bool caseInsensitive, bool partialCompare)
    : fCaseInsensitive(caseInsensitive), fPartial(partialCompare) {
  fRoot = Parser(text, findField).Parse();
}

TFilterExpr::~TFilterExpr() = default;
TFilterExpr::TFilterExpr(TFilterExpr&&) noexcept = default;
TFilterExpr& TFilterExpr::operator=(TFilterExpr&&) noexcept = default;

// A moved-from TFilterExpr has a null fRoot and must not be matched.
bool TFilterExpr::Matches(const std::function<Variant(const TField*)>& valueOf) const {
  return Eval(*fRoot, valueOf, fCaseInsensitive, fPartial);
}

}  // namespace tolvex
