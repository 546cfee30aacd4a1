/*
 * Builds and parses binary remote-call messages: a 24-byte header followed by a body held in a
 * memory stream that the serializer reads and writes. Writing fills the header from this object's
 * state (the compression choice, AppID and a fresh AckInt), then copies or deflates the body.
 * Reading decodes the header, then inflates or copies the rest into a new body. ReadBody then sets
 * the message type and consumes the names, the poll count or the exception reply. SetBody is the
 * one place the body is replaced, and it keeps the serializer pointed at the current stream.
 */
#include "message/bin_message.h"

#include <algorithm>
#include <cstring>

#include "support/data_id.h"

namespace tolvex {
namespace {

// Case folding is ASCII only: "appid" matches "AppID", while bytes outside a–z are compared
// unchanged.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// mtRequest and every type without its own header code map to 0.
uint8_t HeaderTypeOf(TMessageType type) {
  switch (type) {
    case mtException:
      return kBinTypeException;
    case mtEvent:
      return kBinTypeEvent;
    case mtPoll:
      return kBinTypePoll;
    case mtPollResponse:
      return kBinTypePollResponse;
    default:
      return kBinTypeRequest;
  }
}

}  // namespace

ThROBinMessage::ThROBinMessage() {
  SetBody(std::make_unique<ThMemoryStream>());
}

ThROBinMessage::~ThROBinMessage() = default;

std::unique_ptr<TROMessage> ThROBinMessage::CreateInstance() const {
  return std::make_unique<ThROBinMessage>();
}

// Only settings and callbacks are copied. The body and the read results (WasCompressed,
// MaxEventsPerPoll) keep their current values.
void ThROBinMessage::Assign(const TROMessage& source) {
  const auto* src = dynamic_cast<const ThROBinMessage*>(&source);
  if (src == nullptr)
    throw EConvertError("Cannot Assign a " + source.ClassName() + " t a " + ClassName());
  fUseCompression = src->fUseCompression;
  fMinSizeForCompression = src->fMinSizeForCompression;
  fCompressionBufferSize = src->fCompressionBufferSize;
  fMaxInflateSize = src->fMaxInflateSize;
  fMaxElements = src->fMaxElements;
  OnCompress = src->OnCompress;
  OnDecompress = src->OnDecompress;
}

// The serializer keeps a raw pointer to the body, so it is re-pointed right after the swap.
// Otherwise it would still refer to the previous body, which the assignment has just freed.
void ThROBinMessage::SetBody(std::unique_ptr<ThMemoryStream> body) {
  fStream = std::move(body);
  fSerializer.SetStorageRef(fStream.get());
}

void ThROBinMessage::InitializeRequestMessage(TROTransportChannel* transport,
                                              std::string_view libraryName,
                                              std::string_view interfaceName,
                                              std::string_view messageName, TMessageType type) {
  TROMessage::InitializeRequestMessage(transport, libraryName, interfaceName, messageName, type);
  // A fresh body drops anything an earlier call wrote or read, so the names become the first bytes
  // after the header.
  SetBody(std::make_unique<ThMemoryStream>());
  // Poll bodies carry no names, which matches ReadBody: it reads no names for the two poll header
  // types.
  if (type != mtPoll && type != mtPollResponse) {
    fSerializer.WriteUTF8String("", interfaceName);
    fSerializer.WriteUTF8String("", messageName);
  }
}

// Runs before each integer write. Only a 32-bit signed parameter named AppID, in any letter case,
// changes the header value. A value of 0 is stored as 1, so it cannot be confused with "never
// set", which WriteStream turns into -1.
void ThROBinMessage::BeforeWriteInteger(std::string_view name, TOrdType ordType, int64_t value) {
  if (ordType == otSLong && SameText(name, "AppID")) {
    fAppID = static_cast<int32_t>(value);
    if (fAppID == 0) fAppID = 1;
  }
}

void ThROBinMessage::WriteStream(uint8_t headerType, ThMemoryStream& body, TStream& output) {
  // The choice uses the whole body size, not its position. With the default 4096, a 4096-byte body
  // is deflated and a 4095-byte one is sent unchanged.
  const bool compressed = fUseCompression && body.Size() >= fMinSizeForCompression;
  // The -1 is stored in the member, so later writes keep it until an AppID parameter is written.
  if (fAppID == 0) fAppID = -1;
  ThBinHeader header;
  header.SetCompressed(compressed);
  header.SetMessageType(headerType);
  header.SetAppID(fAppID);
  header.SetFromGateAppID(0);
  header.SetAckInt(NewDataID());
  header.SetUnZipSize(static_cast<uint32_t>(body.Size()));
  header.WriteToStream(output);
  // The body is rewound so the compressor starts at its first byte. Its previous position is
  // restored at the end, so a caller can go on using the body where it left off.
  const int32_t keep = body.Position();
  body.SetPosition(0);
  if (compressed) {
    // The direct form appends at the end of a memory stream; other streams get their position.
    if (auto* mem = dynamic_cast<ThMemoryStream*>(&output);
        mem != nullptr && mem->Position() != mem->Size()) {
      // Deflating into a scratch stream first, then writing that at the output's position, keeps
      // the body directly behind the header when the output position is not at its end.
      ThMemoryStream packed;
      ZCompressStream(body, packed);
      output.WriteBuffer(packed.Memory(), packed.Size());
    } else {
      ZCompressStream(body, output);
    }
  } else {
    // Uncompressed bodies are copied whole from Memory(), regardless of the body's position.
    output.WriteBuffer(body.Memory(), body.Size());
  }
  body.SetPosition(keep);
}

void ThROBinMessage::WriteToStream(TStream& stream) {
  WriteStream(HeaderTypeOf(MessageType()), *fStream, stream);
}

// The text comes from Exception::Message when the error is one, otherwise from what(), and is
// converted from UTF-8 to ANSI. This body replaces the message's own, so the earlier body is
// discarded.
void ThROBinMessage::WriteException(TStream& stream, const std::exception& error) {
  auto body = std::make_unique<ThMemoryStream>();
  TROIOCPStreamSerializer s(body.get());
  const auto* e = dynamic_cast<const Exception*>(&error);
  s.WriteAnsiString("", Utf8ToAnsi(e != nullptr ? e->Message() : std::string(error.what())));
  SetBody(std::move(body));
  WriteStream(kBinTypeException, *fStream, stream);
}

std::unique_ptr<ThMemoryStream> ThROBinMessage::Inflate(TStream& input, const ThBinHeader& header) {
  // UnZipSize only sizes the first buffer: it is capped by what the compressed bytes could yield
  // (deflate expands at most about 1032 times) and by the accepted maximum.
  const int64_t packed = std::max<int64_t>(0, input.GetSize() - rBinHeader::kSize);
  // Example: UnZipSize 50,000,000, 100 compressed bytes and a maximum of 1,048,576 give
  // min(50,000,000, 104,224, 1,048,576) = 104,224.
  const int64_t hint = std::min<int64_t>(
      {static_cast<int64_t>(header.GetUnZipSize()), packed * 1032 + 1024, fMaxInflateSize});
  auto body = std::make_unique<ThMemoryStream>();
  // Inflation starts right after the header, whatever position the header read left behind.
  input.SetPosition(rBinHeader::kSize);
  // The outer max turns a negative MaxInflateSize into a hint of 0 rather than a negative size.
  ZDecompressStream(input, *body, static_cast<int32_t>(std::max<int64_t>(0, hint)),
                    fMaxInflateSize);
  // Rewound so that ReadBody starts at the first inflated byte.
  body->SetPosition(0);
  return body;
}

void ThROBinMessage::ReadFromStream(TStream& stream) {
  SetBody(std::make_unique<ThMemoryStream>());  // the old body goes first, even if reading fails
  const ThBinHeader header = ThBinHeader::CreateFromStream(stream);
  fWasCompressed = header.GetCompressed();
  if (fWasCompressed) {
    SetBody(Inflate(stream, header));
  } else {
    auto body = std::make_unique<ThMemoryStream>();
    // The copy starts at offset 0 and so includes the header. The next line skips past it, so the
    // serializer starts at the interface name.
    body->CopyFrom(stream, 0);
    body->SetPosition(rBinHeader::kSize);
    SetBody(std::move(body));
  }
  ReadBody(header.GetMessageType());
}

void ThROBinMessage::ReadFromStream(std::unique_ptr<ThMemoryStream> stream) {
  SetBody(std::make_unique<ThMemoryStream>());
  const ThBinHeader header = ThBinHeader::CreateFromStream(*stream);
  fWasCompressed = header.GetCompressed();
  if (fWasCompressed) {
    SetBody(Inflate(*stream, header));
    // The compressed input is freed as soon as its inflated copy exists.
    stream.reset();
  } else {
    SetBody(std::move(stream));  // positioned just after the header
  }
  ReadBody(header.GetMessageType());
}

// Releasing and re-wrapping the pointer hands it over as a ThMemoryStream without copying. When
// the cast fails, the original pointer still owns the stream, which is freed on return after being
// copied.
void ThROBinMessage::TakeFromStream(std::unique_ptr<TStream> stream) {
  if (auto* memory = dynamic_cast<ThMemoryStream*>(stream.get())) {
    stream.release();
    std::unique_ptr<ThMemoryStream> owned(memory);
    owned->SetPosition(0);
    ReadFromStream(std::move(owned));
    return;
  }
  ReadFromStream(*stream);
}

void ThROBinMessage::ReadBody(uint8_t headerType) {
  // The cap is given to the serializer before any body value is read.
  fSerializer.SetMaxElements(fMaxElements);
  switch (headerType) {
    case kBinTypeRequest:
    case kBinTypeEvent: {
      SetMessageType(headerType == kBinTypeEvent ? mtEvent : mtRequest);
      std::string interfaceName, messageName;
      // Names longer than 256 bytes raise EReadError. The library name is kept from the message's
      // current one.
      fSerializer.ReadUTF8String("", interfaceName, -1, kMaxNameLength);
      fSerializer.ReadUTF8String("", messageName, -1, kMaxNameLength);
      SetNames(LibraryName(), interfaceName, messageName);
      break;
    }
    case kBinTypeException: {
      SetMessageType(mtException);
      std::string className;
      AnsiString text;
      fSerializer.ReadUTF8String("", className, -1, kMaxNameLength);
      fSerializer.ReadAnsiString("", text, -1, kMaxExceptionTextLength);
      // An exception reply always ends in this throw, so reading such a message never returns
      // normally.
      throw EROServerException(className, AnsiToUtf8(text));
    }
    case kBinTypePoll: {
      SetMessageType(mtPoll);
      int32_t n = 0;
      fSerializer.ReadEnumerated("", n);
      // Of the header types, only the poll type reads a value here, stored as MaxEventsPerPoll.
      fMaxEventsPerPoll = n;
      break;
    }
    case kBinTypePollResponse:
      SetMessageType(mtPollResponse);
      break;
    // Unknown header types leave the message type unchanged and read nothing further.
    default:
      break;
  }
}

// Only the first five bytes are compared, so a 5-byte "RO100" passes even though a full header
// needs 24.
bool ThROBinMessage::IsValidMessage(const void* aData, int32_t aLength) {
  if (aData == nullptr || aLength < 5) return false;
  return std::memcmp(aData, "RO107", 5) == 0 || std::memcmp(aData, "RO100", 5) == 0;
}

}  // namespace tolvex
