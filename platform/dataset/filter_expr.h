// Filter expressions of the client datasets: conditions of the form "[Field] op value" joined by
// AND and OR, with NOT and parentheses. Operators: = <> != < > <= >= LIKE (with % and _), and
// "IS [NOT] NULL". Values are string literals in single quotes ('it''s') or numbers. A field name
// may stand without brackets when it is a plain identifier.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dataset/params.h"
#include "platform/rpc/variant.h"

namespace tolvex {

class TField;

struct TFilterNode;

class TFilterExpr {
 public:
  // Parses text; field names are resolved through findField (nullptr = unknown field, which
  // raises EDatabaseError "Field 'X' not found"). Syntax errors raise EDatabaseError.
  TFilterExpr(std::string_view text, const std::function<TField*(std::string_view)>& findField,
              bool caseInsensitive, bool partialCompare);
  ~TFilterExpr();
  TFilterExpr(TFilterExpr&&) noexcept;
  TFilterExpr& operator=(TFilterExpr&&) noexcept;

  // Evaluates for one record; valueOf gives a field's value in that record.
  bool Matches(const std::function<Variant(const TField*)>& valueOf) const;

 private:
  std::unique_ptr<TFilterNode> fRoot;
  bool fCaseInsensitive;
  bool fPartial;
};

}  // namespace tolvex
