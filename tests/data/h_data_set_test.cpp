/*
 * Tests ThDataSet, a client dataset whose SQL template, parameters and data loading are driven by
 * hooks that a data module supplies. FakeModule installs the five process-wide hooks, serves a
 * server-side result of Total rows in pages and counts the calls, then clears the hooks when
 * destroyed. The template tests check how assigning SQL finds or appends the order-by line,
 * rebuilds parameters and clears the stored-procedure name. The hook tests follow OpenData,
 * OpenList, fetch on demand, manual paging over the page cache, and release of the server result
 * when its holder changes or goes away. The last tests cover manual-fetch detection, default
 * values of new records, posting and trimmed string values.
 */
#include "data/h_data_set.h"

#include <gtest/gtest.h>

#include <set>

namespace tolvex {
namespace {

// n rows of (rec_id, keyword) starting at server row `start` (0-based).
Variant Rows(int start, int n) {
  TPacketWriter w;
  w.AddField("rec_id", TFieldType::ftInteger);
  w.AddField("keyword", TFieldType::ftString, 50);
  for (int i = start; i < start + n; ++i) {
    w.BeginRow();
    // rec_id is 1-based: server row i gets id i+1, so Rows(200, 200) yields ids 201..400.
    w.AddInteger(i + 1);
    w.AddText("k" + std::to_string(i + 1));
  }
  return w.FinishVariant();
}

// Stands in for the data module: serves a server-side result of Total rows through the five
// process-wide hooks and records what was asked.
struct FakeModule : TComponent {
  // Size of the fake server result; tests change it before opening.
  int Total = 450;
  // Each row count passed to GlobalFetchData, recorded before the hook overwrites it.
  std::vector<int> FetchAsks;
  int Opens = 0, Lists = 0, Procs = 0, Releases = 0;
  bool FailRelease = false;

