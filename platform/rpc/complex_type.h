// Complex types of the remote services: structs and arrays that travel as parameters, the class
// information that names them on the wire, and the registry that creates them by class name.
//
// Adding a struct type:
//
//   class Struct_Test : public TROStruct {
//    public:
//     TOLVEX_RO_CLASS(Struct_Test, TROStruct)
//     std::string Name;
//     int32_t Count = 0;
//    protected:
//     void DescribeMembers(TROMemberList& m) override {  // declared order
//       m.AddUnicodeString("Name", Name);
//       m.AddInteger("Count", Count);
//     }
//   };
//   class Array_Test : public TROStructArray<Struct_Test> {
//    public:
//     TOLVEX_RO_CLASS(Array_Test, TROStructArray<Struct_Test>)
//   };
//   RegisterROClass<Struct_Test>();  // once, before the first read (start-up)
//
// Structs are written and read with their members sorted by name without regard to case (the
// order the message's serializer asks for), not in declared order. Objects own their members,
// arrays own their items. Not synchronised; the registry is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/exception.h"
#include "platform/rpc/variant.h"
#include "platform/text/ansi_string.h"
#include "platform/text/date_time.h"

namespace tolvex {

class TROComplexType;
class TROSerializer;

using TROCreateFn = std::unique_ptr<TROComplexType> (*)();

// The name, ancestor and factory of one complex-type class. Instances are static (one per class)
// and live for the whole process.
class TROClassInfo {
 public:
  TROClassInfo(std::string name, const TROClassInfo* parent, TROCreateFn create)
      : fName(std::move(name)), fParent(parent), fCreate(create) {}
  TROClassInfo(const TROClassInfo&) = delete;
  TROClassInfo& operator=(const TROClassInfo&) = delete;

  const std::string& Name() const { return fName; }
  const TROClassInfo* Parent() const { return fParent; }
  bool IsAbstract() const { return fCreate == nullptr; }
  // This class or one of its ancestors is `ancestor`.
  bool InheritsFrom(const TROClassInfo& ancestor) const;
  // A new default object; raises Exception "Cannot create an instance of abstract class <name>".
  std::unique_ptr<TROComplexType> Create() const;

