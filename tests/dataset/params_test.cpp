/*
 * Tests SQL parameter handling. ParseParamNames pulls marker names out of query text, and TParams
 * keeps values across rebuilds from new text. PackParams and UnpackParams convert parameters to
 * and from nested Variant arrays, one array per parameter.
 */
#include "platform/dataset/params.h"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

// Duplicate names are dropped without regard to case, and the first spelling is kept, so
// ":username" adds nothing after ":UserName". Markers inside single or double quotes do not count,
// and neither does "::" or a colon followed by a space.
TEST(Params, NamesComeFromMarkersOutsideQuotes) {
  EXPECT_EQ(ParseParamNames("select * from t where a=:UserName and b=:Other and c=:username"),
            (std::vector<std::string>{"UserName", "Other"}));
  EXPECT_EQ(ParseParamNames("select ':NotOne', \"x:No\" , a::int, :Yes_1"),
            (std::vector<std::string>{"Yes_1"}));
  EXPECT_TRUE(ParseParamNames("select 1 : 2").empty());
}

// A parameter that stays in the new text keeps its value and Size, a dropped one disappears, and a
// new one starts null. ParamByName("b") reaches "B", so lookup ignores case.
TEST(Params, RebuildKeepsWhatItKnewOfRemainingNames) {
  TParams params;
  params.RebuildFromText("where a=:A and b=:B");
  params.ParamByName("A").SetAsLargeInt(42);
  params.ParamByName("B").SetAsString("bee");
  params.ParamByName("b").Size = 50;
  params.RebuildFromText("where b=:B and c=:C");
  ASSERT_EQ(params.Count(), 2);
  EXPECT_EQ(params[0].Name, "B");
  EXPECT_EQ(params[0].AsString(), "bee");
  EXPECT_EQ(params[0].Size, 50);
  EXPECT_EQ(params[1].Name, "C");
  EXPECT_TRUE(params[1].IsNull());
  EXPECT_EQ(params.FindParam("A"), nullptr);
  // A missing name gives null from FindParam but an EDatabaseError with this exact message from
  // ParamByName.
  try {
    params.ParamByName("A");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Parameter 'A' not found");
  }
}

TEST(Params, PackAndUnpackRoundTripSelectedKinds) {
  TParams params;
  auto& in = params.CreateParam(TFieldType::ftLargeint, "UserName", TParamType::ptInput);
  in.SetAsLargeInt(7);
  auto& out = params.CreateParam(TFieldType::ftWideString, "Msg", TParamType::ptOutput);
  out.Size = 100;
  params.CreateParam(TFieldType::ftInteger, "Result", TParamType::ptResult).SetAsInteger(0);

  // Each packed parameter is an array holding name, value, data type code and param type code, at
  // elements 0 to 3.
  Variant all = PackParams(params);
  ASSERT_TRUE(all.IsArray());
  EXPECT_EQ(all.ArrayElementCount(), 3);
  Variant first = all.GetElement(0);
  EXPECT_EQ(first.GetElement(0).ToString(), "UserName");
  EXPECT_EQ(first.GetElement(1).ToInt64(), 7);
  EXPECT_EQ(first.GetElement(2).ToInteger(), static_cast<int>(TFieldType::ftLargeint));
  EXPECT_EQ(first.GetElement(3).ToInteger(), static_cast<int>(TParamType::ptInput));

  // The second argument is a mask of ParamTypeBit values. A mask that matches no parameter yields
  // Null rather than an empty array.
  Variant inputs = PackParams(params, ParamTypeBit(TParamType::ptInput));
  EXPECT_EQ(inputs.ArrayElementCount(), 1);
  EXPECT_TRUE(PackParams(params, ParamTypeBit(TParamType::ptUnknown)).IsNull());

  // A reply carrying output values updates the parameters by name and adds unknown ones.
  TParams back;
  // The existing parameter is spelled "msg" and the reply names "Msg", so the update matches names
  // without regard to case. Element 4 of the reply entry carries Size.
  back.CreateParam(TFieldType::ftWideString, "msg", TParamType::ptOutput);
  Variant reply =
      Variant::ArrayOf({Variant::ArrayOf({Variant("Msg"), Variant("done"), Variant(2), Variant(2),
                                          Variant(100), Variant(0), Variant(0)}),
                        Variant::ArrayOf({Variant("Extra"), Variant(5)})});
  UnpackParams(reply, back);
  EXPECT_EQ(back.ParamByName("Msg").AsString(), "done");
  EXPECT_EQ(back.ParamByName("Msg").Size, 100);
  EXPECT_EQ(back.ParamByName("Extra").AsInteger(), 5);
  EXPECT_EQ(back.ParamByName("Extra").DataType, TFieldType::ftInteger);

  TParams copy;
  // Unpacking a full pack into empty params recreates every entry, including param type and Size.
  UnpackParams(all, copy);
  ASSERT_EQ(copy.Count(), 3);
  EXPECT_EQ(copy[2].ParamType, TParamType::ptResult);
  EXPECT_EQ(copy[1].Size, 100);
}

TEST(Params, UnpackRejectsMalformedArrays) {
  TParams p;
  // These are refused: a scalar in place of an array, an entry that is not an array, an entry
  // whose first element is not a name, a data type or param type code out of range, and an array
  // used as a value.
  const std::vector<Variant> bad = {
      Variant(5),
      Variant::ArrayOf({Variant(5)}),
      Variant::ArrayOf({Variant::ArrayOf({Variant(1), Variant(2)})}),
      Variant::ArrayOf({Variant::ArrayOf({Variant("x"), Variant(2), Variant(99)})}),
      Variant::ArrayOf({Variant::ArrayOf({Variant("x"), Variant(2), Variant(1), Variant(9)})}),
      Variant::ArrayOf({Variant::ArrayOf({Variant("x"), Variant::ArrayOf({Variant(1)})})}),
  };
  for (size_t i = 0; i < bad.size(); ++i)
    EXPECT_THROW(UnpackParams(bad[i], p), EDatabaseError) << i;
  // Null is taken to mean there are no parameters to unpack.
  EXPECT_NO_THROW(UnpackParams(Variant::Null(), p));
}

}  // namespace
}  // namespace tolvex
