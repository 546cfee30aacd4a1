/*
 * Turns a delta packet of pending client changes into parameterised SQL statements. TPacketDataSet
 * reads the packet row by row and pairs each change with its original image. TUpdateTree adds
 * per-field provider flags, origin columns, the table name and key fields, taken from the packet's
 * optional parameters and the provider. TCustomResolver::ApplyUpdates walks the rows, dispatches
 * each to DoUpdate, DoInsert or DoDelete, and collects row failures into an error packet.
 * TSQLResolver builds update, insert and delete text with ? placeholders and hands each statement
 * to DoExecSQL, whose base version only throws. Providers pass a delta to a resolver they create
 * on first use.
 */
#include "data/h_provider.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tolvex {

namespace {

// Case-insensitive comparison through strncasecmp. The lengths are compared first, so a prefix
// never matches.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsFloatKind(TFieldType t) {
  return t == TFieldType::ftFloat || t == TFieldType::ftCurrency;
}

bool IsNullish(const Variant& v) {
  return v.IsNull() || v.IsEmpty();
}

// A part of two or more characters that starts and ends with a quote, backtick or bracket counts
// as quoted, and its inside is not checked. Any other part may hold only letters, digits, _, $, #
// or bytes from 0x80 up.
bool IsIdentPart(std::string_view part) {
  if (part.empty()) return false;
  if (part.size() >= 2 && (part.front() == '"' || part.front() == '`' || part.front() == '[') &&
      (part.back() == '"' || part.back() == '`' || part.back() == ']'))
    return true;
  for (char c : part) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || u == '_' || u == '$' || u == '#' || u >= 0x80)) return false;
  }
  return true;
}

// The field part of an origin "column" or "table.column"; empty when it is not such a reference.
std::string ColumnOfOrigin(const std::string& origin) {
  // Examples: "dbo.orders.qty" gives "qty". " a..b" has an empty middle part and "t.col x"
  // contains a space, so both give "", and the caller then falls back to the field name.
  std::string_view o = origin;
  while (!o.empty() && o.front() == ' ') o.remove_prefix(1);
  while (!o.empty() && o.back() == ' ') o.remove_suffix(1);
  if (o.empty()) return {};
  size_t start = 0;
  std::string_view last;
  for (;;) {
    size_t dot = o.find('.', start);
    std::string_view part = o.substr(start, dot == std::string_view::npos ? o.npos : dot - start);
    if (!IsIdentPart(part)) return {};
    last = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::string(last);
}

// Used to tell whether a table name already arrives quoted, in which case it is left as it is.
bool IsQuoteChar(char c) {
  return c == '\'' || c == '"' || c == '`';
}

// The parameter is an input named after the field, and only string types carry a size. Parameters
// are added in the order their placeholders are written.
void AddParam(TParams& params, const TDeltaField& f, const Variant& value) {
  TParam& p = params.CreateParam(f.DataType, f.FieldName, TParamType::ptInput);
  if (IsStringType(f.DataType)) p.Size = f.Size;
  p.SetValue(value);
}

// The properties must be a one-dimensional array of [name, value] pairs. ProviderFlags is masked
// to its low four bits, Size is clamped at zero, and unknown names are ignored. A variant
// conversion failure becomes EDataPacketError naming the field.
void ApplyFieldProps(TDeltaField& f, const Variant& props) {
  if (IsNullish(props)) return;
  auto bad = [&]() -> void {
    throw EDataPacketError("Invalid FIELDPROPS of field " + f.FieldName);
  };
  if (!props.IsArray() || props.ArrayDimCount() != 1) bad();
  try {
    for (int32_t i = 0; i < props.ArrayElementCount(); ++i) {
      Variant pair = props.GetElementAt(i);
      if (!pair.IsArray() || pair.ArrayElementCount() != 2) bad();
      Variant name = pair.GetElementAt(0), value = pair.GetElementAt(1);
      if (!name.IsText()) bad();
      std::string n = name.ToString();
      if (SameText(n, "ReadOnly"))
        f.ReadOnly = value.ToBoolean();
      else if (SameText(n, "Visible"))
        f.Visible = value.ToBoolean();
      else if (SameText(n, "ProviderFlags"))
        f.ProviderFlags = static_cast<TProviderFlags>(value.ToInteger()) & 0xF;
      else if (SameText(n, "Origin"))
        f.Origin = value.ToString();
      else if (SameText(n, "Size"))
        f.Size = std::max(0, value.ToInteger());
      // other properties (labels, display formats) do not concern the resolver
    }
  } catch (const EVariantError&) {
    bad();
  }
}

}  // namespace

