// Keyed registries: a unique text key maps to an object (or a 64-bit integer) and, when the key
// has the form name=value, also to its name part. Items come from one process-wide pool
// (HashItemProvider) so that adding and removing entries allocates nothing once the pool is warm.
//
// ThHashStringList is for one thread; ThSafeHashStringList serialises every operation on its own
// re-entrant lock and may be shared. Lock order: a list's lock before the item pool's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/exception.h"
#include "support/lazy_block.h"

namespace tolvex {

// The base of objects that a list may free (DeleteByStr with bFree, DeleteAndFree,
// ObjectsFreeAndClear). Objects stored only by reference need not be freed by the list.
class TObject {
 public:
  virtual ~TObject() = default;
};

// Raised for a duplicate key or name.
class EHashStringListError : public Exception {
 public:
  using Exception::Exception;
};

struct THashItem {
  THashItem* Prior = nullptr;  // neighbours in the bucket chain, or the next free item when pooled
  THashItem* Next = nullptr;
  std::string Key;
  std::string ExtValue;
  int64_t iObject = 0;  // an object reference widened with sign, or a plain integer; 0: none
};

// The first-in first-out pool of items. Thread-safe.
class ThHashItemProvider {
 public:
  static constexpr int kGrowBy = 5000;
  explicit ThHashItemProvider(int CacheSize);
  ThHashItemProvider(const ThHashItemProvider&) = delete;
  ThHashItemProvider& operator=(const ThHashItemProvider&) = delete;
  ~ThHashItemProvider();

  // A cleared item; the free list is never empty after the call (it grows by kGrowBy items when
  // taking the last one).
  THashItem* GetInstance();
  // Clears the item, appends it to the tail of the free list and clears the caller's reference.
  void ReleaseInstance(THashItem*& aItem);

  int64_t TotalItems() const;  // items allocated in all blocks
  int64_t FreeItems() const;
  int BlockCount() const;

 private:
  struct PoolData {
    explicit PoolData(int n) : MemoryPointer(static_cast<size_t>(n)) {}
    TLazyBlock<THashItem> MemoryPointer;
    std::unique_ptr<PoolData> NextPoolData;
  };
  void AddBlock(int n);
  bool FreeListEmpty() const {
    return NowPoolBuf == nullptr && PoolDatas->MemoryPointer.Fresh() == 0;
  }

  mutable std::mutex FLock;
  std::unique_ptr<PoolData> PoolDatas;  // newest first
  // The free list is the newest block's items not yet handed out (constructed on first use),
  // then the released items, oldest first.
  THashItem* NowPoolBuf = nullptr;   // head of the released items
  THashItem* LastPoolBuf = nullptr;  // tail of the released items
  int64_t fTotal = 0;
  int64_t fFree = 0;
  int fBlocks = 0;
};

// The process-wide pool (100000 items), created and freed by the process start-up routine. A
// hash created while it does not exist allocates its items from the heap instead.
extern ThHashItemProvider* HashItemProvider;

// The hash function of the lists: over the text's UTF-16 code units as little-endian bytes,
// h := rotl(h, 5) xor each 32-bit word, then xor a remaining 16-bit unit. The text is UTF-8.
uint32_t HashOfString(std::string_view aText);

// Called for each item; set Delete to remove it.
using TForEachMethod = std::function<void(THashItem& Item, bool& Delete)>;

// One chained hash by exact key (no duplicate checks: the list makes them).
class ThStringHash {
 public:
  ThStringHash(uint32_t aHashSize, ThHashItemProvider* aProvider);
  ThStringHash(const ThStringHash&) = delete;
  ThStringHash& operator=(const ThStringHash&) = delete;
  ~ThStringHash();

  THashItem* Add(const std::string& Key, const std::string& ExtValue, int64_t iObject);
  THashItem* Find(std::string_view Key) const;
  // Removes Key; with aFree also frees its object (failures ignored). False when absent.
  bool Remove(std::string_view Key, bool aFree = false);
  void Clear();
  // aAfter runs after each call of aEnum with the item and its Delete flag, before a deleted
  // item is unlinked.
  void ForEach(const TForEachMethod& aEnum,
               const std::function<void(THashItem&, bool)>& aAfter = nullptr);
  int Count() const { return FCount; }
  uint32_t HashSize() const { return FHashSize; }
  uint32_t BucketOf(std::string_view Key) const { return HashOfString(Key) % FHashSize; }
  // Empty until the first key is added.
  const std::vector<THashItem*>& BucketHeads() const { return Buckets; }

