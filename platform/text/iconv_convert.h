// Conversions between two charsets through the C library's iconv (not on Windows).
//
// The plain, general path: every code page iconv knows, with the same rules for bad input in
// every direction. The ANSI conversions of single- and double-byte code pages go through
// code_page_table.h instead, which must give exactly what this gives.
#pragma once

#ifndef _WIN32

#include <string>
#include <string_view>

namespace tolvex {

// How many input bytes a sequence that cannot be converted passes over, from its first byte.
enum class TSkip {
  Utf8Sequence,  // as many as a UTF-8 lead byte announces (1 for a byte that leads nothing)
  OneByte,
  TwoBytes,  // one UTF-16 code unit
};

// Appends in, converted from charset `from` to charset `to`, to out. A sequence the target cannot
// hold or the source does not form becomes `replacement` and passes over the bytes `skip` says
// (never more than are left). Each thread keeps one iconv descriptor per pair of charsets; throws
// EConvertError when iconv has no such conversion.
void IconvAppend(std::string_view in, std::string_view to, std::string_view from,
                 std::string_view replacement, TSkip skip, std::string& out);

// iconv's name for a Windows code page number ("CP936", "UTF-8", "ASCII"), unchecked.
std::string IconvCharsetName(int codePage);

}  // namespace tolvex

#endif
