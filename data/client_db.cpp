/*
 * Runs the data module's connection, login and server clock. The constructor wires the TCP
 * channel, the message and both remote services together and takes the two service interfaces. It
 * also gives each proxy a hook that resends the remembered login when the server refuses a call as
 * not logged in. SendLoginInfo builds the login record, registers a waiting request under its
 * DataID, hands the package to the channel's worker and waits for the reply; an accepted pair is
 * kept under fLoginLock for RestoreLogin. StartConnectServer and FinishConnectServer split
 * connecting into pointing and activating the channel, then waiting, and ConnectServer runs both.
 */
#include "data/client_db.h"

#include <charconv>

#include "channel/waiting_request.h"
#include "data/client_values.h"
#include "platform/core/exception.h"
#include "platform/rpc/abort.h"
#include "platform/text/text_helpers.h"
#include "services/login_record.h"
#include "support/data_id.h"
#include "support/log.h"
#include "support/memory_stream.h"

namespace tolvex {
namespace {}  // namespace

TClientDB::TClientDB() : fUserInterface(&StdErrUserInterface()) {
  SetName("ClientDB");
  RegisterQWServerLib();
  RegisterLogicLibrary();
  ROMessage.SetMinSizeForCompression(1432);
  ROMessage.SetAppID(0);
  ROSuperTcpChannel.SetHost("127.0.0.1");
  ROSuperTcpChannel.SetPort(12001);
  // The design's DES settings never take effect: activating the channel sets the method to none.
  ROSuperTcpChannel.Encryption.EncryptionMethod = tetDES;
  ROSuperTcpChannel.Encryption.UseCompression = true;
  ROSuperTcpChannel.SaveLogFlagValue = "446367456";
  QWRemoteService.SetServiceName(kQWServiceName);
  // Both services share this one channel and one message object, so a single connection carries
  // the calls of both interfaces.
  QWRemoteService.SetChannel(&ROSuperTcpChannel);
  QWRemoteService.SetMessage(&ROMessage);
  RS_LogicService.SetServiceName(kLogicServiceName);
  RS_LogicService.SetChannel(&ROSuperTcpChannel);
  RS_LogicService.SetMessage(&ROMessage);
  // The options handler is installed once, before the channel can run, and only acts after
  // SetCMDOptionEvent: the client thread reads the handler while it reconnects, so the handler
  // itself must not change under it.
  ROSuperTcpChannel.OnClientSendCmdOptions = [this](TROIOCPBaseTCPChannel*, TCmdOptions& options) {
    if (fAnnounceGate.load()) ROSuperTcpChannelClientSendCmdOptions(options);
  };
  // DataModuleCreate.
  InstallDataSetHooks();
  ROSuperTcpChannel.SetPingSecs(6);
  Intf_QWServer = QWRemoteService.QueryInterfaceAs<IQW_MSSQL_Service>(IID_IQW_MSSQL_Service);
  Intf_LogicServer = RS_LogicService.QueryInterfaceAs<ILogicService>(IID_ILogicService);
  // rfind at position 0 is a prefix test. The hook acts only on a server text that begins with
  // kNotLoggedInText, and then returns what RestoreLogin returns; any other text gives false.
  const auto restoreLogin = [this](const EServerAbort& e) {
    return e.ServerText().rfind(kNotLoggedInText, 0) == 0 && RestoreLogin();
  };
  // An interface that is not a TROProxy gives nullptr here and gets no hook.
  for (TROProxy* proxy : {dynamic_cast<TROProxy*>(Intf_QWServer.get()),
                          dynamic_cast<TROProxy*>(Intf_LogicServer.get())})
    if (proxy != nullptr) proxy->SetServerAbortHook(restoreLogin);
}

bool TClientDB::RestoreLogin() {
  AnsiString user, password;
  {
    // The pair is copied out and the lock released before sending, because SendLoginInfo takes the
    // same non-recursive fLoginLock to store its outcome.
    std::lock_guard<std::mutex> g(fLoginLock);
    user = fAcceptedUser;
    password = fAcceptedPassword;
  }
  // An empty user means that no login was accepted or that a refusal cleared it.
  if (user.empty()) return false;
  std::string error;
  // A refusal here goes through SendLoginInfo's refused branch and clears the remembered pair, so
  // later refusals send nothing again.
  const bool accepted = SendLoginInfo(user, password, error) == lrAccepted;
  ROSuperTcpChannel.Worker().LogAdd(
      Fmt("%s: the login was sent again on a new connection: %s ", NowText().c_str(),
          accepted ? "accepted" : (error.empty() ? "no answer" : error.c_str())));
  return accepted;
}

TClientDB::~TClientDB() {
  // Linked datasets release their server results through this module's hooks, so they are told
  // while the module is still whole.
  NotifyDestroying();
  RemoveDataSetHooks();
  Intf_QWServer.reset();
  Intf_LogicServer.reset();
  ROSuperTcpChannel.SetActive(false);
}

bool TClientDB::ChannelConnected() {
  return ROSuperTcpChannel.Connected();
}

void TClientDB::RequireConnection() {
  if (!ChannelConnected()) throw EAbort();
}

int TClientDB::SendLoginInfo(const AnsiString& aUser, const AnsiString& aPW,
                             std::string& sLoginError) {
  sLoginError.clear();
  // The result stays lrNoAnswer on a timeout, on a signal without data and on an empty reply.
  int result = lrNoAnswer;
  TLoginRequest login;
  login.DataID = NewDataID();
  login.UserName = aUser;
  login.Password = aPW;
  login.ClientVersion = ClientVersion;
  login.ClientID = ROSuperTcpChannel.GetClientID().ToString();
  const auto record = BuildLoginRequest(login);  // refuses over-long texts before anything is sent
  ThMemoryStream stream;
  stream.Write(record.data(), static_cast<int32_t>(record.size()));

  // The same DataID keys the waiting request in the list, as decimal text, and travels with the
  // package.
  const std::string key = std::to_string(login.DataID);
  TROWaitingRequestPtr request = TROWaitingRequest::Create(login.DataID);
  WaitingRequestList->AddObject(key, request);
  // The guard's destructor removes the waiting request on every exit, including an exception from
  // sending, waiting or parsing. It holds a reference to key, which is declared earlier and so
  // outlives it.
  struct Unlist {
    const std::string& key;
    ~Unlist() { WaitingRequestList->DeleteByStr(key); }
  } unlist{key};

  ClientSendUserPackage(stream, login.DataID);
  // WaitFor returns false after LoginWaitMs, which is 10000 ms by default.
  if (request->WaitFor(LoginWaitMs)) {
    // A request signalled without reply data (a refusal of the channel) counts as no answer.
    std::unique_ptr<ThMemoryStream> reply = request->TakeResultData();
    if (reply && reply->Size() > 0) {
      const TLoginReply answer =
          ParseLoginReply(reply->Memory(), static_cast<size_t>(reply->Size()));
      if (answer.Accepted) {
        LoginUserID = LoginCustomerID(answer);
        result = lrAccepted;
        std::lock_guard<std::mutex> g(fLoginLock);
        fAcceptedUser = aUser;
        fAcceptedPassword = aPW;
      } else {
        sLoginError = AnsiToUtf8(answer.ErrorText);
        result = lrRefused;
        // A refused login ends the last accepted one: it is not sent again on its behalf.
        std::lock_guard<std::mutex> g(fLoginLock);
        fAcceptedUser = AnsiString();
        fAcceptedPassword = AnsiString();
      }
    }
  }
  return result;
}

void TClientDB::ClientSendUserPackage(ThMemoryStream& aData, int32_t Id) {
  ROSuperTcpChannel.Worker().ClientSendUserPackage(aData, Id);
}

void TClientDB::SetCMDOptionEvent() {
  // Only the flag changes. The handler installed in the constructor then applies the gate value to
  // the options of each later connection.
  fAnnounceGate.store(true);
}

void TClientDB::ROSuperTcpChannelClientSendCmdOptions(TCmdOptions& CmdOptions) {
  // The options carry kServerGateID, which is -101.
  CmdOptions.Options.ServerGateID = kServerGateID;
}

std::string TClientDB::GetNow() {
  RequireConnection();
  return Intf_QWServer->GetNow().ToString();
}

TDateTime TClientDB::GetServerNow() {
  return ServerTextToDateTime(GetNow());
}

double TClientDB::LastData() {
  // fLastData is an atomic tick count, read once and converted to a double.
  return static_cast<double>(ROSuperTcpChannel.Worker().fLastData.load());
}

void TClientDB::LogAddSave(const std::string& ALog) {
  ROSuperTcpChannel.Worker().LogAddSave(ALog, -1);
}

void TClientDB::SetHost(AnsiString& sHost) {
  RequireConnection();
  // sHost is passed by reference to GetWebIP; the channel's own host is not changed here.
  Intf_QWServer->GetWebIP(sHost);
}

void TClientDB::SetUserCode(const AnsiString& sClientGUID, const AnsiString& sUserCode) {
  RequireConnection();
  Intf_QWServer->SetUserCode(sClientGUID, sUserCode);
}

TServerConnect StartConnectServer(TClientDB& db, const std::string& endpoint) {
  TROIOCPClientTCPChannel& ch = db.ROSuperTcpChannel;
  try {
    if (!endpoint.empty()) {
      TEndpoint ep;
      // An endpoint that does not parse leaves the channel untouched.
      if (!TryStrToEndpoint(endpoint, ep)) return TServerConnect::ssFailed;
      // The same host and port on a connected channel need no work. Any other endpoint deactivates
      // an active channel, repoints it and activates it again.
      if (ch.GetHost() == ep.Host && ch.GetPort() == ep.Port && ch.Connected())
        return TServerConnect::ssReady;
      if (ch.Active()) ch.SetActive(false);
      ch.SetHost(ep.Host);
      ch.SetPort(ep.Port);
    } else if (ch.Active()) {
      // With an empty endpoint, an already active channel counts as ready even while it is still
      // connecting. An inactive one is activated on its current host and port.
      return TServerConnect::ssReady;
    }
    // The timeout is set before activation.
    ch.ConnectionWaitTimeout = 5000;
    ch.SetActive(true);
    return TServerConnect::ssStarted;
  } catch (const std::exception&) {
    return TServerConnect::ssFailed;
  }
}

bool FinishConnectServer(TClientDB& db, TServerConnect start) {
  // A start that was not ssStarted passes through: ssReady gives true and ssFailed gives false.
  if (start != TServerConnect::ssStarted) return start == TServerConnect::ssReady;
  TROIOCPClientTCPChannel& ch = db.ROSuperTcpChannel;
  try {
    // Waits up to 6000 ms, then reports whether the channel is connected; an exception from the
    // wait gives false.
    ch.WaitForActive(6000);
    return ch.Connected();
  } catch (const std::exception&) {
    return false;
  }
}

bool ConnectServer(TClientDB& db, const std::string& endpoint) {
  return FinishConnectServer(db, StartConnectServer(db, endpoint));
}

TDateTime ServerTextToDateTime(const std::string& text) {
  // Exactly "yyyy-mm-dd hh:nn:ss": a looser reading would turn a time alone into a date of 1899.
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  // A time alone such as "12:30:00" has 8 characters against 19 and fails here.
  bool shaped = text.size() == kShape.size();
  for (size_t i = 0; shaped && i < kShape.size(); ++i)
    shaped = kShape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == kShape[i];
  TDateTime value = 0;
  if (shaped) {
    // stoi cannot fail here, because every slice passed to it has just been checked to be all
    // digits.
    auto num = [&](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
    TCivilTime t{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2), 0};
    // Digits out of range, such as month 13, fail in TryEncodeDateTime and end in the same
    // EConvertError.
    shaped = TryEncodeDateTime(t, value);
  }
  if (!shaped) throw EConvertError("'" + text + "' is not a valid date and time");
  return value;
}

}  // namespace tolvex
