#include "platform/core/page_memory.h"

#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace tolvex {

#ifdef _WIN32

// Committed but untouched pages take no physical memory until first written, as with an
// anonymous mapping.
void* AllocateZeroedPages(size_t bytes) {
  void* p = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void FreeZeroedPages(void* pages, size_t) {
  if (pages != nullptr) ::VirtualFree(pages, 0, MEM_RELEASE);
}

#else

void* AllocateZeroedPages(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void FreeZeroedPages(void* pages, size_t bytes) {
  if (pages != nullptr) ::munmap(pages, bytes);
}

#endif

}  // namespace tolvex
