#include "server/server_log.h"

namespace tolvex::server {
namespace {

constexpr auto kWindow = std::chrono::minutes(1);
constexpr size_t kMaxKeys = 4096;  // distinct (kind, address) pairs tracked per minute

}  // namespace

std::string TServerLog::Safe(std::string_view line) {
  static const char kHex[] = "0123456789abcdef";
  // Room kept for the cut marker "…(N bytes more)", so that a cut line stays within the cap.
  constexpr size_t kMarkerRoom = 40;
  std::string out;
  out.reserve(std::min(line.size(), kMaxLineBytes) + 8);
  size_t cutOut = 0, cutUsed = 0;  // the last place a cut may go: output length, input taken
  size_t used = 0;
  for (; used < line.size() && out.size() <= kMaxLineBytes; ++used) {
    const auto c = static_cast<unsigned char>(line[used]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    } else {
      out += static_cast<char>(c);
    }
    // Never cut inside a UTF-8 character.
    const bool boundary =
        used + 1 == line.size() || (static_cast<unsigned char>(line[used + 1]) & 0xC0) != 0x80;
    if (boundary && out.size() <= kMaxLineBytes - kMarkerRoom) {
      cutOut = out.size();
      cutUsed = used + 1;
    }
  }
  if (used == line.size() && out.size() <= kMaxLineBytes) return out;
  out.resize(cutOut);
  out += "\xE2\x80\xA6(" + std::to_string(line.size() - cutUsed) + " bytes more)";
  return out;
}

void TServerLog::Line(std::string_view line) {
  std::lock_guard<std::mutex> lock(fLock);
  WriteSummaries(false);
  if (fSink) fSink(Safe(line));
}

void TServerLog::Event(std::string_view kind, std::string_view address, std::string_view line) {
  std::lock_guard<std::mutex> lock(fLock);
  WriteSummaries(false);
  auto key = std::make_pair(std::string(kind), std::string(address));
  auto it = fCounts.find(key);
  if (it == fCounts.end()) {
    if (fCounts.size() >= kMaxKeys) {
      // Too many distinct sources this minute: count them under one key.
      key = std::make_pair(std::string(kind), std::string("other addresses"));
    }
    it = fCounts.try_emplace(key).first;
  }
  if (it->second.Written < kRepeatLinesPerMinute) {
    ++it->second.Written;
    if (fSink) fSink(Safe(line));
  } else {
    ++it->second.Suppressed;
  }
}

void TServerLog::Tick() {
  std::lock_guard<std::mutex> lock(fLock);
  WriteSummaries(false);
}

void TServerLog::Flush() {
  std::lock_guard<std::mutex> lock(fLock);
  WriteSummaries(true);
}

void TServerLog::WriteSummaries(bool all) {
  const auto now = std::chrono::steady_clock::now();
  if (!all && now - fWindowStart < kWindow) return;
  fWindowStart = now;
  for (const auto& [key, count] : fCounts)
    if (count.Suppressed > 0 && fSink)
      fSink(Safe(key.first + " from " + key.second + ": " + std::to_string(count.Suppressed) +
                 " more in the last minute"));
  fCounts.clear();
}

}  // namespace tolvex::server
