// The login answer and the login record come from the other side of the connection.
#include <cstddef>
#include <cstdint>

#include "services/login_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;
  TLoginReply reply = ParseLoginReply(data, size);
  if (reply.ErrorText.size() > 80 || reply.CustomerNumber.size() > 20) __builtin_trap();
  (void)LoginCustomerID(reply);
  if (auto request = ParseLoginRequest(data, size)) {
    if (request->UserName.size() > 104 || request->Password.size() > 199) __builtin_trap();
  }
  return 0;
}
