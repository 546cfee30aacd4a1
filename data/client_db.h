// TClientDB: the data module. It owns the channel to the service endpoint, the message object, the
// two remote-service components and the service interfaces taken from them; it connects, logs in
// with the 540-byte login record, announces the client's gate value after login, and reads the
// server's clock. Its dataset operations fill every ThDataSet of the client from the server and
// send their changes back; the five dataset hook slots point at it while it exists.
//
// All operations run on the main thread; the process-wide objects (support/process_objects.h with
// the channel's hooks) must be started first. An operation that "needs a connection" ends with
// the silent abort (EAbort) and sends nothing when the channel is not connected; which failures
// are dropped, shown (through the module's IClientDBUserInterface) or raised is stated with each
// operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel/remote_service.h"
#include "channel/tcp_channel.h"
#include "data/client_db_ui.h"
#include "data/h_data_set.h"
#include "message/bin_message.h"
#include "platform/text/ansi_string.h"
#include "platform/text/date_time.h"
#include "services/logic_library.h"
#include "services/qw_server_lib.h"

namespace tolvex {

// SendLoginInfo results.
enum TLoginResult : int { lrNoAnswer = 0, lrAccepted = 1, lrRefused = 4 };

// ReLoadMode of the update operations, applied to a dataset after a successful update.
enum TReLoadMode : int32_t {
  rlmNone = 0,   // leave the dataset as it is (its change log stays)
  rlmMerge = 1,  // merge the change log when the dataset is modified or has changes
  rlmReopen = 2  // reopen it with ThDataSet::OpenData
};

// The application id under which the business-logic service runs Protect_OpenData.
inline constexpr int32_t kLogicAppID = 50001;

class TClientDB : public TComponent {
 public:
  static constexpr uint32_t kLoginWaitMs = 10000;
  static constexpr int32_t kServerGateID = -101;

  // DataModuleCreate: fills the five hook slots of ThDataSet with this module's operations.
  TClientDB();
  // DataModuleDestroy: datasets linked to the module release their server results first; the
  // hook slots are emptied when they still point here.
  ~TClientDB() override;
  TClientDB(const TClientDB&) = delete;
  TClientDB& operator=(const TClientDB&) = delete;

  // 1 accepted (LoginUserID set), 4 refused (sLoginError holds the server's text, UTF-8), 0 no
  // answer within the wait. aUser and aPW are ANSI bytes; aPW is the protected password text. A
  // user name over 104 bytes or a password text over 199 bytes raises ELoginRecordError before
  // anything is sent; a failure to send propagates. The waiting request is removed in every case.
  int SendLoginInfo(const AnsiString& aUser, const AnsiString& aPW, std::string& sLoginError);
  // Sends the last accepted login again (the server forgets a login with its connection, so a
  // call on a new connection is refused until then); true when it is accepted again. False
  // without a request when no login was accepted. The service proxies call it when the server
  // refuses a call for want of a login, and repeat the call once when it returns true.
  bool RestoreLogin();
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

  // ---- dataset hooks (Sender is the ThDataSet; anything else is ignored) ----

  // Open-all: closes the dataset and loads the whole result of its CommandText. Every failure is
  // dropped: the dataset stays closed, and on a server failure the server's text goes to the
  // clipboard.
  void OpenData(TComponent* Sender);
  // First page of a paged list (PacketRecords rows), kept by the server under GlobalID; links
  // the dataset to this module. A server failure puts its text on the clipboard and shows it with
  // ": " and the command text; any other error shows its message. Holds FLockOpenList around
  // the call.
  void OpenList(TComponent* Sender);
  // Fetch: RecOutNo -2 loads the whole result (a failure changes nothing and shows nothing);
  // otherwise RecOutNo rows from the dataset's RememberRecNo (a failure is shown and delivers 0
  // rows). A dataset whose zFlagAppID is -1 raises EDatabaseError to the caller.
  void GetDataList(TComponent* Sender, Variant& RecData, int32_t& RecOutNo);
  // Asks the server to drop the dataset's result; only when connected; failures are dropped.
  void DestroyCache(TComponent* Sender);
  // Runs zSPName with the dataset's parameters and reads the returned values back into Params.
  // Needs a connection; failures reach the caller.
  void ExecStoredProc(TComponent* Sender);

  // ---- further dataset operations ----

  // OpenList for the database zFlagAppID + 10, with at most zFlagDBTopCount rows per page
  // (10000 when 0); the dataset ends unlinked from a provider, as fully loaded.
  void OpenList2(TComponent* Sender);
  // Loads several datasets with one request for AppID; result i goes to dataset i (results beyond
  // the list are ignored). A string parameter of size 0 raises EDatabaseError "参数 %s 没有指定
  // size" before anything changes or is sent; every other failure is dropped and datasets not
  // yet loaded keep their content.
  void OpenDataBatch(const std::vector<ThDataSet*>& DataSets, int32_t AppID);
  // Loads DS from the server's named query aQueryName with the filter aFilter. A server failure
  // shows its text and leaves DS as it was; a transport failure (EAbort) reaches the caller.
  void OpenProtectData(ThDataSet& DS, const std::string& aQueryName, const std::string& aFilter,
                       int32_t DataInAppID);
  // Run a statement; an empty statement is true without a request. Need a connection.
  bool ExecSQL(ThDataSet& DS, int32_t AppID);
  bool ExecSQL(const std::string& SQL, int32_t AppID);  // trimmed, without parameters
  // As ExecSQL; on false SQL holds the server's error text.
  bool ExecSQLWithReturn(std::string& SQL, int32_t AppID);

