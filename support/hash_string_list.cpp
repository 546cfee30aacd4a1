/*
 * Keeps string-keyed lists of object pointers. ThHashStringList indexes each entry by its whole
 * key in FHash and, when the key has the form name, separator, value, also by its name in
 * FNameHash, whose ExtValue leads back to the whole key. Both tables are chained ThStringHash
 * tables whose buckets are picked by HashOfString, which hashes the text as UTF-16 code units. A
 * case-insensitive list folds every key with UpperCaseKey before it reaches a table. Items come
 * from the shared ThHashItemProvider pool when one is set, else from the heap, and table work runs
 * under the list lock.
 */
#include "support/hash_string_list.h"

#include <bit>

#include "platform/text/ansi_string.h"
#include "platform/text/case_map.h"
#include "support/log.h"

namespace tolvex {

// Null until assigned; a list built while it is null takes its items from the heap for its whole
// life, since each ThStringHash keeps the provider it was constructed with.
ThHashItemProvider* HashItemProvider = nullptr;

// ---------------------------------------------------------------------------------------------
// Text helpers

namespace {

// Decodes one code point of UTF-8 at s[i], advancing i; malformed input gives U+FFFD.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte gives the length: 0xC0–0xDF two bytes, 0xE0–0xEF three, 0xF0–0xF7 four; a stray
  // continuation byte (0x80–0xBF) gets length 0.
  int len = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // Bytes from 0xF8 up fall into the three-byte arm above, so they are turned away here.
  if (len == 0 || (c >= 0xF8)) {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text advances only one byte, so each of its remaining
  // bytes is read again and gives its own U+FFFD.
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits: 0x7F >> 2 = 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    // Advancing one byte means the byte that broke the sequence is decoded afresh on the next
    // call.
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp > 0x10FFFF ? 0xFFFD : cp;
}

// Feeds UTF-16 code units into the hash two at a time.
struct THashState {
  uint32_t h = 0;
  uint32_t pending = 0;
  bool have = false;
  // The first unit of a pair waits in pending and the second goes into the high 16 bits; from h =
  // 0, units 0x41 then 0x42 give h = 0x00420041.
  void Unit(uint32_t u) {
    if (!have) {
      pending = u;
      have = true;
    } else {
      h = std::rotl(h, 5) ^ (pending | (u << 16));
      have = false;
    }
  }
};

}  // namespace

// ASCII letters shift by 32; other code points are decoded, folded by UpperCaseOf and written back
// as UTF-8, with malformed bytes decoded as U+FFFD first.
std::string UpperCaseKey(std::string_view aText) {
  // Keys are nearly always ASCII (ids, names): fold those in place.
  std::string out(aText);
  size_t i = 0;
  for (; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c >= 0x80) break;
    if (c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 32);
  }
  // All ASCII: the folded copy is the result, e.g. "abc1" becomes "ABC1".
  if (i == out.size()) return out;
  // Keeps the already folded ASCII prefix and goes on from the first non-ASCII byte, reading from
  // aText since out was cut there.
  out.resize(i);
  while (i < aText.size()) {
    unsigned char c = static_cast<unsigned char>(aText[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      ++i;
      continue;
    }
    char32_t cp = DecodeUtf8(aText, i);
    AppendUtf8(UpperCaseOf(cp), out);
  }
  return out;
}

// Each pair of UTF-16 units becomes one 32-bit word, low unit first, mixed in as h = rotl(h, 5)
// xor word. Code points from U+10000 are split into surrogates first. Byte-different keys give
// unrelated buckets, so case-insensitive lists must fold before hashing.
uint32_t HashOfString(std::string_view s) {
  THashState st;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Two ASCII characters at once are one 32-bit word of UTF-16.
      if (!st.have && i + 1 < n && static_cast<unsigned char>(s[i + 1]) < 0x80) {
        // Taken only with no unit pending, so the result equals two Unit calls: "AB" gives
        // 0x00420041.
        st.h = std::rotl(st.h, 5) ^
               (uint32_t(c) | (uint32_t(static_cast<unsigned char>(s[i + 1])) << 16));
        i += 2;
      } else {
        st.Unit(c);
        ++i;
      }
      continue;
    }
    char32_t cp = DecodeUtf8(s, i);
    // For U+1F600, minus 0x10000 leaves 0xF600, giving units 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      st.Unit(0xD800 + (cp >> 10));
      st.Unit(0xDC00 + (cp & 0x3FF));
    } else {
      st.Unit(cp);
    }
  }
  // An odd number of units leaves one pending, mixed in alone: "A" gives 0x41.
  if (st.have) st.h = std::rotl(st.h, 5) ^ st.pending;
  return st.h;
}

