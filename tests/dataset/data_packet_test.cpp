/*
 * Tests the binary data packet format. TPacketWriter builds a packet from optional parameters,
 * fields and rows, TPacketReader decodes it, and TClientDataSet loads it and writes it back. The
 * tests check round trips for every field kind, refusals at write time, where parameters set late
 * end up in the head, and decoder errors on damaged bytes. EveryKind supplies one sample value per
 * kind for the round-trip tests. SmallPacket is a fixed baseline, and the damage cases patch its
 * bytes at fixed offsets.
 */
#include "platform/dataset/data_packet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/dataset/client_dataset.h"

namespace tolvex {
namespace {

// Size is only nonzero for the two string kinds in EveryKind, where it is the declared length of
// 10.
struct KindCase {
  TFieldType Type;
  int32_t Size;
  Variant Value;
};

// The values sit at edges. They include the minimum 16-bit and 32-bit integers and
// 9007199254740993, which is 2^53+1 and cannot be held exactly by a double. There is also a memo
// of 70000 bytes, longer than 65535, wide text with CRLF, and a blob holding both 0 and 255.
std::vector<KindCase> EveryKind() {
  return {
      {TFieldType::ftString, 10, Variant(AnsiString("ab\xC4\xE3"))},
      {TFieldType::ftWideString, 10, Variant(std::string("关键词 x"))},
      {TFieldType::ftSmallint, 0, Variant(static_cast<int16_t>(-32768))},
      {TFieldType::ftInteger, 0, Variant(static_cast<int32_t>(-2147483647 - 1))},
      {TFieldType::ftLargeint, 0, Variant(static_cast<long long>(9007199254740993LL))},
      {TFieldType::ftAutoInc, 0, Variant(static_cast<int32_t>(77))},
      {TFieldType::ftFloat, 0, Variant(1e-5)},
      {TFieldType::ftCurrency, 0, Variant(12.5)},
      {TFieldType::ftBCD, 0, Variant::FromCurrencyRaw(-123456789)},
      {TFieldType::ftBoolean, 0, Variant(true)},
      {TFieldType::ftDate, 0, Variant::FromDate(45000.0)},
      {TFieldType::ftTime, 0, Variant::FromDate(0.75)},
      {TFieldType::ftDateTime, 0, Variant::FromDate(45000.5)},
      {TFieldType::ftMemo, 0, Variant(AnsiString(std::string(70000, 'm')))},
      {TFieldType::ftWideMemo, 0, Variant(std::string("多行\r\n文本"))},
      {TFieldType::ftBlob, 0, Variant::ByteArray(std::vector<uint8_t>{0, 1, 2, 255})},
  };
}

// This writes a delta packet with two rows. The first row is inserted and holds every sample
// value. The second row is modified, with unassigned cells at even indexes and nulls at odd ones,
// so both cell states are read back for every kind.
TEST(DataPacket, EveryKindRoundTripsWithNullAndOptionalParams) {
  auto kinds = EveryKind();
  TPacketWriter w(TPacketKind::pkDelta);
  w.AddOptionalParam("TABLE_NAME", Variant(std::string("t02")), true);
  w.AddOptionalParam("LIST", Variant::ArrayOf({Variant(1), Variant(std::string("x"))}), false);
  for (size_t i = 0; i < kinds.size(); ++i) {
    // AddField returns the new field's index, and AddFieldOptionalParam takes that index.
    // PROVFLAGS is set to i so each field's parameters can be told apart on reading.
    int f = w.AddField("F" + std::to_string(i), kinds[i].Type, kinds[i].Size, faReadOnly);
    w.AddFieldOptionalParam(f, "PROVFLAGS", Variant(static_cast<int32_t>(i)), true);
  }
  w.BeginRow(TUpdateStatus::usInserted);
  for (const auto& k : kinds) w.AddValue(k.Value);
  w.BeginRow(TUpdateStatus::usModified);
  // For example, i=0 writes unassigned, i=1 writes null, i=2 writes unassigned, and so on.
  for (size_t i = 0; i < kinds.size(); ++i) i % 2 ? w.AddNull() : w.AddUnassigned();
  Variant packet = w.FinishVariant();

  TPacketReader r(packet);
  EXPECT_EQ(r.Kind(), TPacketKind::pkDelta);
  ASSERT_EQ(r.FieldCount(), static_cast<int>(kinds.size()));
  EXPECT_EQ(r.RowCount(), 2u);
  // The lookup uses a lower-case name for a parameter added as "TABLE_NAME", so Find matches names
  // without regard to case.
  ASSERT_NE(r.OptParams().Find("table_name"), nullptr);
  EXPECT_EQ(r.OptParams().Find("TABLE_NAME")->Value.ToString(), "t02");
  EXPECT_TRUE(r.OptParams().Find("TABLE_NAME")->IncludeInDelta);
  EXPECT_FALSE(r.OptParams().Find("LIST")->IncludeInDelta);
  EXPECT_EQ(r.OptParams().Find("LIST")->Value.GetElement(1).ToString(), "x");
  ASSERT_TRUE(r.NextRow());
  EXPECT_EQ(r.RowStatus(), TUpdateStatus::usInserted);
  for (size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(FieldTypeName(kinds[i].Type));
    const TPacketField& f = r.Fields()[i];
    EXPECT_EQ(f.DataType, kinds[i].Type);
    EXPECT_EQ(f.Size, kinds[i].Size);
    EXPECT_EQ(f.Attributes, faReadOnly);
    EXPECT_EQ(f.OptParams.Find("PROVFLAGS")->Value.ToInteger(), static_cast<int>(i));
    // The reader yields each value in its field's type, so the expected value goes through the
    // same ConvertToFieldType before the comparison.
    EXPECT_EQ(r.Value(static_cast<int>(i)), ConvertToFieldType(kinds[i].Value, kinds[i].Type));
  }
  ASSERT_TRUE(r.NextRow());
  EXPECT_EQ(r.RowStatus(), TUpdateStatus::usModified);
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(r.CellState(static_cast<int>(i)),
              i % 2 ? TCellState::csNull : TCellState::csUnassigned);
    EXPECT_TRUE(i % 2 ? r.Value(static_cast<int>(i)).IsNull()
                      : r.Value(static_cast<int>(i)).IsEmpty());
  }
  // Exactly two rows were written, so a third NextRow must report the end.
  EXPECT_FALSE(r.NextRow());
}

// A packet of the default kind is written with one integer field. Each refused call must leave the
// writer usable, so AddInteger(5) still fills field 0. After that, a plain BeginRow succeeds even
// though BeginRow with usDeleted was refused.
TEST(DataPacket, WriterRefusesWhatTheFormatCannotHold) {
  TPacketWriter w;
  w.AddField("I", TFieldType::ftInteger);
  w.BeginRow();
  EXPECT_THROW(w.AddUnassigned(), EDataPacketError);  // data packets have no unassigned cells
  EXPECT_THROW(w.AddText("x"), EDataPacketError);
  // 1<<40 is 1099511627776, beyond the 2147483647 that ftInteger allows.
  EXPECT_THROW(w.AddInteger(int64_t{1} << 40), EDataPacketError);
  w.AddInteger(5);
  EXPECT_THROW(w.BeginRow(TUpdateStatus::usDeleted), EDataPacketError);
  EXPECT_THROW(w.AddField("late", TFieldType::ftInteger), EDataPacketError);
  w.BeginRow();
  EXPECT_THROW(w.Finish(), EDataPacketError);  // incomplete row
}

// The writer puts the head in front of the first row as it begins; parameters set after that
// (the format allows them until the packet is finished) must still end up in the head, and a
// packet without rows must have one.
TEST(DataPacket, ParametersSetAfterTheFirstRowEndInTheHeadAsIfSetBefore) {
  // The same two-field packet is built with TABLE_NAME and ORIGIN added either before any row or
  // after the last one. The resulting bytes must be identical.
  auto write = [](bool late, int rows) {
    TPacketWriter w;
    w.AddField("I", TFieldType::ftInteger);
    w.AddField("S", TFieldType::ftString, 8);
    if (!late) {
      w.AddOptionalParam("TABLE_NAME", Variant(std::string("t02")), true);
      w.AddFieldOptionalParam(1, "ORIGIN", Variant(std::string("t02.keyword2")), true);
    }
    for (int r = 0; r < rows; ++r) {
      w.BeginRow();
      w.AddInteger(r);
      // Odd rows leave S null and even rows store text, so both cell kinds come after a late head.
      r % 2 ? w.AddNull() : w.AddText("row " + std::to_string(r));
    }
    if (late) {
      w.AddOptionalParam("TABLE_NAME", Variant(std::string("t02")), true);
      w.AddFieldOptionalParam(1, "ORIGIN", Variant(std::string("t02.keyword2")), true);
    }
    return w.Finish();
  };
  // Zero rows covers a packet whose head is never placed in front of a first row.
  for (int rows : {0, 1, 3}) {
    const std::vector<uint8_t> early = write(false, rows), late = write(true, rows);
    EXPECT_EQ(early, late) << rows << " rows";
    TPacketReader r(late);
    EXPECT_EQ(r.RowCount(), static_cast<uint32_t>(rows));
    ASSERT_NE(r.OptParams().Find("TABLE_NAME"), nullptr);
    EXPECT_NE(r.Fields()[1].OptParams.Find("ORIGIN"), nullptr);
    int seen = 0;
    while (r.NextRow()) EXPECT_EQ(r.Integer(0), seen++);
    EXPECT_EQ(seen, rows);
  }
}

// The damage cases patch this packet's bytes by absolute position. Any change to its parameter,
// fields or values moves those offsets.
std::vector<uint8_t> SmallPacket() {
  TPacketWriter w;
  w.AddOptionalParam("P", Variant(std::string("v")), false);
  w.AddField("S", TFieldType::ftString, 5);
  w.AddField("B", TFieldType::ftBoolean);
  w.BeginRow();
  w.AddText("hello");
  w.AddBoolean(true);
  return w.Finish();
}

// Walks every row, so errors that only come up while decoding row values are raised too.
void ReadAll(const std::vector<uint8_t>& bytes) {
  TPacketReader r(bytes);
  while (r.NextRow()) {
  }
}

TEST(DataPacket, DecoderRejectsDamageWithClearErrors) {
  std::vector<uint8_t> good = SmallPacket();
  ASSERT_NO_THROW(ReadAll(good));
  struct Case {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Damage;
    const char* Message;
  };
  const std::vector<Case> cases = {
      {"magic", [](auto& b) { b[0] = 'X'; }, "not a data packet"},
      {"version", [](auto& b) { b[4] = 9; }, "unsupported version 9"},
      {"kind", [](auto& b) { b[5] = 7; }, "unknown packet kind"},
      {"field count",
       [](auto& b) {
         // Overwrites two bytes of the field count so the count no longer fits the packet.
         b[8] = 0xFF;
         b[9] = 0xFF;
       },
       "bad field count"},
      {"row count",
       [](auto& b) {
         b[12] = 0xFF;
         b[13] = 0xFF;
         b[14] = 0xFF;
       },
       "bad row count"},
      {"truncated", [](auto& b) { b.resize(b.size() - 1); }, "truncated"},
      {"trailing", [](auto& b) { b.push_back(0); }, "trailing bytes"},
      {"boolean", [](auto& b) { b.back() = 2; }, "bad boolean value"},
      {"text length", [](auto& b) { b[b.size() - 10] = 0xFF; }, "truncated value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    auto bytes = good;
    c.Damage(bytes);
    try {
      ReadAll(bytes);
      ADD_FAILURE() << "no error";
    } catch (const EDataPacketError& e) {
      // The message only has to contain the expected phrase, so extra detail in the error text
      // does not fail the case.
      EXPECT_NE(e.Message().find(c.Message), std::string::npos) << e.Message();
    }
  }
  {
    TPacketWriter w;
    w.AddField("D", TFieldType::ftDateTime);
    w.BeginRow();
    // The writer refuses 1e30 for a date-time field but accepts 45000. The damaged date below
    // therefore has to be written into the bytes directly.
    EXPECT_THROW(w.AddFloat(1e30), EDataPacketError);
    w.AddFloat(45000);
    auto bytes = w.Finish();
    const double huge = -2.4e24;  // a hostile date would overflow every calendar conversion
    // The last 8 bytes of this one-field, one-row packet are the date cell, so this replaces the
    // value the writer accepted.
    std::memcpy(&bytes[bytes.size() - 8], &huge, 8);
    EXPECT_THROW(ReadAll(bytes), EDataPacketError);
  }
  // A Variant that is not a byte array, and a null pointer with length zero, must both be refused
  // when the reader is built.
  const Variant notBytes(5);
  EXPECT_THROW(TPacketReader{notBytes}, EDataPacketError);
  EXPECT_THROW(TPacketReader(nullptr, 0), EDataPacketError);
}

TEST(DataPacket, DatasetDataRoundTripKeepsEveryKindAndParams) {
  auto kinds = EveryKind();
  TPacketWriter w;
  w.AddOptionalParam("TABLE_NAME", Variant(std::string("t02")), true);
  for (size_t i = 0; i < kinds.size(); ++i) {
    int f = w.AddField("F" + std::to_string(i), kinds[i].Type, kinds[i].Size);
    w.AddFieldOptionalParam(f, "ORIGIN", Variant("t02.c" + std::to_string(i)), true);
  }
  w.BeginRow();
  for (const auto& k : kinds) w.AddValue(k.Value);
  w.BeginRow();
  for (size_t i = 0; i < kinds.size(); ++i) w.AddNull();
  Variant packet = w.FinishVariant();

  TClientDataSet ds;
  ds.SetData(packet);
  ASSERT_EQ(ds.RecordCount(), 2);
  EXPECT_EQ(ds.GetOptionalParam("TABLE_NAME").ToString(), "t02");
  // Field number 3 gives the ORIGIN of F2, so the field argument here counts from 1.
  EXPECT_EQ(ds.GetOptionalParam("ORIGIN", 3).ToString(), "t02.c2");
  for (size_t i = 0; i < kinds.size(); ++i)
    EXPECT_EQ(ds.Field(static_cast<int>(i))->Value(),
              ConvertToFieldType(kinds[i].Value, kinds[i].Type))
        << FieldTypeName(kinds[i].Type);
  ds.Next();
  // The second row was written with nulls only, so after Next every field must read as null.
  for (int i = 0; i < ds.FieldCount(); ++i) EXPECT_TRUE(ds.Field(i)->IsNull());
  // The dataset writes back the same bytes it read.
  EXPECT_EQ(ds.GetData().Bytes(), packet.Bytes());
}

}  // namespace
}  // namespace tolvex
