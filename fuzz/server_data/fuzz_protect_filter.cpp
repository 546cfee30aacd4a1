// Protect_OpenData as the server receives it: the filter text and the packed parameters (bytes
// after the first NUL, read as a packed-parameter array when they decode). Only the two filters the
// client sends are accepted, and an accepted list holds the session's own keywords only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/server_data/fuzz_world.h"
#include "platform/dataset/client_dataset.h"
#include "platform/dataset/params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;
  using namespace tolvex::server;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t filterSize = nul ? static_cast<size_t>(nul - data) : size;
  const std::string filter(reinterpret_cast<const char*>(data), filterSize);
  Variant params = Variant::Null();
  if (nul && filterSize + 1 < size) {
    // The rest names a UserName value: the customer's own or another's.
    TParams p;
    int64_t user = 0;
    std::memcpy(&user, data + filterSize + 1, std::min<size_t>(8, size - filterSize - 1));
    p.CreateParam(TFieldType::ftLargeint, "UserName", TParamType::ptInput).SetAsLargeInt(user);
    params = PackParams(p);
  }
  TFuzzWorld& w = TFuzzWorld::Get();
  std::string error;
  const Variant packet =
      w.Data->ProtectOpenData(*w.Session, 50001, 30001, "qryBaiduXL_sh", filter, params, error);
  if (!packet.IsNull() && !packet.IsEmpty()) {
    TClientDataSet list;
    list.SetData(packet);
    list.Open();
    for (list.First(); !list.Eof(); list.Next())
      if (list.FieldByName("username")->AsLargeInt() != 10001) std::abort();
  }
  w.CheckInvariants();
  return 0;
}
