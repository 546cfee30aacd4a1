// Received message bytes: envelope, optional zlib body, names, then parameters of every kind the
// services read. Every input must end in a value or a documented exception.
#include <cstddef>
#include <cstdint>

#include "message/bin_message.h"
#include "tests/rpc/test_types.h"

using namespace tolvex;

namespace {

void ReadParameters(ThROBinMessage& m) {
  Variant v;
  m.ReadVariant("Result", v);
  std::string text;
  m.ReadUnicodeString("SQL", text);
  int32_t i = 0;
  m.ReadInteger("RecOutNo", i);
  AnsiString a;
  m.ReadAnsiString("sClientGUID", a);
  std::unique_ptr<testing::Array_Sample> array;
  m.ReadArray("AResults", array);
  std::unique_ptr<testing::Struct_AllKinds> st;
  m.ReadStruct("Value", st);
  double d = 0;
  m.ReadDouble("Version", d);
  bool b = false;
  m.ReadBoolean("Done", b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (testing::RegisterTestTypes(), true);
  (void)registered;
  if (size > (1u << 20)) return 0;
  const int32_t n = static_cast<int32_t>(size);
  // Keep inflating cheap for the fuzzer; the bound itself is what is being exercised.
  constexpr int64_t kMaxInflate = 4 << 20;
  try {
    ThMemoryStream in;
    in.Write(data, n);
    in.SetPosition(0);
    ThROBinMessage m;
    m.SetMaxInflateSize(kMaxInflate);
    m.ReadFromStream(in);
    ReadParameters(m);
  } catch (const Exception&) {
  }
  try {
    auto in = std::make_unique<ThMemoryStream>();
    in->Write(data, n);
    ThROBinMessage m;
    m.SetMaxInflateSize(kMaxInflate);
    m.ReadFromStream(std::move(in));
    ReadParameters(m);
  } catch (const Exception&) {
  }
  return 0;
}