  FakeModule() {
    ThDataSet::GlobalOpenData = [this](TComponent* s) {
      ++Opens;
      static_cast<ThDataSet*>(s)->SetData(Rows(0, Total));
    };
    ThDataSet::GlobalOpenList = [this](TComponent* s) {
      ++Lists;
      auto* ds = static_cast<ThDataSet*>(s);
      // The first page holds at most PacketRecords rows; with 500 and Total 450 that is 450.
      int n = std::min(ds->PacketRecords, Total);
      // AllCount holds the full server total, and RememberCount the rows delivered so far.
      ds->SetAllCount(Total);
      ds->RememberCount = n;
      Variant page = Rows(0, n);
      // AddZeroData caches the first page, which becomes DataList entry "0".
      ds->AddZeroData(page);
      ds->DisableControls();
      ds->SetData(page);
      // Linking the dataset to this module marks a server result that must later be released
      // through GlobalDestroyCache.
      ds->SetLinkRomoteObject(this);
      ds->EnableControls();
    };
    ThDataSet::GlobalFetchData = [this](TComponent* s, Variant& data, int32_t& n) {
      auto* ds = static_cast<ThDataSet*>(s);
      FetchAsks.push_back(n);
      // -2 asks for the whole result from row 0; any other count continues at RememberRecNo and is
      // clamped to the rows left, so with Total 450 and RememberRecNo 400, asking for 200 returns
      // 50.
      int start = n == -2 ? 0 : ds->RememberRecNo;
      int count = n == -2 ? Total : std::max(0, std::min(n, Total - start));
      data = Rows(start, count);
      // The delivered count is written back so the dataset can see a short page; -2 is left as is.
      if (n != -2) n = count;
    };
    ThDataSet::GlobalExecSP = [this](TComponent* s) {
      ++Procs;
      static_cast<ThDataSet*>(s)->Params.ParamByName("Out").SetValue(Variant(11));
    };
    ThDataSet::GlobalDestroyCache = [this](TComponent*) {
      ++Releases;
      if (FailRelease) throw Exception("server gone");
    };
  }
  ~FakeModule() override {
    // NotifyDestroying runs before the hooks are cleared, so datasets linked to this module can
    // still release their result through GlobalDestroyCache.
    NotifyDestroying();
    ThDataSet::GlobalOpenData = nullptr;
    ThDataSet::GlobalOpenList = nullptr;
    ThDataSet::GlobalFetchData = nullptr;
    ThDataSet::GlobalExecSP = nullptr;
    ThDataSet::GlobalDestroyCache = nullptr;
  }
};

// The filter placeholder sits at index 9 and the order line at index 12; the blank lines let tests
// check that neither index shifts.
const std::vector<std::string> kGroupTemplate = {"select distinct DSCode",
                                                 "",
                                                 "  ",
                                                 "  from t02",
                                                 "",
                                                 "",
                                                 "  Where (username=:UserName) and (task_type=57)",
                                                 "",
                                                 "",
                                                 "  and (100 = 100)",
                                                 "",
                                                 "",
                                                 "    order by DSCode",
                                                 "",
                                                 "",
                                                 ""};

TEST(ThDataSetTemplate, OrderByLineIsFoundOrAppendedOnce) {
  ThDataSet ds;
  ds.zFilterLine = 9;
  ds.SQL.Assign(kGroupTemplate);
  // The existing order line is found, so nothing is appended and the count stays 16.
  EXPECT_EQ(ds.zOrderByLine, 12);
  EXPECT_EQ(ds.SQL.Count(), 16);
  std::string text;
  // CommandText ends every line with CRLF, the last one included.
  for (const auto& l : kGroupTemplate) text += l + "\r\n";
  EXPECT_EQ(ds.CommandText(), text);
  ASSERT_EQ(ds.Params.Count(), 1);
  // The :UserName marker becomes the only parameter.
  EXPECT_EQ(ds.Params[0].Name, "UserName");

  // Lifting the filter keeps every line where it was.
  ds.SQL.Set(ds.zFilterLine, "");
  EXPECT_EQ(ds.SQL.Count(), 16);
  EXPECT_EQ(ds.SQL[12], "    order by DSCode");
  EXPECT_EQ(ds.CommandText().find("100 = 100"), std::string::npos);
  ds.SQL.Set(9, " and (timeend<convert(char(10),getdate()+7,120)) ");
  EXPECT_NE(ds.CommandText().find("getdate()+7"), std::string::npos);

  ThDataSet plain;
  plain.SQL.Assign({"select 1", "from t"});
  // A template without an order line gets one ' ' line appended, and zOrderByLine points at it.
  EXPECT_EQ(plain.SQL.Count(), 3);
  EXPECT_EQ(plain.SQL[2], " ");
  EXPECT_EQ(plain.zOrderByLine, 2);
  plain.SQL.Set(0, "select 2");
  plain.SQL.Add("where 1=1");
  // Later edits do not append a second order line.
  EXPECT_EQ(plain.SQL.Count(), 4);  // no second order-by line
  EXPECT_EQ(plain.zOrderByLine, 2);
}

TEST(ThDataSetTemplate, OrderAndByMustBeSeparatedBySpacesOnly) {
  struct Case {
    const char* Line;
    bool Qualifies;
  };
  const Case cases[] = {{"  order by DSCode", true}, {"ORDER   BY a", true}, {"x ORDER BY y", true},
                        {"order x by a", false},     {"order by", false},    {"reorder by a", true},
                        {"orderby a", false},        {"order\tby a", false}};
  // A line qualifies when it contains 'order', one or more spaces, then 'by' with text after it; a
  // qualifying line at index 1 is used, otherwise the appended line at index 2.
  for (const auto& c : cases) {
    ThDataSet ds;
    ds.SQL.Assign({"select 1", c.Line});
    EXPECT_EQ(ds.zOrderByLine, c.Qualifies ? 1 : 2) << c.Line;
  }
}

TEST(ThDataSetTemplate, ProcedureNameAndStatementClearEachOther) {
  ThDataSet ds;
  ds.SQL.Assign({"select * from t where a=:A"});
  ds.Params.ParamByName("A").SetAsInteger(1);
  // Setting a procedure name empties SQL and CommandText; assigning SQL afterwards clears the name
  // again.
  ds.SetzSPName("up_Do");
  EXPECT_EQ(ds.SQL.Count(), 0);
  EXPECT_EQ(ds.CommandText(), "");
  EXPECT_EQ(ds.GetzSPName(), "up_Do");
  ds.Params.CreateParam(TFieldType::ftInteger, "P", TParamType::ptInput);
  ds.SQL.Assign({"exec x"});
  EXPECT_EQ(ds.GetzSPName(), "");
  // Parameters are rebuilt from the new text; 'exec x' has no markers, so P is removed.
  EXPECT_EQ(ds.Params.Count(), 0);  // the new text has no markers
  ds.Params.CreateParam(TFieldType::ftInteger, "P", TParamType::ptInput);
  // Clearing the procedure name also empties Params.
  ds.SetzSPName("");
  EXPECT_EQ(ds.Params.Count(), 0);
}

TEST(ThDataSetTemplate, ParamCheckDecidesWhetherParamsFollowTheText) {
  ThDataSet ds;
  ds.SQL.Assign({"select * from t where a=:A and b=:B"});
  ds.Params.ParamByName("A").SetAsLargeInt(5);
  // With ParamCheck on, Params follow the text: A keeps its value 5, B is dropped and C is added.
  ds.SQL.Set(0, "select * from t where a=:A and c=:C");
  EXPECT_EQ(ds.Params.ParamByName("A").AsLargeInt(), 5);
  EXPECT_EQ(ds.Params.FindParam("B"), nullptr);
  ASSERT_NE(ds.Params.FindParam("C"), nullptr);

  // With ParamCheck off, assigning SQL leaves Params and their values alone.
  ds.ParamCheck = false;
  ds.Params.ParamByName("C").SetAsString("c");
  ds.SQL.Assign({"select 1"});
  EXPECT_EQ(ds.Params.Count(), 2);
  EXPECT_EQ(ds.Params.ParamByName("C").AsString(), "c");
  // ParamsValueClear nulls the values but keeps both parameters.
  ds.ParamsValueClear();
  EXPECT_EQ(ds.Params.Count(), 2);
  EXPECT_TRUE(ds.Params.ParamByName("A").IsNull());
}

TEST(ThDataSetTemplate, GlobalIdIsFreshUpperHex) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    ThDataSet ds;
    // Each new dataset gets a 32-character uppercase hex id, and the set checks that all 50 are
    // distinct.
    ASSERT_EQ(ds.GlobalID().size(), 32u);
    for (char c : ds.GlobalID()) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    ids.insert(ds.GlobalID());
  }
  EXPECT_EQ(ids.size(), 50u);
}