// ---------------------------------------------------------------------------------------------
// ThHashItemProvider

ThHashItemProvider::ThHashItemProvider(int CacheSize) {
  // A block always exists, even an empty one, so GetInstance can read the newest block's fresh
  // count without a null check.
  AddBlock(CacheSize > 0 ? CacheSize : 0);
  if (CacheSize <= 0) fBlocks = 0;  // the empty stand-in block is not one of the pool's blocks
}

// Unlinks blocks one at a time, so a long chain is freed without nested destructor calls.
ThHashItemProvider::~ThHashItemProvider() {
  while (PoolDatas) PoolDatas = std::move(PoolDatas->NextPoolData);
}

// The new block becomes the head, the only block GetInstance takes fresh items from; fBlocks
// counts it, which the constructor undoes for an empty first block.
void ThHashItemProvider::AddBlock(int n) {
  // The block's memory is not touched here: items are constructed when first handed out.
  auto node = std::make_unique<PoolData>(n);
  node->NextPoolData = std::move(PoolDatas);
  PoolDatas = std::move(node);
  fTotal += n;
  fFree += n;
  ++fBlocks;
}

// Fresh items of the newest block go first, then released items oldest first. Growing after a take
// leaves the next caller a non-empty free list.
THashItem* ThHashItemProvider::GetInstance() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FreeListEmpty()) AddBlock(kGrowBy);  // only for a pool created empty
  THashItem* item;
  if (PoolDatas->MemoryPointer.Fresh() > 0) {
    item = PoolDatas->MemoryPointer.TakeFresh();
  } else {
    item = NowPoolBuf;
    NowPoolBuf = item->Next;
    // Taking the last released item clears the tail too, so the next release starts the list
    // afresh.
    if (NowPoolBuf == nullptr) LastPoolBuf = nullptr;
    // Released items are already clear but for the link.
    item->Next = nullptr;
    item->Prior = nullptr;
  }
  --fFree;
  if (FreeListEmpty()) AddBlock(kGrowBy);
  return item;
}

// Swapping with empty strings gives back the texts' buffers, which clear() would keep. The item is
// the caller's alone until linked in, and its iObject is zeroed, never freed.
void ThHashItemProvider::ReleaseInstance(THashItem*& aItem) {
  if (aItem == nullptr) return;
  THashItem* item = aItem;
  aItem = nullptr;
  // Release the texts' memory outside the lock.
  std::string().swap(item->Key);
  std::string().swap(item->ExtValue);
  item->iObject = 0;
  item->Prior = nullptr;
  item->Next = nullptr;
  std::lock_guard<std::mutex> lock(FLock);
  // Appended at the tail, keeping the free list first in, first out.
  if (LastPoolBuf != nullptr)
    LastPoolBuf->Next = item;
  else
    NowPoolBuf = item;
  LastPoolBuf = item;
  ++fFree;
}

int64_t ThHashItemProvider::TotalItems() const {
  std::lock_guard<std::mutex> lock(FLock);
  return fTotal;
}
int64_t ThHashItemProvider::FreeItems() const {
  std::lock_guard<std::mutex> lock(FLock);
  return fFree;
}
int ThHashItemProvider::BlockCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return fBlocks;
}

// ---------------------------------------------------------------------------------------------
// ThStringHash

