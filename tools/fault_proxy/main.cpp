// tolvex-fault-proxy --upstream HOST:PORT [--listen HOST:PORT] [--seed N] [options]
// Sits between clients and tolvex-server on loopback and injects seeded faults; prints every fault.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "tools/fault_proxy/fault_proxy.h"
#include "tools/harness/option_pairs.h"

namespace {

// Set only by the signal handler and polled by the main loop every 100 ms; sig_atomic_t is the
// type a handler may write.
volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) {
  gStop = 1;
}

constexpr const char* kUsage =
    "usage: tolvex-fault-proxy --upstream HOST:PORT [--listen HOST:PORT] [--seed N]\n"
    "                          [--gap BYTES] [--weights D,SP,ST,T,R] [--max-stall MS]\n"
    "                          [--max-delay MS] [--seconds S]\n"
    "  --upstream HOST:PORT  the server (loopback)\n"
    "  --listen HOST:PORT    where clients connect (default 127.0.0.1:0, printed)\n"
    "  --seed N              the schedule's seed (default 1); the same seed replays a run\n"
    "  --gap BYTES           mean bytes between two faults of one direction (default 4096)\n"
    "  --weights ...         relative weights of delay,split,stall,throttle,reset (30,30,8,20,2)\n"
    "  --max-delay MS        longest delay (150); --max-stall MS longest stall (3000)\n"
    "  --seconds S           stop after S seconds (default: at SIGINT/SIGTERM)\n";

bool SplitEndpoint(const std::string& text, std::string& host, int32_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  const long p = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (end == text.c_str() + colon + 1 || *end != '\0' || p < 0 || p > 65535) return false;
  host = text.substr(0, colon);
  port = static_cast<int32_t>(p);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvex::tools;
  TFaultProxyOptions options;
  long seconds = 0;
  bool haveUpstream = false;
  // Each --name value pair reaches this lambda, and returning false makes ReadOptionPairs print
  // the usage and give 2.
  const int stop = ReadOptionPairs(
      argc, argv, "tolvex-fault-proxy", kUsage, [&](const std::string& a, const std::string& v) {
        // haveUpstream keeps the parse result, so a malformed --upstream also fails the
        // required-option check below.
        if (a == "--upstream")
          return haveUpstream = SplitEndpoint(v, options.UpstreamHost, options.UpstreamPort);
        if (a == "--listen") return SplitEndpoint(v, options.ListenHost, options.ListenPort);
        if (a == "--seed") {
          options.Plan.Seed = std::strtoull(v.c_str(), nullptr, 10);
        } else if (a == "--gap") {
          options.Plan.MeanGapBytes = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
        } else if (a == "--max-delay") {
          options.Plan.MaxDelayMs = std::atoi(v.c_str());
        } else if (a == "--max-stall") {
          options.Plan.MaxStallMs = std::atoi(v.c_str());
        } else if (a == "--seconds") {
          seconds = std::atol(v.c_str());
        } else if (a == "--weights") {
          // Reads comma-separated numbers into Weights. "30,30,8,20,2" fills all five and
          // succeeds, while "1,2" stops at k=2 once pos passes the end and is reported as a bad
          // value.
          size_t k = 0, pos = 0;
          for (; k < kFaultKindCount && pos <= v.size(); ++k) {
            const size_t comma = std::min(v.find(',', pos), v.size());
            options.Plan.Weights[k] =
                static_cast<uint32_t>(std::strtoul(v.c_str() + pos, nullptr, 10));
            pos = comma + 1;
          }
          return k == kFaultKindCount;
        } else {
          return false;
        }
        return true;
      });
  // -1 means go on; the 0 after help and the 2 after a usage error become the exit status.
  if (stop >= 0) return stop;
  if (!haveUpstream) {
    std::cerr << "tolvex-fault-proxy: --upstream is required\n" << kUsage;
    return 2;
  }
  // std::endl flushes each line, so a reader on a pipe sees every fault as it is logged.
  options.Log = [](const std::string& line) { std::cout << line << std::endl; };
  try {
    TFaultProxy proxy(options);
    proxy.Start();
    // Printed from proxy.Port() because options.ListenPort stays 0 when an ephemeral port was
    // asked for.
    std::cout << "listening " << options.ListenHost << ":" << proxy.Port() << " seed "
              << options.Plan.Seed << std::endl;
    // The handlers are installed only after Start, so until then SIGINT and SIGTERM keep their
    // default action.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Ticks of 100 ms: with --seconds 5 the loop runs at most 50 ticks, and seconds 0 or less
    // waits for a signal alone.
    for (long tenth = 0; !gStop && (seconds <= 0 || tenth < seconds * 10); ++tenth)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    proxy.Stop();
    const auto counts = proxy.Counts();
    std::cout << "connections " << proxy.Connections();
    for (size_t k = 0; k < kFaultKindCount; ++k)
      std::cout << " " << FaultKindName(static_cast<TFaultKind>(k)) << " " << counts[k];
    std::cout << std::endl;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