// Formats with 15 significant digits and drops trailing zeros. Exponent form is used when the
// exponent is below -4 or 15 and above. Examples: 1234.5 gives "1234.5", 0.00012 gives "0.00012",
// 0.00001 gives "1E-5" and 1e15 gives "1E15".
std::string FloatToStrGeneral(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.14e", value);
  std::string s(buf);
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  // %.14e prints one digit, a point and 14 more digits, so joining the first digit with the 14
  // after the point gives the bare mantissa digits.
  std::string digits = s.substr(0, 1) + s.substr(2, e - 2);  // 15 significant digits
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (exp < -4 || exp >= 15) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exp);
    return out;
  }
  std::string out;
  if (exp >= 0) {
    // Pads with zeros when the mantissa is shorter than the integer part. For 1200 the digits are
    // "12" and the exponent is 3, so whole becomes "1200".
    std::string whole = digits.substr(0, std::min<size_t>(digits.size(), exp + 1));
    whole.append(exp + 1 - whole.size(), '0');
    out = whole;
    if (digits.size() > static_cast<size_t>(exp + 1)) out += "." + digits.substr(exp + 1);
  } else {
    out = "0." + std::string(-exp - 1, '0') + digits;
  }
  return sign + out;
}

// Byte size of a value of this field. String sizes include a terminator, and wide strings use two
// bytes per character: size 20 gives 21 for ftString and 42 for ftWideString. GenWhereSQL leaves
// out fields of 8192 bytes or more.
int64_t TDeltaField::DataSize() const {
  switch (DataType) {
    case TFieldType::ftString:
      return int64_t{Size} + 1;
    case TFieldType::ftWideString:
      return (int64_t{Size} + 1) * 2;
    case TFieldType::ftSmallint:
    case TFieldType::ftBoolean:
      return 2;
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
    case TFieldType::ftDate:
    case TFieldType::ftTime:
      return 4;
    case TFieldType::ftBCD:
      return 34;
    default:
      return 8;
  }
}

// ---- TPacketDataSet ----

TPacketDataSet::TPacketDataSet(const Variant& delta)
    : fDelta(delta.VarType() == (varArray | varByte) ? delta : Variant()), fReader(fDelta) {
  // A delta that is not a byte array reaches the reader as an empty Variant. Any packet that is
  // not a delta is rejected here.
  if (fReader.Kind() != TPacketKind::pkDelta) throw EDataPacketError("Invalid delta packet");
  for (const TPacketField& pf : fReader.Fields()) {
    TDeltaField f;
    f.FieldName = pf.Name;
    f.DataType = pf.DataType;
    f.Size = pf.Size;
    f.ReadOnly = (pf.Attributes & faReadOnly) != 0;
    // Internally calculated fields are not data fields, so both SET lists and WHERE clauses skip
    // them later.
    f.IsDataField = (pf.Attributes & faInternalCalc) == 0;
    f.Visible = (pf.Attributes & faHidden) == 0;
    fFields.push_back(std::move(f));
  }
  // One old and one new buffer per field, reused for every row that Next reads.
  fOld.resize(fFields.size());
  fNew.resize(fFields.size());
}

