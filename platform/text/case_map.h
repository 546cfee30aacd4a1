// Upper-casing of single Unicode characters, independent of the user's locale (the invariant
// simple case mapping of the system's Unicode tables).
#pragma once

namespace tolvex {

// The upper-case form of a code point; the code point itself when it has none.
char32_t UpperCaseOf(char32_t codePoint);

}  // namespace tolvex
