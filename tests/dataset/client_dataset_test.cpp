/*
 * Tests TClientDataSet against packets built with TPacketWriter: cursor movement, edits kept in a
 * change log and read back from GetDelta with TPacketReader, filters, indexes, data-source
 * notifications, field-type matching on load, code-page conversion and fetching on demand. Most
 * tests use the Keywords fixture, which creates five persistent fields before SetData, so the
 * packet's columns must match them by name and type. Rows follow a fixed rule (keyword letter,
 * price i*1.5, flag on even rows, stamp null on row 3), so the expected strings below can be
 * worked out by hand. Paged overrides DoGetRecords to serve further rows whenever the cursor runs
 * past the loaded ones.
 */
#include "platform/dataset/client_dataset.h"

#include <gtest/gtest.h>

#include "platform/text/ansi_string.h"
#include "tests/common/process_guards.h"

namespace tolvex {
namespace {

// rec_id, keyword, price, flag, stamp; rows "a".."e" with rec_id 1..5.
Variant KeywordPacket(int first = 1, int count = 5) {
  TPacketWriter w;
  w.AddField("rec_id", TFieldType::ftAutoInc);
  w.AddField("keyword", TFieldType::ftString, 100);
  w.AddField("price", TFieldType::ftFloat);
  w.AddField("flag", TFieldType::ftBoolean);
  w.AddField("stamp", TFieldType::ftDateTime);
  for (int i = first; i < first + count; ++i) {
    w.BeginRow();
    w.AddInteger(i);
    // Row i gets letter 'a'+(i-1)%26, so rec_id 3 is "c" and rec_id 27 wraps back to "a".
    w.AddText(std::string(1, static_cast<char>('a' + (i - 1) % 26)));
    // Prices run 1.5, 3, 4.5, 6, 7.5 for rows 1..5; the filter and index expectations below depend
    // on these values.
    w.AddFloat(i * 1.5);
    w.AddBoolean(i % 2 == 0);
    // Only rec_id 3 gets a null stamp, whatever first is; every other row stores 45000+i.
    i == 3 ? w.AddNull() : w.AddFloat(45000.0 + i);
  }
  return w.FinishVariant();
}

class Keywords : public ::testing::Test {
 protected:
  void SetUp() override {
    ds.SetName("qry");
    id = ds.AddField<TAutoIncField>("rec_id");
    // rec_id is marked as the key field for provider updates; PROVFLAGS in the delta test is
    // attached to this field.
    id->ProviderFlags = pfInUpdate | pfInWhere | pfInKey;
    keyword = ds.AddField<TStringField>("keyword", 100);
    price = ds.AddField<TFloatField>("price");
    flag = ds.AddField<TBooleanField>("flag");
    stamp = ds.AddField<TDateTimeField>("stamp");
    // The fields exist before SetData, so the packet is bound to them instead of creating fields
    // of its own.
    ds.SetData(KeywordPacket());
  }
  // Reads every row's keyword in cursor order, which makes filters, indexes and cancels visible as
  // short strings such as "abcde"; the cursor is left at Eof.
  std::string Keys() {
    std::string s;
    for (ds.First(); !ds.Eof(); ds.Next()) s += keyword->AsString();
    return s;
  }
  TClientDataSet ds;
  TField *id, *keyword, *price, *flag, *stamp;
};

TEST_F(Keywords, NavigatesWithFlagsAndRecordNumbers) {
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(ds.RecordCount(), 5);
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(ds.RecNo(), 1);
  ds.Next();
  EXPECT_FALSE(ds.Bof());
  EXPECT_EQ(id->AsInteger(), 2);
  ds.Last();
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.RecNo(), 5);
  ds.Next();
  // Next on the last row stays on row 5 and keeps Eof set.
  EXPECT_EQ(ds.RecNo(), 5);
  ds.Prior();
  EXPECT_FALSE(ds.Eof());
  EXPECT_EQ(ds.RecNo(), 4);
  // From row 4, only 3 steps back are possible, and MoveBy returns the distance actually moved,
  // -3, leaving Bof set.
  EXPECT_EQ(ds.MoveBy(-10), -3);
  EXPECT_TRUE(ds.Bof());
  ds.SetRecNo(3);
  // Row 3's stamp is null, and a null field reads as an empty string; its price is 3*1.5 = 4.5.
  EXPECT_TRUE(stamp->IsNull());
  EXPECT_EQ(stamp->AsString(), "");
  EXPECT_EQ(price->AsFloat(), 4.5);
  EXPECT_EQ(Keys(), "abcde");
}

TEST_F(Keywords, EditsLandInTheChangeLogAndTheDelta) {
  ds.SetRecNo(2);
  ds.Edit();
  EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
  keyword->SetAsString("B2");
  EXPECT_TRUE(ds.Modified());
  ds.Post();
  EXPECT_EQ(ds.UpdateStatus(), TUpdateStatus::usModified);
  EXPECT_EQ(keyword->OldValue().ToString(), "b");
  EXPECT_EQ(keyword->AsString(), "B2");

  ds.Append();
  id->SetAsInteger(9);
  keyword->SetAsString("new");
  ds.Post();
  // Append places the new row after the 5 loaded ones, so it becomes row 6.
  EXPECT_EQ(ds.RecNo(), 6);

  ds.SetRecNo(4);
  ds.Delete();
  // 5 loaded rows plus 1 appended minus 1 deleted leaves 5, and the log holds three changes:
  // modify, insert and delete.
  EXPECT_EQ(ds.RecordCount(), 5);
  EXPECT_EQ(ds.ChangeCount(), 3);
  ds.SetOptionalParam("TABLE_NAME", Variant(std::string("t02")), true);
  // The false flag keeps NOT_SENT out of the delta, while TABLE_NAME travels at packet level and
  // PROVFLAGS on rec_id's field.
  ds.SetOptionalParam("NOT_SENT", Variant(1), false);
  ds.SetOptionalParam("PROVFLAGS", Variant(7), true, id->FieldNo());

  Variant delta = ds.GetDelta();
  TPacketReader r(delta);
  EXPECT_EQ(r.Kind(), TPacketKind::pkDelta);
  EXPECT_NE(r.OptParams().Find("TABLE_NAME"), nullptr);
  EXPECT_EQ(r.OptParams().Find("NOT_SENT"), nullptr);
  EXPECT_EQ(r.Fields()[0].OptParams.Find("PROVFLAGS")->Value.ToInteger(), 7);
  // A modified row is written as two images: first the original, then the changes.
  ASSERT_TRUE(r.NextRow());  // original image of row 2
  EXPECT_EQ(r.RowStatus(), TUpdateStatus::usUnmodified);
  EXPECT_EQ(r.Text(1), "b");
  ASSERT_TRUE(r.NextRow());
  EXPECT_EQ(r.RowStatus(), TUpdateStatus::usModified);
  // In the modified image only the keyword cell carries a value; cells that were not changed stay
  // unassigned.
  EXPECT_EQ(r.CellState(0), TCellState::csUnassigned);
  EXPECT_EQ(r.Text(1), "B2");
  EXPECT_EQ(r.CellState(2), TCellState::csUnassigned);
  ASSERT_TRUE(r.NextRow());
  EXPECT_EQ(r.RowStatus(), TUpdateStatus::usInserted);
  EXPECT_EQ(r.Integer(0), 9);
  // The inserted row never had a price set, so that cell is null.
  EXPECT_TRUE(r.IsNull(2));
  ASSERT_TRUE(r.NextRow());
  EXPECT_EQ(r.RowStatus(), TUpdateStatus::usDeleted);
  // A deleted row carries its original values, here row 4's "d".
  EXPECT_EQ(r.Text(1), "d");
  EXPECT_FALSE(r.NextRow());

  ds.MergeChangeLog();
  EXPECT_EQ(ds.ChangeCount(), 0);
  EXPECT_TRUE(ds.GetDelta().IsNull());
  // After merging, the rows are a, B2, c, e, new: row 4 ("d") is gone and the appended row sits
  // last.
  EXPECT_EQ(Keys(), "aB2cenew");
}

TEST_F(Keywords, CancelUpdatesRestoresTheLoadedRows) {
  ds.SetRecNo(1);
  ds.Edit();
  flag->SetAsBoolean(true);
  ds.Post();
  ds.SetRecNo(3);
  ds.Delete();
  ds.Insert();
  keyword->SetAsString("x");
  ds.Post();
  // After deleting row 3 the cursor stands on "d", and Insert puts "x" before it, giving "abxde".
  EXPECT_EQ(Keys(), "abxde");
  ds.CancelUpdates();
  EXPECT_EQ(ds.ChangeCount(), 0);
  EXPECT_EQ(Keys(), "abcde");
  ds.First();
  // CancelUpdates also undoes the posted edit: row 1 is odd, so its flag goes back to false.
  EXPECT_FALSE(flag->AsBoolean());
}

TEST_F(Keywords, InsertedThenDeletedRowLeavesNoChangeAndCancelDiscards) {
  ds.Append();
  keyword->SetAsString("tmp");
  ds.Post();
  ds.Delete();
  // Deleting a row inserted in the same session removes its log entry as well, so no change is
  // left.
  EXPECT_EQ(ds.ChangeCount(), 0);
  ds.Edit();
  keyword->SetAsString("zzz");
  ds.Cancel();
  // After the delete the cursor is on the last loaded row, and Cancel brings back its "e".
  EXPECT_EQ(keyword->AsString(), "e");
  EXPECT_EQ(ds.ChangeCount(), 0);
  // Writing outside the edit states is refused, and so is a read-only field.
  EXPECT_THROW(keyword->SetAsString("no"), EDatabaseError);
  ds.Edit();
  id->ReadOnly = true;
  try {
    id->SetAsInteger(3);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Field 'rec_id' cannot be modified");
  }
}

TEST_F(Keywords, LocateFilterAndIndex) {
  EXPECT_TRUE(ds.Locate("keyword", Variant("C"), loCaseInsensitive));
  EXPECT_EQ(id->AsInteger(), 3);
  // Without loCaseInsensitive, "C" does not match "c".
  EXPECT_FALSE(ds.Locate("keyword", Variant("C")));
  // Several fields are separated by ';' and matched against an array of values: row 4 is even, so
  // its flag is true.
  EXPECT_TRUE(ds.Locate("rec_id;flag", Variant::ArrayOf({Variant(4), Variant(true)})));
  EXPECT_EQ(ds.RecNo(), 4);
  // A Null value locates the row whose stamp is null, row 3.
  EXPECT_TRUE(ds.Locate("stamp", Variant::Null()));
  EXPECT_EQ(ds.RecNo(), 3);

  ds.SetFilter("[keyword] = 'B' or ([price] > 6 and flag = true)");
  ds.SetFilterOptions(foCaseInsensitive);
  ds.SetFiltered(true);
  // "B" matches "b" because of foCaseInsensitive; price > 6 fits only e (7.5), whose flag is
  // false.
  EXPECT_EQ(Keys(), "b");  // price > 6 only for e (7.5), whose flag is false
  ds.SetFilter("[price] >= 3 AND NOT [keyword] LIKE '%d%' AND [stamp] IS NOT NULL");
  // Price >= 3 leaves b, c, d, e; the LIKE drops d and the null stamp drops c, which leaves "be".
  EXPECT_EQ(Keys(), "be");
  EXPECT_THROW(ds.SetFilter("[nope] = 1"), EDatabaseError);
  EXPECT_THROW(ds.SetFilter("[price] = "), EDatabaseError);
  // Each failing SetFilter throws and leaves the previous working filter in force.
  EXPECT_EQ(Keys(), "be");  // a bad expression keeps the filter that worked
  ds.SetFilter("");
  ds.SetFiltered(false);

  // The fourth argument makes price descending, so false rows come first with a(1.5), c(4.5),
  // e(7.5) reversed to "eca", then the true rows d(6) and b(3).
  ds.IndexDefs.Add("ByFlag", "flag;price", 0, "price");
  ds.SetIndexName("ByFlag");
  EXPECT_EQ(Keys(),
            "eca"
            "db");
  ds.SetIndexName("");
  EXPECT_EQ(Keys(), "abcde");
  EXPECT_THROW(ds.SetIndexName("none"), EDatabaseError);
}

TEST_F(Keywords, DataSourcesHearStateAndDataChangesUnlessDisabled) {
  TDataSource src(&ds);
  std::vector<std::string> events;
  src.OnStateChange = [&](TDataSource* s) {
    events.push_back(s->State() == TDataSetState::dsEdit ? "edit" : "state");
  };
  src.OnDataChange = [&](TDataSource*, TField* f) {
    events.push_back(f ? "field " + f->FieldName() : "data");
  };
  ds.Edit();
  keyword->SetAsString("q");
  ds.Post();
  // Edit reports the new state, the field write reports its field, and Post reports the return to
  // browse followed by a general data change.
  EXPECT_EQ(events, (std::vector<std::string>{"edit", "field keyword", "state", "data"}));
  events.clear();
  ds.DisableControls();
  ds.Next();
  ds.Edit();
  EXPECT_TRUE(events.empty());
  ds.EnableControls();
  // While controls are disabled nothing is sent; re-enabling sends one state change (now edit) and
  // one data change for all the steps taken.
  EXPECT_EQ(events, (std::vector<std::string>{"edit", "data"}));
  ds.Cancel();
}

TEST_F(Keywords, PacketsMustMatchPersistentFields) {
  TClientDataSet other;
  other.AddField<TIntegerField>("rec_id");
  other.AddField<TStringField>("missing", 10);
  try {
    other.SetData(KeywordPacket());
    FAIL();
  } catch (const EDatabaseError& e) {
    // A persistent field that the packet lacks fails the load by name and leaves the dataset
    // closed.
    EXPECT_EQ(e.Message(), "Field 'missing' not found");
  }
  EXPECT_FALSE(other.Active());

  TClientDataSet typed;
  typed.AddField<TDateTimeField>("keyword");
  // A date-time field over the packet's string column is a type mismatch.
  EXPECT_THROW(typed.SetData(KeywordPacket()), EDatabaseError);

  // Integer kinds load into one another; AutoInc into Integer here.
  TClientDataSet loose;
  // A Largeint field takes the AutoInc column, so rec_id of the last row reads as 5.
  TField* f = loose.AddField<TLargeintField>("rec_id");
  loose.SetData(KeywordPacket());
  loose.Last();
  EXPECT_EQ(f->AsLargeInt(), 5);
  // ds has no pending changes, so its delta is null and Variant(1) is passed, which is not a
  // packet.
  EXPECT_THROW(loose.SetData(ds.GetDelta().IsNull() ? Variant(1) : Variant()), EDataPacketError);
}

TEST_F(Keywords, AnsiTextIsConvertedAtTheEdges) {
  ds.Edit();
  keyword->SetAsString("关键词");
  // AsAnsiString gives the code-page bytes, while AsString gives the same text as UTF-8.
  EXPECT_EQ(keyword->AsAnsiString().bytes(), Utf8ToAnsi("关键词").bytes());
  EXPECT_EQ(keyword->AsString(), "关键词");
  price->SetAsString("2.25");
  EXPECT_EQ(price->AsFloat(), 2.25);
  // An empty string stores null in a float field instead of failing to convert.
  price->SetAsString("");
  EXPECT_TRUE(price->IsNull());
  stamp->SetAsString("2024-03-01 10:20:30");
  EXPECT_EQ(stamp->AsString(), "2024-03-01 10:20:30");
  ds.Post();
}

// Text kept in another kind than the packet's grows in the conversion (two GBK bytes become three
// of UTF-8), more than the bytes left after it in the packet; a packet that breaks half-way adds
// nothing, and the rows loaded before it read as they did.
std::string Long(int i) {
  // 20 copies of a three-character word followed by the row number: 120 bytes in GBK plus the
  // digits, 180 bytes in UTF-8.
  std::string s;
  for (int k = 0; k < 20; ++k) s += "关键词";
  return s + std::to_string(i);
}

TEST(ClientDataSetLoad, ConvertedTextMayOutgrowThePacket) {
  // Code page 936 is set through the guard, so Utf8ToAnsi produces GBK bytes.
  TCodePageGuard cp(936);
  auto packet = [](int first, int count, bool truncate) {
    TPacketWriter w;
    w.AddField("id", TFieldType::ftInteger);
    w.AddField("word", TFieldType::ftString, 100);
    for (int i = first; i < first + count; ++i) {
      w.BeginRow();
      w.AddInteger(i);
      w.AddText(Utf8ToAnsi(Long(i)).bytes());
    }
    Variant v = w.FinishVariant();
    if (!truncate) return v;
    const auto& bytes = v.Bytes();
    // Cutting the last 3 bytes breaks the packet inside its final row.
    return Variant::ByteArray(bytes.data(), bytes.size() - 3);
  };
  TClientDataSet ds;
  TField* id = ds.AddField<TIntegerField>("id");
  TField* word = ds.AddField<TWideStringField>("word", 100);
  ds.SetData(packet(1, 3, false));
  ds.AppendData(packet(4, 2, false), false);
  // The broken third packet throws and adds none of its rows, so only rows 1..5 remain, each with
  // its full converted text.
  EXPECT_THROW(ds.AppendData(packet(6, 2, true), false), EDataPacketError);
  std::string seen, expected;
  for (ds.First(); !ds.Eof(); ds.Next())
    seen += std::to_string(id->AsInteger()) + "=" + word->AsString() + ";";
  for (int i = 1; i <= 5; ++i) expected += std::to_string(i) + "=" + Long(i) + ";";
  EXPECT_EQ(seen, expected);
}

// The typed accessors read their own kind's slot straight: each must give what the value's
// conversion gives (negative small integers, large integers, floats as dates), null giving zero.
TEST(ClientDataSetLoad, TypedAccessorsAgreeWithTheValue) {
  TPacketWriter w;
  const TFieldType kinds[] = {TFieldType::ftSmallint, TFieldType::ftInteger,
                              TFieldType::ftLargeint, TFieldType::ftFloat,
                              TFieldType::ftCurrency, TFieldType::ftDateTime,
                              TFieldType::ftBoolean,  TFieldType::ftAutoInc};
  for (TFieldType k : kinds) w.AddField("f" + std::to_string(static_cast<int>(k)), k);
  w.BeginRow();
  // The values test edges: a negative Smallint, an Integer beyond 16 bits and a Largeint beyond 32
  // bits, which AsInteger must either convert as the Variant does or reject.
  w.AddInteger(-2);
  w.AddInteger(-70000);
  w.AddInteger(-5000000000000LL);
  w.AddFloat(-2.5);
  w.AddFloat(1234.5);
  w.AddFloat(45000.75);
  w.AddBoolean(true);
  w.AddInteger(7);
  w.BeginRow();
  // The second row is entirely null, and every accessor must give zero for it.
  for (size_t k = 0; k < std::size(kinds); ++k) w.AddNull();
  TClientDataSet ds;
  ds.SetData(w.FinishVariant());
  for (ds.First(); !ds.Eof(); ds.Next())
    for (int f = 0; f < ds.FieldCount(); ++f) {
      const TField* field = ds.Field(f);
      SCOPED_TRACE(field->FieldName() + " row " + std::to_string(ds.RecNo()));
      const Variant v = field->Value();
      // The wanted value comes from the Variant's own conversion, or T{} for null; when that
      // conversion throws, the typed accessor must throw as well.
      auto same = [&](auto fast, auto slow) {
        using T = decltype(fast());
        T want{};
        bool threw = false;
        try {
          want = v.IsNull() ? T{} : slow();
        } catch (const std::exception&) {
          threw = true;
        }
        if (threw)
          EXPECT_ANY_THROW(fast());
        else
          EXPECT_EQ(fast(), want);
      };
      same([&] { return field->AsInteger(); }, [&] { return v.ToInteger(); });
      same([&] { return field->AsLargeInt(); }, [&] { return v.ToInt64(); });
      same([&] { return field->AsFloat(); }, [&] { return v.ToDouble(); });
      same([&] { return field->AsBoolean(); }, [&] { return v.ToBoolean(); });
      same([&] { return field->AsDateTime(); }, [&] { return v.ToDateTime(); });
    }
}

// A dataset that serves further packets itself, as a subclass with a provider would.
class Paged : public TClientDataSet {
 public:
  // Served counts the rows handed out so far, out of 10 in total; tests set it by hand after
  // loading the first packet with AppendData.
  int Served = 0;
  std::vector<int> Requests;

