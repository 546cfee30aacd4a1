/*
 * Writes a version-3 compound file with one stream under a root storage. The sectors are laid out
 * as header, stream data, one directory sector, the FAT sectors, and then any DIFAT sectors.
 * WriteCompoundFile first grows the FAT and DIFAT counts until they are stable. It then writes the
 * header that points at those tables, streams the pieces with zero padding, and writes the tables,
 * with the FAT chaining the data sectors in order. The single-piece overload and BuildCompoundFile
 * forward to the piece-based writer.
 */
#include "platform/xls/compound_file.h"

#include <cstdint>
#include <sstream>
#include <vector>

#include "platform/core/exception.h"

namespace tolvex {

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kEntriesPerFatSector = kSectorSize / 4;
constexpr uint32_t kDifatInHeader = 109;
constexpr uint32_t kDifatPerSector = kEntriesPerFatSector - 1;  // the last entry links on
constexpr uint32_t kMiniStreamCutoff = 4096;

// Special FAT values that mark free sectors, chain ends, FAT sectors and DIFAT sectors.
constexpr uint32_t kFreeSect = 0xFFFFFFFF;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFatSect = 0xFFFFFFFD;
constexpr uint32_t kDifSect = 0xFFFFFFFC;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

void Put16(std::string& b, uint16_t v) {
  b.push_back(char(v & 0xFF));
  b.push_back(char(v >> 8));
}
void Put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(char((v >> (8 * i)) & 0xFF));
}

// Each entry is 128 bytes: the name padded to 32 UTF-16 units, the name length, type, colour, two
// sibling links, the child, CLSID, state, times, start sector and size. Type 0 marks an unused
// entry.
void PutDirEntry(std::string& b, std::u16string_view name, uint8_t type, uint32_t child,
                 uint32_t start, uint32_t size) {
  for (size_t i = 0; i < 32; ++i) Put16(b, i < name.size() ? uint16_t(name[i]) : 0);
  // The length is in bytes and includes the terminator, so an eight-unit name records 18.
  Put16(b, name.empty() ? 0 : uint16_t((name.size() + 1) * 2));
  b.push_back(char(type));
  b.push_back(char(type == 0 ? 0 : 1));  // black: a one-node tree is trivially balanced
  Put32(b, kNoStream);                   // left sibling
  Put32(b, kNoStream);                   // right sibling
  Put32(b, child);
  b.append(16, '\0');  // CLSID
  Put32(b, 0);         // state bits
  b.append(16, '\0');  // creation and modification times
  Put32(b, start);
  Put32(b, size);
  Put32(b, 0);  // high half of the size: always 0 in version 3
}

}  // namespace

void WriteCompoundFile(std::ostream& out, std::u16string_view streamName, std::string_view data) {
  WriteCompoundFile(out, streamName, std::vector<std::string_view>{data});
}

