/*
 * Runs tolvexctl in this process through RunTolvexctl with its streams captured, and checks des
 * encrypt and decrypt, the key they take from the settings store, and its usage errors. Each call
 * is pointed at this test's temporary settings folder.
 */
#include "cli/tolvexctl.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "platform/settings/settings.h"
#include "tests/cli/temp_dir.h"
#include "tests/common/process_guards.h"

namespace tolvex {
namespace {

struct CliResult {
  int code;
  std::string out, err;
};

class TolvexctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test stops here, before the folder guard is made, when the temporary folder could not be
    // created; folder_ is optional so that its guard can be built after this check.
    ASSERT_TRUE(dir_.IsValid());
    folder_.emplace(dir_.Path());
  }
  CliResult Call(std::vector<std::string> args, const std::string& input = "") {
    // Each run gets this fixture's folder as its settings, placed ahead of the test's own
    // arguments, so tolvexctl never reads the default store.
    args.insert(args.begin(), {"--settings", dir_.Path()});
    std::istringstream in(input);
    std::ostringstream out, err;
    int code = RunTolvexctl(args, in, out, err);
    return {code, out.str(), err.str()};
  }
  TTempDir dir_;
  // tolvexctl points the settings store at its --settings folder and applies the code page of
  // the settings: both go back as they were when the test ends.
  std::optional<TSettingsFolderGuard> folder_;
  TCodePageGuard codePage_{AnsiCodePage()};
};

TEST_F(TolvexctlTest, DesRoundTripsUtf8ThroughTheAnsiCodePage) {
  CliResult enc = Call({"des", "encrypt", "推广pass"});
  ASSERT_EQ(enc.code, kExitDone) << enc.err;
  // 8 bytes in CP936 make one block (the 10 UTF-8 bytes would make two).
  ASSERT_EQ(enc.out.size(), 17u);
  // Drops the trailing newline and keeps the 16 hex digits of the one block.
  CliResult dec = Call({"des", "decrypt", enc.out.substr(0, 16)});
  EXPECT_EQ(dec.code, kExitDone);
  EXPECT_EQ(dec.out, "推广pass\n");
}

TEST_F(TolvexctlTest, KeyComesFromTheSetting) {
  CliResult a = Call({"des", "encrypt", "x"});
  WriteSetting(settings_keys::kPasswordKey, "AnotherKey");
  CliResult b = Call({"des", "encrypt", "x"});
  EXPECT_NE(a.out, b.out);
  RemoveSetting(settings_keys::kPasswordKey);
  // The same text and key always encrypt alike here, so removing the setting must give back the
  // first result.
  EXPECT_EQ(Call({"des", "encrypt", "x"}).out, a.out);
}

TEST_F(TolvexctlTest, UsageErrors) {
  const std::vector<std::vector<std::string>> bad = {{},
                                                     {"nosuch"},
                                                     {"des"},
                                                     {"des", "encrypt"},
                                                     {"des", "rot13", "x"},
                                                     {"--password", "x", "des"},
                                                     {"--bogus", "des", "encrypt", "x"}};
  for (const auto& args : bad) {
    CliResult r = Call(args);
    EXPECT_EQ(r.code, kExitUsage) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
  CliResult help = Call({"--help"});
  EXPECT_EQ(help.code, kExitDone);
  EXPECT_NE(help.out.find("des encrypt"), std::string::npos);
}

}  // namespace
}  // namespace tolvex
