// The server's T-SQL translation and its checks of a customer's statements: the first byte picks
// plain translation or a statement run as customer 10001 through ExecSQL (translation in session
// mode, the guard's one-statement and authorizer checks, the triggers). Whatever the text, nothing
// outside the customer's own rows changes and the balance stays at 0 or above.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/server_data/fuzz_world.h"
#include "server/sql_dialect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;
  using namespace tolvex::server;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode % 2 == 0) {
    try {
      TranslateSql(text, mode % 4 == 2);
    } catch (const Exception&) {
    }
    return 0;
  }
  TFuzzWorld& w = TFuzzWorld::Get();
  w.Data->ExecSQL(*w.Session, text, 30001, Variant::Null());
  w.CheckInvariants();
  return 0;
}
