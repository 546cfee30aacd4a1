/*
 * Turns one request frame into one reply frame. Handle checks the bytes, sets decoding limits by
 * whether the connection has an accepted login, decodes the request and hands it to Dispatch,
 * which picks SqlService or LogicService by interface name. Each operation reads its named
 * parameters, calls the data service and writes its named results into a reply named after the
 * operation plus "Response". Any std::exception raised on that path, except ENeedsWorker, is
 * logged and replaced by an exception reply. The static lane tests (IsQuickRequest, IsPageRequest,
 * Lane) read only the head of a plain message so that a frame can be routed before its body is
 * decoded.
 */
#include "server/service_dispatcher.h"

#include <algorithm>

#include "message/bin_message.h"
#include "platform/dataset/params.h"
#include "platform/text/date_time.h"
#include "server/sql_runner.h"
#include "services/login_record.h"
#include "services/qw_server_lib.h"
#include "support/memory_stream.h"
#include "wire/bin_header.h"
#include "wire/little_endian.h"

namespace tolvex::server {
namespace {

// Both interface names are compared exactly, case included, against the name the request message
// carries, in Dispatch and in the lane tests.
constexpr const char* kSqlInterface = "QW_MSSQL_Service";
constexpr const char* kLogicInterface = "LogicService";

// Raised for a refused or unknown request; inside Handle's try it becomes an exception reply, and
// outside it (a frame that is not a message) it reaches Handle's caller.
class EServiceError : public Exception {
 public:
  using Exception::Exception;
};

// A customer number of 0 means no login has been accepted on this connection. Every operation
// calls this only after reading its parameters, so the message is fully decoded before the check.
void RequireLogin(const TServerSession& session, const std::string& op) {
  if (session.CustomerID() == 0)
    throw EServiceError(kNotLoggedInText + op + " needs an accepted login on this connection");
}

bool IsLoopbackPeer(const TServerSession& session) {
  const std::string peer = session.PeerText();
  return peer.rfind("127.", 0) == 0 || peer.rfind("::1", 0) == 0 || peer.rfind("[::1]", 0) == 0;
}

std::string NotOffered(const std::string& op) {
  return op + " is not offered by this server";
}

// The operations of the contracts that this server does not offer. Those that report failures in
// their own terms answer false or Null with the text; the others have no way to carry a text and
// answer with an exception that names them.
bool AnswerNotOffered(const std::string& op, ThROBinMessage& out) {
  // Only reached after LogicService's login check. A name in this list gets Result false and
  // sError naming it; any other name returns false, and LogicService then raises an exception that
  // names the operation.
  static const char* const kWithError[] = {"BaiDu_Word_Do_Year",
                                           "BaiDu_Word_Do_Month",
                                           "BaiDu_Word_Do_Num",
                                           "BaiDu_Kai_Do_Year",
                                           "BaiDu_Kai_Do_Month",
                                           "BaiDu_Kai_Do_Num",
                                           "BaiDu_Sougou_Do_Year",
                                           "BaiDu_Sougou_Do_Month",
                                           "BaiDu_Sougou_Do_Num",
                                           "ParentAgent_To_Agent_Money",
                                           "Agent_Account_Self",
                                           "Cust_Account_Self",
                                           "Insert_dovLiuLiang",
                                           "Friend_Add_Info",
                                           "Friend_Add_Confirm",
                                           "Insert_dovHint_SMS",
                                           "JiFen2Card"};
  for (const char* name : kWithError)
    if (op == name) {
      out.WriteBoolean("Result", false);
      out.WriteUnicodeString("sError", NotOffered(op));
      return true;
    }
  return false;
}

// A missing ArrayUpInfos yields an empty list, and null items are skipped. Each entry keeps the
// struct's field order (DSIndex, Delta, KeyFieldName, ExtInfo, Params, UpdateKind), the same order
// UpdateDataADO uses when it builds its single entry by hand.
std::vector<TUpdateEntry> ReadEntries(ThROBinMessage& in) {
  std::unique_ptr<Array_UpData> infos;
  in.ReadArray("ArrayUpInfos", infos);
  std::vector<TUpdateEntry> entries;
  for (int32_t i = 0; infos && i < infos->Count(); ++i) {
    const Struct_UpData* u = infos->Items(i);
    if (!u) continue;
    entries.push_back(
        {u->DSIndex, u->Delta, u->KeyFieldName, u->ExtInfo, u->Params, u->UpdateKind});
  }
  return entries;
}

}  // namespace

// fLog is declared before fData, so it is already built when the data service receives it here.
// The message types are registered after the data service exists.
TServiceDispatcher::TServiceDispatcher(Database& db, std::function<void(const std::string&)> log,
                                       int64_t maxInflateSize, TCacheLimits limits,
                                       int32_t readConnections)
    : fLog(std::move(log)),
      fMaxInflateSize(maxInflateSize),
      fData(std::make_unique<TDataService>(db, fLog, limits, readConnections)) {
  RegisterQWServerLibTypes();
}

// Same as the constructor above, but over a given storage instead of a database with read
// connections.
TServiceDispatcher::TServiceDispatcher(std::unique_ptr<TStorage> storage,
                                       std::function<void(const std::string&)> log,
                                       int64_t maxInflateSize, TCacheLimits limits)
    : fLog(std::move(log)),
      fMaxInflateSize(maxInflateSize),
      fData(std::make_unique<TDataService>(std::move(storage), fLog, limits)) {
  RegisterQWServerLibTypes();
}

namespace {

// The operation a plain (uncompressed) request message names, read from its head without decoding
// the body; empty when unsure.
std::string PlainOperation(const TServerRequest& r, std::string& iface) {
  // Returns empty for login packs, short or invalid frames, compressed bodies and non-request
  // messages, so the lane tests fall back to the data lane. For example, a GetNow request carries,
  // after the header, int32 16 followed by "QW_MSSQL_Service", then int32 6 followed by "GetNow".
  const std::vector<uint8_t>& b = r.Body;
  if (r.ExtByte == kUserPackExtByte || b.size() < static_cast<size_t>(rBinHeader::kSize) ||
      !ThROBinMessage::IsValidMessage(b.data(), static_cast<int32_t>(b.size())))
    return {};
  const rBinHeader header = rBinHeader::Decode(b.data());
  if (header.compressed != 0 || header.message_type != kBinTypeRequest) return {};
  // Two names, each an int32 byte length and its bytes.
  size_t at = static_cast<size_t>(rBinHeader::kSize);
  auto name = [&](std::string& out) {
    // at never goes past b.size(), so the subtraction cannot wrap around; fewer than 4 bytes left
    // means no length field.
    if (b.size() - at < 4) return false;
    const int32_t n = GetInt32(b.data() + at);
    at += 4;
    // A negative length, a length over 64 or a length longer than the remaining bytes makes the
    // head unreadable, and the caller then gets empty.
    if (n < 0 || n > 64 || b.size() - at < static_cast<size_t>(n)) return false;
    out.assign(reinterpret_cast<const char*>(b.data() + at), static_cast<size_t>(n));
    at += static_cast<size_t>(n);
    return true;
  };
  std::string op;
  if (!name(iface) || !name(op)) return {};
  return op;
}

}  // namespace

// Both operations are answered in SqlService without a login check or the data service.
bool TServiceDispatcher::IsQuickRequest(const TServerRequest& r) {
  std::string iface;
  const std::string op = PlainOperation(r, iface);
  return iface == kSqlInterface && (op == "GetNow" || op == "GetWebIP");
}

bool TServiceDispatcher::IsPageRequest(const TServerRequest& r) {
  std::string iface;
  const std::string op = PlainOperation(r, iface);
  return iface == kSqlInterface && (op == "GetDataListADO" || op == "DestroyCacheADO");
}

// Login packs are picked out by their extra byte before any name is read; anything whose head
// cannot be read goes to the data lane.
TRequestLane TServiceDispatcher::Lane(const TServerRequest& r) {
  if (r.ExtByte == kUserPackExtByte) return TRequestLane::Login;
  if (IsQuickRequest(r)) return TRequestLane::Quick;
  if (IsPageRequest(r)) return TRequestLane::Cheap;
  return TRequestLane::Data;
}

// The validity check sits outside the try, so bytes that are not a message raise to the caller
// rather than producing an exception reply.
std::optional<std::vector<uint8_t>> TServiceDispatcher::Handle(TServerSession& session,
                                                               const TServerRequest& r) {
  if (r.Body.size() < static_cast<size_t>(rBinHeader::kSize) ||
      !ThROBinMessage::IsValidMessage(r.Body.data(), static_cast<int32_t>(r.Body.size())))
    throw EServiceError("not a message");
  const rBinHeader header = rBinHeader::Decode(r.Body.data());
  // The decoder takes ownership of a copy of the whole frame, header included, and reads it from
  // the start.
  auto input = std::make_unique<ThMemoryStream>();
  input->Write(r.Body.data(), static_cast<int32_t>(r.Body.size()));
  input->SetPosition(0);

  ThMemoryStream out;
  std::string what;
  try {
    ThROBinMessage request;
    const bool loggedIn = session.CustomerID() != 0;
    // Before login the cap is the smaller of the two limits. With the default 104857600 and a
    // before-login limit of 8192, the cap is 8192.
    int64_t inflateLimit =
        loggedIn ? fMaxInflateSize : std::min(fMaxInflateSize, fLimits.MaxInflateBeforeLogin);
    if (header.compressed != 0) {
      // Our client declares the exact inflated size: one above the limit is refused before any
      // inflating, and no body inflates beyond what it declares.
      if (static_cast<int64_t>(header.UnZipSize) > inflateLimit)
        throw EServiceError("a message of " + std::to_string(header.UnZipSize) +
                            " bytes is above the limit of " + std::to_string(inflateLimit));
      inflateLimit = std::min<int64_t>(inflateLimit, header.UnZipSize);
    }
    request.SetMaxInflateSize(inflateLimit);
    request.SetMaxElements(loggedIn ? fLimits.MaxElements : fLimits.MaxElementsBeforeLogin);
    request.ReadFromStream(std::move(input));
    // Set only after decoding succeeds, so a decoding failure is logged as plain "request".
    what = request.InterfaceName() + "." + request.MessageName();
    ThROBinMessage reply;
    // Compression saves bandwidth between hosts; on loopback it only costs time.
    reply.SetUseCompression(!IsLoopbackPeer(session));
    // The reply answers under the request's interface name with the operation name plus
    // "Response".
    reply.InitializeRequestMessage(nullptr, "", request.InterfaceName(),
                                   request.MessageName() + "Response", mtResponse);
    Dispatch(session, request, reply);
    reply.WriteToStream(out);
  } catch (const ENeedsWorker&) {
    // Not turned into an exception reply: the caller runs the request again elsewhere.
    throw;  // run again on a worker
  } catch (const std::exception& e) {
    fLog("connection " + std::to_string(session.Number()) + ": " +
         (what.empty() ? "request" : what) + " failed: " + e.what());
    // Drops whatever part of a normal reply was already written, so the exception reply stands
    // alone in out.
    out.Clear();
    ThROBinMessage error;
    error.WriteException(out, e);
  }
  // The head of whatever was written, whether a normal or an exception reply, is then set from the
  // request's header.
  uint8_t* h = out.Memory();
  SetBinHeadReplyTo(h, header);
  return std::vector<uint8_t>(h, h + out.Size());
}

void TServiceDispatcher::Dispatch(TServerSession& session, ThROBinMessage& request,
                                  ThROBinMessage& reply) {
  const std::string& iface = request.InterfaceName();
  const std::string& op = request.MessageName();
  // Each service handles its own unknown operations; only an unknown interface raises here.
  if (iface == kSqlInterface) return SqlService(session, op, request, reply);
  if (iface == kLogicInterface) return LogicService(session, op, request, reply);
  throw EServiceError("Unknown interface " + iface);
}

void TServiceDispatcher::SqlService(TServerSession& session, const std::string& op,
                                    ThROBinMessage& in, ThROBinMessage& out) {
  // Needs no login and no database, matching IsQuickRequest.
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
    const bool ok = fData->ExecSQL(session, sql, appId, params);
    out.WriteBoolean("Result", ok);
    // The SQL text is sent back in the reply after the call.
    out.WriteUnicodeString("SQL", sql);
    return;
  }
  if (op == "GetDataADO") {
    std::string sql;
    int32_t appId = 0;
    Variant params;
    in.ReadUnicodeString("SQL", sql);
    in.ReadInteger("AppID", appId);
    in.ReadVariant("Params", params);
    RequireLogin(session, op);
    const Variant result = fData->GetData(session, sql, appId, params);
    out.WriteVariant("Result", result);
    out.WriteUnicodeString("SQL", sql);
    return;
  }
  if (op == "GetDataADOBatch") {
    std::unique_ptr<Array_GetData> queries;
    int32_t appId = 0;
    in.ReadArray("ASQLParams", queries);
    in.ReadInteger("AppID", appId);
    RequireLogin(session, op);
    std::vector<std::pair<std::string, Variant>> q;
    // Null array items are skipped, so results line up with the non-null queries in order.
    for (int32_t i = 0; queries && i < queries->Count(); ++i)
      if (const Struct_GetData* g = queries->Items(i)) q.emplace_back(g->SQL, g->Params);
    std::vector<Variant> results;
    const std::string error = fData->GetDataBatch(session, q, appId, results);
    auto answer = std::make_unique<Array_Results>();
    for (Variant& r : results) answer->Add().Data = std::move(r);
    // The batch's error text goes in Result and the per-query results in AResults.
    out.WriteUnicodeString("Result", error);
    out.WriteArray("AResults", answer.get());
    return;
  }
  if (op == "GetDataListADO") {
    std::string sql, globalId, sqlCount, sqlTop;
    int32_t recOutNo = 0, totalNo = 0, appId = 0, packCount = 0, nowRecNo = 0, dbTopCount = 0;
    Variant params;
    in.ReadUnicodeString("SQL", sql);
    in.ReadInteger("RecOutNo", recOutNo);
    in.ReadInteger("TotalNo", totalNo);
    in.ReadInteger("AppID", appId);
    in.ReadUnicodeString("GlobalID", globalId);
    in.ReadInteger("PackCount", packCount);
    in.ReadInteger("NowRecNo", nowRecNo);
    in.ReadVariant("Params", params);
    in.ReadUnicodeString("SQLCount", sqlCount);
    in.ReadUnicodeString("SQLTop", sqlTop);
    in.ReadInteger("DBTopCount", dbTopCount);
    RequireLogin(session, op);
    // SQLCount and SQLTop are not run: the total and the top rows come from the kept result.
    const Variant result = fData->GetDataList(session, sql, recOutNo, totalNo, appId, globalId,
                                              packCount, nowRecNo, params, dbTopCount);
    out.WriteVariant("Result", result);
    out.WriteUnicodeString("SQL", sql);
    // RecOutNo and TotalNo are sent back as they stand after GetDataList.
    out.WriteInteger("RecOutNo", recOutNo);
    out.WriteInteger("TotalNo", totalNo);
    return;
  }
  if (op == "UpdateDataADO") {
    Variant data;
    std::string key;
    int32_t appId = 0, mode = 0;
    in.ReadVariant("Data", data);
    in.ReadUnicodeString("KeyFieldName", key);
    in.ReadInteger("AppID", appId);
    in.ReadInteger("UpdateMode", mode);
    RequireLogin(session, op);
    int32_t errorIndex = 0;
    // A single entry with DSIndex 0, empty ExtInfo and Params, and UpdateKind -4; the error index
    // that Update reports is not sent.
    out.WriteUnicodeString("Result", fData->Update(session, op, {{0, data, key, "", {}, -4}}, appId,
                                                   mode, true, errorIndex));
    return;
  }
  // With OfferRequestIds off, UpdateDataTransOnce falls through to the final throw, just like any
  // unknown operation.
  if (op == "UpdateDataADOBatch" || op == "UpdateDataTrans" ||
      (op == "UpdateDataTransOnce" && OfferRequestIds)) {
    // UpdateDataTransOnce sends its request id in front of the parameters the three share.
    const bool once = op == "UpdateDataTransOnce";
    std::string requestId;
    if (once) in.ReadUnicodeString("RequestID", requestId);
    std::vector<TUpdateEntry> entries = ReadEntries(in);
    int32_t appId = 0, mode = 0;
    in.ReadInteger("AppID", appId);
    in.ReadInteger("UpdateMode", mode);
    RequireLogin(session, op);
    int32_t errorIndex = 0;
    std::string error;
    try {
      if (once) CheckRequestId(requestId);
      // The sixth argument is true for UpdateDataTrans and UpdateDataTransOnce and false for
      // UpdateDataADOBatch.
      error = fData->Update(session, op, entries, appId, mode, op != "UpdateDataADOBatch",
                            errorIndex, requestId);
    } catch (const ERefused& e) {
      error = e.Message();
      fLog("customer " + std::to_string(session.CustomerID()) + " " + op + " refused: " + error);
    }
    out.WriteUnicodeString("Result", error);
    out.WriteInteger("ErrorIndex", errorIndex);
    return;
  }
  if (op == "UpdateADOUseSQL") {
    std::string insertSql, updateSql, deleteSql, key;
    Variant data;
    int32_t appId = 0, mode = 0;
    in.ReadUnicodeString("InsertSQL", insertSql);
    in.ReadUnicodeString("UpdateSQL", updateSql);
    in.ReadUnicodeString("DeleteSQL", deleteSql);
    in.ReadVariant("Data", data);
    in.ReadUnicodeString("KeyFieldName", key);
    in.ReadInteger("AppID", appId);
    in.ReadInteger("UpdateMode", mode);
    RequireLogin(session, op);
    out.WriteUnicodeString("Result", fData->UpdateUseSQL(session, insertSql, updateSql, deleteSql,
                                                         data, key, appId, mode));
    return;
  }
  if (op == "ExecStoredProc") {
    std::string name;
    int32_t appId = 0;
    in.ReadUnicodeString("SPName", name);
    in.ReadInteger("AppID", appId);
    RequireLogin(session, op);
    fData->ExecStoredProc(session, name, appId);  // raises: no procedure is defined here
    return;
  }
  // Answers false with the not-offered text in the SQL field, after the login check.
  if (op == "ExecSQL_Go") {
    RequireLogin(session, op);
    out.WriteBoolean("Result", false);
    out.WriteUnicodeString("SQL", NotOffered(op));
    return;
  }
  if (op == "DestroyCacheADO") {
    int32_t appId = 0;
    std::string globalId;
    in.ReadInteger("AppID", appId);
    in.ReadUnicodeString("GlobalID", globalId);
    RequireLogin(session, op);
    out.WriteBoolean("Result", fData->DestroyCache(session, globalId));
    return;
  }
  if (op == "GetWebIP") {
    AnsiString guid;
    in.ReadAnsiString("sClientGUID", guid);
    out.WriteAnsiString("sClientGUID",
                        AnsiString(session.PeerText().substr(0, session.PeerText().rfind(':'))));
    return;
  }
  // Reads both parameters and checks the login, then sends an empty reply.
  if (op == "SetUserCode") {
    AnsiString guid, code;
    in.ReadAnsiString("sClientGUID", guid);
    in.ReadAnsiString("sUserCode", code);
    RequireLogin(session, op);
    return;
  }
  // The exception names the interface and operation, for example "QW_MSSQL_Service.Foo is not
  // offered by this server".
  throw EServiceError(kSqlInterface + std::string(".") + NotOffered(op));
}

void TServiceDispatcher::LogicService(TServerSession& session, const std::string& op,
                                      ThROBinMessage& in, ThROBinMessage& out) {
  // The only LogicService operation that is carried out; the error text comes back in sError next
  // to Result.
  if (op == "Protect_OpenData") {
    int32_t appId = 0, dataInAppId = 0;
    std::string queryName, filter, error;
    Variant params;
    in.ReadInteger("AppID", appId);
    in.ReadInteger("DataInAppID", dataInAppId);
    in.ReadUnicodeString("sQueryName", queryName);
    in.ReadUnicodeString("sFilter", filter);
    in.ReadVariant("Params", params);
    RequireLogin(session, op);
    const Variant result =
        fData->ProtectOpenData(session, appId, dataInAppId, queryName, filter, params, error);
    out.WriteVariant("Result", result);
    out.WriteUnicodeString("sError", error);
    return;
  }
  // The login check comes before the name lookup, so a caller without a login gets the login error
  // even for an unknown operation.
  RequireLogin(session, op);
  if (AnswerNotOffered(op, out)) return;
  throw EServiceError(kLogicInterface + std::string(".") + NotOffered(op));
}

}  // namespace tolvex::server