namespace {
// iObject holds an object pointer as an integer, 0 meaning none; it is deleted through TObject.
void FreeObject(int64_t iObject) {
  if (iObject == 0) return;
  try {
    delete reinterpret_cast<TObject*>(static_cast<intptr_t>(iObject));
  } catch (...) {
    // A destructor that raises must not stop the list from freeing the rest.
    LogCaught("hashed list: freeing an object");
  }
}
}  // namespace

// The buckets are made with the first key: a list that stays empty (a name hash without names,
// a process's list it never uses) costs no zeroed pages.
ThStringHash::ThStringHash(uint32_t aHashSize, ThHashItemProvider* aProvider)
    : FHashSize(aHashSize == 0 ? 1 : aHashSize), fProvider(aProvider) {}

// Returns the items to their source but never deletes the stored objects.
ThStringHash::~ThStringHash() {
  Clear();
}

// FreeItem tests the same fProvider, so an item goes back to the source it came from.
THashItem* ThStringHash::NewItem() {
  return fProvider != nullptr ? fProvider->GetInstance() : new THashItem();
}

void ThStringHash::FreeItem(THashItem* aItem) {
  if (fProvider != nullptr)
    fProvider->ReleaseInstance(aItem);
  else
    delete aItem;
}

// Looks for no existing key; callers check first. New items go to the chain head: hash 0x00420041
// ("AB") with 10 buckets lands in bucket 4325441 % 10 = 1.
THashItem* ThStringHash::Add(const std::string& Key, const std::string& ExtValue, int64_t iObject) {
  if (Buckets.empty()) Buckets.assign(FHashSize, nullptr);
  THashItem* item = NewItem();
  item->Key = Key;
  item->ExtValue = ExtValue;
  item->iObject = iObject;
  THashItem*& head = Buckets[HashOfString(Key) % FHashSize];
  item->Next = head;
  item->Prior = nullptr;
  if (head != nullptr) head->Prior = item;
  head = item;
  ++FCount;
  return item;
}

// Compares bytes exactly, so callers pass keys already folded; a table with no buckets yet holds
// no keys.
THashItem* ThStringHash::Find(std::string_view Key) const {
  if (Buckets.empty()) return nullptr;
  for (THashItem* p = Buckets[HashOfString(Key) % FHashSize]; p != nullptr; p = p->Next)
    if (p->Key == Key) return p;
  return nullptr;
}

// A null Prior marks the chain head, whose removal moves the bucket slot to the next item. The
// item is neither freed nor cleared.
void ThStringHash::Unlink(uint32_t bucket, THashItem* aItem) {
  if (aItem->Prior == nullptr) {
    Buckets[bucket] = aItem->Next;
    if (aItem->Next != nullptr) aItem->Next->Prior = nullptr;
  } else {
    aItem->Prior->Next = aItem->Next;
    if (aItem->Next != nullptr) aItem->Next->Prior = aItem->Prior;
  }
  --FCount;
}

// Removes the first match in the chain; aFree also deletes its object.
bool ThStringHash::Remove(std::string_view Key, bool aFree) {
  if (Buckets.empty()) return false;
  uint32_t bucket = HashOfString(Key) % FHashSize;
  THashItem* p = Buckets[bucket];
  while (p != nullptr && p->Key != Key) p = p->Next;
  if (p == nullptr) return false;
  Unlink(bucket, p);
  int64_t object = p->iObject;
  FreeItem(p);
  // Freed only once unlinked, so an object whose destructor looks itself up finds nothing.
  if (aFree) FreeObject(object);
  return true;
}

// Frees the items but not their objects; the bucket array stays allocated.
void ThStringHash::Clear() {
  for (THashItem*& head : Buckets) {
    THashItem* p = head;
    head = nullptr;
    while (p != nullptr) {
      THashItem* next = p->Next;
      FreeItem(p);
      p = next;
    }
  }
  FCount = 0;
}

