// The server's log lines, made safe to write: every line of the server goes through here.
//
// - Control bytes are escaped (\n, \r, \t as such, any other byte below 0x20 and 0x7f as \xNN),
//   so no text a peer sends (a user name, a statement, an error that quotes one) can start a
//   line of its own or forge one.
// - A line holds at most kMaxLineBytes bytes; a longer one is cut on a character boundary and
//   ends with "…(N bytes more)".
// - Repeated events of one kind from one address (connections opened and closed, refusals) are
//   written a few times per minute; the rest are counted and summarised once a minute in one
//   line: "<kind> from <address>: N more in the last minute".
//
// Thread-safe; the sink is called under the log's own lock, one call per line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvex::server {

class TServerLog {
 public:
  static constexpr size_t kMaxLineBytes = 1024;
  // Lines of one (kind, address) written in full per minute before they are only counted.
  static constexpr int kRepeatLinesPerMinute = 5;

  using TSink = std::function<void(const std::string&)>;
  explicit TServerLog(TSink sink) : fSink(std::move(sink)) {}
  TServerLog(const TServerLog&) = delete;
  TServerLog& operator=(const TServerLog&) = delete;
  ~TServerLog() { Flush(); }

  // Escaped and capped; idempotent (a line that was made safe comes out unchanged).
  static std::string Safe(std::string_view line);

  // One line as it is (made safe).
  void Line(std::string_view line);
  // An event that may repeat: written in full a few times per minute per (kind, address), then
  // counted. Also writes the summaries that are due.
  void Event(std::string_view kind, std::string_view address, std::string_view line);
  // Writes the summaries of a minute that has passed (call it now and then; Event does too).
  void Tick();
  // Writes every summary now, due or not.
  void Flush();

 private:
  struct TCount {
    int Written = 0;
    int64_t Suppressed = 0;
  };
  void WriteSummaries(bool all);

  TSink fSink;
  std::mutex fLock;
  std::chrono::steady_clock::time_point fWindowStart = std::chrono::steady_clock::now();
  std::map<std::pair<std::string, std::string>, TCount> fCounts;
};

}  // namespace tolvex::server
