// The shape of UTF-8 sequences, shared by the conversions of every platform.
#pragma once

#include <cstddef>

namespace tolvex {

// Length of the UTF-8 sequence a lead byte starts (1 for a stray byte, so that we always advance).
inline size_t Utf8SequenceLength(unsigned char lead) {
  if (lead < 0xC2) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 1;
}

}  // namespace tolvex
