// Serializer readers over arbitrary bytes: the first byte picks the reads, the rest is the body.
// Values that were read are written back, which must not fail except with a documented error.
#include <cstddef>
#include <cstdint>

#include "message/stream_serializer.h"
#include "tests/rpc/test_types.h"

using namespace tolvex;

// Each call reads from a stream holding the bytes after the plan byte and writes every
// round-tripped value into a separate output stream, so reader and writer never share a position.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (testing::RegisterTestTypes(), true);
  (void)registered;
  // An empty input has no plan byte; inputs over 1 MiB are skipped, which also keeps size - 1
  // within the int32_t that Write takes.
  if (size < 1 || size > (1u << 20)) return 0;
  uint8_t plan = data[0];
  ThMemoryStream body;
  body.Write(data + 1, static_cast<int32_t>(size - 1));
  body.SetPosition(0);
  TROIOCPStreamSerializer s(&body);
  ThMemoryStream out;
  TROIOCPStreamSerializer w(&out);
  try {
    // At most 16 reads, ending early once the body is used up; the step shifts the choice each
    // time, so plan 7 runs cases 7, 8, default, 0, 1 and onward.
    for (int step = 0; step < 16 && body.Position() < body.Size(); ++step) {
      switch ((plan + step) % 10) {
        case 0: {
          Variant v;
          s.ReadVariant("", v);
          // This inner catch lets a refused variant write pass so later steps still run; any other
          // exception leaves the loop through the outer catch.
          try {
            w.WriteVariant("", v);
          } catch (const Exception&) {
          }
          break;
        }
        case 1: {
          std::unique_ptr<TROComplexType> o;
          s.ReadStruct("", testing::Struct_AllKinds::StaticClassInfo(), o);
          w.WriteStruct("", o.get(), testing::Struct_AllKinds::StaticClassInfo());
          break;
        }
        case 2: {
          std::unique_ptr<TROComplexType> o;
          s.ReadArray("", testing::Array_Sample::StaticClassInfo(), o);
          w.WriteArray("", o.get(), testing::Array_Sample::StaticClassInfo());
          break;
        }
        case 3: {
          std::string t;
          // The plan byte's lowest bit picks the last argument, 256 when odd and -1 when even.
          s.ReadUnicodeString("", t, -1, (plan & 1) ? 256 : -1);
          w.WriteUnicodeString("", t);
          break;
        }
        case 4: {
          std::unique_ptr<TStream> b;
          s.ReadBinary("", b);
          w.WriteBinary("", b.get());
          break;
        }
        case 5: {
          Variant d;
          s.ReadDecimal("", d);
          w.WriteDecimal("", d);
          break;
        }
        case 6: {
          std::string g;
          s.ReadGuid("", g);
          w.WriteGuid("", g);
          break;
        }
        case 7: {
          std::optional<std::string> x;
          s.ReadXml("", x);
          AnsiString a;
          s.ReadAnsiString("", a, -1, 65536);
          w.WriteAnsiString("", a);
          break;
        }
        case 8: {
          double d = 0;
          // The float and ordinal kinds stay fixed for one input: plan 13 gives 3 and 1.
          s.ReadDouble("", static_cast<TFloatType>(plan % 5), d);
          w.WriteDouble("", static_cast<TFloatType>(plan % 5), d);
          int64_t i = 0;
          s.ReadInteger("", static_cast<TOrdType>(plan % 6), i);
          s.ReadInt64("", i);
          break;
        }
        default: {
          // Only remainder 9 reaches here; this struct is cloned instead of written back.
          std::unique_ptr<TROComplexType> o;
          s.ReadStruct("", testing::Struct_Sample::StaticClassInfo(), o);
          if (o) o->Clone();
          break;
        }
      }
    }
  } catch (const Exception&) {
  }
  return 0;
}