void WriteCompoundFile(std::ostream& out, std::u16string_view streamName,
                       const std::vector<std::string_view>& pieces) {
  // Limited to 31 units so the terminator still fits in the 32-unit name field.
  if (streamName.size() > 31) throw Exception("compound file: stream name too long");
  size_t dataSize = 0;
  for (std::string_view p : pieces) dataSize += p.size();
  if (dataSize > 0x7FFFFFFFu - kSectorSize * 4)
    throw Exception("compound file: stream larger than 2 GB");

  uint32_t streamSize = uint32_t(dataSize);
  // A short stream is padded up to the cut-off so it stays in regular sectors. This is why the
  // header records no mini FAT and the root entry no mini stream.
  if (streamSize < kMiniStreamCutoff) streamSize = kMiniStreamCutoff;
  const uint32_t dataSectors = (streamSize + kSectorSize - 1) / kSectorSize;
  const uint32_t dirSectors = 1;

  // The FAT must cover itself and the DIFAT sectors that list it: grow until it does.
  uint32_t fatSectors = 1, difatSectors = 0;
  // Each added FAT sector raises the total and may need another FAT entry. Beyond 109 FAT sectors,
  // DIFAT sectors appear and need entries too. For 4096 bytes, 8 data + 1 directory + 1 FAT = 10
  // sectors, so one FAT sector is enough on the first pass.
  for (;;) {
    uint32_t total = dataSectors + dirSectors + fatSectors + difatSectors;
    uint32_t needFat = (total + kEntriesPerFatSector - 1) / kEntriesPerFatSector;
    uint32_t needDifat = needFat > kDifatInHeader
                             ? (needFat - kDifatInHeader + kDifatPerSector - 1) / kDifatPerSector
                             : 0;
    if (needFat == fatSectors && needDifat == difatSectors) break;
    fatSectors = needFat;
    difatSectors = needDifat;
  }

  // Sector order: stream data, directory, FAT, DIFAT.
  const uint32_t dirStart = dataSectors;
  const uint32_t fatStart = dirStart + dirSectors;
  const uint32_t difatStart = fatStart + fatSectors;

  std::string header;
  header.reserve(kSectorSize);
  header.append("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  header.append(16, '\0');  // CLSID
  Put16(header, 0x003E);    // minor version
  Put16(header, 0x0003);    // major version 3
  Put16(header, 0xFFFE);    // little-endian byte order mark
  Put16(header, 9);         // 512-byte sectors
  Put16(header, 6);         // 64-byte mini sectors
  header.append(6, '\0');
  Put32(header, 0);  // directory sector count: 0 in version 3
  Put32(header, fatSectors);
  Put32(header, dirStart);
  Put32(header, 0);  // transaction signature
  Put32(header, kMiniStreamCutoff);
  Put32(header, kEndOfChain);  // no mini FAT
  Put32(header, 0);
  Put32(header, difatSectors ? difatStart : kEndOfChain);
  Put32(header, difatSectors);
  for (uint32_t i = 0; i < kDifatInHeader; ++i)
    Put32(header, i < fatSectors ? fatStart + i : kFreeSect);

  auto write = [&](const char* p, size_t n) {
    out.write(p, std::streamsize(n));
    if (!out) throw EWriteError("Stream write error");
  };
  write(header.data(), header.size());

  for (std::string_view p : pieces) write(p.data(), p.size());
  // Zero when the data already fills whole sectors.
  uint32_t pad = dataSectors * kSectorSize - uint32_t(dataSize);
  if (pad) {
    std::string zeros(pad, '\0');
    write(zeros.data(), zeros.size());
  }

  std::string dir;
  dir.reserve(kSectorSize);
  // The root's child is entry 1, the stream. Entries 2 and 3 are empty, so the sector holds
  // exactly four 128-byte entries.
  PutDirEntry(dir, u"Root Entry", 5, 1, kEndOfChain, 0);
  PutDirEntry(dir, streamName, 2, kNoStream, 0, streamSize);
  PutDirEntry(dir, u"", 0, kNoStream, 0, 0);
  PutDirEntry(dir, u"", 0, kNoStream, 0, 0);
  write(dir.data(), dir.size());

  std::string fat;
  fat.reserve(size_t(fatSectors) * kSectorSize);
  // Chains data sector s to s+1. Because sector numbers follow the layout, the entry after the
  // data chain belongs to the directory sector.
  for (uint32_t s = 0; s + 1 < dataSectors; ++s) Put32(fat, s + 1);
  Put32(fat, kEndOfChain);  // last data sector
  Put32(fat, kEndOfChain);  // the one directory sector
  // FAT and DIFAT sectors get their own markers so that readers do not treat them as free or as
  // data.
  for (uint32_t i = 0; i < fatSectors; ++i) Put32(fat, kFatSect);
  for (uint32_t i = 0; i < difatSectors; ++i) Put32(fat, kDifSect);
  while (fat.size() < size_t(fatSectors) * kSectorSize) Put32(fat, kFreeSect);
  write(fat.data(), fat.size());

  if (difatSectors) {
    std::string difat;
    // The DIFAT continues listing FAT sectors after the 109 in the header, 127 per sector. Each
    // sector's last entry links to the next DIFAT sector or ends the chain.
    uint32_t next = kDifatInHeader;
    for (uint32_t d = 0; d < difatSectors; ++d) {
      for (uint32_t i = 0; i < kDifatPerSector; ++i, ++next)
        Put32(difat, next < fatSectors ? fatStart + next : kFreeSect);
      Put32(difat, d + 1 < difatSectors ? difatStart + d + 1 : kEndOfChain);
    }
    write(difat.data(), difat.size());
  }
}

std::string BuildCompoundFile(std::u16string_view streamName, std::string_view data) {
  std::ostringstream out;
  WriteCompoundFile(out, streamName, data);
  return std::move(out).str();
}

}  // namespace tolvex