class Hooks : public ::testing::Test {
 protected:
  FakeModule module;
  // ds is created with module as its owner and, declared after module, is destroyed before it.
  std::unique_ptr<ThDataSet> ds = std::make_unique<ThDataSet>(&module);
  void SetUp() override {
    ds->SetName("qryList");
    ds->SQL.Assign({"select rec_id, keyword from t02"});
    // A zFlagAppID of -1 counts as unset, and a real id is needed on the open and procedure paths.
    ds->zFlagAppID = 30001;
  }
};

TEST_F(Hooks, MissingHooksAndUnsetAppIdRaiseNamedErrors) {
  struct Case {
    std::function<void()> Clear;
    std::function<void()> Call;
    const char* Text;
  };
  // Each case empties one hook or unsets zFlagAppID and expects an EDatabaseError whose message
  // starts with the dataset name and names the hook; the dataset must stay closed.
  const Case cases[] = {
      {[] { ThDataSet::GlobalOpenData = nullptr; }, [&] { ds->OpenData(); },
       "qryList 没有设置：GlobalOpenData 或 zFlagAppID ！"},
      {[&] { ds->zFlagAppID = -1; }, [&] { ds->OpenData(); },
       "qryList 没有设置：GlobalOpenData 或 zFlagAppID ！"},
      {[&] { ds->zFlagAppID = -1; }, [&] { ds->OpenList(); },
       "qryList 没有设置：GlobalOpenList 或 zFlagAppID ！"},
      {[] { ThDataSet::GlobalExecSP = nullptr; }, [&] { ds->ExecStoredProc(); },
       "qryList 没有设置：GlobalExecSP 或 zFlagAppID ！"},
  };
  ds->PacketRecords = 0;
  for (const auto& c : cases) {
    // A fresh FakeModule reinstalls every hook, so each case starts with all of them set except
    // the one it clears.
    FakeModule fresh;
    ds->zFlagAppID = 30001;
    c.Clear();
    try {
      c.Call();
      ADD_FAILURE() << c.Text;
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message(), c.Text);
    }
    EXPECT_FALSE(ds->Active());
  }
  EXPECT_EQ(ds->PacketRecords, 500);  // OpenList changed 0 to 500 before its check
}