// Next is read before the callbacks run, so Enum may mark the current item for deletion and aAfter
// still sees it before it is freed. Deleted items' objects are not freed.
void ThStringHash::ForEach(const TForEachMethod& aEnum,
                           const std::function<void(THashItem&, bool)>& aAfter) {
  // Without Enum nothing is visited, aAfter included.
  if (!aEnum) return;
  for (uint32_t b = 0; b < Buckets.size(); ++b) {
    THashItem* p = Buckets[b];
    while (p != nullptr) {
      THashItem* next = p->Next;
      bool del = false;
      aEnum(*p, del);
      if (aAfter) aAfter(*p, del);
      if (del) {
        Unlink(b, p);
        FreeItem(p);
      }
      p = next;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// ThHashStringList

class ThHashStringList::TGuard {
 public:
  // Unlocks on scope exit, so the duplicate-key exception from AddFolded leaves the list unlocked.
  explicit TGuard(ThHashStringList& l) : fList(l) { fList.LockList(); }
  ~TGuard() { fList.UnLockList(); }
  TGuard(const TGuard&) = delete;
  TGuard& operator=(const TGuard&) = delete;

 private:
  ThHashStringList& fList;
};

// Both tables share the provider current at construction; a count below 1 becomes one bucket.
ThHashStringList::ThHashStringList(const std::string& AName, int ACount, bool bCaseSensitive)
    : FName(AName),
      FHash(static_cast<uint32_t>(ACount < 1 ? 1 : ACount), HashItemProvider),
      FNameHash(static_cast<uint32_t>(ACount < 1 ? 1 : ACount), HashItemProvider),
      FCaseSensitive(bCaseSensitive) {}

ThHashStringList::~ThHashStringList() = default;

// Every entry point folds before touching a table, so stored keys and lookups agree in case.
std::string ThHashStringList::Fold(const std::string& S) const {
  return FCaseSensitive ? S : UpperCaseKey(S);
}

// Text before the first separator; empty when there is none or it starts the key, as in "=x".
std::string ThHashStringList::NamePart(const std::string& key) const {
  size_t pos = key.find(FNameValueSeparator);
  return pos == std::string::npos ? std::string() : key.substr(0, pos);
}

// With separator '=', key "ID=7" goes into FHash with ExtValue "7" and into FNameHash as "ID" with
// ExtValue "ID=7". Both duplicate checks run before either Add, so a throw leaves both tables
// unchanged.
void ThHashStringList::AddFolded(const std::string& key, int64_t iObject) {
  size_t pos = key.find(FNameValueSeparator);
  std::string name, value;
  if (pos != std::string::npos) {
    name = key.substr(0, pos);
    value = key.substr(pos + 1);
  }
  const char* kDuplicate = "TMyHashedStringList 不允许重复";
  if (FHash.Find(key) != nullptr)
    throw EHashStringListError(FName + ": " + kDuplicate + "(key: " + key + ")");
  if (!name.empty() && FNameHash.Find(name) != nullptr)
    throw EHashStringListError(FName + ": " + kDuplicate + "(key: " + name + ")");
  FHash.Add(key, value, iObject);
  if (!name.empty()) FNameHash.Add(name, key, iObject);
}

// The name entry holds the same pointer, so it is removed without freeing, deleting the object at
// most once.
void ThHashStringList::RemoveFolded(const std::string& key, bool bFree) {
  if (!FHash.Remove(key, bFree)) return;
  std::string name = NamePart(key);
  if (!name.empty()) FNameHash.Remove(name, false);
}

void ThHashStringList::AddObject(const std::string& S, TObject* AObject) {
  // An empty key is ignored without error.
  if (S.empty()) return;
  TGuard guard(*this);
  AddFolded(Fold(S), reinterpret_cast<intptr_t>(AObject));
}

// Keys the object by its address in decimal; DeleteByObject builds the same key.
void ThHashStringList::AddObjectOnly(TObject* AObject) {
  AddObject(std::to_string(reinterpret_cast<uintptr_t>(AObject)), AObject);
}

TObject* ThHashStringList::GetObjectFromStr(const std::string& S) {
  return reinterpret_cast<TObject*>(static_cast<intptr_t>(GetObjectIntFromStr(S)));
}

// Returns 0 for a missing key.
int64_t ThHashStringList::GetObjectIntFromStr(const std::string& S) {
  std::string key = Fold(S);
  TGuard guard(*this);
  THashItem* item = FHash.Find(key);
  return item != nullptr ? item->iObject : 0;
}

TObject* ThHashStringList::GetObjectFromName(const std::string& Name) {
  std::string name = Fold(Name);
  TGuard guard(*this);
  THashItem* item = FNameHash.Find(name);
  return item != nullptr ? reinterpret_cast<TObject*>(static_cast<intptr_t>(item->iObject))
                         : nullptr;
}

bool ThHashStringList::HasKey(const std::string& S) {
  std::string key = Fold(S);
  TGuard guard(*this);
  return FHash.Find(key) != nullptr;
}

bool ThHashStringList::HasNameKey(const std::string& Name) {
  std::string name = Fold(Name);
  TGuard guard(*this);
  return FNameHash.Find(name) != nullptr;
}

int ThHashStringList::GetCount() {
  TGuard guard(*this);
  return FHash.Count();
}

// Reads the object before removal, removes both entries without freeing, then frees it once
// unlinked; a freed object comes back as null.
TObject* ThHashStringList::DeleteByStr(const std::string& S, bool bFree) {
  std::string key = Fold(S);
  TGuard guard(*this);
  THashItem* item = FHash.Find(key);
  if (item == nullptr) return nullptr;
  auto* object = reinterpret_cast<TObject*>(static_cast<intptr_t>(item->iObject));
  RemoveFolded(key, false);
  if (bFree) {
    FreeObject(reinterpret_cast<intptr_t>(object));
    return nullptr;
  }
  return object;
}

TObject* ThHashStringList::DeleteByObject(TObject* AObject, bool bFree) {
  return DeleteByStr(std::to_string(reinterpret_cast<uintptr_t>(AObject)), bFree);
}

void ThHashStringList::Delete(const std::string& S) {
  std::string key = Fold(S);
  TGuard guard(*this);
  RemoveFolded(key, false);
}

void ThHashStringList::DeleteAndFree(const std::string& S) {
  std::string key = Fold(S);
  TGuard guard(*this);
  RemoveFolded(key, true);
}

// The name entry's ExtValue is the full key, through which both entries are removed; it is copied
// first, since removal hands the item holding it back to the pool.
void ThHashStringList::DeleteName(const std::string& Name) {
  std::string name = Fold(Name);
  TGuard guard(*this);
  THashItem* item = FNameHash.Find(name);
  if (item == nullptr) return;
  std::string key = item->ExtValue;
  RemoveFolded(key, false);
}

void ThHashStringList::Clear() {
  TGuard guard(*this);
  FHash.Clear();
  FNameHash.Clear();
}

void ThHashStringList::ObjectsFreeAndClear() {
  TGuard guard(*this);
  // Empty the list first, then free: an object whose destructor removes itself from this list
  // then finds nothing instead of changing the chains under the walk.
  std::vector<int64_t> objects;
  objects.reserve(static_cast<size_t>(FHash.Count()));
  // Only FHash is walked: the name entry holds the same pointer, so collecting both would delete
  // objects twice.
  FHash.ForEach([&](THashItem& item, bool&) {
    if (item.iObject != 0) objects.push_back(item.iObject);
    item.iObject = 0;
  });
  FHash.Clear();
  FNameHash.Clear();
  for (int64_t object : objects) FreeObject(object);
}

// Writes both entries of a key, so FHash and FNameHash keep the same pointer.
void ThHashStringList::SetIntFolded(const std::string& key, int64_t value) {
  THashItem* item = FHash.Find(key);
  if (item != nullptr) item->iObject = value;
  std::string name = NamePart(key);
  if (!name.empty()) {
    THashItem* named = FNameHash.Find(name);
    if (named != nullptr) named->iObject = value;
  }
}

void ThHashStringList::SetObjectFromStr(const std::string& S, TObject* Value) {
  SetObjectIntFromStr(S, reinterpret_cast<intptr_t>(Value));
}

void ThHashStringList::SetObjectIntFromStr(const std::string& S, int64_t Value) {
  std::string key = Fold(S);
  TGuard guard(*this);
  SetIntFolded(key, Value);
}

void ThHashStringList::SetObjectFromName(const std::string& Name, TObject* Value) {
  std::string name = Fold(Name);
  TGuard guard(*this);
  THashItem* item = FNameHash.Find(name);
  if (item == nullptr) return;
  std::string key = item->ExtValue;
  SetIntFolded(key, reinterpret_cast<intptr_t>(Value));
}

std::string ThHashStringList::GetValueFromStr(const std::string& S) {
  std::string key = Fold(S);
  TGuard guard(*this);
  THashItem* item = FHash.Find(key);
  return item != nullptr ? item->ExtValue : std::string();
}

// Name to full key through FNameHash, then that key's value part from FHash.
std::string ThHashStringList::GetValueFromName(const std::string& Name) {
  std::string name = Fold(Name);
  TGuard guard(*this);
  THashItem* named = FNameHash.Find(name);
  if (named == nullptr) return {};
  THashItem* item = FHash.Find(named->ExtValue);
  return item != nullptr ? item->ExtValue : std::string();
}

// Entries without an object are left as they are. Changing the value changes the key: "ID=7" with
// Value "8" becomes "ID=8", and "ABC" with no separator becomes "ABC=8".
void ThHashStringList::SetValueFromStr(const std::string& S, const std::string& Value) {
  std::string key = Fold(S);
  TGuard guard(*this);
  THashItem* item = FHash.Find(key);
  if (item == nullptr || item->iObject == 0) return;
  int64_t object = item->iObject;
  std::string name = NamePart(key);
  std::string newKey = (name.empty() ? key : name) + FNameValueSeparator + Value;
  // The old entries go first, so the name is free for the new key.
  RemoveFolded(key, false);
  try {
    // The new key is folded whole, so in a case-insensitive list the value is upper-cased too.
    AddFolded(Fold(newKey), object);
  } catch (...) {
    // The new key is taken: keep the entry under its old key rather than lose the object.
    AddFolded(key, object);
    throw;
  }
}

// Reaches the entry through its name and re-keys it by its full key.
void ThHashStringList::SetValueFromName(const std::string& Name, const std::string& Value) {
  std::string name = Fold(Name);
  TGuard guard(*this);
  THashItem* named = FNameHash.Find(name);
  if (named == nullptr) return;
  std::string key = named->ExtValue;
  SetValueFromStr(key, Value);
}

// Keys in bucket order, each preceded by CR LF, so the text starts with a line break.
std::string ThHashStringList::KeyInfos() {
  TGuard guard(*this);
  std::string out;
  for (THashItem* head : FHash.BucketHeads())
    for (THashItem* p = head; p != nullptr; p = p->Next) out += "\r\n" + p->Key;
  return out;
}

void ThHashStringList::ForEach(const TForEachMethod& Enum) {
  TGuard guard(*this);
  // Items that Enum deletes lose their name entry as well; their objects are not freed.
  FHash.ForEach(Enum, [this](THashItem& item, bool deleted) {
    if (!deleted) return;
    std::string name = NamePart(item.Key);
    if (!name.empty()) FNameHash.Remove(name, false);
  });
}

// With no separator set, '=' is fixed as the separator on first read.
char ThHashStringList::NameValueSeparator() {
  TGuard guard(*this);
  if (!FDefined) {
    FNameValueSeparator = '=';
    FDefined = true;
  }
  return FNameValueSeparator;
}

// Entries already added are not split again with the new separator.
void ThHashStringList::SetNameValueSeparator(char aSeparator) {
  TGuard guard(*this);
  FNameValueSeparator = aSeparator;
  FDefined = true;
}

}  // namespace tolvex