 private:
  THashItem* NewItem();
  void FreeItem(THashItem* aItem);
  void Unlink(uint32_t bucket, THashItem* aItem);

  int FCount = 0;
  const uint32_t FHashSize;
  ThHashItemProvider* const fProvider;  // nullptr: heap items
  std::vector<THashItem*> Buckets;
};

class ThHashStringList {
 public:
  // ACount buckets (at least 1) for both hashes.
  ThHashStringList(const std::string& AName, int ACount, bool bCaseSensitive);
  ThHashStringList(const ThHashStringList&) = delete;
  ThHashStringList& operator=(const ThHashStringList&) = delete;
  // Returns the items to the pool; does not free the objects.
  virtual ~ThHashStringList();

  // Bracket several operations (re-entrant); the plain list does nothing.
  virtual void LockList() {}
  virtual void UnLockList() {}
  // Frees every stored object, then removes all keys.
  virtual void ObjectsFreeAndClear();

  // Adds a new key (an empty one is ignored). Raises EHashStringListError
  // "<name>: TMyHashedStringList 不允许重复(key: <key>)" when the key, or its name part, is taken.
  void AddObject(const std::string& S, TObject* AObject);
  // The key is the decimal text of the object's address.
  void AddObjectOnly(TObject* AObject);

  TObject* GetObjectFromStr(const std::string& S);
  int64_t GetObjectIntFromStr(const std::string& S);
  TObject* GetObjectFromName(const std::string& Name);
  bool HasKey(const std::string& S);
  bool HasNameKey(const std::string& Name);
  int GetCount();

  // Removes S; returns its object, or frees it and returns nullptr when bFree.
  TObject* DeleteByStr(const std::string& S, bool bFree);
  TObject* DeleteByObject(TObject* AObject, bool bFree);
  void Delete(const std::string& S);
  void DeleteAndFree(const std::string& S);
  void DeleteName(const std::string& Name);
  void Clear();

  void SetObjectFromStr(const std::string& S, TObject* Value);
  void SetObjectIntFromStr(const std::string& S, int64_t Value);
  void SetObjectFromName(const std::string& Name, TObject* Value);
  std::string GetValueFromStr(const std::string& S);
  std::string GetValueFromName(const std::string& Name);
  // When S exists and holds an object: re-keys it as name + separator + Value (S + separator +
  // Value when S has no name part), keeping the object.
  void SetValueFromStr(const std::string& S, const std::string& Value);
  void SetValueFromName(const std::string& Name, const std::string& Value);

  // Every key, each preceded by CR LF, bucket by bucket.
  std::string KeyInfos();
  // Runs aEnum over every item under the lock; items whose Delete it sets are removed (their
  // objects are not freed). aEnum must not wait for a thread that waits for this list.
  void ForEach(const TForEachMethod& Enum);

  char NameValueSeparator();
  void SetNameValueSeparator(char aSeparator);
  const std::string& Name() const { return FName; }
  bool CaseSensitive() const { return FCaseSensitive; }

 protected:
  std::recursive_mutex FLock;  // used by the safe variant

 private:
  class TGuard;
  std::string Fold(const std::string& S) const;
  std::string NamePart(const std::string& foldedKey) const;  // empty without separator
  void AddFolded(const std::string& key, int64_t iObject);
  void RemoveFolded(const std::string& key, bool bFree);
  void SetIntFolded(const std::string& key, int64_t value);

  const std::string FName;
  char FNameValueSeparator = '=';
  bool FDefined = false;
  ThStringHash FHash;      // by full key; ExtValue = the value part
  ThStringHash FNameHash;  // by name part; ExtValue = the full key
  const bool FCaseSensitive;
};

class ThSafeHashStringList : public ThHashStringList {
 public:
  using ThHashStringList::ThHashStringList;
  void LockList() override { FLock.lock(); }
  void UnLockList() override { FLock.unlock(); }
};

// The locale-aware upper-case form used for key folding (UTF-8 in, UTF-8 out).
std::string UpperCaseKey(std::string_view aText);

}  // namespace tolvex