TEST_F(Hooks, OpenDataLoadsEverythingAndEndsTheProvider) {
  ds->ProviderName = "dspX";
  // OpenData loads all rows at once: it clears ProviderName, leaves AllCount at 0 and sets
  // RememberRecNo to the row count, and with ProviderEOF true, Last fetches nothing.
  ds->OpenData();
  EXPECT_EQ(module.Opens, 1);
  EXPECT_EQ(ds->ProviderName, "");
  EXPECT_TRUE(ds->IsOpenData);
  EXPECT_EQ(ds->GetAllCount(), 0);
  EXPECT_EQ(ds->RememberRecNo, 450);
  EXPECT_TRUE(ds->ProviderEOF());
  ds->Last();
  EXPECT_TRUE(module.FetchAsks.empty());
}

TEST_F(Hooks, OpenListWithMinusOneDoesNothingAndZeroMeans500) {
  // PacketRecords of -1 means load everything, so OpenList returns without calling its hook.
  ds->OpenList();  // PacketRecords -1
  EXPECT_EQ(module.Lists, 0);
  EXPECT_FALSE(ds->Active());
  ds->PacketRecords = 0;
  ds->OpenList();
  EXPECT_EQ(module.Lists, 1);
  EXPECT_EQ(ds->PacketRecords, 500);
  // min(500, 450) rows arrive in one page, cached under "0".
  EXPECT_EQ(ds->RecordCount(), 450);
  EXPECT_EQ(ds->RememberRecNo, 450);
  EXPECT_FALSE(ds->IsOpenData);
  // The module now holds a server result for this dataset, so it must be released later.
  EXPECT_TRUE(ds->NeedDestroyCache());
  ASSERT_EQ(ds->DataList().size(), 1u);
  EXPECT_EQ(ds->DataList()[0].first, "0");
}

TEST_F(Hooks, FetchOnDemandAsksForTheRightNumbers) {
  module.Total = 1000;
  ds->PacketRecords = 200;
  ds->OpenList();
  EXPECT_FALSE(ds->ProviderEOF());
  EXPECT_EQ(ds->RecordCount(), 200);
  ds->SetRecNo(200);
  // Passing record 200 fetches one more PacketRecords page: asked for 200 and got 200, so 400 rows
  // are loaded.
  ds->Next();  // passes the end: one more page of PacketRecords rows
  EXPECT_EQ(module.FetchAsks, (std::vector<int>{200}));
  EXPECT_EQ(ds->RecordCount(), 400);
  EXPECT_EQ(ds->RememberCount, 400);
  EXPECT_EQ(ds->RememberRecNo, 400);
  // Last asks for everything left at once: 1000 - 400 = 600.
  ds->Last();  // everything that remains, at once
  EXPECT_EQ(module.FetchAsks, (std::vector<int>{200, 600}));
  EXPECT_EQ(ds->RecordCount(), 1000);
  EXPECT_TRUE(ds->ProviderEOF());
}

// Opens the dataset's fetch path without an open-list: AllCount stays 0.
class Fetcher : public ThDataSet {
 public:
  using ThDataSet::ThDataSet;
  // Ask exposes the protected DoGetRecords so the fetch path can run on a dataset that never went
  // through OpenList.
  Variant Ask(int count, int& out) { return DoGetRecords(count, out); }
};

TEST(ThDataSetFetch, WholeResultIsAskedForWhileAllCountIsZero) {
  FakeModule module;
  Fetcher ds(&module);
  ds.SetName("qryF");
  ds.PacketRecords = 200;
  int out = 0;
  Variant packet = ds.Ask(200, out);
  // With AllCount 0 the dataset asks for the whole result with -2 rather than the requested 200.
  EXPECT_EQ(module.FetchAsks, (std::vector<int>{-2}));
  EXPECT_TRUE(packet.IsArray());
  ThDataSet::GlobalFetchData = nullptr;
  try {
    ds.Ask(200, out);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "qryF 没有设置：GlobalFetchData ！");
  }
}

