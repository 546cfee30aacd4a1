// The client's process-wide values that the data module reads and writes (set up at start-up by
// the application; read and written on the main thread only).
#pragma once

#include <cstdint>
#include <string>

#include "platform/text/ansi_string.h"

namespace tolvex {

inline double ClientVersion = 1.0;  // the program's file version as a number
inline AnsiString LoginUserName;    // the trimmed user name in the ANSI code page
inline AnsiString LoginPassword;    // the protected (hexadecimal) password text
inline int64_t LoginUserID = 0;     // the customer number of the accepted login

}  // namespace tolvex
