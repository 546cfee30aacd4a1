#include "platform/core/process_info.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/core/file_system.h"

namespace tolvex {
namespace {

// The program's own folder (where "logs" and "OutFile" go): the folder of this test program, in
// forward slashes with a trailing "/".
TEST(ProcessInfo, ProgramFolderIsTheFolderOfThisProgram) {
  const std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(folder.find('\\'), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(PathFromUtf8(folder)));
#ifdef _WIN32
  EXPECT_TRUE(std::filesystem::exists(PathFromUtf8(folder + "test_platform_os.exe")));
#else
  EXPECT_TRUE(std::filesystem::exists(PathFromUtf8(folder + "test_platform_os")));
#endif
}

TEST(ProcessInfo, ThreadIdsDifferBetweenThreadsAndStayWithinOne) {
  const uint32_t mine = CurrentThreadId();
  EXPECT_EQ(CurrentThreadId(), mine);
  uint32_t other = mine;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_NE(CurrentProcessId(), 0u);
}

TEST(ProcessInfo, ArgumentsComeAsUtf8) {
  // Elsewhere main()'s own arguments; on Windows the wide command line of this very process,
  // which holds at least the test program's options.
  char name[] = "prog";
  char arg[] = "中文";
  char* argv[] = {name, arg};
  const auto args = CommandLineArguments(2, argv);
#ifdef _WIN32
  EXPECT_FALSE(args.empty());
#else
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0], "中文");
#endif
}

}  // namespace
}  // namespace tolvex
