/*
 * Tests how the provider turns a dataset's change log into SQL statements and applies them. The
 * Resolve fixture builds the server's keyword list from a packet of three rows, with per-field
 * provider flags. It names t02 as the update table and copies each field's flags into the delta as
 * PROVFLAGS. Tests edit rows and then either call Parse, which runs ParseUpdateSQL and splits each
 * SQL object into text lines and positional parameters, or call TDataSetProvider::ApplyUpdates and
 * read its error report packet. QuotingProvider swaps in a resolver that records statements
 * instead of running them.
 */
#include "data/h_provider.h"

#include <gtest/gtest.h>

#include <tuple>

#include "data/h_data_set.h"

namespace tolvex {
namespace {

// Up to 15 significant digits print plainly (123456789012345), while 1e15 needs a 16th and
// switches to exponent form. Small values switch between 0.0001 and 0.00005, and the result is
// rounded to 15 digits, so 0.1 + 0.2 prints 0.3 and 1/3 prints fifteen threes.
TEST(FloatText, GeneralFormatUsesExponentOutsideItsRange) {
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.5"},      {1e-5, "1E-5"},     {0.0001, "0.0001"},
      {0.00005, "5E-5"}, {-2.25, "-2.25"},   {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},    {1.5e20, "1.5E20"}, {0.1 + 0.2, "0.3"},
      {100, "100"},      {0, "0"},           {1.0 / 3, "0.333333333333333"}};
  // Streaming v names the failing input in the message.
  for (const auto& [v, text] : cases) EXPECT_EQ(FloatToStrGeneral(v), text) << v;
}

// Strings count one extra byte (8191 gives 8192) and wide strings double that (4095 gives 8192).
// 0x7FFFFFFF must therefore give 2^31 and 2^32 in 64 bits. Integer and BCD sizes ignore Size.
TEST(DeltaField, DataSizeHoldsEverySizeAPacketCanDeclare) {
  // The resolver leaves values of 8192 bytes and more out of WHERE; huge declared sizes must not
  // wrap around into small ones.
  const std::tuple<TFieldType, int32_t, int64_t> cases[] = {
      {TFieldType::ftString, 8191, 8192},
      {TFieldType::ftWideString, 4095, 8192},
      {TFieldType::ftWideString, 0x7FFFFFFF, int64_t{0x80000000} * 2},
      {TFieldType::ftString, 0x7FFFFFFF, int64_t{0x80000000}},
      {TFieldType::ftInteger, 0x7FFFFFFF, 4},
      {TFieldType::ftBCD, 0, 34}};
  for (const auto& [type, size, bytes] : cases) {
    TDeltaField f;
    f.DataType = type;
    f.Size = size;
    EXPECT_EQ(f.DataSize(), bytes) << size;
  }
}

// The keyword list as the server delivers it, with the provider flags the data module sets.
class Resolve : public ::testing::Test {
 protected:
  // Flags cover each write path: rec_id is the key and read-only, Agent_ID is where-only,
  // Add_Count is update-only, and RemainDays has no flags. The other fields keep their default
  // flags.
  void SetUp() override {
    ds.SetName("qryBaiduXL_sh");
    rec_id = ds.AddField<TAutoIncField>("rec_id");
    rec_id->ProviderFlags = pfInUpdate | pfInWhere | pfInKey;
    rec_id->ReadOnly = true;
    keyword2 = ds.AddField<ThStringField>("keyword2", 100);
    price = ds.AddField<TFloatField>("price");
    timeEnd = ds.AddField<TDateTimeField>("TimeEnd");
    agent = ds.AddField<TStringField>("Agent_ID", 50);
    agent->ProviderFlags = pfInWhere;
    addCount = ds.AddField<TIntegerField>("Add_Count");
    addCount->ProviderFlags = pfInUpdate;
    remain = ds.AddField<TIntegerField>("RemainDays");
    remain->ProviderFlags = 0;
    remain->ReadOnly = true;

    // The packet columns follow the field order and types declared above, so each field maps to
    // its packet column.
    TPacketWriter w;
    w.AddField("rec_id", TFieldType::ftAutoInc);
    w.AddField("keyword2", TFieldType::ftString, 100);
    w.AddField("price", TFieldType::ftFloat);
    w.AddField("TimeEnd", TFieldType::ftDateTime);
    w.AddField("Agent_ID", TFieldType::ftString, 50);
    w.AddField("Add_Count", TFieldType::ftInteger);
    w.AddField("RemainDays", TFieldType::ftInteger);
    // Row 2 gets 1e-5, and its Agent_ID below is empty; FloatRulesAndEmptyStringKeys depends on
    // both.
    const double prices[] = {0.5, 1e-5, 2.0};
    for (int i = 1; i <= 3; ++i) {
      w.BeginRow();
      w.AddInteger(i);
      w.AddText("kw" + std::to_string(i));
      w.AddFloat(prices[i - 1]);
      w.AddFloat(45000.0 + i);
      w.AddText(i == 2 ? "" : "A" + std::to_string(i));
      w.AddInteger(1);
      w.AddInteger(30);
    }
    ds.SetData(w.FinishVariant());
    ds.SetUpdateTable("t02");
    // Flags are copied last, once the data is loaded. A test that changes flags later must write
    // PROVFLAGS again itself.
    MarkFlags();
  }
  // As the data module does before sending a delta.
  void MarkFlags() {
    // Each field's flags go in as an int32 parameter keyed by its field number.
    for (int i = 0; i < ds.FieldCount(); ++i) {
      TField* f = ds.Field(i);
      ds.InternalSetOptionalParam("PROVFLAGS", Variant(static_cast<int32_t>(f->ProviderFlags)),
                                  true, f->FieldNo());
    }
  }
  // Posting logs the change as a modification of the row at recNo, which counts from 1 (row 1
  // holds rec_id 1).
  void EditRow(int recNo, const std::function<void()>& change) {
    ds.SetRecNo(recNo);
    ds.Edit();
    change();
    ds.Post();
  }
  struct Stmt {
    std::vector<std::string> Lines;
    std::vector<Variant> Values;
    std::vector<std::string> Names;
    TUpdateKind Kind;
  };
  std::vector<Stmt> Parse(TUpdateMode mode) {
    ds.ParseUpdateSQL(mode);
    std::vector<Stmt> out;
    for (const auto& o : ds.SQLObjects()) {
      Stmt s;
      std::string text = o->SQLText;
      // Each pass takes one CRLF-ended line off the front; anything left without a CRLF fails the
      // check that follows.
      for (size_t at; (at = text.find("\r\n")) != std::string::npos; text.erase(0, at + 2))
        s.Lines.push_back(text.substr(0, at));
      EXPECT_TRUE(text.empty());
      // Statement parameters are positional (a field may appear in SET and in WHERE).
      for (int32_t i = 0; !o->Params.IsNull() && i < o->Params.ArrayElementCount(); ++i) {
        Variant p = o->Params.GetElementAt(i);
        s.Names.push_back(p.GetElement(0).ToString());
        s.Values.push_back(p.GetElement(1));
        EXPECT_EQ(p.GetElement(3).ToInteger(), static_cast<int>(TParamType::ptInput));
      }
      s.Kind = o->UpdateKind;
      out.push_back(std::move(s));
    }
    return out;
  }
  // Expected text values are AnsiString variants, so they compare equal to the parameter values.
  static Variant A(const char* s) { return Variant(AnsiString(s)); }

