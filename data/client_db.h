// TClientDB: the data module. It owns the channel to the service endpoint, the message object, the
// two remote-service components and the service interfaces taken from them; it connects, logs in
// with the 540-byte login record, announces the client's gate value after login, and reads the
// server's clock. All operations run on the main thread; the process-wide objects
// (support/process_objects.h with the channel's hooks) must be started first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "channel/remote_service.h"
#include "channel/tcp_channel.h"
#include "message/bin_message.h"
#include "platform/text/ansi_string.h"
#include "platform/text/date_time.h"
#include "services/logic_library.h"
#include "services/qw_server_lib.h"

namespace tolvex {

// SendLoginInfo results.
enum TLoginResult : int { lrNoAnswer = 0, lrAccepted = 1, lrRefused = 4 };

class TClientDB {
 public:
  static constexpr uint32_t kLoginWaitMs = 10000;
  static constexpr int32_t kServerGateID = -101;

  TClientDB();   // DataModuleCreate
  ~TClientDB();  // DataModuleDestroy
  TClientDB(const TClientDB&) = delete;
  TClientDB& operator=(const TClientDB&) = delete;

  // 1 accepted (LoginUserID set), 4 refused (sLoginError holds the server's text, UTF-8), 0 no
  // answer within the wait. aUser and aPW are ANSI bytes; aPW is the protected password text. A
  // user name over 104 bytes or a password text over 199 bytes raises ELoginRecordError before
  // anything is sent; a failure to send propagates. The waiting request is removed in every case.
  int SendLoginInfo(const AnsiString& aUser, const AnsiString& aPW, std::string& sLoginError);
  // Hands a user package to the channel's worker with DataID Id.
  void ClientSendUserPackage(ThMemoryStream& aData, int32_t Id);
  // From now on every connection's options carry ServerGateID -101.
  void SetCMDOptionEvent();
  void ROSuperTcpChannelClientSendCmdOptions(TCmdOptions& CmdOptions);

  // The server's time as its text, and read as a date-time. Without a connection they end with
  // the silent abort (EAbort) and send nothing; a text that is not a date raises EConvertError.
  std::string GetNow();
  TDateTime GetServerNow();
  bool IsNeedUpdate() const { return false; }
  // The tick count at which the worker last received a frame head, as a plain number.
  double LastData();
  void LogAddSave(const std::string& ALog);
  // Both need a connection (else EAbort).
  void SetHost(AnsiString& sHost);
  void SetUserCode(const AnsiString& sClientGUID, const AnsiString& sUserCode);

  // The wait for a login answer (10 s; tests shorten it).
  uint32_t LoginWaitMs = kLoginWaitMs;

  // Components.
  TROIOCPClientTCPChannel ROSuperTcpChannel;
  ThROBinMessage ROMessage;
  TROIOCPRemoteService QWRemoteService{"QWRemoteService"};
  TROIOCPRemoteService RS_LogicService{"RS_LogicService"};
  std::recursive_mutex FLockOpenList;  // serialises the paged list requests
  std::shared_ptr<IQW_MSSQL_Service> Intf_QWServer;
  std::shared_ptr<ILogicService> Intf_LogicServer;

 private:
  void RequireConnection();

  std::atomic<bool> fAnnounceGate{false};  // set by SetCMDOptionEvent, read by the client thread
};

// Connects the module's channel to "host:port" (blanks trimmed); true when connected afterwards.
// The same endpoint of a connected channel is kept; another one reconnects; a port that is not a
// number, or a text without ":", gives false without activating. An empty endpoint reuses the
// channel's current host and port.
bool ConnectServer(TClientDB& db, const std::string& endpoint);

// Reads the server's "yyyy-mm-dd hh:nn:ss"; raises EConvertError for any other text.
TDateTime ServerTextToDateTime(const std::string& text);

}  // namespace tolvex
