/*
 * Checks the string hash, the shared pool of hash items and the hashed string lists built on them.
 * A list files each key in one hash and, when the key has a name=value form, also files the name
 * in a second hash. This lets look-ups work by whole key or by name, and keys are folded to upper
 * case unless the list is case sensitive. The items for both hashes come from the global
 * HashItemProvider, which the fixture points at its own provider for each test. The safe list adds
 * a lock so one list can be used from several threads.
 */
#include "support/hash_string_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tolvex {
namespace {

// Counts destructions, and can remove itself from a list when freed.
class TTracked : public TObject {
 public:
  // When selfList is given, the destructor deletes fKey from that list, so the object unlists
  // itself while the list is freeing it.
  explicit TTracked(int* freed, ThHashStringList* selfList = nullptr, std::string key = {})
      : fFreed(freed), fList(selfList), fKey(std::move(key)) {}
  ~TTracked() override {
    // Counts every destruction into the caller's counter.
    ++*fFreed;
    if (fList != nullptr) fList->Delete(fKey);
  }

 private:
  int* fFreed;
  ThHashStringList* fList;
  std::string fKey;
};

TEST(HashOfString, KnownValues) {
  struct Case {
    const char* text;
    uint32_t hash;
  } cases[] = {{"", 0},
               {"A", 65},
               {"AB", 4325441},
               {"ABC", 138414179},
               {"中", 0x4E2D},
               {"\xF0\x9F\x98\x80", 0xDE00D83Du},  // one code point, two UTF-16 units
               {"A中", 0x4E2D0041u}};
  // Up to two UTF-16 units are packed with the first in the low half: AB is 65 + 66 × 65536 =
  // 4325441, and the four-byte emoji counts as two units.
  for (const Case& c : cases) EXPECT_EQ(HashOfString(c.text), c.hash) << c.text;
  ThStringHash hash(3079, nullptr);
  // 2525 is 4325441 mod 3079, that is 4325441 − 1404 × 3079.
  EXPECT_EQ(hash.BucketOf("AB"), 2525u);
}

TEST(HashItemProvider, GrowsByFiveThousandWhenTakingTheLastFreeItem) {
  ThHashItemProvider pool(100000);
  std::vector<THashItem*> taken;
  for (int i = 0; i < 99999; ++i) taken.push_back(pool.GetInstance());
  EXPECT_EQ(pool.TotalItems(), 100000);
  EXPECT_EQ(pool.FreeItems(), 1);
  // Taking the one item left free adds a second block of 5000, all of them still free afterwards.
  taken.push_back(pool.GetInstance());
  EXPECT_EQ(pool.TotalItems(), 105000);
  EXPECT_EQ(pool.FreeItems(), 5000);
  EXPECT_EQ(pool.BlockCount(), 2);
  for (auto*& item : taken) pool.ReleaseInstance(item);
  EXPECT_EQ(pool.FreeItems(), 105000);
}

TEST(HashItemProvider, RecyclesFirstInFirstOutAndClearsItems) {
  ThHashItemProvider pool(4);
  THashItem* a = pool.GetInstance();
  a->Key = "a long key that does not fit in a short string";
  a->iObject = 7;
  THashItem* keep = a;
  // Release must empty the key, zero iObject and set the caller's pointer to null.
  pool.ReleaseInstance(a);
  EXPECT_EQ(a, nullptr);
  EXPECT_TRUE(keep->Key.empty());
  EXPECT_EQ(keep->iObject, 0);
  // The three items never handed out come first, then the released one.
  for (int i = 0; i < 3; ++i) EXPECT_NE(pool.GetInstance(), keep);
  EXPECT_EQ(pool.TotalItems(), 4);
  EXPECT_EQ(pool.GetInstance(), keep);
  // Taking the last free item grew the pool, as in the test above.
  EXPECT_EQ(pool.TotalItems(), 4 + ThHashItemProvider::kGrowBy);
  THashItem* none = nullptr;
  pool.ReleaseInstance(none);
}

class HashListTest : public ::testing::Test {
 protected:
  // Lists take their items from the global HashItemProvider, so each test gets a fresh provider of
  // 1000 items, and the pointer is reset afterwards.
  void SetUp() override { HashItemProvider = &provider_; }
  void TearDown() override { HashItemProvider = nullptr; }
  ThHashItemProvider provider_{1000};
};

std::string DuplicateText(const std::string& list, const std::string& key) {
  // The expected message names the list and the clashing key or name.
  return list + ": TMyHashedStringList 不允许重复(key: " + key + ")";
}

TEST_F(HashListTest, DuplicateKeysAndNamesRaise) {
  ThSafeHashStringList list("L", 3079, false);
  TTracked* none = nullptr;
  list.AddObject("abc", none);
  try {
    list.AddObject("ABC", none);
    FAIL() << "no error";
  } catch (const EHashStringListError& e) {
    EXPECT_EQ(e.Message(), DuplicateText("L", "ABC"));
  }
  list.AddObject("x=1", none);
  try {
    list.AddObject("x=2", none);
    FAIL() << "no error";
  } catch (const EHashStringListError& e) {
    // x=2 repeats the name of x=1, and the message shows that name folded to X.
    EXPECT_EQ(e.Message(), DuplicateText("L", "X"));
  }
  EXPECT_EQ(list.GetCount(), 2);
  list.AddObject("", none);  // ignored
  EXPECT_EQ(list.GetCount(), 2);
  // The lock was released: another thread can use the list.
  std::thread([&] { EXPECT_TRUE(list.HasKey("abc")); }).join();

  // With case sensitivity on, abc and ABC are separate keys, and Abc matches neither.
  ThHashStringList sensitive("S", 7, true);
  sensitive.AddObject("abc", none);
  sensitive.AddObject("ABC", none);
  EXPECT_EQ(sensitive.GetCount(), 2);
  EXPECT_FALSE(sensitive.HasKey("Abc"));
}

// A list that never had a key has no buckets yet: every look-up, removal and walk finds nothing,
// and the first key makes them.
TEST_F(HashListTest, AListWithoutKeysAnswersEveryCall) {
  ThHashStringList list("E", 3079, false);
  EXPECT_EQ(list.GetObjectFromStr("abc"), nullptr);
  EXPECT_FALSE(list.HasKey("abc"));
  EXPECT_EQ(list.GetObjectFromName("abc"), nullptr);
  EXPECT_EQ(list.DeleteByStr("abc", false), nullptr);
  EXPECT_EQ(list.KeyInfos(), "");
  int visited = 0;
  list.ForEach([&](THashItem&, bool&) { ++visited; });
  EXPECT_EQ(visited, 0);
  TTracked* none = nullptr;
  list.AddObject("k=v", none);
  EXPECT_TRUE(list.HasKey("K=V"));
  // KeyInfos puts \r\n before each key, stored folded as K=V.
  EXPECT_EQ(list.KeyInfos(), "\r\nK=V");
}

TEST_F(HashListTest, NameValueKeysAreFoldedAndFoundByName) {
  int freed = 0;
  ThHashStringList list("NV", 3079, false);
  auto* obj = new TTracked(&freed);
  list.AddObject("a=b", obj);
  // Stored keys are folded, so the value part comes back as B.
  EXPECT_EQ(list.GetValueFromStr("a=b"), "B");
  EXPECT_EQ(list.GetValueFromName("A"), "B");
  EXPECT_EQ(list.GetObjectFromName("a"), obj);
  EXPECT_EQ(list.GetObjectFromStr("A=B"), obj);
  EXPECT_TRUE(list.HasNameKey("a"));
  // Missing keys give an empty value, a null object and 0.
  EXPECT_EQ(list.GetValueFromStr("absent"), "");
  EXPECT_EQ(list.GetObjectFromName("absent"), nullptr);
  EXPECT_EQ(list.GetObjectIntFromStr("absent"), 0);
  EXPECT_EQ(list.NameValueSeparator(), '=');

  // Values can be re-keyed, objects replaced by key or by name.
  list.SetValueFromName("a", "c");
  // Setting a new value re-keys a=b to a=c and keeps its object.
  EXPECT_FALSE(list.HasKey("a=b"));
  EXPECT_EQ(list.GetObjectFromStr("a=c"), obj);
  list.SetObjectIntFromStr("a=c", 12345);
  EXPECT_EQ(list.GetObjectIntFromStr("a=c"), 12345);
  list.SetObjectFromName("a", obj);
  EXPECT_EQ(list.GetObjectFromName("a"), obj);

  // DeleteName drops the entry but not its object, so freed stays 0 and the test deletes obj
  // itself.
  list.DeleteName("a");
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_FALSE(list.HasNameKey("a"));
  EXPECT_EQ(freed, 0);
  delete obj;
}

TEST_F(HashListTest, SetValueKeepsTheEntryWhenTheNewKeyIsTaken) {
  int freed = 0;
  ThHashStringList list("V", 31, false);
  TTracked a(&freed), b(&freed);
  list.AddObject("k", &a);
  list.AddObject("k=w", &b);
  // Changing k's value to w would make k=w, which b already holds, so it throws and k keeps a.
  EXPECT_THROW(list.SetValueFromStr("k", "w"), EHashStringListError);
  EXPECT_EQ(list.GetObjectFromStr("k"), &a);
  list.SetValueFromStr("k=w", "z");  // re-key under the same name
  EXPECT_EQ(list.GetObjectFromStr("K=Z"), &b);
  list.Delete("k=z");
  list.SetValueFromStr("k", "v");  // no name part: the whole key becomes the name
  EXPECT_EQ(list.GetObjectFromName("k"), &a);
  EXPECT_EQ(list.GetValueFromStr("k=v"), "V");
  list.Clear();
}

TEST_F(HashListTest, DeletingAndFreeing) {
  int freed = 0;
  ThSafeHashStringList list("D", 3079, false);
  auto* kept = new TTracked(&freed);
  list.AddObject("1", kept);
  list.AddObject("2", new TTracked(&freed));
  list.AddObject("3=x", new TTracked(&freed));
  // DeleteByStr with false unlists the object and returns it; with true it frees the object and
  // returns null.
  EXPECT_EQ(list.DeleteByStr("absent", false), nullptr);
  EXPECT_EQ(list.GetCount(), 3);
  EXPECT_EQ(list.DeleteByStr("1", false), kept);
  EXPECT_EQ(list.DeleteByStr("2", true), nullptr);
  EXPECT_EQ(freed, 1);
  // DeleteAndFree finds 3=x despite the case and also removes the name 3.
  list.DeleteAndFree("3=X");
  EXPECT_EQ(freed, 2);
  EXPECT_FALSE(list.HasNameKey("3"));
  list.AddObjectOnly(kept);
  // AddObjectOnly keys the object by its address written in decimal.
  EXPECT_TRUE(list.HasKey(std::to_string(reinterpret_cast<uintptr_t>(kept))));
  EXPECT_EQ(list.DeleteByObject(kept, true), nullptr);
  EXPECT_EQ(freed, 3);
  EXPECT_EQ(list.GetCount(), 0);
}

TEST_F(HashListTest, ObjectsFreeAndClearFreesEachOnceEvenWhenObjectsUnlistThemselves) {
  int freed = 0;
  ThSafeHashStringList list("F", 7, false);
  for (int i = 0; i < 20; ++i) {
    std::string key = "k" + std::to_string(i) + "=v";
    list.AddObject(key, new TTracked(&freed, &list, key));
  }
  // Each of the 20 objects is freed once and every item is back in the provider, even though the
  // objects unlist themselves during the clear.
  list.ObjectsFreeAndClear();
  EXPECT_EQ(freed, 20);
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_FALSE(list.HasNameKey("k3"));
  EXPECT_EQ(provider_.FreeItems(), provider_.TotalItems());
}

TEST_F(HashListTest, ForEachDeletingEverythingEmptiesBothHashes) {
  ThHashStringList list("E", 5, false);
  TTracked* none = nullptr;
  for (int i = 0; i < 50; ++i) list.AddObject("n" + std::to_string(i) + "=v", none);
  list.AddObject("plain", none);
  int seen = 0;
  list.ForEach([&](THashItem&, bool& del) {
    ++seen;
    del = true;
  });
  // There are 51 visits, 50 name=value keys plus one plain key, and setting del on each empties
  // both the key hash and the name hash.
  EXPECT_EQ(seen, 51);
  EXPECT_EQ(list.GetCount(), 0);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(list.HasNameKey("n" + std::to_string(i)));
  EXPECT_EQ(list.KeyInfos(), "");
  EXPECT_EQ(provider_.FreeItems(), provider_.TotalItems());
  // Names of deleted items are free again.
  list.AddObject("n1=w", none);
  EXPECT_EQ(list.GetValueFromName("n1"), "W");
}

TEST_F(HashListTest, KeyInfosListsBucketByBucketNewestFirst) {
  // With one bucket every key shares a chain, so KeyInfos shows the newest, B=1, first.
  ThHashStringList list("K", 1, false);
  TTracked* none = nullptr;
  list.AddObject("a", none);
  list.AddObject("b=1", none);
  EXPECT_EQ(list.KeyInfos(), "\r\nB=1\r\nA");
  // A new separator applies to keys added after it: c:2 has name c and value 2.
  list.SetNameValueSeparator(':');
  list.AddObject("c:2", none);
  EXPECT_EQ(list.GetValueFromName("c"), "2");
}

TEST_F(HashListTest, ItemsComeFromTheProcessPool) {
  ThHashStringList list("P", 31, false);
  int64_t free0 = provider_.FreeItems();
  TTracked* none = nullptr;
  list.AddObject("n=v", none);  // one item by key, one by name
  list.AddObject("k", none);
  // n=v takes two items, one for the key and one for its name, and k takes one: 3 in all.
  EXPECT_EQ(provider_.FreeItems(), free0 - 3);
  list.Clear();
  EXPECT_EQ(provider_.FreeItems(), free0);
}

TEST(HashListFolding, UpperCaseIsLocaleAware) {
  EXPECT_EQ(UpperCaseKey("abc=xYz"), "ABC=XYZ");
  // Accented letters fold too, while the CJK character has no case and stays as it is.
  EXPECT_EQ(UpperCaseKey("äöü中"), "ÄÖÜ中");
}

TEST_F(HashListTest, SafeListIsSharedBetweenThreads) {
  ThSafeHashStringList list("Shared", 3079, false);
  TTracked* none = nullptr;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = std::to_string(t) + "_" + std::to_string(i);
        list.AddObject(key, none);
        EXPECT_TRUE(list.HasKey(key));
        if (i % 2 == 0) list.Delete(key);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) list.ForEach([](THashItem&, bool&) {});
  });
  for (auto& th : threads) th.join();
  // Each of three threads adds 2000 keys and deletes the 1000 with even i, leaving 3000, while a
  // fourth thread walks the list.
  EXPECT_EQ(list.GetCount(), 3000);
}

}  // namespace
}  // namespace tolvex
