// ThROBinMessage: the message of every remote call on the wire: the 24-byte header (bin_header.h)
// and a body holding the interface name and the operation name (each int32 byte length and
// UTF-8), then the parameters in the order the proxy writes them (TROIOCPStreamSerializer).
// Bodies of at least MinSizeForCompression bytes are sent as one zlib stream when
// UseCompression is on.
//
// The header's AppID comes from the last 32-bit integer parameter named "AppID" this object wrote
// (0 becomes 1); an object that never wrote one writes -1. That value stays with the object across
// calls; Assign and Clone do not copy it.
//
// Reading accepts any signature and raises: EReadError "Stream read error" for a header shorter
// than 24 bytes, EReadError "Stream read error: Invalid string length "<n>"" for names over 256
// bytes, EZDecompressionError for a body that cannot be inflated or inflates beyond
// MaxInflateSize (whatever the header's UnZipSize says), and EROServerException built from an
// exception reply. A resource type; one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "message/stream_serializer.h"
#include "platform/rpc/message.h"
#include "support/memory_stream.h"
#include "support/zlib_stream.h"
#include "wire/bin_header.h"

namespace tolvex {

class ThROBinMessage : public TROMessage {
 public:
  static constexpr int32_t kDefaultMinSizeForCompression = 4096;
  static constexpr int32_t kDefaultCompressionBufferSize = 262144;
  static constexpr int32_t kMaxNameLength = 256;
  static constexpr int32_t kMaxExceptionTextLength = 65536;

  ThROBinMessage();
  ~ThROBinMessage() override;

  std::string ClassName() const override { return "ThROBinMessage"; }
  std::unique_ptr<TROMessage> CreateInstance() const override;
  // Copies UseCompression, MinSizeForCompression, CompressionBufferSize, MaxInflateSize,
  // MaxElements, OnCompress and OnDecompress. Raises EConvertError "Cannot Assign a <source> t a
  // ThROBinMessage" for a source of another class.
  void Assign(const TROMessage& source) override;

  // Starts a new body with the interface and operation names (none for polls).
  void InitializeRequestMessage(TROTransportChannel* transport, std::string_view libraryName,
                                std::string_view interfaceName, std::string_view messageName,
                                TMessageType type = mtRequest) override;
  // Header type from the message type (exception 1, event 2, poll 128, poll response 129,
  // else 0), then WriteStream.
  void WriteToStream(TStream& stream) override;
  // Copying form: the message keeps its own copy of the input.
  void ReadFromStream(TStream& stream) override;
  // Adopting form: the input becomes the body (or is freed after inflating it).
  void ReadFromStream(std::unique_ptr<ThMemoryStream> stream);
  // A memory stream becomes the body without a copy; any other stream is read as by
  // ReadFromStream.
  void TakeFromStream(std::unique_ptr<TStream> stream) override;
  // A body holding only the error text (int32 length and ANSI bytes), written with type 1.
  void WriteException(TStream& stream, const std::exception& error) override;
  std::string ContentType() const override { return "application/binary"; }
  TROSerializer& Serializer() override { return fSerializer; }

  // Header and body onto output (at its position): compressed when UseCompression and the body
  // has at least MinSizeForCompression bytes; AckInt is a new DataID; UnZipSize the body length.
  void WriteStream(uint8_t headerType, ThMemoryStream& body, TStream& output);

  // At least 5 bytes starting with "RO107" or "RO100".
  static bool IsValidMessage(const void* aData, int32_t aLength);

  bool GetUseCompression() const { return fUseCompression; }
  void SetUseCompression(bool v) { fUseCompression = v; }
  int32_t GetMinSizeForCompression() const { return fMinSizeForCompression; }
  void SetMinSizeForCompression(int32_t v) { fMinSizeForCompression = v; }
  int32_t GetCompressionBufferSize() const { return fCompressionBufferSize; }
  void SetCompressionBufferSize(int32_t v) { fCompressionBufferSize = v; }
  int32_t GetAppID() const { return fAppID; }
  void SetAppID(int32_t v) { fAppID = v; }
  // The largest body that inflating a received message may produce (the channel's largest
  // accepted package).
  int64_t GetMaxInflateSize() const { return fMaxInflateSize; }
  void SetMaxInflateSize(int64_t v) { fMaxInflateSize = v; }
  // The items that the arrays and variant arrays of one received message may declare in all
  // (negative: no cap). Applied by each ReadFromStream.
  int64_t GetMaxElements() const { return fMaxElements; }
  void SetMaxElements(int64_t v) { fMaxElements = v; }
  bool GetWasCompressed() const { return fWasCompressed; }
  int32_t GetMaxEventsPerPoll() const { return fMaxEventsPerPoll; }
  // The body being written or read (never null).
  ThMemoryStream& Body() { return *fStream; }

  std::function<void(ThROBinMessage&)> OnCompress;    // never fired
  std::function<void(ThROBinMessage&)> OnDecompress;  // never fired

 protected:
  void BeforeWriteInteger(std::string_view name, TOrdType ordType, int64_t value) override;

 private:
  void SetBody(std::unique_ptr<ThMemoryStream> body);
  std::unique_ptr<ThMemoryStream> Inflate(TStream& input, const ThBinHeader& header);
  void ReadBody(uint8_t headerType);

  std::unique_ptr<ThMemoryStream> fStream;
  TROIOCPStreamSerializer fSerializer;
  bool fUseCompression = true;
  int32_t fMinSizeForCompression = kDefaultMinSizeForCompression;
  int32_t fCompressionBufferSize = kDefaultCompressionBufferSize;
  int64_t fMaxInflateSize = kDefaultMaxInflateSize;
  int64_t fMaxElements = -1;
  bool fWasCompressed = false;
  int32_t fMaxEventsPerPoll = 0;
  int32_t fAppID = 0;
};

}  // namespace tolvex
