// TFaultSchedule: the faults that the proxy applies to one direction of one connection, as a
// function of the run's seed, the connection's number and the direction alone.
//
// Faults are placed at byte offsets of the stream, not at the moments reads happen to return, so
// the same seed and the same traffic give the same faults at the same bytes whatever the kernel's
// segmenting and the threads' timing: a failing run is replayed from its seed.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tolvex::tools {

enum class TFaultKind : uint8_t { Delay, Split, Stall, Throttle, Reset };
constexpr size_t kFaultKindCount = 5;
const char* FaultKindName(TFaultKind kind);

// Which way the bytes go: from the client to the server, or back.
enum class TFaultDirection : uint8_t { ToServer, ToClient };

struct TFaultPlan {
  uint64_t Seed = 1;
  // Mean number of bytes between two faults of one direction (the gap is uniform in 1..2*mean).
  uint32_t MeanGapBytes = 4096;
  // Relative weights of Delay, Split, Stall, Throttle, Reset; 0 switches a kind off.
  std::array<uint32_t, kFaultKindCount> Weights = {30, 30, 8, 20, 2};
  int32_t MaxDelayMs = 150;         // Delay: a pause of 1..MaxDelayMs before the next byte
  int32_t MaxSplitPauseMs = 20;     // Split: a write ends at the offset, then 1..this ms of quiet
  int32_t MaxStallMs = 3000;        // Stall: a pause of MaxStallMs/2..MaxStallMs
  int32_t MaxThrottleBytes = 8192;  // Throttle: the next 1..this bytes trickle through
  int32_t ThrottleBytesPerSecond = 32768;
};

struct TFaultEvent {
  uint64_t Offset = 0;  // the fault happens once this many bytes have been forwarded
  TFaultKind Kind = TFaultKind::Delay;
  int32_t Param = 0;  // milliseconds (Delay, Split, Stall), bytes (Throttle), 0 (Reset)
};

// Value type; not thread-safe (each direction's pump owns one).
class TFaultSchedule {
 public:
  TFaultSchedule(const TFaultPlan& plan, uint32_t connection, TFaultDirection direction);
  // The next fault, at a larger offset than the one before. With every weight 0 the offset is
  // UINT64_MAX (never reached).
  TFaultEvent Next();

 private:
  uint64_t Random();
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Random() % n; }

  TFaultPlan fPlan;
  uint64_t fState;
  uint64_t fOffset = 0;
  uint32_t fTotalWeight = 0;
};

// "conn 3 c>s @1234 delay 120ms": the text the proxy prints for an event.
std::string DescribeFault(uint32_t connection, TFaultDirection direction, const TFaultEvent& e);

}  // namespace tolvex::tools
