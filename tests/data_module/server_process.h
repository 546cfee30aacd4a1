// The shared server-process helpers with the data module tests' own strictness: a server that does
// not start stops the test, and one that does not end cleanly fails it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crypto/password_protection.h"
#include "platform/text/ansi_string.h"
#include "tests/common/eventually.h"
#include "tests/common/server_process.h"

namespace tolvex::e2e {

using namespace std::chrono_literals;
using testing_support::BinDir;
using testing_support::ReadFile;
using testing_support::TChildProcess;

inline TChildProcess Spawn(const std::vector<std::string>& args, const std::string& out,
                           const std::string& err, const std::vector<std::string>& extraEnv = {}) {
  TChildProcess child = TChildProcess::Start(args, out, err, extraEnv);
  EXPECT_TRUE(child.Started()) << args[0];
  return child;
}

// The child's exit code; it is killed when it overstays limit (-1).
inline int WaitChild(TChildProcess&& child, std::chrono::milliseconds limit) {
  return child.Wait(limit);
}

class ServerProcess : public testing_support::TServerProcess {
 public:
  using TServerProcess::TServerProcess;
  ~ServerProcess() { Stop(); }
  void Start(int32_t port = 0) { ASSERT_TRUE(TServerProcess::Start(port)) << Log(); }
  void Stop() {
    if (Running()) {
      EXPECT_EQ(TServerProcess::Stop(), 0);
    }
  }
};

inline AnsiString Protected(const std::string& password) {
  return AnsiString(DesEncryptStr(Utf8ToAnsi(password).bytes(), "KestrelMinor"));
}

}  // namespace tolvex::e2e
