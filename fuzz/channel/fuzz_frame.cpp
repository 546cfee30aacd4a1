// Frames from the outside: the client frames a server parses, the connection request, the
// connection answer and the options records, all from the same fuzz input.
#include <cstddef>
#include <cstdint>

#include "wire/wire_protocol.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A run of client frames as one connection would carry them after its welcome.
  size_t at = 0;
  while (at < size) {
    TClientFrame frame;
    size_t used = 0;
    if (ParseClientFrame(data + at, size - at, 1 << 20, frame, used) != TFrameParse::Ok) break;
    if (used == 0 || frame.Body.size() > 1u << 20) __builtin_trap();
    at += used;
  }
  TWelcomePackInfo info;
  ParseWelcomePack(data, size, info);
  if (size >= static_cast<size_t>(kWelcomeAnswerSize)) {
    CheckConnectionAnswer(data, TGUID{});
    if (size >= 32) {
      const TCMDCommHead head = DecodeCommHead(data + 26);
      const int32_t n = static_cast<int32_t>(size - 32);
      const TOptions o = OptionsFromAnswer(data + 32, head.Value < n ? head.Value : n);
      uint8_t back[kOptionsSize];
      EncodeOptions(o, back);
    }
  }
  return 0;
}