  // Update operations: post a pending edit, send the delta (key field KeyFieldName), and on
  // success apply ReLoadMode. True on success; a server error text gives false and is not shown.
  // Need a connection when there is something to send.
  bool UpdateDataADO(ThDataSet& DS, const std::string& KeyFieldName, int32_t ReLoadMode,
                     int32_t AppID, int32_t UpdateMode);
  // As UpdateDataADO through the tables named here; nothing to send gives false.
  bool UpdateADOUseSQL(const std::string& TableName, ThDataSet& DS, const std::string& KeyFieldName,
                       int32_t ReLoadMode, int32_t AppID, int32_t UpdateMode);
  bool UpdateADOUseSQL(const std::string& InsertTableName, const std::string& UpdateTableName,
                       const std::string& DeleteTableName, ThDataSet& DS,
                       const std::string& KeyFieldName, int32_t ReLoadMode, int32_t AppID,
                       int32_t UpdateMode);
  // One request for a list of datasets: the deltas of the changed open ones, the statements of
  // closed ones, the stored procedures of closed ones with zSPName (DSIndex = position in the
  // list). Nothing to send gives true without a request. After a failure of a batch that is not
  // a transaction, the first ErrorIndex positions (the ones the server applied) get ReLoadMode.
  // A transaction sent with a RequestID is applied at most once under it: sending the same
  // changes again with the same id after a lost answer is safe (the server answers as applied).
  bool UpdateDataADOBatch(const std::vector<ThDataSet*>& DataSets, int32_t ReLoadMode,
                          int32_t AppID, int32_t UpdateMode, bool IsTrans,
                          const std::string& RequestID = {});
  // The text of the last failed update batch, as the server gave it (empty after a success).
  std::string LastUpdateError;
  // A transaction with a RequestID goes as UpdateDataTransOnce where the server offers it. A
  // server that answers that operation with an exception naming it (one built to the plain
  // contract) gets the batch again as UpdateDataTrans, and so does every later batch on the same
  // connection: OffersRequestIds() is then false until the channel connects anew (it may lead to
  // another server).
  bool OffersRequestIds();
  // UpdateDataADOBatch as one transaction.
  bool UpdateDataBatchTrans(const std::vector<ThDataSet*>& DataSets, int32_t ReLoadMode,
                            int32_t AppID, int32_t UpdateMode, const std::string& RequestID = {});
  // In the edit, insert or set-key state, or with changes in the change log.
  static bool DataSetIsEdit(const TClientDataSet& aDataSet);
  // In the edit, insert or set-key state.
  static bool DataSetNeedPost(const TClientDataSet& aDataSet);

  // Where messages and clipboard texts go (not owned; standard error by default).
  IClientDBUserInterface* GetUserInterface() const { return fUserInterface; }
  void SetUserInterface(IClientDBUserInterface* ui);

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

 protected:
  // Whether the channel is connected; the test for "needs a connection". A subclass that
  // overrides it calls NotifyDestroying() in its own destructor, so that linked datasets still
  // see the override while they release their results.
  virtual bool ChannelConnected();

 private:
  void RequireConnection();
  void InstallDataSetHooks();
  void RemoveDataSetHooks();
  // Marks KeyFieldName as key (in-where, in-key) and every other field as not key, takes
  // in-update from auto-increment fields, and puts each field's flags into the delta.
  void SetProviderFlags(ThDataSet& DS, const std::string& KeyFieldName);
  void ApplyReLoadMode(ThDataSet& DS, int32_t ReLoadMode);
  // The shared body of UpdateDataADO and both UpdateADOUseSQL forms.
  bool UpdateOne(ThDataSet& DS, const std::string& KeyFieldName, int32_t ReLoadMode,
                 bool nothingToSendResult, const std::function<std::string(const Variant&)>& send);
  void OpenListCore(ThDataSet& DS, bool second);
  void Show(const std::string& text);
  void ToClipboard(const std::string& text);

  IClientDBUserInterface* fUserInterface;

  std::mutex fLoginLock;  // guards the accepted login below
  AnsiString fAcceptedUser, fAcceptedPassword;

  std::atomic<bool> fAnnounceGate{false};  // set by SetCMDOptionEvent, read by the client thread
  // The connection number on which the server refused UpdateDataTransOnce (0: none yet).
  std::atomic<uint32_t> fRequestIdsWithdrawnOn{0};
};

// Connects the module's channel to "host:port" (blanks trimmed); true when connected afterwards.
// The same endpoint of a connected channel is kept; another one reconnects; a port that is not a
// number, or a text without ":", gives false without activating. An empty endpoint reuses the
// channel's current host and port.
bool ConnectServer(TClientDB& db, const std::string& endpoint);

// ConnectServer in two steps, so that a caller can prepare its first request while the
// connection is being made: the start points the channel and starts its connection without
// waiting, the finish waits for it and gives what ConnectServer gives.
enum class TServerConnect {
  ssReady,    // nothing to wait for: already connected, or active as it was
  ssStarted,  // the channel was activated and its connection is awaited
  ssFailed,   // nothing started: ConnectServer gives false at once
};
TServerConnect StartConnectServer(TClientDB& db, const std::string& endpoint);
bool FinishConnectServer(TClientDB& db, TServerConnect start);

// Reads the server's "yyyy-mm-dd hh:nn:ss"; raises EConvertError for any other text.
TDateTime ServerTextToDateTime(const std::string& text);

}  // namespace tolvex
