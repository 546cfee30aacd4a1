// Where a library's functions come from. On Windows the programs link their libraries in (they
// ship alone); elsewhere a library that a program needs only later or only sometimes is loaded
// by name when first needed, as each one loaded at a program's start costs it about half a
// millisecond here.
#pragma once

namespace tolvex {

class TSharedLibrary {
 public:
  // Loads the shared object `name` (a soname such as "libz.so.1") from the system's library
  // folders, as a program's own dependencies are found; it stays loaded for the rest of the
  // process. Raises Exception naming the library, what it is needed for and why it failed. On
  // Windows nothing is loaded.
  TSharedLibrary(const char* name, const char* neededFor);

  // fn = the function `symbol`: `linked` where the library is linked in (pass
  // TOLVEX_LINKED(function)), the loaded library's elsewhere. Raises Exception when the loaded
  // library has no such function.
  template <class TFunction>
  void Find(const char* symbol, TFunction*& fn, TFunction* linked = nullptr) const {
    fn = kLinkedIn ? linked : reinterpret_cast<TFunction*>(Symbol(symbol));
  }

 private:
#if defined(_WIN32)
  static constexpr bool kLinkedIn = true;
#else
  static constexpr bool kLinkedIn = false;
#endif
  void* Symbol(const char* symbol) const;

  void* fHandle = nullptr;
  const char* fName;
};

}  // namespace tolvex

// The address of a library function where the library is linked in, a null pointer of its type
// elsewhere: the function is then not referenced, so the library need not be linked.
#if defined(_WIN32)
#define TOLVEX_LINKED(function) (&function)
#else
#define TOLVEX_LINKED(function) (static_cast<decltype(&function)>(nullptr))
#endif
