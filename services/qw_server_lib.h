// The SQL data service "QW_MSSQL_Service" of library "QWServerLib": its complex types, the
// interface the client programs against and the proxy that turns each operation into one remote
// call. Parameters travel in the order below; the reply carries "Result" first and then every out
// and in/out parameter in the same order. A call that fails in transport or on the server raises
// the channel's silent abort (EAbort) or the server's exception; no out parameter is then valid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/rpc/complex_type.h"
#include "platform/rpc/proxy.h"
#include "platform/rpc/variant.h"

namespace tolvex {

inline constexpr const char* kQWServerLibName = "QWServerLib";
inline constexpr const char* kQWServiceName = "QW_MSSQL_Service";
inline constexpr const char* IID_IQW_MSSQL_Service = "{C69B876D-2486-408A-BB74-1A0EE5892847}";

// GetDataListADO's error text (returned in SQL with a Null result) for a page of a GlobalID whose
// result this server does not keep: the list was opened on another server (the client failed over)
// or on an earlier connection, or it was released. The client opens the list again under the same
// GlobalID and asks for the page once more; the server never answers such a page from a result of
// its own making, whose rows may not line up with the rows the client already holds.
inline constexpr const char* kListNotKeptText =
    "Not kept: this server holds no result under this GlobalID; open the list again";

class Struct_GetData : public TROStruct {
 public:
  TOLVEX_RO_CLASS(Struct_GetData, TROStruct)
  std::string SQL;
  Variant Params;

 protected:
  void DescribeMembers(TROMemberList& m) override {
    m.AddUnicodeString("SQL", SQL);
    m.AddVariant("Params", Params);
  }
};

class Struct_Result : public TROStruct {
 public:
  TOLVEX_RO_CLASS(Struct_Result, TROStruct)
  Variant Data;

 protected:
  void DescribeMembers(TROMemberList& m) override { m.AddVariant("Data", Data); }
};

// UpdateKind: -4 apply a dataset's delta, -1 run a statement, -2 run a stored procedure.
class Struct_UpData : public TROStruct {
 public:
  TOLVEX_RO_CLASS(Struct_UpData, TROStruct)
  int32_t DSIndex = 0;
  Variant Delta;
  std::string KeyFieldName;
  std::string ExtInfo;
  Variant Params;
  int32_t UpdateKind = 0;

 protected:
  void DescribeMembers(TROMemberList& m) override {
    m.AddInteger("DSIndex", DSIndex);
    m.AddVariant("Delta", Delta);
    m.AddUnicodeString("KeyFieldName", KeyFieldName);
    m.AddUnicodeString("ExtInfo", ExtInfo);
    m.AddVariant("Params", Params);
    m.AddInteger("UpdateKind", UpdateKind);
  }
};

class Array_GetData : public TROStructArray<Struct_GetData> {
 public:
  TOLVEX_RO_CLASS(Array_GetData, TROArray)
};
class Array_Results : public TROStructArray<Struct_Result> {
 public:
  TOLVEX_RO_CLASS(Array_Results, TROArray)
};
class Array_UpData : public TROStructArray<Struct_UpData> {
 public:
  TOLVEX_RO_CLASS(Array_UpData, TROArray)
};

// Registers the six complex types (idempotent; called by the proxies' registration).
void RegisterQWServerLibTypes();

class IQW_MSSQL_Service {
 public:
  virtual ~IQW_MSSQL_Service() = default;
  virtual Variant GetDataADO(std::string& SQL, int32_t AppID, const Variant& Params) = 0;
  virtual std::string GetDataADOBatch(const Array_GetData* ASQLParams, int32_t AppID,
                                      std::unique_ptr<Array_Results>& AResults) = 0;
  virtual Variant GetDataListADO(std::string& SQL, int32_t& RecOutNo, int32_t& TotalNo,
                                 int32_t AppID, const std::string& GlobalID, int32_t PackCount,
                                 int32_t NowRecNo, const Variant& Params,
                                 const std::string& SQLCount, const std::string& SQLTop,
                                 int32_t DBTopCount) = 0;
  virtual std::string UpdateDataADO(const Variant& Data, const std::string& KeyFieldName,
                                    int32_t AppID, int32_t UpdateMode) = 0;
  virtual std::string UpdateDataADOBatch(const Array_UpData* ArrayUpInfos, int32_t AppID,
                                         int32_t UpdateMode, int32_t& ErrorIndex) = 0;
  virtual std::string UpdateDataTrans(const Array_UpData* ArrayUpInfos, int32_t AppID,
                                      int32_t UpdateMode, int32_t& ErrorIndex) = 0;
  // UpdateDataTrans under a request id chosen by the client: the server applies a batch once per
  // customer and id, and answers a batch sent again under the same id (after its answer was lost)
  // as applied without applying it again.
  virtual std::string UpdateDataTransOnce(const std::string& RequestID,
                                          const Array_UpData* ArrayUpInfos, int32_t AppID,
                                          int32_t UpdateMode, int32_t& ErrorIndex) = 0;
  virtual std::string UpdateADOUseSQL(const std::string& InsertSQL, const std::string& UpdateSQL,
                                      const std::string& DeleteSQL, const Variant& Data,
                                      const std::string& KeyFieldName, int32_t AppID,
                                      int32_t UpdateMode) = 0;
  virtual bool DestroyCacheADO(int32_t AppID, const std::string& GlobalID) = 0;
  virtual bool ExecSQL(std::string& SQL, int32_t AppID, const Variant& Params) = 0;
  virtual bool ExecSQL_Go(std::string& SQL, int32_t AppID) = 0;
  virtual void ExecStoredProc(const std::string& SPName, int32_t AppID, Variant& Params) = 0;
  virtual Variant GetNow() = 0;
  virtual Variant ReturnValue(const std::string& aSQL, int32_t AppID, int32_t aReturnType) = 0;
  virtual Variant ReturnFieldItems(const std::string& sSQL, int32_t AppID,
                                   Variant& sFieldValues) = 0;
  virtual void SetUserCode(const AnsiString& sClientGUID, const AnsiString& sUserCode) = 0;
  virtual void GetWebIP(AnsiString& sClientGUID) = 0;
  virtual double GetUpdateVersion(int32_t AppID, const std::string& ADirName,
                                  double AClientVersion) = 0;
  virtual std::string GetUpdateFileList(int32_t AppID, const std::string& ADirName) = 0;
  virtual Variant GetUpdateFile(int32_t AppID, const std::string& AFileName, int32_t FileInAppID,
                                int32_t AClientCrc32) = 0;
  virtual Variant GetUpdateFileCrc32(int32_t AppID, const std::string& AFileName,
                                     int32_t& AClientCrc32, bool AOnlyConfirm) = 0;
  virtual void SetHost(AnsiString& sHost) = 0;
};

class TQW_MSSQL_Service_Proxy : public TROProxy, public IQW_MSSQL_Service {
 public:
  using TROProxy::TROProxy;