 private:
  std::string fName;
  const TROClassInfo* fParent;
  TROCreateFn fCreate;
};

// Declares the class information of a concrete complex type (inside the class body, public).
#define TOLVEX_RO_CLASS(Name, Parent)                                                            \
  static const ::tolvex::TROClassInfo& StaticClassInfo() {                                       \
    static const ::tolvex::TROClassInfo info(                                                    \
        #Name, &Parent::StaticClassInfo(),                                                       \
        []() -> std::unique_ptr<::tolvex::TROComplexType> { return std::make_unique<Name>(); }); \
    return info;                                                                                 \
  }                                                                                              \
  const ::tolvex::TROClassInfo& ClassInfo() const override {                                     \
    return StaticClassInfo();                                                                    \
  }

// The same for an abstract intermediate class (no factory).
#define TOLVEX_RO_ABSTRACT_CLASS(Name, Parent)                                            \
  static const ::tolvex::TROClassInfo& StaticClassInfo() {                                \
    static const ::tolvex::TROClassInfo info(#Name, &Parent::StaticClassInfo(), nullptr); \
    return info;                                                                          \
  }                                                                                       \
  const ::tolvex::TROClassInfo& ClassInfo() const override {                              \
    return StaticClassInfo();                                                             \
  }

// Base of every struct and array of the services.
class TROComplexType {
 public:
  TROComplexType() = default;
  TROComplexType(const TROComplexType&) = delete;
  TROComplexType& operator=(const TROComplexType&) = delete;
  virtual ~TROComplexType() = default;

  static const TROClassInfo& StaticClassInfo();
  virtual const TROClassInfo& ClassInfo() const = 0;
  const std::string& ClassName() const { return ClassInfo().Name(); }
  bool InheritsFrom(const TROClassInfo& ancestor) const {
    return ClassInfo().InheritsFrom(ancestor);
  }

  // The content (without presence byte or class name, which the serializer handles).
  virtual void WriteComplex(TROSerializer& serializer) const = 0;
  virtual void ReadComplex(TROSerializer& serializer) = 0;
  // Deep copy from an object of the same class; raises EConvertError
  // "Cannot assign a <source class> to a <this class>" otherwise.
  virtual void Assign(const TROComplexType& source) = 0;
  // A new object of the same class with the same content.
  std::unique_ptr<TROComplexType> Clone() const;

 protected:
  [[noreturn]] void AssignError(const TROComplexType& source) const;
};

// ---- structs --------------------------------------------------------------------------------

enum class TROMemberKind {
  Integer,        // int32_t
  Int64,          // int64_t
  Enumerated,     // int32_t ordinal
  Boolean,        // bool, travels as an enumeration
  Double,         // double
  Currency,       // double, travels as int64 x 10000
  DateTime,       // TDateTime
  UnicodeString,  // std::string UTF-8, travels as UTF-16
  WideString,     // std::string UTF-8, travels as UTF-16
  UTF8String,     // std::string UTF-8
  AnsiString,     // AnsiString
  Variant,        // Variant
  Guid,           // std::string braced GUID text
  Struct,         // std::unique_ptr<T>, T a struct
  Array,          // std::unique_ptr<T>, T an array
};

struct TROMember {
  std::string Name;
  TROMemberKind Kind;
  void* Value;                          // the member inside its object
  const TROClassInfo* Class = nullptr;  // Struct and Array: the declared class
  // Struct and Array: read and replace the owning pointer.
  const TROComplexType* (*GetObject)(void* value) = nullptr;
  void (*SetObject)(void* value, std::unique_ptr<TROComplexType> object) = nullptr;
};

// The members of one struct object, collected by its DescribeMembers in declared order.
class TROMemberList {
 public:
  void AddInteger(std::string name, int32_t& v) {
    Add(std::move(name), TROMemberKind::Integer, &v);
  }
  void AddInt64(std::string name, int64_t& v) { Add(std::move(name), TROMemberKind::Int64, &v); }
  void AddEnumerated(std::string name, int32_t& v) {
    Add(std::move(name), TROMemberKind::Enumerated, &v);
  }
  void AddBoolean(std::string name, bool& v) { Add(std::move(name), TROMemberKind::Boolean, &v); }
  void AddDouble(std::string name, double& v) { Add(std::move(name), TROMemberKind::Double, &v); }
  void AddCurrency(std::string name, double& v) {
    Add(std::move(name), TROMemberKind::Currency, &v);
  }
  void AddDateTime(std::string name, TDateTime& v) {
    Add(std::move(name), TROMemberKind::DateTime, &v);
  }
  void AddUnicodeString(std::string name, std::string& v) {
    Add(std::move(name), TROMemberKind::UnicodeString, &v);
  }
  void AddWideString(std::string name, std::string& v) {
    Add(std::move(name), TROMemberKind::WideString, &v);
  }
  void AddUTF8String(std::string name, std::string& v) {
    Add(std::move(name), TROMemberKind::UTF8String, &v);
  }
  void AddAnsiString(std::string name, tolvex::AnsiString& v) {
    Add(std::move(name), TROMemberKind::AnsiString, &v);
  }
  void AddVariant(std::string name, tolvex::Variant& v) {
    Add(std::move(name), TROMemberKind::Variant, &v);
  }
  void AddGuid(std::string name, std::string& v) { Add(std::move(name), TROMemberKind::Guid, &v); }
  template <class T>
  void AddStruct(std::string name, std::unique_ptr<T>& v) {
    AddObject<T>(std::move(name), TROMemberKind::Struct, v);
  }
  template <class T>
  void AddArray(std::string name, std::unique_ptr<T>& v) {
    AddObject<T>(std::move(name), TROMemberKind::Array, v);
  }

  const std::vector<TROMember>& Members() const { return fMembers; }
  // The members sorted by name without regard to case (stable).
  std::vector<TROMember> WireOrder() const;

 private:
  void Add(std::string name, TROMemberKind kind, void* value) {
    fMembers.push_back(TROMember{std::move(name), kind, value});
  }
  template <class T>
  void AddObject(std::string name, TROMemberKind kind, std::unique_ptr<T>& v) {
    TROMember m{std::move(name), kind, &v, &T::StaticClassInfo()};
    m.GetObject = [](void* p) -> const TROComplexType* {
      return static_cast<std::unique_ptr<T>*>(p)->get();
    };
    m.SetObject = [](void* p, std::unique_ptr<TROComplexType> o) {
      auto& slot = *static_cast<std::unique_ptr<T>*>(p);
      if (!o) {
        slot.reset();
        return;
      }
      T* typed = dynamic_cast<T*>(o.get());
      if (typed == nullptr) throw Exception("Invalid class for member: " + o->ClassName());
      o.release();
      slot.reset(typed);
    };
    fMembers.push_back(std::move(m));
  }

  std::vector<TROMember> fMembers;
};

// Base of structs: members described once, written, read, copied and compared from that list.
class TROStruct : public TROComplexType {
 public:
  TOLVEX_RO_ABSTRACT_CLASS(TROStruct, TROComplexType)

  void WriteComplex(TROSerializer& serializer) const override;
  void ReadComplex(TROSerializer& serializer) override;
  void Assign(const TROComplexType& source) override;
  // Member names in declared order, or in wire order.
  std::vector<std::string> MemberNames(bool wireOrder) const;

 protected:
  // Adds every member in declared order.
  virtual void DescribeMembers(TROMemberList& members) = 0;

 private:
  TROMemberList Members() const;
};

// ---- arrays ---------------------------------------------------------------------------------

// Base of arrays. The serializer writes and reads the element count; the array writes and reads
// its items.
class TROArray : public TROComplexType {
 public:
  TOLVEX_RO_ABSTRACT_CLASS(TROArray, TROComplexType)

  virtual int32_t Count() const = 0;
  virtual void Clear() = 0;
  virtual void WriteItems(TROSerializer& serializer) const = 0;
  // Replaces the content by `count` items read from the serializer.
  virtual void ReadItems(TROSerializer& serializer, int32_t count) = 0;

  void WriteComplex(TROSerializer& serializer) const override { WriteItems(serializer); }
  void ReadComplex(TROSerializer& serializer) override { ReadItems(serializer, Count()); }
};

// An array of struct objects of class T (items may be nil), owning them.
template <class T>
class TROStructArray : public TROArray {
 public:
  int32_t Count() const override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  T* Items(int32_t index) const { return fItems.at(static_cast<size_t>(index)).get(); }
  T& Add() {
    fItems.push_back(std::make_unique<T>());
    return *fItems.back();
  }
  void Add(std::unique_ptr<T> item) { fItems.push_back(std::move(item)); }
  void Delete(int32_t index) { fItems.erase(fItems.begin() + index); }
  std::vector<std::unique_ptr<T>>& ItemsVector() { return fItems; }
  const std::vector<std::unique_ptr<T>>& ItemsVector() const { return fItems; }

  void WriteItems(TROSerializer& serializer) const override;
  void ReadItems(TROSerializer& serializer, int32_t count) override;
  void Assign(const TROComplexType& source) override {
    if (&source.ClassInfo() != &ClassInfo()) AssignError(source);
    const auto& src = static_cast<const TROStructArray<T>&>(source);
    std::vector<std::unique_ptr<T>> items;
    items.reserve(src.fItems.size());
    for (const auto& it : src.fItems) {
      if (!it) {
        items.emplace_back();
        continue;
      }
      auto copy = std::make_unique<T>();
      copy->Assign(*it);
      items.push_back(std::move(copy));
    }
    fItems = std::move(items);
  }

 private:
  std::vector<std::unique_ptr<T>> fItems;
};

// ---- registry -------------------------------------------------------------------------------

// Registers a concrete class under its name (names compare without regard to case); registering
// a name again replaces the entry. Thread-safe.
void RegisterROClass(const TROClassInfo& info);
template <class T>
void RegisterROClass() {
  RegisterROClass(T::StaticClassInfo());
}
void UnregisterROClass(const TROClassInfo& info);
// The registered class of that name, or nullptr.
const TROClassInfo* FindROClass(std::string_view name);

}  // namespace tolvex

#include "platform/rpc/serializer.h"

namespace tolvex {

template <class T>
void TROStructArray<T>::WriteItems(TROSerializer& serializer) const {
  for (size_t i = 0; i < fItems.size(); ++i)
    serializer.WriteStruct("", fItems[i].get(), T::StaticClassInfo(), static_cast<int32_t>(i));
}

template <class T>
void TROStructArray<T>::ReadItems(TROSerializer& serializer, int32_t count) {
  fItems.clear();
  for (int32_t i = 0; i < count; ++i) {
    std::unique_ptr<TROComplexType> o;
    serializer.ReadStruct("", T::StaticClassInfo(), o, i);
    T* typed = dynamic_cast<T*>(o.get());
    if (o && typed == nullptr) throw Exception("Invalid class for array item: " + o->ClassName());
    o.release();
    fItems.emplace_back(typed);
  }
}

}  // namespace tolvex
