#include "platform/core/shared_library.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/exception.h"

#if !defined(_WIN32)

namespace tolvex {
namespace {

// A library found by name gives its functions; a missing library or function raises a text that
// says what was wanted and for what, instead of the program stopping with a loader error.
TEST(SharedLibrary, LoadsByNameAndNamesWhatIsMissing) {
  const TSharedLibrary z("libz.so.1", "compression");
  const char* (*version)() = nullptr;
  z.Find("zlibVersion", version);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()).substr(0, 2), "1.");

  try {
    const TSharedLibrary absent("libtolvex-absent.so.7", "DES");
    ADD_FAILURE() << "a missing library loaded";
  } catch (const Exception& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("DES needs libtolvex-absent.so.7"), std::string::npos) << text;
  }
  try {
    z.Find("no_such_function", version);
    ADD_FAILURE() << "a missing function was found";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "libz.so.1 has no no_such_function");
  }
}

}  // namespace
}  // namespace tolvex

#endif
