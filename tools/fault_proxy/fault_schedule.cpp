/*
 * Turns a fault plan into a reproducible list of faults for one direction of one connection. The
 * constructor derives generator state from the seed, the connection number and the direction. Each
 * Next() then draws a gap, a kind by weight and a parameter from that state alone, so equal inputs
 * give equal events on any platform. DescribeFault and FaultKindName render an event as the
 * proxy's log text.
 */
#include "tools/fault_proxy/fault_schedule.h"

#include <limits>

namespace tolvex::tools {

namespace {

// splitmix64: a small generator whose sequence is the same on every platform and library.
uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

const char* FaultKindName(TFaultKind kind) {
  switch (kind) {
    case TFaultKind::Delay:
      return "delay";
    case TFaultKind::Split:
      return "split";
    case TFaultKind::Stall:
      return "stall";
    case TFaultKind::Throttle:
      return "throttle";
    case TFaultKind::Reset:
      return "reset";
  }
  return "?";
}

TFaultSchedule::TFaultSchedule(const TFaultPlan& plan, uint32_t connection,
                               TFaultDirection direction)
    : fPlan(plan) {
  uint64_t mix = plan.Seed;
  // The connection number is shifted one bit so it never overlaps the direction's 0 or 1, and the
  // draw below spreads these low-bit differences over the whole state.
  fState = SplitMix(mix) ^ (uint64_t{connection} << 1) ^ static_cast<uint64_t>(direction);
  SplitMix(fState);
  for (uint32_t w : plan.Weights) fTotalWeight += w;
}

uint64_t TFaultSchedule::Random() {
  return SplitMix(fState);
}

TFaultEvent TFaultSchedule::Next() {
  TFaultEvent e;
  if (fTotalWeight == 0) {
    e.Offset = std::numeric_limits<uint64_t>::max();
    return e;
  }
  const uint64_t mean = fPlan.MeanGapBytes == 0 ? 1 : fPlan.MeanGapBytes;
  // With mean 4096, Below yields 0..8191, so each offset lies 1..8192 bytes past the previous one
  // and offsets strictly increase.
  fOffset += 1 + Below(2 * mean);
  e.Offset = fOffset;
  uint64_t pick = Below(fTotalWeight);
  size_t k = 0;
  while (pick >= fPlan.Weights[k]) pick -= fPlan.Weights[k++];
  e.Kind = static_cast<TFaultKind>(k);
  auto upTo = [this](int32_t max) { return static_cast<int32_t>(1 + Below(max > 0 ? max : 1)); };
  switch (e.Kind) {
    case TFaultKind::Delay:
      e.Param = upTo(fPlan.MaxDelayMs);
      break;
    case TFaultKind::Split:
      e.Param = upTo(fPlan.MaxSplitPauseMs);
      break;
    case TFaultKind::Stall:
      // MaxStallMs 3000 gives 1500 + (1..1500), that is 1501..3000 ms.
      e.Param = fPlan.MaxStallMs / 2 + upTo(fPlan.MaxStallMs - fPlan.MaxStallMs / 2);
      break;
    case TFaultKind::Throttle:
      e.Param = upTo(fPlan.MaxThrottleBytes);
      break;
    case TFaultKind::Reset:
      e.Param = 0;
      break;
  }
  return e;
}

std::string DescribeFault(uint32_t connection, TFaultDirection direction, const TFaultEvent& e) {
  std::string s = "conn " + std::to_string(connection) +
                  (direction == TFaultDirection::ToServer ? " c>s @" : " s>c @") +
                  std::to_string(e.Offset) + " " + FaultKindName(e.Kind);
  switch (e.Kind) {
    case TFaultKind::Delay:
    case TFaultKind::Split:
    case TFaultKind::Stall:
      s += " " + std::to_string(e.Param) + "ms";
      break;
    case TFaultKind::Throttle:
      s += " " + std::to_string(e.Param) + "B";
      break;
    case TFaultKind::Reset:
      break;
  }
  return s;
}

}  // namespace tolvex::tools
