// Complex types for the tests and fuzz targets of the remote-call layer: a struct shaped like the
// services' update record, a subclass, an array of it, a struct with a member of every kind, and
// an unrelated struct.
#pragma once

#include <memory>
#include <string>

#include "platform/rpc/complex_type.h"

namespace tolvex::testing {

// The update-record shape; the order of its Add calls is the declaration order that
// MemberNames(false) reports.
class Struct_Sample : public TROStruct {
 public:
  // The class name and parent given here are what StaticClassInfo's Name and InheritsFrom report
  // in the tests.
  TOLVEX_RO_CLASS(Struct_Sample, TROStruct)
  int32_t DSIndex = 0;
  Variant Delta;
  std::string KeyFieldName;
  std::string ExtInfo;
  Variant Params;
  int32_t UpdateKind = 0;

 protected:
  void DescribeMembers(TROMemberList& m) override {
    m.AddInteger("DSIndex", DSIndex);
    m.AddVariant("Delta", Delta);
    m.AddUnicodeString("KeyFieldName", KeyFieldName);
    m.AddUnicodeString("ExtInfo", ExtInfo);
    m.AddVariant("Params", Params);
    m.AddInteger("UpdateKind", UpdateKind);
  }
};

class Struct_SampleEx : public Struct_Sample {
 public:
  TOLVEX_RO_CLASS(Struct_SampleEx, Struct_Sample)
  AnsiString aNote;

 protected:
  // The base is described first so the inherited members precede aNote in declaration order;
  // leaving that call out would describe aNote alone.
  void DescribeMembers(TROMemberList& m) override {
    Struct_Sample::DescribeMembers(m);
    m.AddAnsiString("aNote", aNote);
  }
};

// Elements may be null; the clone test adds one with Add(nullptr).
class Array_Sample : public TROStructArray<Struct_Sample> {
 public:
  TOLVEX_RO_CLASS(Array_Sample, TROStructArray<Struct_Sample>)
};

// Holds one member for each Add call kind used here, including an owned struct, an array and a
// pointer to its own type.
class Struct_AllKinds : public TROStruct {
 public:
  TOLVEX_RO_CLASS(Struct_AllKinds, TROStruct)
  int64_t Big = 0;
  bool Flag = false;
  double Ratio = 0;
  double Money = 0;
  TDateTime When = 0;
  std::string Wide;
  std::string Utf8;
  AnsiString Ansi;
  std::string Id;
  int32_t Kind = 0;
  // The owned members stay null unless set, and Clone copies the pointee into a new object, as the
  // clone test checks with a different address.
  std::unique_ptr<Struct_Sample> Child;
  std::unique_ptr<Array_Sample> Items;
  std::unique_ptr<Struct_AllKinds> Next;

 protected:
  void DescribeMembers(TROMemberList& m) override {
    m.AddInt64("Big", Big);
    m.AddBoolean("Flag", Flag);
    m.AddDouble("Ratio", Ratio);
    m.AddCurrency("Money", Money);
    m.AddDateTime("When", When);
    m.AddWideString("Wide", Wide);
    m.AddUTF8String("Utf8", Utf8);
    m.AddAnsiString("Ansi", Ansi);
    m.AddGuid("Id", Id);
    m.AddEnumerated("Kind", Kind);
    m.AddStruct("Child", Child);
    m.AddArray("Items", Items);
    m.AddStruct("Next", Next);
  }
};

// Unrelated to the other structs, so it serves the failed-Assign check and the unregister and
// re-register check.
class Struct_Other : public TROStruct {
 public:
  TOLVEX_RO_CLASS(Struct_Other, TROStruct)
  int32_t X = 0;

 protected:
  void DescribeMembers(TROMemberList& m) override { m.AddInteger("X", X); }
};

// A struct whose only member is another of its kind.
class Struct_Chain : public TROStruct {
 public:
  TOLVEX_RO_CLASS(Struct_Chain, TROStruct)
  std::unique_ptr<Struct_Chain> Link;

 protected:
  // The sole member is of the struct's own type, so values nest one inside another as deep as they
  // are built.
  void DescribeMembers(TROMemberList& m) override { m.AddStruct("Link", Link); }
};

// Registers all six test types; calling it again is harmless, as the registry test shows.
inline void RegisterTestTypes() {
  RegisterROClass<Struct_Chain>();
  RegisterROClass<Struct_Sample>();
  RegisterROClass<Struct_SampleEx>();
  RegisterROClass<Array_Sample>();
  RegisterROClass<Struct_AllKinds>();
  RegisterROClass<Struct_Other>();
}

}  // namespace tolvex::testing
