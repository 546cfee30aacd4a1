// User packages from the outside: restoring a (possibly compressed) package, bounded in size,
// and compressing the result again must never read or write out of bounds.
#include <cstddef>
#include <cstdint>

#include "support/memory_stream.h"
#include "wire/wire_protocol.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  ThMemoryStream pkg;
  pkg.WriteBuffer(data, static_cast<int32_t>(size));
  pkg.Seek(0, soBeginning);
  constexpr int64_t kMax = 4 << 20;
  RestoreUserPackage(pkg, kMax);
  if (pkg.Size() > kMax + 1) __builtin_trap();
  if (pkg.Size() >= UserPackHeadSize) {
    if (UserPackZipSize(pkg.Memory()) != 0) __builtin_trap();
    auto zipped = CompressUserPackage(pkg);
    if (zipped) {
      RestoreUserPackage(*zipped, kMax);
      if (zipped->Size() != pkg.Size()) __builtin_trap();
    }
  }
  return 0;
}
