/*
 * Checks the remote-call complex types from test_types.h. It covers member order in declaration
 * and wire form, class info with ancestry and abstract classes, the case-insensitive class
 * registry, and deep cloning. It also checks that Assign refuses an unrelated class.
 */
#include "platform/rpc/complex_type.h"

#include <gtest/gtest.h>

#include "tests/rpc/test_types.h"

namespace tolvex {
namespace {

using testing::Array_Sample;
using testing::Struct_AllKinds;
using testing::Struct_Other;
using testing::Struct_Sample;
using testing::Struct_SampleEx;

TEST(ComplexType, WireOrderSortsMemberNamesWithoutRegardToCase) {
  Struct_Sample s;
  // false gives the declaration order from DescribeMembers; true gives wire order, compared
  // without case, so Delta comes before DSIndex because e sorts before s.
  EXPECT_EQ(s.MemberNames(false), (std::vector<std::string>{"DSIndex", "Delta", "KeyFieldName",
                                                            "ExtInfo", "Params", "UpdateKind"}));
  EXPECT_EQ(s.MemberNames(true),
            (std::vector<std::string>{"Delta", "DSIndex", "ExtInfo", "KeyFieldName", "Params",
                                      "UpdateKind"}));
  // A lower-case initial does not sort before upper-case letters.
  Struct_SampleEx ex;
  // The subclass's own member is merged into the sort with the inherited ones rather than appended
  // after them.
  EXPECT_EQ(ex.MemberNames(true),
            (std::vector<std::string>{"aNote", "Delta", "DSIndex", "ExtInfo", "KeyFieldName",
                                      "Params", "UpdateKind"}));
}

TEST(ComplexType, ClassInfoKnowsAncestry) {
  EXPECT_EQ(Struct_SampleEx::StaticClassInfo().Name(), "Struct_SampleEx");
  EXPECT_TRUE(Struct_SampleEx::StaticClassInfo().InheritsFrom(Struct_Sample::StaticClassInfo()));
  EXPECT_TRUE(Struct_Sample::StaticClassInfo().InheritsFrom(TROComplexType::StaticClassInfo()));
  EXPECT_FALSE(Struct_Sample::StaticClassInfo().InheritsFrom(Struct_SampleEx::StaticClassInfo()));
  EXPECT_TRUE(Array_Sample::StaticClassInfo().InheritsFrom(TROArray::StaticClassInfo()));
  EXPECT_TRUE(TROStruct::StaticClassInfo().IsAbstract());
  // An abstract class cannot be created, and asking it to create one throws.
  EXPECT_THROW(TROStruct::StaticClassInfo().Create(), Exception);
  EXPECT_EQ(Struct_SampleEx::StaticClassInfo().Create()->ClassName(), "Struct_SampleEx");
}

TEST(ComplexType, RegistryFindsClassesByNameWithoutRegardToCase) {
  testing::RegisterTestTypes();
  EXPECT_EQ(FindROClass("struct_sample"), &Struct_Sample::StaticClassInfo());
  EXPECT_EQ(FindROClass("Struct_Missing"), nullptr);
  // Registering again is harmless; the last line re-registers Struct_Other so the registry is as
  // RegisterTestTypes left it for later tests.
  RegisterROClass<Struct_Other>();  // again: harmless
  UnregisterROClass(Struct_Other::StaticClassInfo());
  EXPECT_EQ(FindROClass("Struct_Other"), nullptr);
  RegisterROClass<Struct_Other>();
}

TEST(ComplexType, CloneCopiesDeeply) {
  Struct_AllKinds a;
  a.Big = 1;
  a.Ansi = AnsiString("x");
  a.Child = std::make_unique<Struct_Sample>();
  a.Child->ExtInfo = "child";
  a.Items = std::make_unique<Array_Sample>();
  a.Items->Add().DSIndex = 7;
  // A null array slot is kept, and the clone keeps it null as well.
  a.Items->Add(nullptr);
  std::unique_ptr<TROComplexType> c = a.Clone();
  auto& b = dynamic_cast<Struct_AllKinds&>(*c);
  EXPECT_EQ(b.Big, 1);
  EXPECT_EQ(b.Ansi, AnsiString("x"));
  ASSERT_TRUE(b.Child);
  EXPECT_NE(b.Child.get(), a.Child.get());
  EXPECT_EQ(b.Child->ExtInfo, "child");
  ASSERT_EQ(b.Items->Count(), 2);
  EXPECT_EQ(b.Items->Items(0)->DSIndex, 7);
  EXPECT_EQ(b.Items->Items(1), nullptr);
  EXPECT_EQ(b.Next, nullptr);

  Struct_Other other;
  try {
    // Assigning from an unrelated class raises EConvertError, whose message names the source class
    // first and the target second.
    b.Assign(other);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a Struct_Other to a Struct_AllKinds");
  }
}

}  // namespace
}  // namespace tolvex
