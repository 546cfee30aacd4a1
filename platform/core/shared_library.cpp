#include "platform/core/shared_library.h"

#if !defined(_WIN32)

#include <dlfcn.h>

#include <string>

#include "platform/core/exception.h"

namespace tolvex {

void* LoadSharedLibrary(const char* name, const char* neededFor) {
  void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    throw Exception(std::string(neededFor) + " needs " + name + ", which cannot be loaded: " +
                    (why != nullptr ? why : "unknown error"));
  }
  return lib;
}

void* SharedLibrarySymbol(void* lib, const char* name, const char* symbol) {
  void* address = ::dlsym(lib, symbol);
  if (address == nullptr) throw Exception(std::string(name) + " has no " + symbol);
  return address;
}

}  // namespace tolvex

#endif
