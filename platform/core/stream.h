// The abstract byte stream that memory streams, file streams and the serializers build on.
#pragma once

#include <cstdint>
#include <string>

namespace tolvex {

enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// A resource type: not copyable. Read and Write move the position and return how many bytes they
// moved (fewer at the end, never an error); ReadBuffer and WriteBuffer raise when short.
class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  virtual int64_t Seek(int64_t offset, int origin) = 0;
  virtual void SetSize(int64_t newSize) = 0;
  virtual int64_t GetSize();

  int64_t GetPosition() { return Seek(0, soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soBeginning); }

  // Raise EReadError "Stream read error" / EWriteError "Stream write error" when short.
  void ReadBuffer(void* buffer, int32_t count);
  void WriteBuffer(const void* buffer, int32_t count);

  // Copies Count bytes from Source's position (the whole of Source from its beginning when
  // Count is 0) to this stream's position; raises when Source ends early.
  virtual int64_t CopyFrom(TStream& source, int64_t count);
};

// A stream over one file. Modes follow the usual runtime: create (truncate) or open for reading.
class TFileStream : public TStream {
 public:
  enum Mode { fmCreate, fmOpenRead, fmOpenReadWrite };
  // Raises EFCreateError "Cannot create file "<name>". <reason>" or EFOpenError
  // "Cannot open file "<name>". <reason>".
  TFileStream(const std::string& fileName, Mode mode);
  ~TFileStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, int origin) override;
  void SetSize(int64_t newSize) override;
  const std::string& FileName() const { return fFileName; }

 private:
  int fHandle = -1;
  std::string fFileName;
};

}  // namespace tolvex
