// Libraries of the system loaded by name when first needed instead of when the program starts
// (each one a program loads at its start costs it about half a millisecond here). Not on Windows,
// where the programs link their libraries in.
#pragma once

#if !defined(_WIN32)

#include <type_traits>

namespace tolvex {

// The handle of the shared object `name` (a soname such as "libz.so.1"), looked up in the
// system's library folders as a program's own dependencies are; it stays loaded for the rest of
// the process. Raises Exception naming the library, what it is needed for and why it failed.
void* LoadSharedLibrary(const char* name, const char* neededFor);

// The address of the function `symbol` of lib; raises Exception when the library has none.
void* SharedLibrarySymbol(void* lib, const char* name, const char* symbol);

// fn = the function `symbol` of lib, as fn's own pointer type.
template <class TFunction>
void FindSharedFunction(void* lib, const char* name, const char* symbol, TFunction*& fn) {
  static_assert(std::is_function_v<TFunction>);
  fn = reinterpret_cast<TFunction*>(SharedLibrarySymbol(lib, name, symbol));
}

}  // namespace tolvex

#endif
