// The store of kept results: which results make room for a new one, and when nothing does.
#include "server/kept_results.h"

#include <gtest/gtest.h>

namespace tolvex::server {
namespace {

// A result of one integer column; equal row counts give equal sizes.
std::shared_ptr<const TEncodedResult> Rows(int rows) {
  TResultBuilder b({TPacketColumn{TResultColumn{"n", TColumnKind::Integer, 0}, "", ""}}, {});
  for (int i = 0; i < rows; ++i) {
    b.BeginRow().AddInteger(i);
    b.EndRow();
  }
  return std::make_shared<const TEncodedResult>(b.Finish());
}

// The largest such result of at most bytes.
std::shared_ptr<const TEncodedResult> RowsUpTo(size_t bytes) {
  int n = 0;
  while (Rows(n + 1)->Bytes() <= bytes) ++n;
  return Rows(n);
}

TEST(KeptResults, OwnOldestForTheOwnBoundAndTheLargestHoldersOldestForTheBoundOfAll) {
  const size_t one = Rows(10)->Bytes();
  // Room for three results per customer and five in all.
  TKeptResults kept(TKeptBounds{8, 3 * one, 5 * one});
  const uint64_t a = kept.NewOwner(), b = kept.NewOwner(), c = kept.NewOwner();
  ASSERT_NE(a, b);
  for (const char* id : {"1", "2"}) EXPECT_EQ(kept.Keep(a, 7, id, Rows(10)).Refusal, "");
  EXPECT_EQ(kept.Keep(b, 7, "3", Rows(10)).Refusal, "");
  EXPECT_EQ(kept.Keep(c, 9, "x", Rows(10)).Refusal, "");
  ASSERT_NE(kept.Find(a, "1"), nullptr);  // used now: a's "2" is the oldest
  auto outcome = kept.Keep(b, 7, "4", Rows(10));
  EXPECT_EQ(outcome.Refusal, "");
  EXPECT_EQ(outcome.ReleasedCount, 1u);
  EXPECT_EQ(outcome.ReleasedBytes, one);
  EXPECT_EQ(kept.Find(a, "2"), nullptr);
  for (auto [owner, id] : {std::pair{a, "1"}, {b, "3"}, {b, "4"}, {c, "x"}})
    EXPECT_NE(kept.Find(owner, id), nullptr) << owner << " " << id;
  EXPECT_EQ(kept.CustomerBytes(7), 3 * one);

  // The bound of all: customer 7 keeps three results, 9 one. A result of twice the size for 9
  // passes it, and 7, the larger holder, releases its least recently used (a's "1", found first
  // above); 9 keeps its own.
  const auto twice = RowsUpTo(2 * one);
  ASSERT_GT(twice->Bytes(), one);
  outcome = kept.Keep(c, 9, "y", twice);
  EXPECT_EQ(outcome.Refusal, "");
  EXPECT_EQ(outcome.ReleasedCount, 0u);
  EXPECT_EQ(outcome.OthersReleasedCount, 1u);
  EXPECT_EQ(outcome.OthersReleasedBytes, one);
  EXPECT_EQ(kept.Find(a, "1"), nullptr);
  EXPECT_EQ(kept.CustomerBytes(7), 2 * one);
  EXPECT_EQ(kept.CustomerBytes(9), one + twice->Bytes());
  // Now 9 is the larger: a newcomer's result is made room for by 9's oldest ("x"), not by 7's.
  const uint64_t e = kept.NewOwner();
  outcome = kept.Keep(e, 11, "n", Rows(10));
  EXPECT_EQ(outcome.Refusal, "");
  EXPECT_EQ(outcome.OthersReleasedCount, 1u);
  EXPECT_EQ(kept.Find(c, "x"), nullptr);
  EXPECT_EQ(kept.CustomerBytes(7), 2 * one);
  // Larger than one customer's bound: refused, and nothing is released.
  outcome = kept.Keep(c, 9, "big", RowsUpTo(4 * one));
  EXPECT_NE(outcome.Refusal.find("alone would exceed"), std::string::npos) << outcome.Refusal;
  EXPECT_EQ(outcome.ReleasedCount + outcome.OthersReleasedCount, 0u);
  EXPECT_NE(kept.Find(c, "y"), nullptr);
  EXPECT_LE(kept.TotalBytes(), 5 * one);

  // A connection's count is a bound of its own: the customer's older results are not released
  // for it.
  TKeptResults few(TKeptBounds{2, 100 * one, 100 * one});
  const uint64_t d = few.NewOwner();
  EXPECT_EQ(few.Keep(d, 7, "1", Rows(1)).Refusal, "");
  EXPECT_EQ(few.Keep(d, 7, "2", Rows(1)).Refusal, "");
  EXPECT_EQ(few.Keep(d, 7, "2", Rows(1)).Refusal, "");  // the same GlobalID replaces its result
  EXPECT_NE(few.Keep(d, 7, "3", Rows(1)).Refusal.find("keeps 2 results"), std::string::npos);
  EXPECT_NE(few.Find(d, "1"), nullptr);

  // An owner's end releases its results only.
  kept.DropOwner(b);
  EXPECT_EQ(kept.Find(b, "4"), nullptr);
  EXPECT_EQ(kept.CustomerBytes(7), 0u);
  EXPECT_TRUE(kept.Drop(e, "n"));
  EXPECT_FALSE(kept.Drop(e, "n"));
  EXPECT_EQ(kept.CustomerBytes(11), 0u);
  EXPECT_NE(kept.Find(c, "y"), nullptr);
}

}  // namespace
}  // namespace tolvex::server