TEST_F(Hooks, ManualPagesUseTheCacheAndStopAfterAShortPage) {
  // With FetchOnDemand off each page replaces the loaded rows instead of adding to them.
  ds->FetchOnDemand = false;
  ds->PacketRecords = 200;
  ds->OpenList();                    // 450 rows: pages at 0, 200 and 400 (50 rows)
  EXPECT_FALSE(ds->GetPriorPage());  // on the first page
  // RememberRecNo marks the end of the current page.
  EXPECT_EQ(ds->RememberRecNo, 200);
  ASSERT_TRUE(ds->GetNextPage());
  ASSERT_TRUE(ds->GetNextPage());
  // Each new page asks for PacketRecords rows; the second ask returns only 50, which sets
  // IsManualEof.
  EXPECT_EQ(module.FetchAsks, (std::vector<int>{200, 200}));
  EXPECT_TRUE(ds->IsManualEof());
  EXPECT_EQ(ds->RecordCount(), 50);
  EXPECT_EQ(ds->RememberRecNo, 450);
  EXPECT_FALSE(ds->GetNextPage());  // at the end: no request
  // Going back reads the cached page at 200 (first id 201) without a request.
  ASSERT_TRUE(ds->GetPriorPage());
  EXPECT_EQ(ds->Field(0)->AsInteger(), 201);
  EXPECT_EQ(ds->RememberRecNo, 400);
  ASSERT_TRUE(ds->GetNextPage());  // the short page, from the cache
  EXPECT_EQ(ds->Field(0)->AsInteger(), 401);
  EXPECT_EQ(module.FetchAsks.size(), 2u);
  EXPECT_EQ(ds->DataList().size(), 3u);

  // A fresh list whose last page is cut short stops asking once it is short.
  module.Total = 200;
  ds->OpenList();
  // The list holds 200 rows while AllCount claims 450: the first GetNextPage asks, gets 0 rows and
  // returns false, and the second does not ask at all.
  ds->SetAllCount(450);  // the server claimed more than it had
  EXPECT_FALSE(ds->GetNextPage());
  EXPECT_FALSE(ds->GetNextPage());
  EXPECT_EQ(module.FetchAsks.size(), 3u);
}

TEST_F(Hooks, PriorPageMissingFromTheCacheRaises) {
  ds->FetchOnDemand = false;
  ds->PacketRecords = 200;
  ds->OpenList();
  ASSERT_TRUE(ds->GetNextPage());
  // Emptying the page cache leaves no earlier page to return to, so GetPriorPage raises.
  ds->DestroyDataList();
  try {
    ds->GetPriorPage();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "qryList 获取上一页数据时出错了！");
  }
  // Paging is off with fetch on demand.
  ds->FetchOnDemand = true;
  EXPECT_FALSE(ds->GetNextPage());
}

TEST_F(Hooks, ServerResultIsReleasedWhenTheHolderChangesOrGoes) {
  ds->PacketRecords = 200;
  ds->OpenList();
  EXPECT_TRUE(ds->NeedDestroyCache());
  // OpenData releases the previous server result before loading.
  ds->OpenData();  // releases first
  EXPECT_EQ(module.Releases, 1);
  EXPECT_FALSE(ds->NeedDestroyCache());
  EXPECT_TRUE(ds->DataList().empty());

  ds->OpenList();
  int released = 0;
  {
    FakeModule other;  // takes over the hook slots for a while
    // other's constructor replaced the global hooks, so the counting release hook is installed
    // after it.
    ThDataSet::GlobalDestroyCache = [&](TComponent*) { ++released; };
    // Relinking releases the result kept for the old holder and keeps one for the new holder.
    ds->SetLinkRomoteObject(&other);
    EXPECT_EQ(released, 1);  // the result kept for the old holder
    EXPECT_TRUE(ds->NeedDestroyCache());
  }  // the new holder goes away: its result is released first
  EXPECT_EQ(released, 2);
  EXPECT_EQ(ds->GetLinkRomoteObject(), nullptr);
  EXPECT_FALSE(ds->NeedDestroyCache());

  // other's destructor cleared the global hooks, so a new module installs them again before
  // OpenList.
  FakeModule last;
  last.FailRelease = true;
  ds->OpenList();
  EXPECT_TRUE(ds->NeedDestroyCache());
  EXPECT_NO_THROW(ds.reset());  // the release fails; destruction swallows it
  EXPECT_EQ(last.Releases, 1);
}