// An unmodified row is the original image of the modified row that follows it and is held in fOld.
// Insert rows get empty old values, and delete rows copy old into new. A second original in a row,
// a modification without its original, or an original left before a delete or at the end throws
// EDataPacketError. fRecNo counts change rows only and becomes ERROR_RECNO.
bool TPacketDataSet::Next() {
  bool haveOld = false;
  const int n = FieldCount();
  while (fReader.NextRow()) {
    TUpdateStatus st = fReader.RowStatus();
    if (st == TUpdateStatus::usUnmodified) {
      if (haveOld) throw EDataPacketError("Invalid delta packet: original without its change");
      for (int i = 0; i < n; ++i) fOld[i] = fReader.Value(i);
      haveOld = true;
      continue;
    }
    ++fRecNo;
    fStatus = st;
    switch (st) {
      case TUpdateStatus::usModified:
        if (!haveOld) throw EDataPacketError("Invalid delta packet: change without its original");
        for (int i = 0; i < n; ++i) fNew[i] = fReader.Value(i);
        break;
      case TUpdateStatus::usInserted:
        for (int i = 0; i < n; ++i) {
          fNew[i] = fReader.Value(i);
          fOld[i] = Variant();
        }
        break;
      default:
        if (haveOld) throw EDataPacketError("Invalid delta packet: original without its change");
        for (int i = 0; i < n; ++i) {
          fOld[i] = fReader.Value(i);
          // Because a deleted row has equal old and new values, UseFieldInWhere keeps only its key
          // fields in upWhereChanged mode.
          fNew[i] = fOld[i];
        }
        break;
    }
    return true;
  }
  if (haveOld) throw EDataPacketError("Invalid delta packet: original without its change");
  return false;
}

// ---- TUpdateTree ----