  ThDataSet ds;
  TField *rec_id, *keyword2, *price, *timeEnd, *agent, *addCount, *remain;
};

// Only keyword2 changes, so SET has just that column, with 'new' as the first parameter. Where-all
// lists every in-where field except TimeEnd, using old values. Where-changed adds the changed
// field to the key, and key-only keeps rec_id alone.
TEST_F(Resolve, ModifiedRowInEveryUpdateMode) {
  EditRow(1, [&] { keyword2->SetAsString("new"); });
  struct Case {
    TUpdateMode Mode;
    std::vector<std::string> Where;
    std::vector<Variant> WhereValues;
  };
  const Case cases[] = {
      {TUpdateMode::upWhereAll,
       {"where", " t02.rec_id = ? and", " t02.keyword2 = ? and", " t02.price = ? and",
        " t02.Agent_ID = ?"},
       {Variant(1), A("kw1"), Variant(0.5), A("A1")}},
      {TUpdateMode::upWhereChanged,
       {"where", " t02.rec_id = ? and", " t02.keyword2 = ?"},
       {Variant(1), A("kw1")}},
      {TUpdateMode::upWhereKeyOnly, {"where", " t02.rec_id = ?"}, {Variant(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Mode));
    auto stmts = Parse(c.Mode);
    ASSERT_EQ(stmts.size(), 1u);
    EXPECT_EQ(stmts[0].Kind, TUpdateKind::ukModify);
    std::vector<std::string> lines = {"update t02  set", " t02.keyword2 = ?"};
    lines.insert(lines.end(), c.Where.begin(), c.Where.end());
    EXPECT_EQ(stmts[0].Lines, lines);
    std::vector<Variant> values = {A("new")};
    values.insert(values.end(), c.WhereValues.begin(), c.WhereValues.end());
    EXPECT_EQ(stmts[0].Values, values);
  }
}

// The inserted row lists every writable field. rec_id is left out as auto-increment and read-only,
// Agent_ID as where-only and RemainDays as unflagged. Price is listed although it was never set.
TEST_F(Resolve, InsertedAndDeletedRows) {
  ds.Append();
  keyword2->SetAsString("added");
  addCount->SetAsInteger(1);
  timeEnd->SetAsDateTime(45100.5);
  ds.Post();
  ds.SetRecNo(3);
  ds.Delete();
  for (TUpdateMode mode :
       {TUpdateMode::upWhereAll, TUpdateMode::upWhereChanged, TUpdateMode::upWhereKeyOnly}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto stmts = Parse(mode);
    ASSERT_EQ(stmts.size(), 2u);
    EXPECT_EQ(stmts[0].Kind, TUpdateKind::ukInsert);
    EXPECT_EQ(stmts[0].Lines,
              (std::vector<std::string>{"insert into t02",
                                        "  (t02.keyword2, t02.price, t02.TimeEnd, t02.Add_Count)",
                                        "values", "  (?, ?, ?, ?)"}));
    EXPECT_EQ(stmts[0].Names,
              (std::vector<std::string>{"keyword2", "price", "TimeEnd", "Add_Count"}));
    EXPECT_EQ(stmts[0].Values[0], A("added"));
    // Values[3] (Add_Count) is not checked here; Names above covers its position.
    EXPECT_EQ(stmts[0].Values[1], Variant(0.0));  // the new-record default
    EXPECT_EQ(stmts[0].Values[2], Variant::FromDate(45100.5));
    EXPECT_EQ(stmts[1].Kind, TUpdateKind::ukDelete);
    std::vector<std::string> del = {"delete from t02 ", "where"};
    if (mode == TUpdateMode::upWhereAll) {
      del.insert(del.end(), {" t02.rec_id = ? and", " t02.keyword2 = ? and", " t02.price = ? and",
                             " t02.Agent_ID = ?"});
      EXPECT_EQ(stmts[1].Values,
                (std::vector<Variant>{Variant(3), A("kw3"), Variant(2.0), A("A3")}));
    } else {
      // Where-changed locates a deleted row by its key alone.
      del.push_back(" t02.rec_id = ?");
      EXPECT_EQ(stmts[1].Values, (std::vector<Variant>{Variant(3)}));
    }
    EXPECT_EQ(stmts[1].Lines, del);
  }
}

// Row 2's SET parameter comes first (2e-5), followed only by rec_id and kw2. The price and
// Agent_ID tests use no parameter.
TEST_F(Resolve, FloatRulesAndEmptyStringKeys) {
  // Row 2: price 1E-5 (left out of the WHERE clause), Agent_ID '' (compared with IsNull).
  EditRow(2, [&] { price->SetAsFloat(2e-5); });
  // A cleared price is written as a NULL literal, not as a parameter. Its old value 2.0 still
  // takes part in the WHERE clause, so row 3's values begin with its key.
  EditRow(3, [&] { price->Clear(); });
  auto stmts = Parse(TUpdateMode::upWhereAll);
  ASSERT_EQ(stmts.size(), 2u);
  EXPECT_EQ(stmts[0].Lines, (std::vector<std::string>{
                                "update t02  set", " t02.price = ?", "where", " t02.rec_id = ? and",
                                " t02.keyword2 = ? and", " IsNull(t02.Agent_ID,'')=''"}));
  // The new value prints as 2E-5 and is still written, as a parameter.
  EXPECT_EQ(stmts[0].Values, (std::vector<Variant>{Variant(2e-5), Variant(2), A("kw2")}));
  EXPECT_EQ(stmts[1].Lines,
            (std::vector<std::string>{"update t02  set", " t02.price = NULL", "where",
                                      " t02.rec_id = ? and", " t02.keyword2 = ? and",
                                      " t02.price = ? and", " t02.Agent_ID = ?"}));
  EXPECT_EQ(stmts[1].Values, (std::vector<Variant>{Variant(3), A("kw3"), Variant(2.0), A("A3")}));
}

TEST_F(Resolve, RowsWithNothingToWriteOrNoWayToLocateYieldNoStatement) {
  // Only read-only, auto-increment and server-calculated fields changed.
  remain->ReadOnly = false;
  rec_id->ReadOnly = false;
  EditRow(1, [&] {
    remain->SetAsInteger(5);
    rec_id->SetAsInteger(99);
  });
  remain->ReadOnly = true;
  EditRow(2, [&] { agent->SetAsString("x"); });  // in-where only: nothing to write
  // SERVER_CALC is set in the delta for Add_Count before row 3 changes it, which removes its only
  // write path.
  ds.InternalSetOptionalParam("SERVER_CALC", Variant(true), true, addCount->FieldNo());
  EditRow(3, [&] { addCount->SetAsInteger(7); });
  EXPECT_TRUE(Parse(TUpdateMode::upWhereAll).empty());

  // A date-time key is never compared: with no other key the row cannot be located.
  ThDataSet byDate;
  auto* when = byDate.AddField<TDateTimeField>("TimeEnd");
  when->ProviderFlags = pfInUpdate | pfInWhere | pfInKey;
  auto* note = byDate.AddField<TStringField>("note", 10);
  byDate.CreateDataSet();
  byDate.Append();
  when->SetAsDateTime(45000);
  note->SetAsString("n");
  byDate.Post();
  // Merging makes the appended row an unchanged original, so the next edit is logged as a
  // modification.
  byDate.MergeChangeLog();
  byDate.Edit();
  note->SetAsString("m");
  byDate.Post();
  byDate.SetUpdateTable("t09");
  byDate.InternalSetOptionalParam("PROVFLAGS", Variant(7), true, when->FieldNo());
  byDate.InternalSetOptionalParam("PROVFLAGS", Variant(1), true, note->FieldNo());
  TDataSetProvider provider;
  provider.SetDataSet(&byDate);
  provider.UpdateMode = TUpdateMode::upWhereKeyOnly;
  int errors = 0;
  // With -1 as the limit every row is tried. The one modification fails, and its report row
  // carries the message in column 1.
  Variant reportPacket = provider.ApplyUpdates(byDate.GetDelta(), -1, errors);
  TPacketReader report(reportPacket);
  EXPECT_EQ(errors, 1);
  ASSERT_TRUE(report.NextRow());
  EXPECT_EQ(report.Integer(0), 1);
  EXPECT_EQ(report.Text(1), "Unable to find record.  No key specified");
  // Parsing directly produces no statement for the same row.
  byDate.ParseUpdateSQL(TUpdateMode::upWhereKeyOnly);
  EXPECT_TRUE(byDate.SQLObjects().empty());
}

TEST_F(Resolve, WithoutATableEveryRowFails) {
  // An empty table name fails both the modified and the appended row.
  ds.InternalSetOptionalParam("TABLE_NAME", Variant(std::string()), true);
  EditRow(1, [&] { keyword2->SetAsString("x"); });
  ds.Append();
  keyword2->SetAsString("y");
  ds.Post();
  EXPECT_TRUE(Parse(TUpdateMode::upWhereAll).empty());
  TDataSetProvider provider;
  provider.SetDataSet(&ds);
  int errors = 0;
  Variant reportPacket = provider.ApplyUpdates(ds.GetDelta(), -1, errors);
  TPacketReader report(reportPacket);
  EXPECT_EQ(errors, 2);
  ASSERT_TRUE(report.NextRow());
  EXPECT_EQ(report.Text(1), "Unable to resolve records.  Table name not found.");
  // The limit on errors stops the walk.
  provider.ApplyUpdates(ds.GetDelta(), 0, errors);
  EXPECT_EQ(errors, 1);
  // A provider that forbids inserts fails those rows with its own text.
  ds.SetUpdateTable("t02");
  // Inserts are refused before any SQL is built. The second report row is the appended one.
  provider.Options = poDisableInserts;
  Variant refusedPacket = provider.ApplyUpdates(ds.GetDelta(), -1, errors);
  TPacketReader refused(refusedPacket);
  EXPECT_EQ(errors, 2);  // the update has no DoExecSQL to go to; the insert is refused
  ASSERT_TRUE(refused.NextRow());
  ASSERT_TRUE(refused.NextRow());
  EXPECT_EQ(refused.Text(1), "Inserts are not allowed");
}

TEST_F(Resolve, OriginNamesTheColumnAndKeysComeFromTheSourceWhenNoneIsMarked) {
  // ORIGIN replaces the column name in SET with t02.kw.
  ds.InternalSetOptionalParam("ORIGIN", Variant(std::string("t02.kw")), true, keyword2->FieldNo());
  // No field carries the key bit in the delta: the dataset's own key field is used.
  ds.InternalSetOptionalParam("PROVFLAGS", Variant(static_cast<int32_t>(pfInUpdate | pfInWhere)),
                              true, rec_id->FieldNo());
  // The delta marks price read-only through FIELDPROPS, so its change to 9 is left out of SET.
  ds.InternalSetOptionalParam(
      "FIELDPROPS", Variant::ArrayOf({Variant::ArrayOf({Variant("ReadOnly"), Variant(true)})}),
      true, price->FieldNo());
  EditRow(1, [&] {
    keyword2->SetAsString("z");
    price->SetAsFloat(9);
  });
  auto stmts = Parse(TUpdateMode::upWhereKeyOnly);
  ASSERT_EQ(stmts.size(), 1u);
  EXPECT_EQ(stmts[0].Lines, (std::vector<std::string>{"update t02  set", " t02.kw = ?", "where",
                                                      " t02.rec_id = ?"}));
}

// A provider over an SQL-based source with a quote character.
class QuotingProvider : public TDataSetProvider {
 public:
  std::vector<std::string> Statements;
  // Being SQL-based with a quote character is what lets poUseQuoteChar take effect in the
  // resolver.
  bool PSIsSQLBased() const override { return true; }
  std::string PSGetQuoteChar() const override { return "\""; }

 protected:
  std::unique_ptr<TCustomResolver> CreateResolver() override {
    // Collect joins each statement's lines with '|' and stores them on the provider. The cast to
    // QuotingProvider holds because the provider passes itself to the constructor.
    struct Collect : TSQLResolver {
      using TSQLResolver::TSQLResolver;
      void DoExecSQL(const std::vector<std::string>& sql, const TParams&, TUpdateKind) override {
        std::string text;
        for (const auto& l : sql) text += l + "|";
        static_cast<QuotingProvider*>(Provider())->Statements.push_back(text);
      }
    };
    return std::make_unique<Collect>(this);
  }
};

// Quoting leaves column names unqualified and quotes each dot-separated part of the table. A name
// already enclosed in backquotes is kept as it is.
TEST_F(Resolve, QuoteCharacterEnclosesEachTablePartAndColumn) {
  EditRow(1, [&] { keyword2->SetAsString("q"); });
  QuotingProvider provider;
  provider.Options = poUseQuoteChar;
  provider.UpdateMode = TUpdateMode::upWhereKeyOnly;
  int errors = 0;
  ds.SetUpdateTable("dbo.t02");
  provider.ApplyUpdates(ds.GetDelta(), -1, errors);
  ds.SetUpdateTable("`already quoted`");
  // The change log is unchanged between calls, so the same modification is resolved against the
  // second table name.
  provider.ApplyUpdates(ds.GetDelta(), -1, errors);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(provider.Statements,
            (std::vector<std::string>{
                "update \"dbo\".\"t02\"  set| \"keyword2\" = ?|where| \"rec_id\" = ?|",
                "update `already quoted`  set| \"keyword2\" = ?|where| \"rec_id\" = ?|"}));
}

// A null delta returns null without throwing. A data packet is rejected for not being a delta, and
// so is a delta whose only row is marked modified.
TEST(ResolveDelta, MalformedDeltasAreRefusedWhole) {
  TDataSetProvider provider;
  int errors = 0;
  EXPECT_TRUE(provider.ApplyUpdates(Variant::Null(), -1, errors).IsNull());
  TPacketWriter data;
  data.AddField("a", TFieldType::ftInteger);
  EXPECT_THROW(provider.ApplyUpdates(data.FinishVariant(), -1, errors), EDataPacketError);
  TPacketWriter orphan(TPacketKind::pkDelta);
  orphan.AddField("a", TFieldType::ftInteger);
  orphan.AddOptionalParam("TABLE_NAME", Variant("t"), true);
  orphan.BeginRow(TUpdateStatus::usModified);
  orphan.AddInteger(1);
  EXPECT_THROW(provider.ApplyUpdates(orphan.FinishVariant(), -1, errors), EDataPacketError);
}

}  // namespace
}  // namespace tolvex
