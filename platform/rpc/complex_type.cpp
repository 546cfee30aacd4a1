/*
 * Gives complex types their class information and deep copying, reads and writes structs member by
 * member, and keeps the registry that maps names to classes. A struct's DescribeMembers fills a
 * TROMemberList with pointers into the object. WriteComplex, ReadComplex and Assign each rebuild
 * that list on every call, then switch on each member's kind to cast its pointer to the right
 * type. Writing and reading both walk the members in wire order, not declared order. The registry
 * is one process-wide map behind a mutex, keyed by case-folded names.
 */
#include "platform/rpc/complex_type.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace tolvex {
namespace {

// Only ASCII A to Z are folded; every other byte, including the bytes of UTF-8 sequences, passes
// through unchanged.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Folded(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = Lower(c);
  return r;
}

struct Registry {
  std::mutex lock;
  std::map<std::string, const TROClassInfo*> classes;  // by folded name
};

// A function-local static is built on its first call, so registrations made from other files'
// static initializers find it constructed.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

// Walks the parent chain starting at this class itself and compares addresses, which relies on
// each class having exactly one static info object.
bool TROClassInfo::InheritsFrom(const TROClassInfo& ancestor) const {
  for (const TROClassInfo* c = this; c != nullptr; c = c->fParent)
    if (c == &ancestor) return true;
  return false;
}

std::unique_ptr<TROComplexType> TROClassInfo::Create() const {
  if (fCreate == nullptr) throw Exception("Cannot create an instance of abstract class " + fName);
  return fCreate();
}

const TROClassInfo& TROComplexType::StaticClassInfo() {
  // The root has no parent and no factory, so it is abstract and ends every InheritsFrom walk.
  static const TROClassInfo info("TROComplexType", nullptr, nullptr);
  return info;
}

std::unique_ptr<TROComplexType> TROComplexType::Clone() const {
  // The copy is created from the object's dynamic class info, so cloning through a base pointer
  // yields the derived type; Assign then fills in the content.
  auto copy = ClassInfo().Create();
  copy->Assign(*this);
  return copy;
}

void TROComplexType::AssignError(const TROComplexType& source) const {
  throw EConvertError("Cannot assign a " + source.ClassName() + " to a " + ClassName());
}

// ---- member lists ---------------------------------------------------------------------------

std::vector<TROMember> TROMemberList::WireOrder() const {
  // Only a copy is sorted, so the declared list stays intact. Example: members declared "b", "A",
  // "a" come out as "A", "a", "b". "A" and "a" compare equal, and the stable sort keeps "A" first
  // because it was declared first.
  std::vector<TROMember> sorted = fMembers;
  std::stable_sort(sorted.begin(), sorted.end(), [](const TROMember& a, const TROMember& b) {
    return std::lexicographical_compare(a.Name.begin(), a.Name.end(), b.Name.begin(), b.Name.end(),
                                        [](char x, char y) { return Lower(x) < Lower(y); });
  });
  return sorted;
}

TROMemberList TROStruct::Members() const {
  TROMemberList list;
  // Describing binds pointers to the members; the const callers only read through them.
  const_cast<TROStruct*>(this)->DescribeMembers(list);
  return list;
}

std::vector<std::string> TROStruct::MemberNames(bool wireOrder) const {
  // The list is rebuilt on each call; wireOrder picks the sorted copy instead of the declared one.
  const TROMemberList list = Members();
  std::vector<std::string> names;
  for (const auto& m : wireOrder ? list.WireOrder() : list.Members()) names.push_back(m.Name);
  return names;
}

void TROStruct::WriteComplex(TROSerializer& s) const {
  // ReadComplex walks the same wire order, so the members written here and the members read there
  // stay in step.
  for (const TROMember& m : Members().WireOrder()) {
    void* v = m.Value;
    switch (m.Kind) {
      case TROMemberKind::Integer:
        s.WriteInteger(m.Name, otSLong, *static_cast<int32_t*>(v));
        break;
      case TROMemberKind::Int64:
        s.WriteInt64(m.Name, *static_cast<int64_t*>(v));
        break;
      case TROMemberKind::Enumerated:
        s.WriteEnumerated(m.Name, *static_cast<int32_t*>(v));
        break;
      case TROMemberKind::Boolean:
        // Booleans travel as enumeration ordinals, 1 for true and 0 for false.
        s.WriteEnumerated(m.Name, *static_cast<bool*>(v) ? 1 : 0);
        break;
      case TROMemberKind::Double:
        s.WriteDouble(m.Name, ftDouble, *static_cast<double*>(v));
        break;
      case TROMemberKind::Currency:
        s.WriteDouble(m.Name, ftCurr, *static_cast<double*>(v));
        break;
      case TROMemberKind::DateTime:
        s.WriteDateTime(m.Name, *static_cast<TDateTime*>(v));
        break;
      case TROMemberKind::UnicodeString:
        s.WriteUnicodeString(m.Name, *static_cast<std::string*>(v));
        break;
      case TROMemberKind::WideString:
        s.WriteWideString(m.Name, *static_cast<std::string*>(v));
        break;
      case TROMemberKind::UTF8String:
        s.WriteUTF8String(m.Name, *static_cast<std::string*>(v));
        break;
      case TROMemberKind::AnsiString:
        s.WriteAnsiString(m.Name, *static_cast<AnsiString*>(v));
        break;
      case TROMemberKind::Variant:
        s.WriteVariant(m.Name, *static_cast<Variant*>(v));
        break;
      case TROMemberKind::Guid:
        s.WriteGuid(m.Name, *static_cast<std::string*>(v));
        break;
      case TROMemberKind::Struct:
        s.WriteStruct(m.Name, m.GetObject(v), *m.Class);
        break;
      case TROMemberKind::Array:
        s.WriteArray(m.Name, m.GetObject(v), *m.Class);
        break;
    }
  }
}

