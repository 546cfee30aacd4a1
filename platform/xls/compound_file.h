// Writer of a compound document (the OLE2 structured-storage container that Excel 97-2003 files
// live in), holding one root storage with one stream.
//
// Version 3 layout (512-byte sectors). Streams below the 4096-byte cut-off would belong in the
// mini stream; we never use it: a shorter stream is padded with zero bytes up to 4096 and its
// size recorded as 4096, which readers accept because the records inside end with their own EOF.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex {

// Writes the whole container to out. streamName is at most 31 UTF-16 code units.
// Raises EWriteError when out fails.
void WriteCompoundFile(std::ostream& out, std::u16string_view streamName, std::string_view data);
// The same with the stream's bytes given in pieces, written one after the other.
void WriteCompoundFile(std::ostream& out, std::u16string_view streamName,
                       const std::vector<std::string_view>& pieces);

// The same, into memory (for tests and small files).
std::string BuildCompoundFile(std::u16string_view streamName, std::string_view data);

}  // namespace tolvex
