/*
 * Opens a library with dlopen and finds its functions with dlsym, raising Exception with the
 * library's name when either fails. On Windows the constructor only keeps the name and Symbol
 * always raises, as Find returns the linked-in address there.
 */
#include "platform/core/shared_library.h"

#include <string>

#include "platform/core/exception.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace tolvex {

#if defined(_WIN32)

TSharedLibrary::TSharedLibrary(const char* name, const char*) : fName(name) {}

void* TSharedLibrary::Symbol(const char* symbol) const {
  throw Exception(std::string(fName) + " is linked in: " + symbol + " is not looked up");
}

#else

TSharedLibrary::TSharedLibrary(const char* name, const char* neededFor)
    : fHandle(::dlopen(name, RTLD_NOW | RTLD_LOCAL)), fName(name) {
  if (fHandle == nullptr) {
    const char* why = ::dlerror();
    throw Exception(std::string(neededFor) + " needs " + name + ", which cannot be loaded: " +
                    (why != nullptr ? why : "unknown error"));
  }
}

void* TSharedLibrary::Symbol(const char* symbol) const {
  void* address = ::dlsym(fHandle, symbol);
  if (address == nullptr) throw Exception(std::string(fName) + " has no " + symbol);
  return address;
}

#endif

}  // namespace tolvex
