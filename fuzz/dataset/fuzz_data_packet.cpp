// Feeds arbitrary bytes to the data packet decoder, to a dataset loading them as data and to the
// resolver taking them as a delta. Every failure must be an EDataPacketError (or another
// Exception of the data layer), never a crash or an oversized allocation.
#include <cstddef>
#include <cstdint>

#include "data/h_provider.h"
#include "platform/dataset/client_dataset.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Variant packet = Variant::ByteArray(data, size);
  try {
    TPacketReader reader(packet);
    while (reader.NextRow())
      for (int i = 0; i < reader.FieldCount(); ++i) (void)reader.Value(i);
  } catch (const Exception&) {
    return 0;
  }
  try {
    TClientDataSet ds;
    ds.SetData(packet);
    for (ds.First(); !ds.Eof(); ds.Next())
      for (int i = 0; i < ds.FieldCount(); ++i) (void)ds.Field(i)->AsString();
    Variant again = ds.GetData();
    (void)again;
  } catch (const Exception&) {
  }
  try {
    TDataSetProvider provider;
    int errors = 0;
    (void)provider.ApplyUpdates(packet, -1, errors);
  } catch (const Exception&) {
  }
  return 0;
}