TEST_F(Hooks, InstanceHooksServeDatasetsThatDoNotUseTheGlobalOnes) {
  ThDataSet own(nullptr, false);
  own.SetName("qryOwn");
  // A dataset built with false ignores the process-wide hooks even while they are set and uses
  // only its own FGlobalOpenData.
  EXPECT_THROW(own.OpenData(), EDatabaseError);  // the globals are set, its own are not
  int calls = 0;
  own.FGlobalOpenData = [&](TComponent* s) {
    ++calls;
    static_cast<ThDataSet*>(s)->SetData(Rows(0, 3));
  };
  own.OpenData();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(own.RecordCount(), 3);
  EXPECT_EQ(module.Opens, 0);
}

TEST_F(Hooks, StoredProcedureRunsThroughItsHook) {
  ds->SetzSPName("up_Proc");
  // The module's GlobalExecSP fills this output parameter with 11.
  ds->Params.CreateParam(TFieldType::ftInteger, "Out", TParamType::ptOutput);
  ds->ExecStoredProc();
  EXPECT_EQ(module.Procs, 1);
  EXPECT_EQ(ds->Params.ParamByName("Out").AsInteger(), 11);
}

TEST(ThDataSetManual, ProviderNamingAnotherDatasetMeansNotManual) {
  TComponent form;
  ThDataSet ds(&form);
  ThDataSet designSource(&form);
  TDataSetProvider provider(&form);
  provider.SetName("dspMain");
  provider.SetDataSet(&designSource);
  ds.ProviderName = "dspMain";
  EXPECT_FALSE(ds.IsManualFetchData());
  EXPECT_EQ(ds.ProviderName, "dspMain");
  // Once the provider serves ds itself, fetching is manual and ProviderName is cleared; setting
  // RemoteServer makes it not manual again.
  provider.SetDataSet(&ds);
  EXPECT_TRUE(ds.IsManualFetchData());
  EXPECT_EQ(ds.ProviderName, "");
  TComponent server;
  ds.RemoteServer = &server;
  EXPECT_FALSE(ds.IsManualFetchData());
}

TEST(ThDataSetRecords, NewRecordsStartWithEmptyValuesNotNulls) {
  ThDataSet ds;
  auto* id = ds.AddField<TAutoIncField>("rec_id");
  auto* user = ds.AddField<TLargeintField>("username");
  auto* word = ds.AddField<ThStringField>("keyword", 50);
  auto* wide = ds.AddField<TWideStringField>("w", 50);
  auto* memo = ds.AddField<TWideMemoField>("m");
  auto* days = ds.AddField<TIntegerField>("RemainDays");
  days->ReadOnly = true;
  auto* small = ds.AddField<TSmallintField>("s");
  auto* fee = ds.AddField<TCurrencyField>("fee");
  auto* bcd = ds.AddField<TBCDField>("bcd");
  auto* sel = ds.AddField<TBooleanField>("SelectFlag");
  auto* end = ds.AddField<TDateTimeField>("TimeEnd");
  auto* blob = ds.AddField<TBlobField>("b");
  int changes = 0;
  word->OnChange = [&](TField*) { ++changes; };
  bool sawDefaults = false;
  // The handler records whether the defaults were already in place when it ran.
  ds.OnNewRecord = [&](TClientDataSet*) { sawDefaults = !word->IsNull() && !sel->IsNull(); };
  ds.CreateDataSet();
  ds.Append();
  EXPECT_TRUE(sawDefaults);  // the defaults come before the new-record event
  // Writing the defaults does not fire OnChange.
  EXPECT_EQ(changes, 0);
  // String, wide string and memo fields start as empty text; the read-only integer, smallint,
  // currency and BCD fields start at 0; booleans start false; autoinc, large int, date-time and
  // blob fields stay null.
  for (TField* f : std::vector<TField*>{word, wide, memo}) {
    EXPECT_FALSE(f->IsNull()) << f->FieldName();
    EXPECT_EQ(f->AsString(), "");
  }
  for (TField* f : std::vector<TField*>{days, small, fee, bcd}) {
    EXPECT_FALSE(f->IsNull()) << f->FieldName();
    EXPECT_EQ(f->AsFloat(), 0.0);
  }
  EXPECT_FALSE(sel->IsNull());
  EXPECT_FALSE(sel->AsBoolean());
  for (TField* f : std::vector<TField*>{id, user, end, blob})
    EXPECT_TRUE(f->IsNull()) << f->FieldName();
  // ReadOnly is still set even though a default was written into the field.
  EXPECT_TRUE(days->ReadOnly);
  word->SetAsString("x");
  EXPECT_EQ(changes, 1);  // the change event is back
  ds.Post();
  EXPECT_FALSE(ds.IsInPostState());
}

