// The provider and resolver: turn the delta of a client dataset into SQL statements.
//
// TPacketDataSet walks a delta row by row and gives, for every field, its old and new value
// (the new value of an unchanged field of a modified row is unassigned: an Empty Variant).
// TUpdateTree prepares the delta's fields from the optional parameters it carries ("PROVFLAGS",
// "ORIGIN", "SERVER_CALC", "FIELDPROPS") and works out the table. TSQLResolver generates one
// UPDATE, INSERT or DELETE statement per changed row, with every value as a "?" parameter, and
// hands it to DoExecSQL. An error while building a row's statement is recorded for that row in
// the error packet and the walk goes on.
//
// A statement's parameters are positional, one per "?" in order; their names are the field names,
// so a field compared in WHERE after being set in SET appears twice.
//
// Table and column names come only from the delta's metadata ("TABLE_NAME", "ORIGIN", field
// names); values never enter the SQL text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataset/client_dataset.h"
#include "platform/dataset/component.h"
#include "platform/dataset/data_packet.h"
#include "platform/dataset/params.h"

namespace tolvex {

// The general 15-significant-digit text of a float ("0.5", "1E-5", "1.5E20"); exponent form for
// magnitudes below 0.0001 and from 1E15 up.
std::string FloatToStrGeneral(double value);

struct TDeltaField {
  std::string FieldName;
  TFieldType DataType = TFieldType::ftUnknown;
  int32_t Size = 0;
  bool ReadOnly = false;
  bool IsDataField = true;  // false for internal-calculated fields
  bool Visible = true;
  TProviderFlags ProviderFlags = 0;
  std::string Origin;
  bool ServerCalc = false;
  std::string ColumnName;  // the field part of Origin, else FieldName
  // Bytes of the value as the resolver measures it (8-bit strings Size + 1, wide (Size + 1) * 2).
  int64_t DataSize() const;
};

// A delta, one changed row at a time.
class TPacketDataSet {
 public:
  explicit TPacketDataSet(const Variant& delta);  // raises EDataPacketError for a bad delta

  const TOptionalParams& OptParams() const { return fReader.OptParams(); }
  const TOptionalParams& FieldOptParams(int i) const { return fReader.Fields()[i].OptParams; }
  std::vector<TDeltaField>& Fields() { return fFields; }
  const std::vector<TDeltaField>& Fields() const { return fFields; }
  int FieldCount() const { return static_cast<int>(fFields.size()); }

  // Moves to the next changed row (an old image is joined to the modified row after it).
  bool Next();
  TUpdateStatus UpdateStatus() const { return fStatus; }
  int RecNo() const { return fRecNo; }  // 1-based number of the changed row
  const Variant& NewValue(int field) const { return fNew[field]; }
  const Variant& OldValue(int field) const { return fOld[field]; }

 private:
  Variant fDelta;  // keeps the bytes alive for the reader
  TPacketReader fReader;
  std::vector<TDeltaField> fFields;
  TUpdateStatus fStatus = TUpdateStatus::usUnmodified;
  int fRecNo = 0;
  std::vector<Variant> fOld, fNew;
};

class TDataSetProvider;

// The delta of one level and what the resolver works out for it.
class TUpdateTree {
 public:
  TUpdateTree(TDataSetProvider* provider, const Variant& delta);
  TPacketDataSet& Delta() { return fDelta; }
  const std::string& TableText() const { return fTableText; }
  // "t02." for a source that is not SQL-based; empty otherwise.
  const std::string& TablePrefix() const { return fTablePrefix; }
  const std::string& QuoteChar() const { return fQuoteChar; }
  bool IsSQLBased() const { return fIsSQLBased; }
  bool HasObjects() const { return false; }  // object fields are not used by this client
  std::string ColumnRef(const TDeltaField& f) const {
    return fTablePrefix + fQuoteChar + f.ColumnName + fQuoteChar;
  }

