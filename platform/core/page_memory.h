// Zeroed memory straight from the system in whole pages, for pools whose blocks must cost
// nothing until their records are used: the pages are provided on first write.
#pragma once

#include <cstddef>

namespace tolvex {

// Raises std::bad_alloc when the system has no room.
void* AllocateZeroedPages(size_t bytes);
// Gives back what AllocateZeroedPages returned for the same size.
void FreeZeroedPages(void* pages, size_t bytes);

}  // namespace tolvex
