// A fresh folder under the system's temporary folder, removed with everything in it at the end
// (the tests of tolvexctl build without Qt, for Windows too).
#pragma once

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/core/file_system.h"

namespace tolvex {

class TTempDir {
 public:
  TTempDir() {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    std::mt19937_64 random(
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 20 && fPath.empty(); ++attempt) {
      const auto candidate = base / ("tolvex-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate, ec)) fPath = candidate;
    }
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  ~TTempDir() {
    std::error_code ec;
    if (!fPath.empty()) std::filesystem::remove_all(fPath, ec);
  }
  bool IsValid() const { return !fPath.empty(); }
  std::string Path() const { return Utf8FromPath(fPath.generic_wstring()); }

 private:
  std::filesystem::path fPath;
};

}  // namespace tolvex