TEST(ThDataSetRecords, PostOutsideEditStatesDoesNothing) {
  ThDataSet ds;
  EXPECT_NO_THROW(ds.Post());  // closed
  ds.AddField<TIntegerField>("a");
  ds.CreateDataSet();
  EXPECT_NO_THROW(ds.Post());  // browsing
  // While browsing with an empty change log, IsCanUpdate is false.
  EXPECT_FALSE(ds.IsCanUpdate());
  ds.Append();
  EXPECT_TRUE(ds.IsInEditMode());
  EXPECT_TRUE(ds.IsCanUpdate());
  ds.Post();
  EXPECT_FALSE(ds.IsInEditMode());
  EXPECT_TRUE(ds.IsCanUpdate());  // the change log holds the row
  // SaveRecNo remembers record 1; Append moves to a new record, and RestoreRecNo returns to 1.
  ds.SaveRecNo();
  ds.Append();
  ds.Post();
  ds.RestoreRecNo();
  EXPECT_EQ(ds.RecNo(), 1);
}

TEST(ThDataSetRecords, ValueTrimWritesOnlyRealChanges) {
  ThDataSet ds;
  auto* s = ds.AddField<ThStringField>("AddUser", 50);
  auto* w = ds.AddField<ThWideStringField>("Name", 50);
  ds.SetData([] {
    TPacketWriter p;
    p.AddField("AddUser", TFieldType::ftString, 50);
    p.AddField("Name", TFieldType::ftWideString, 50);
    p.BeginRow();
    p.AddText("  bob ");
    p.AddText(" 张三 ");
    return p.FinishVariant();
  }());
  // ValueTrim reads with surrounding whitespace removed; ThStringField yields an AnsiString, so
  // bytes() compares its raw text.
  EXPECT_EQ(s->ValueTrim().bytes(), "bob");
  EXPECT_EQ(w->ValueTrim(), "张三");
  ds.Edit();
  // SetValueTrim writes only when the trimmed text differs from the stored trimmed value, so both
  // calls leave the record unmodified and Post logs no change.
  s->SetValueTrim(AnsiString("bob   "));
  w->SetValueTrim("\t张三");
  EXPECT_FALSE(ds.Modified());
  ds.Post();
  EXPECT_EQ(ds.ChangeCount(), 0);
  ds.Edit();
  s->SetValueTrim(AnsiString(" alice "));
  EXPECT_TRUE(ds.Modified());
  // The written value is trimmed as well.
  EXPECT_EQ(s->AsAnsiString().bytes(), "alice");
  ds.Post();
  EXPECT_EQ(ds.ChangeCount(), 1);
}

TEST(ThDataSetRecords, LoadedTakesTheCommandTextAsLines) {
  ThDataSet ds;
  // The trailing CRLF adds no empty fourth line: three lines, with the order line at index 2 found
  // rather than appended.
  ds.SetCommandText("select 1\r\nfrom t\r\n order by a\r\n");
  ds.Loaded();
  EXPECT_EQ(ds.SQL.Count(), 3);
  EXPECT_EQ(ds.zOrderByLine, 2);
}

}  // namespace
}  // namespace tolvex