 private:
  TPacketDataSet fDelta;
  std::string fTableText;
  std::string fTablePrefix;
  std::string fQuoteChar;
  bool fIsSQLBased = false;
};

class TCustomResolver {
 public:
  explicit TCustomResolver(TDataSetProvider* provider) : fProvider(provider) {}
  virtual ~TCustomResolver() = default;
  TDataSetProvider* Provider() const { return fProvider; }

  // Resolves every changed row of the delta; returns the error packet (Null without errors).
  // maxErrors -1 means unlimited; the walk stops once more errors than maxErrors occurred.
  Variant ApplyUpdates(const Variant& delta, int maxErrors, int& errorCount);

 protected:
  virtual void DoUpdate(TUpdateTree& tree) = 0;
  virtual void DoInsert(TUpdateTree& tree) = 0;
  virtual void DoDelete(TUpdateTree& tree) = 0;

 private:
  TDataSetProvider* fProvider;
};

class TSQLResolver : public TCustomResolver {
 public:
  using TCustomResolver::TCustomResolver;

  // Statement builders for the current row of the tree's delta; each fills lines and params.
  void GenerateUpdate(TUpdateTree& tree, std::vector<std::string>& sql, TParams& params);
  void GenerateInsert(TUpdateTree& tree, std::vector<std::string>& sql, TParams& params);
  void GenerateDelete(TUpdateTree& tree, std::vector<std::string>& sql, TParams& params);
  void GenWhereSQL(TUpdateTree& tree, std::vector<std::string>& sql, TParams& params,
                   TUpdateMode mode, const std::string& alias);
  bool UseFieldInUpdate(const TPacketDataSet& delta, int field) const;
  bool UseFieldInWhere(const TPacketDataSet& delta, int field, TUpdateMode mode) const;

 protected:
  void DoUpdate(TUpdateTree& tree) override;
  void DoInsert(TUpdateTree& tree) override;
  void DoDelete(TUpdateTree& tree) override;
  // The statement sink. This class has no database to run it on and raises EDatabaseError.
  virtual void DoExecSQL(const std::vector<std::string>& sql, const TParams& params,
                         TUpdateKind kind);

 private:
  void Produce(TUpdateTree& tree, TUpdateKind kind);
};

enum TProviderOption : uint32_t {
  poDisableEdits = 1,
  poDisableInserts = 2,
  poDisableDeletes = 4,
  poUseQuoteChar = 8,
};

class TBaseProvider : public TComponent {
 public:
  explicit TBaseProvider(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
  // Applies a delta; returns the error packet (fields "ERROR_RECNO", "ERROR_MESSAGE"; Null when
  // every row was resolved).
  Variant ApplyUpdates(const Variant& delta, int maxErrors, int& errorCount);

 protected:
  virtual Variant InternalApplyUpdates(const Variant& delta, int maxErrors, int& errorCount) = 0;
};

class TDataSetProvider : public TBaseProvider {
 public:
  explicit TDataSetProvider(TComponent* AOwner = nullptr);
  ~TDataSetProvider() override;

  TUpdateMode UpdateMode = TUpdateMode::upWhereAll;
  uint32_t Options = 0;
  // May change the table name worked out for a delta.
  std::function<void(TDataSetProvider*, std::string& tableName)> OnGetTableName;

  TClientDataSet* DataSet() const { return fDataSet; }
  void SetDataSet(TClientDataSet* dataSet) { fDataSet = dataSet; }
  TCustomResolver* Resolver();

  // What the source dataset says of itself. A client dataset is not SQL-based, has no quote
  // character and no table name, and its key fields are those with the in-key provider flag.
  virtual bool PSIsSQLBased() const { return false; }
  virtual std::string PSGetQuoteChar() const { return ""; }
  virtual std::string PSGetTableName() const { return ""; }
  virtual std::string PSGetKeyFields() const;

 protected:
  virtual std::unique_ptr<TCustomResolver> CreateResolver();
  Variant InternalApplyUpdates(const Variant& delta, int maxErrors, int& errorCount) override;

 private:
  TClientDataSet* fDataSet = nullptr;
  std::unique_ptr<TCustomResolver> fResolver;
};

}  // namespace tolvex
