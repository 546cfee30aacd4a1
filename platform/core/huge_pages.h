// Large buffers that a dataset or packet fills at once (rows of a 100 000-row list, the packet's
// bytes) are asked for in huge pages where the system offers them: touching fresh memory costs a
// page fault per 4 KiB page, which on a virtual machine was a fifth of loading a large list.
#pragma once

#include <cstddef>

namespace tolvex {

// Advises the system that [p, p + bytes) is best backed by huge pages. Only the whole 2 MiB
// blocks inside the range are advised; smaller ranges and systems without the advice are left
// alone. Never fails and never changes the memory's content.
void AdviseHugePages(const void* p, size_t bytes);

}  // namespace tolvex