TUpdateTree::TUpdateTree(TDataSetProvider* provider, const Variant& delta) : fDelta(delta) {
  // PROVFLAGS, ORIGIN and SERVER_CALC are applied first, and FIELDPROPS is applied last, so its
  // values win. SERVER_CALC counts only as a true boolean.
  auto& fields = fDelta.Fields();
  bool anyKey = false;
  for (int i = 0; i < fDelta.FieldCount(); ++i) {
    TDeltaField& f = fields[i];
    const TOptionalParams& opts = fDelta.FieldOptParams(i);
    try {
      if (const TOptionalParam* p = opts.Find("PROVFLAGS"); p && !IsNullish(p->Value))
        f.ProviderFlags = static_cast<TProviderFlags>(p->Value.ToInteger()) & 0xF;
      if (const TOptionalParam* p = opts.Find("ORIGIN")) f.Origin = p->Value.ToString();
    } catch (const EVariantError&) {
      throw EDataPacketError("Invalid optional parameters of field " + f.FieldName);
    }
    if (const TOptionalParam* p = opts.Find("SERVER_CALC");
        p && p->Value.VarType() == varBoolean && p->Value.ToBoolean())
      f.ServerCalc = true;
    if (const TOptionalParam* p = opts.Find("FIELDPROPS")) ApplyFieldProps(f, p->Value);
    // The column name comes from the last part of the origin, or from the field name when the
    // origin gives none.
    f.ColumnName = ColumnOfOrigin(f.Origin);
    if (f.ColumnName.empty()) f.ColumnName = f.FieldName;
    anyKey = anyKey || (f.ProviderFlags & pfInKey) != 0;
  }

  fIsSQLBased = provider && provider->PSIsSQLBased();
  // A quote character is used only when the provider sets poUseQuoteChar.
  bool useQuote = provider && (provider->Options & poUseQuoteChar) != 0;
  fQuoteChar = useQuote ? provider->PSGetQuoteChar() : "";
  std::string table;
  // The table name comes from TABLE_NAME, then from the provider's PSGetTableName, and the
  // OnGetTableName callback may still replace it.
  if (const TOptionalParam* p = fDelta.OptParams().Find("TABLE_NAME"); p && !IsNullish(p->Value))
    table = p->Value.ToString();
  if (table.empty() && provider) table = provider->PSGetTableName();
  if (provider && provider->OnGetTableName) provider->OnGetTableName(provider, table);
  // For SQL-based providers each dotted part is quoted on its own: with " as quote, dbo.orders
  // becomes "dbo"."orders". A name already beginning or ending with a quote character is left
  // unchanged.
  if (!table.empty() && !IsQuoteChar(table.front()) && !IsQuoteChar(table.back()) &&
      !fQuoteChar.empty()) {
    if (fIsSQLBased) {
      std::string quoted;
      size_t start = 0;
      for (;;) {  // each dot-separated part on its own
        size_t dot = table.find('.', start);
        if (!quoted.empty()) quoted += ".";
        quoted += fQuoteChar + table.substr(start, dot - start) + fQuoteChar;
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      table = quoted;
    } else {
      table = fQuoteChar + table + fQuoteChar;
    }
  }
  fTableText = table;
  // The table prefix is empty for SQL-based providers; otherwise it is the quoted table followed
  // by a dot.
  fTablePrefix = fIsSQLBased ? "" : fTableText + ".";

  // Only when no field came with pfInKey are the provider's key names (';'-joined by
  // PSGetKeyFields) matched case-insensitively and flagged.
  if (!anyKey && provider) {
    for (const std::string& key : SplitFieldNames(provider->PSGetKeyFields()))
      for (auto& f : fields)
        if (SameText(f.FieldName, key)) f.ProviderFlags |= pfInKey;
  }
}

// ---- TCustomResolver ----

Variant TCustomResolver::ApplyUpdates(const Variant& delta, int maxErrors, int& errorCount) {
  // A malformed delta (EDataPacketError) aborts the whole run. Any other exception, including the
  // disabled-operation errors below, is recorded with the row number and message. A maxErrors of
  // -1 means no limit, and with 0 the first error stops the loop. With no errors the result is
  // Null, otherwise the error packet.
  errorCount = 0;
  TUpdateTree tree(fProvider, delta);
  TPacketWriter errors(TPacketKind::pkData);
  errors.AddField("ERROR_RECNO", TFieldType::ftInteger);
  errors.AddField("ERROR_MESSAGE", TFieldType::ftWideString, 255);
  const uint32_t options = fProvider ? fProvider->Options : 0;
  while (tree.Delta().Next()) {
    try {
      switch (tree.Delta().UpdateStatus()) {
        case TUpdateStatus::usModified:
          if (options & poDisableEdits) throw EDatabaseError("Modifications are not allowed");
          DoUpdate(tree);
          break;
        case TUpdateStatus::usInserted:
          if (options & poDisableInserts) throw EDatabaseError("Inserts are not allowed");
          DoInsert(tree);
          break;
        // Deleted rows come here.
        default:
          if (options & poDisableDeletes) throw EDatabaseError("Deletes are not allowed");
          DoDelete(tree);
          break;
      }
    } catch (const EDataPacketError&) {
      throw;  // a malformed delta is not a row error
    } catch (const Exception& e) {
      ++errorCount;
      errors.BeginRow();
      errors.AddInteger(tree.Delta().RecNo());
      errors.AddText(e.Message());
      if (maxErrors != -1 && errorCount > maxErrors) break;
    }
  }
  if (errorCount == 0) return Variant::Null();
  return errors.FinishVariant();
}

// ---- TSQLResolver ----

bool TSQLResolver::UseFieldInUpdate(const TPacketDataSet& delta, int i) const {
  // Read-only, autoinc, hidden, server-calculated and non-data fields are never written, nor are
  // those without pfInUpdate. An Empty new value leaves the field out, while a Null one is still
  // written.
  const TDeltaField& f = delta.Fields()[i];
  return (f.ProviderFlags & pfInUpdate) && f.DataType != TFieldType::ftUnknown &&
         f.DataType != TFieldType::ftAutoInc && !f.ReadOnly && f.IsDataField &&
         !(f.ProviderFlags & pfHidden) && !delta.NewValue(i).IsEmpty() && !f.ServerCalc;
}

// Blob and date/time fields never take part. In upWhereChanged mode, key fields always count and
// pfInWhere fields count when their new value is not Empty. A non-key field of a deleted row drops
// out because its new and old values are equal.
bool TSQLResolver::UseFieldInWhere(const TPacketDataSet& delta, int i, TUpdateMode mode) const {
  const TDeltaField& f = delta.Fields()[i];
  if (f.DataType == TFieldType::ftUnknown || IsBlobType(f.DataType) || !f.IsDataField ||
      f.ServerCalc)
    return false;
  const bool inWhere = (f.ProviderFlags & pfInWhere) != 0;
  const bool inKey = (f.ProviderFlags & pfInKey) != 0;
  bool use = false;
  switch (mode) {
    case TUpdateMode::upWhereAll:
      use = inWhere;
      break;
    case TUpdateMode::upWhereChanged:
      use = inWhere ? (!delta.NewValue(i).IsEmpty() || inKey) : inKey;
      // A deleted row carries the same values as old and new, so only its key locates it.
      if (use && !inKey && delta.UpdateStatus() == TUpdateStatus::usDeleted)
        use = !(delta.NewValue(i) == delta.OldValue(i));
      break;
    case TUpdateMode::upWhereKeyOnly:
      use = inKey;
      break;
  }
  return use && !IsDateTimeType(f.DataType);
}

// Every condition line ends in " and", which is cut from the last one afterwards. If no field
// qualifies, the row cannot be located and EDatabaseError is raised.
void TSQLResolver::GenWhereSQL(TUpdateTree& tree, std::vector<std::string>& sql, TParams& params,
                               TUpdateMode mode, const std::string& alias) {
  (void)alias;
  TPacketDataSet& delta = tree.Delta();
  sql.push_back("where");
  bool added = false;
  for (int i = 0; i < delta.FieldCount(); ++i) {
    const TDeltaField& f = delta.Fields()[i];
    if (!UseFieldInWhere(delta, i, mode) || f.DataSize() >= 8192) continue;
    const Variant& old = delta.OldValue(i);
    const std::string col = tree.ColumnRef(f);
    const bool isString = IsStringType(f.DataType);
    // A Null or Empty old value becomes "is null", or for strings an IsNull(col,'')='' test. On
    // non-SQL-based providers an empty string value is tested the same way.
    if (IsNullish(old) ||
        (!tree.IsSQLBased() && isString && old.IsText() && old.TextBytes().empty())) {
      sql.push_back(isString ? " IsNull(" + col + ",'')='' and" : " " + col + " is null and");
    } else if (IsFloatKind(f.DataType)) {
      // An inexact float cannot locate a row reliably; leave it out.
      if (FloatToStrGeneral(old.ToDouble()).find('E') != std::string::npos) continue;
      sql.push_back(" " + col + " = ? and");
      AddParam(params, f, old);
    } else {
      sql.push_back(" " + col + " = ? and");
      AddParam(params, f, old);
    }
    added = true;
  }
  if (!added) throw EDatabaseError("Unable to find record.  No key specified");
  std::string& last = sql.back();
  // Removes the trailing " and" (four characters) from the last condition.
  last.erase(last.size() - 4);
}

void TSQLResolver::GenerateUpdate(TUpdateTree& tree, std::vector<std::string>& sql,
                                  TParams& params) {
  TPacketDataSet& delta = tree.Delta();
  // The alias is "A" only when the tree reports objects, and it is blank otherwise.
  const std::string alias = tree.HasObjects() ? "A" : "";
  sql.push_back("update " + tree.TableText() + " " + alias + " set");
  bool any = false;
  for (int i = 0; i < delta.FieldCount(); ++i) {
    if (!UseFieldInUpdate(delta, i)) continue;
    const TDeltaField& f = delta.Fields()[i];
    const Variant& nv = delta.NewValue(i);
    const std::string col = tree.ColumnRef(f);
    // A Null float is written as a literal NULL and takes no parameter.
    if (IsFloatKind(f.DataType) && nv.IsNull()) {
      sql.push_back(" " + col + " = NULL,");
    } else {
      // Floats that print with an exponent are written like any other value, so that no change
      // is lost.
      sql.push_back(" " + col + " = ?,");
      AddParam(params, f, nv.IsEmpty() ? delta.OldValue(i) : nv);
    }
    any = true;
  }
  // When no column qualifies, the statement and its parameters are discarded, and Produce then
  // passes nothing on for this row.
  if (!any) {
    sql.clear();
    params.Clear();
    return;
  }
  // Drops the comma after the last assignment.
  sql.back().pop_back();
  TDataSetProvider* provider = Provider();
  // Without a provider the WHERE clause uses upWhereAll.
  GenWhereSQL(tree, sql, params, provider ? provider->UpdateMode : TUpdateMode::upWhereAll, alias);
}

void TSQLResolver::GenerateInsert(TUpdateTree& tree, std::vector<std::string>& sql,
                                  TParams& params) {
  TPacketDataSet& delta = tree.Delta();
  // For two qualifying fields the lines are the insert header, "  (c1, c2)", "values" and "  (?,
  // ?)", where c1 and c2 are the column references.
  sql.push_back("insert into " + tree.TableText());
  std::string cols, vals;
  for (int i = 0; i < delta.FieldCount(); ++i) {
    if (!UseFieldInUpdate(delta, i)) continue;
    const TDeltaField& f = delta.Fields()[i];
    const Variant& nv = delta.NewValue(i);
    cols += tree.ColumnRef(f) + ", ";
    vals += "?, ";
    AddParam(params, f, nv.IsEmpty() ? delta.OldValue(i) : nv);
  }
  if (!cols.empty()) cols.erase(cols.size() - 2);
  if (!vals.empty()) vals.erase(vals.size() - 2);
  sql.push_back("  (" + cols + ")");
  sql.push_back("values");
  sql.push_back("  (" + vals + ")");
}

void TSQLResolver::GenerateDelete(TUpdateTree& tree, std::vector<std::string>& sql,
                                  TParams& params) {
  const std::string alias = tree.HasObjects() ? "A" : "";
  sql.push_back("delete from " + tree.TableText() + " " + alias);
  TDataSetProvider* provider = Provider();
  GenWhereSQL(tree, sql, params, provider ? provider->UpdateMode : TUpdateMode::upWhereAll, alias);
}

void TSQLResolver::Produce(TUpdateTree& tree, TUpdateKind kind) {
  // Checked before generating, so a row without a table name becomes a row error in ApplyUpdates.
  if (tree.TableText().empty())
    throw EDatabaseError("Unable to resolve records.  Table name not found.");
  std::vector<std::string> sql;
  TParams params;
  switch (kind) {
    case TUpdateKind::ukModify:
      GenerateUpdate(tree, sql, params);
      break;
    case TUpdateKind::ukInsert:
      GenerateInsert(tree, sql, params);
      break;
    case TUpdateKind::ukDelete:
      GenerateDelete(tree, sql, params);
      break;
  }
  bool empty = true;
  // An update cleared by GenerateUpdate leaves no lines, so DoExecSQL is not called for it.
  for (const auto& line : sql) empty = empty && line.empty();
  if (!empty) DoExecSQL(sql, params, kind);
}

void TSQLResolver::DoUpdate(TUpdateTree& tree) {
  Produce(tree, TUpdateKind::ukModify);
}
void TSQLResolver::DoInsert(TUpdateTree& tree) {
  Produce(tree, TUpdateKind::ukInsert);
}
void TSQLResolver::DoDelete(TUpdateTree& tree) {
  Produce(tree, TUpdateKind::ukDelete);
}

void TSQLResolver::DoExecSQL(const std::vector<std::string>&, const TParams&, TUpdateKind) {
  // Subclasses override this to use the statements; ThSQLResolver records them on the dataset
  // instead of running them.
  throw EDatabaseError("The source dataset cannot execute SQL");
}

// ---- providers ----

Variant TBaseProvider::ApplyUpdates(const Variant& delta, int maxErrors, int& errorCount) {
  errorCount = 0;
  // A Null or Empty delta returns Null with errorCount zero, and no resolver is created.
  if (delta.IsNull() || delta.IsEmpty()) return Variant::Null();
  return InternalApplyUpdates(delta, maxErrors, errorCount);
}

TDataSetProvider::TDataSetProvider(TComponent* AOwner) : TBaseProvider(AOwner) {}
TDataSetProvider::~TDataSetProvider() = default;

TCustomResolver* TDataSetProvider::Resolver() {
  // CreateResolver is virtual, so a subclass supplies its own resolver. The provider owns it and
  // reuses it for later calls.
  if (!fResolver) fResolver = CreateResolver();
  return fResolver.get();
}

std::unique_ptr<TCustomResolver> TDataSetProvider::CreateResolver() {
  return std::make_unique<TSQLResolver>(this);
}

// Joins the names of the source dataset's pfInKey fields with ';', for example "ID;LINE". Without
// a dataset the result is empty.
std::string TDataSetProvider::PSGetKeyFields() const {
  std::string keys;
  if (!fDataSet) return keys;
  for (int i = 0; i < fDataSet->FieldCount(); ++i) {
    TField* f = fDataSet->Field(i);
    if (!(f->ProviderFlags & pfInKey)) continue;
    if (!keys.empty()) keys += ";";
    keys += f->FieldName();
  }
  return keys;
}

Variant TDataSetProvider::InternalApplyUpdates(const Variant& delta, int maxErrors,
                                               int& errorCount) {
  // A client dataset as source has no transaction of its own to start or end.
  return Resolver()->ApplyUpdates(delta, maxErrors, errorCount);
}

}  // namespace tolvex
