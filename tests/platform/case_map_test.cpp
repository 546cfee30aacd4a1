#include "platform/text/case_map.h"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

// The same upper case on every system, whatever the user's locale: the hashed lists' keys
// depend on it.
TEST(CaseMap, UpperCaseOfSingleCharacters) {
  const std::vector<std::pair<char32_t, char32_t>> cases = {
      {U'a', U'A'},   {U'Z', U'Z'},       {U'1', U'1'},     {U'é', U'É'},
      {U'ß', U'ß'},   {U'ω', U'Ω'},       {U'я', U'Я'},     {U'中', U'中'},
      {U'ａ', U'Ａ'}, {0x10428, 0x10400}, {0xD800, 0xD800}, {0x110000, 0x110000}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(static_cast<uint32_t>(UpperCaseOf(in)), static_cast<uint32_t>(out))
        << std::hex << static_cast<uint32_t>(in);
}

}  // namespace
}  // namespace tolvex