  Variant GetDataADO(std::string& SQL, int32_t AppID, const Variant& Params) override;
  std::string GetDataADOBatch(const Array_GetData* ASQLParams, int32_t AppID,
                              std::unique_ptr<Array_Results>& AResults) override;
  Variant GetDataListADO(std::string& SQL, int32_t& RecOutNo, int32_t& TotalNo, int32_t AppID,
                         const std::string& GlobalID, int32_t PackCount, int32_t NowRecNo,
                         const Variant& Params, const std::string& SQLCount,
                         const std::string& SQLTop, int32_t DBTopCount) override;
  std::string UpdateDataADO(const Variant& Data, const std::string& KeyFieldName, int32_t AppID,
                            int32_t UpdateMode) override;
  std::string UpdateDataADOBatch(const Array_UpData* ArrayUpInfos, int32_t AppID,
                                 int32_t UpdateMode, int32_t& ErrorIndex) override;
  std::string UpdateDataTrans(const Array_UpData* ArrayUpInfos, int32_t AppID, int32_t UpdateMode,
                              int32_t& ErrorIndex) override;
  std::string UpdateDataTransOnce(const std::string& RequestID, const Array_UpData* ArrayUpInfos,
                                  int32_t AppID, int32_t UpdateMode, int32_t& ErrorIndex) override;
  std::string UpdateADOUseSQL(const std::string& InsertSQL, const std::string& UpdateSQL,
                              const std::string& DeleteSQL, const Variant& Data,
                              const std::string& KeyFieldName, int32_t AppID,
                              int32_t UpdateMode) override;
  bool DestroyCacheADO(int32_t AppID, const std::string& GlobalID) override;
  bool ExecSQL(std::string& SQL, int32_t AppID, const Variant& Params) override;
  bool ExecSQL_Go(std::string& SQL, int32_t AppID) override;
  void ExecStoredProc(const std::string& SPName, int32_t AppID, Variant& Params) override;
  Variant GetNow() override;
  Variant ReturnValue(const std::string& aSQL, int32_t AppID, int32_t aReturnType) override;
  Variant ReturnFieldItems(const std::string& sSQL, int32_t AppID, Variant& sFieldValues) override;
  void SetUserCode(const AnsiString& sClientGUID, const AnsiString& sUserCode) override;
  void GetWebIP(AnsiString& sClientGUID) override;
  double GetUpdateVersion(int32_t AppID, const std::string& ADirName,
                          double AClientVersion) override;
  std::string GetUpdateFileList(int32_t AppID, const std::string& ADirName) override;
  Variant GetUpdateFile(int32_t AppID, const std::string& AFileName, int32_t FileInAppID,
                        int32_t AClientCrc32) override;
  Variant GetUpdateFileCrc32(int32_t AppID, const std::string& AFileName, int32_t& AClientCrc32,
                             bool AOnlyConfirm) override;
  void SetHost(AnsiString& sHost) override;

 private:
  void Invoke(const char* operation, const TParamsFn& write, const TParamsFn& read) {
    Call(kQWServerLibName, kQWServiceName, operation, write, read);
  }
  std::string UpdateBatch(const char* operation, const std::string* requestId,
                          const Array_UpData* infos, int32_t AppID, int32_t UpdateMode,
                          int32_t& ErrorIndex);
};

// Registers the proxy class under IID_IQW_MSSQL_Service and the complex types (idempotent).
void RegisterQWServerLib();

}  // namespace tolvex