void TROStruct::ReadComplex(TROSerializer& s) {
  for (const TROMember& m : Members().WireOrder()) {
    void* v = m.Value;
    switch (m.Kind) {
      case TROMemberKind::Integer: {
        int64_t i = 0;
        // ReadInteger fills an int64_t, and the value is then narrowed to the 32-bit member.
        s.ReadInteger(m.Name, otSLong, i);
        *static_cast<int32_t*>(v) = static_cast<int32_t>(i);
        break;
      }
      case TROMemberKind::Int64:
        s.ReadInt64(m.Name, *static_cast<int64_t*>(v));
        break;
      case TROMemberKind::Enumerated:
        s.ReadEnumerated(m.Name, *static_cast<int32_t*>(v));
        break;
      case TROMemberKind::Boolean: {
        int32_t o = 0;
        s.ReadEnumerated(m.Name, o);
        *static_cast<bool*>(v) = o != 0;
        break;
      }
      case TROMemberKind::Double:
        s.ReadDouble(m.Name, ftDouble, *static_cast<double*>(v));
        break;
      case TROMemberKind::Currency:
        s.ReadDouble(m.Name, ftCurr, *static_cast<double*>(v));
        break;
      case TROMemberKind::DateTime:
        s.ReadDateTime(m.Name, *static_cast<TDateTime*>(v));
        break;
      case TROMemberKind::UnicodeString:
        s.ReadUnicodeString(m.Name, *static_cast<std::string*>(v));
        break;
      case TROMemberKind::WideString:
        s.ReadWideString(m.Name, *static_cast<std::string*>(v));
        break;
      case TROMemberKind::UTF8String:
        s.ReadUTF8String(m.Name, *static_cast<std::string*>(v));
        break;
      case TROMemberKind::AnsiString:
        s.ReadAnsiString(m.Name, *static_cast<AnsiString*>(v));
        break;
      case TROMemberKind::Variant:
        s.ReadVariant(m.Name, *static_cast<Variant*>(v));
        break;
      case TROMemberKind::Guid:
        s.ReadGuid(m.Name, *static_cast<std::string*>(v));
        break;
      case TROMemberKind::Struct:
      case TROMemberKind::Array: {
        std::unique_ptr<TROComplexType> o;
        if (m.Kind == TROMemberKind::Struct)
          s.ReadStruct(m.Name, *m.Class, o);
        else
          s.ReadArray(m.Name, *m.Class, o);
        // When o is null, SetObject resets the member. Otherwise it raises "Invalid class for
        // member" unless o is a T, and it takes ownership only after that check passes.
        m.SetObject(v, std::move(o));
        break;
      }
    }
  }
}

void TROStruct::Assign(const TROComplexType& source) {
  // The classes must match exactly, compared by info address, so a source of a subclass is refused
  // as well.
  if (&source.ClassInfo() != &ClassInfo()) AssignError(source);
  const auto& src = static_cast<const TROStruct&>(source);
  const TROMemberList from = src.Members();
  const TROMemberList to = Members();
  // Pairing members by index works because both objects are of the same class, so their
  // DescribeMembers add the same members in the same order.
  for (size_t i = 0; i < to.Members().size(); ++i) {
    const TROMember& f = from.Members()[i];
    const TROMember& t = to.Members()[i];
    switch (t.Kind) {
      case TROMemberKind::Integer:
      case TROMemberKind::Enumerated:
        *static_cast<int32_t*>(t.Value) = *static_cast<int32_t*>(f.Value);
        break;
      case TROMemberKind::Int64:
        *static_cast<int64_t*>(t.Value) = *static_cast<int64_t*>(f.Value);
        break;
      case TROMemberKind::Boolean:
        *static_cast<bool*>(t.Value) = *static_cast<bool*>(f.Value);
        break;
      case TROMemberKind::Double:
      case TROMemberKind::Currency:
      case TROMemberKind::DateTime:
        *static_cast<double*>(t.Value) = *static_cast<double*>(f.Value);
        break;
      case TROMemberKind::UnicodeString:
      case TROMemberKind::WideString:
      case TROMemberKind::UTF8String:
      case TROMemberKind::Guid:
        *static_cast<std::string*>(t.Value) = *static_cast<std::string*>(f.Value);
        break;
      case TROMemberKind::AnsiString:
        *static_cast<AnsiString*>(t.Value) = *static_cast<AnsiString*>(f.Value);
        break;
      case TROMemberKind::Variant:
        *static_cast<Variant*>(t.Value) = *static_cast<Variant*>(f.Value);
        break;
      case TROMemberKind::Struct:
      case TROMemberKind::Array: {
        const TROComplexType* o = f.GetObject(f.Value);
        // Nested objects are cloned, so target and source end up owning separate copies; a null
        // source member leaves the target member null.
        t.SetObject(t.Value, o ? o->Clone() : nullptr);
        break;
      }
    }
  }
}

// ---- registry -------------------------------------------------------------------------------

void RegisterROClass(const TROClassInfo& info) {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  // Registering a second class under the same folded name overwrites the earlier entry.
  r.classes[Folded(info.Name())] = &info;
}

void UnregisterROClass(const TROClassInfo& info) {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  auto it = r.classes.find(Folded(info.Name()));
  // The entry is erased only if it still points at this info, so unregistering a class that was
  // replaced leaves its replacement registered.
  if (it != r.classes.end() && it->second == &info) r.classes.erase(it);
}

const TROClassInfo* FindROClass(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  auto it = r.classes.find(Folded(name));
  return it == r.classes.end() ? nullptr : it->second;
}

}  // namespace tolvex
