#include "server/service_dispatcher.h"

#include "message/bin_message.h"
#include "platform/dataset/params.h"
#include "platform/text/date_time.h"
#include "server/sql_runner.h"
#include "support/memory_stream.h"
#include "wire/bin_header.h"

namespace tolvex::server {
namespace {

constexpr const char* kSqlInterface = "QW_MSSQL_Service";
constexpr const char* kLogicInterface = "LogicService";

class EServiceError : public Exception {
 public:
  using Exception::Exception;
};

void RequireLogin(const TServerSession& session, const std::string& op) {
  if (session.CustomerID() == 0)
    throw EServiceError("Not logged in: " + op + " needs an accepted login on this connection");
}

[[noreturn]] void NotServed(const std::string& iface, const std::string& op) {
  throw EServiceError(iface + "." + op + " is not served by this server");
}

TSqlParams ToSqlParams(const Variant& packed) {
  TParams params;
  UnpackParams(packed, params);
  TSqlParams out;
  for (int i = 0; i < params.Count(); ++i) out.emplace_back(params[i].Name, params[i].Value());
  return out;
}

}  // namespace

TServiceDispatcher::TServiceDispatcher(Database& db, std::function<void(const std::string&)> log,
                                       int64_t maxInflateSize)
    : fDb(db), fLog(std::move(log)), fMaxInflateSize(maxInflateSize) {}

std::optional<std::vector<uint8_t>> TServiceDispatcher::Handle(TServerSession& session,
                                                               const TServerRequest& r) {
  if (r.Body.size() < static_cast<size_t>(rBinHeader::kSize) ||
      !ThROBinMessage::IsValidMessage(r.Body.data(), static_cast<int32_t>(r.Body.size())))
    throw EServiceError("not a message");
  const rBinHeader header = rBinHeader::Decode(r.Body.data());
  auto input = std::make_unique<ThMemoryStream>();
  input->Write(r.Body.data(), static_cast<int32_t>(r.Body.size()));
  input->SetPosition(0);

  ThMemoryStream out;
  std::string what;
  try {
    ThROBinMessage request;
    request.SetMaxInflateSize(fMaxInflateSize);
    request.ReadFromStream(std::move(input));
    what = request.InterfaceName() + "." + request.MessageName();
    ThROBinMessage reply;
    reply.SetUseCompression(true);
    reply.InitializeRequestMessage(nullptr, "", request.InterfaceName(),
                                   request.MessageName() + "Response", mtResponse);
    Dispatch(session, request, reply);
    reply.WriteToStream(out);
  } catch (const std::exception& e) {
    fLog("connection " + std::to_string(session.Number()) + ": " +
         (what.empty() ? "request" : what) + " failed: " + e.what());
    out.Clear();
    ThROBinMessage error;
    error.WriteException(out, e);
  }
  uint8_t* h = out.Memory();
  SetBinHeadReplyTo(h, header);
  return std::vector<uint8_t>(h, h + out.Size());
}

void TServiceDispatcher::Dispatch(TServerSession& session, ThROBinMessage& request,
                                  ThROBinMessage& reply) {
  const std::string& iface = request.InterfaceName();
  const std::string& op = request.MessageName();
  if (iface == kSqlInterface) return SqlService(session, op, request, reply);
  if (iface == kLogicInterface) return LogicService(session, op, request, reply);
  throw EServiceError("Unknown interface " + iface);
}

void TServiceDispatcher::SqlService(TServerSession& session, const std::string& op,
                                    ThROBinMessage& in, ThROBinMessage& out) {
  if (op == "GetNow") {
    out.WriteVariant("Result", Variant(FormatDateTime("yyyy-mm-dd hh:nn:ss", Now())));
    return;
  }
  if (op == "ExecSQL") {
    std::string sql;
    int32_t appId = 0;
    Variant params;
    in.ReadUnicodeString("SQL", sql);
    in.ReadInteger("AppID", appId);
    in.ReadVariant("Params", params);
    RequireLogin(session, op);
    bool ok = true;
    try {
      std::lock_guard<std::recursive_mutex> lock(fDb.Lock());
      RunSql(fDb, sql, ToSqlParams(params));
    } catch (const Exception& e) {
      ok = false;
      sql = e.Message();  // the contract reports the failure text in SQL
    }
    out.WriteBoolean("Result", ok);
    out.WriteUnicodeString("SQL", sql);
    return;
  }
  if (op == "DestroyCacheADO") {
    int32_t appId = 0;
    std::string globalId;
    in.ReadInteger("AppID", appId);
    in.ReadUnicodeString("GlobalID", globalId);
    out.WriteBoolean("Result", true);  // results are not kept between calls here
    return;
  }
  if (op == "GetWebIP") {
    AnsiString guid;
    in.ReadAnsiString("sClientGUID", guid);
    out.WriteAnsiString("sClientGUID",
                        AnsiString(session.PeerText().substr(0, session.PeerText().rfind(':'))));
    return;
  }
  if (op == "SetUserCode") {
    AnsiString guid, code;
    in.ReadAnsiString("sClientGUID", guid);
    in.ReadAnsiString("sUserCode", code);
    RequireLogin(session, op);
    return;
  }
  NotServed(kSqlInterface, op);
}

void TServiceDispatcher::LogicService(TServerSession& session, const std::string& op,
                                      ThROBinMessage& in, ThROBinMessage& out) {
  NotServed(kLogicInterface, op);
}

}  // namespace tolvex::server