 protected:
  bool HasAppServer() const override { return true; }
  Variant DoGetRecords(int count, int& recsOut) override {
    Requests.push_back(count);
    // A negative count asks for all remaining rows; otherwise at most count: with Served at 8, a
    // request of 4 yields 2.
    int n = count < 0 ? 10 - Served : std::min(count, 10 - Served);
    recsOut = n;
    Variant p = KeywordPacket(Served + 1, n);
    Served += n;
    return p;
  }
};

TEST(ClientDataSetFetch, FetchesOnDemandAsTheCursorPassesTheEnd) {
  Paged ds;
  ds.PacketRecords = 4;
  ds.AppendData(KeywordPacket(1, 4), false);
  ds.Served = 4;
  EXPECT_EQ(ds.RecordCount(), 4);
  int seen = 0;
  for (ds.First(); !ds.Eof(); ds.Next()) ++seen;
  EXPECT_EQ(seen, 10);
  // Passing row 4 requests 4 rows (5..8), passing row 8 requests 4 more but gets only 2, and that
  // short packet marks the provider as finished, so no third request is made.
  EXPECT_EQ(ds.Requests, (std::vector<int>{4, 4}));  // the second delivered only 2 rows
  EXPECT_TRUE(ds.ProviderEOF());

  Paged all;
  all.PacketRecords = 4;
  all.AppendData(KeywordPacket(1, 4), false);
  all.Served = 4;
  // Last needs every row, so it makes a single request with -1 instead of fetching page by page.
  all.Last();  // needs everything: one request for all remaining rows
  EXPECT_EQ(all.Requests, (std::vector<int>{-1}));
  EXPECT_EQ(all.RecordCount(), 10);
}

}  // namespace
}  // namespace tolvex
