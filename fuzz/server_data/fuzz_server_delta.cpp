// Delta packets as the server receives them in UpdateDataTrans (the bytes are the delta, applied as
// customer 10001 with rec_id as the key, update mode 2): the resolver, the guard and the payment
// check either apply what the session may do or refuse it whole; nothing outside the customer's own
// rows changes and the balance stays at 0 or above.
#include <cstddef>
#include <cstdint>

#include "fuzz/server_data/fuzz_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;
  using namespace tolvex::server;
  TFuzzWorld& w = TFuzzWorld::Get();
  int32_t errorIndex = 0;
  std::vector<TUpdateEntry> entries;
  TUpdateEntry e;
  e.DSIndex = 0;
  e.Delta = Variant::ByteArray(data, size);
  e.KeyFieldName = "rec_id";
  e.UpdateKind = -4;
  entries.push_back(e);
  w.Data->Update(*w.Session, "UpdateDataTrans", entries, 30001, 2, true, errorIndex);
  w.CheckInvariants();
  return 0;
}
