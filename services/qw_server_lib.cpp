/*
 * Registers the QW server library's struct and array classes and its MSSQL service proxy. Each
 * proxy method is a single Invoke carrying the operation name, a lambda that writes the request
 * parameters by name and a lambda that reads the reply. The reply reader takes "Result" first
 * where the method has one, then copies any in-out or out parameters back into the caller's
 * references, so those arguments change only through that reader. Both registration functions
 * guard their work with their own std::call_once flag, and RegisterQWServerLib registers the types
 * before the proxy factory.
 */
#include "services/qw_server_lib.h"

#include <mutex>

namespace tolvex {

void RegisterQWServerLibTypes() {
  // Each registration function has its own once_flag, so calling RegisterQWServerLibTypes on its
  // own still registers the six classes once, and a later RegisterQWServerLib does not repeat
  // them.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterROClass<Struct_GetData>();
    RegisterROClass<Struct_Result>();
    RegisterROClass<Struct_UpData>();
    RegisterROClass<Array_GetData>();
    RegisterROClass<Array_Results>();
    RegisterROClass<Array_UpData>();
  });
}

void RegisterQWServerLib() {
  // Runs first so the struct and array classes used by the batch methods are registered before the
  // proxy, whether or not the caller registered the types earlier.
  RegisterQWServerLibTypes();
  static std::once_flag once;
  std::call_once(once, [] {
    // The factory builds a new proxy for the given message and transport channel each time it is
    // asked, and hands it out as a shared_ptr.
    RegisterProxyClass(IID_IQW_MSSQL_Service, [](TROMessage& m, TROTransportChannel& c) {
      return std::make_shared<TQW_MSSQL_Service_Proxy>(m, c);
    });
  });
}

// SQL is in-out: the caller's text is sent, then replaced by the reply's SQL value, so the
// caller's string holds the server's version after the call.
Variant TQW_MSSQL_Service_Proxy::GetDataADO(std::string& SQL, int32_t AppID,
                                            const Variant& Params) {
  Variant result;
  Invoke(
      "GetDataADO",
      [&](TROMessage& m) {
        m.WriteUnicodeString("SQL", SQL);
        m.WriteInteger("AppID", AppID);
        m.WriteVariant("Params", Params);
      },
      [&](TROMessage& m) {
        m.ReadVariant("Result", result);
        m.ReadUnicodeString("SQL", SQL);
      });
  return result;
}

// ASQLParams is only sent, and AResults is reply-only: nothing of it goes into the request, and
// the reply's AResults field is read into the caller's unique_ptr.
std::string TQW_MSSQL_Service_Proxy::GetDataADOBatch(const Array_GetData* ASQLParams, int32_t AppID,
                                                     std::unique_ptr<Array_Results>& AResults) {
  std::string result;
  Invoke(
      "GetDataADOBatch",
      [&](TROMessage& m) {
        m.WriteArray("ASQLParams", ASQLParams);
        m.WriteInteger("AppID", AppID);
      },
      [&](TROMessage& m) {
        m.ReadUnicodeString("Result", result);
        m.ReadArray("AResults", AResults);
      });
  return result;
}

// RecOutNo and TotalNo are written with their current values and then overwritten from the reply,
// as SQL is; GlobalID through DBTopCount are only sent.
Variant TQW_MSSQL_Service_Proxy::GetDataListADO(std::string& SQL, int32_t& RecOutNo,
                                                int32_t& TotalNo, int32_t AppID,
                                                const std::string& GlobalID, int32_t PackCount,
                                                int32_t NowRecNo, const Variant& Params,
                                                const std::string& SQLCount,
                                                const std::string& SQLTop, int32_t DBTopCount) {
  Variant result;
  Invoke(
      "GetDataListADO",
      [&](TROMessage& m) {
        m.WriteUnicodeString("SQL", SQL);
        m.WriteInteger("RecOutNo", RecOutNo);
        m.WriteInteger("TotalNo", TotalNo);
        m.WriteInteger("AppID", AppID);
        m.WriteUnicodeString("GlobalID", GlobalID);
        m.WriteInteger("PackCount", PackCount);
        m.WriteInteger("NowRecNo", NowRecNo);
        m.WriteVariant("Params", Params);
        m.WriteUnicodeString("SQLCount", SQLCount);
        m.WriteUnicodeString("SQLTop", SQLTop);
        m.WriteInteger("DBTopCount", DBTopCount);
      },
      [&](TROMessage& m) {
        // Read in the order Result, SQL, RecOutNo, TotalNo, the same relative order in which the
        // three in-out values were written.
        m.ReadVariant("Result", result);
        m.ReadUnicodeString("SQL", SQL);
        m.ReadInteger("RecOutNo", RecOutNo);
        m.ReadInteger("TotalNo", TotalNo);
      });
  return result;
}

// Sends the Variant data with the key field's name and returns only the reply's Result text;
// nothing is written back into the arguments.
std::string TQW_MSSQL_Service_Proxy::UpdateDataADO(const Variant& Data,
                                                   const std::string& KeyFieldName, int32_t AppID,
                                                   int32_t UpdateMode) {
  std::string result;
  Invoke(
      "UpdateDataADO",
      [&](TROMessage& m) {
        m.WriteVariant("Data", Data);
        m.WriteUnicodeString("KeyFieldName", KeyFieldName);
        m.WriteInteger("AppID", AppID);
        m.WriteInteger("UpdateMode", UpdateMode);
      },
      [&](TROMessage& m) { m.ReadUnicodeString("Result", result); });
  return result;
}

// UpdateDataADOBatch and UpdateDataTrans share their parameters; UpdateDataTransOnce sends its
// request id in front of them.
std::string TQW_MSSQL_Service_Proxy::UpdateBatch(const char* operation,
                                                 const std::string* requestId,
                                                 const Array_UpData* infos, int32_t AppID,
                                                 int32_t UpdateMode, int32_t& ErrorIndex) {
  // Shared body of the three batch updates: only the operation name and the optional leading
  // RequestID differ, and the reply always yields Result and then ErrorIndex.
  std::string result;
  Invoke(
      operation,
      [&](TROMessage& m) {
        // A null requestId leaves the RequestID parameter out entirely rather than sending an
        // empty text; in this file only UpdateDataTransOnce passes one.
        if (requestId != nullptr) m.WriteUnicodeString("RequestID", *requestId);
        m.WriteArray("ArrayUpInfos", infos);
        m.WriteInteger("AppID", AppID);
        m.WriteInteger("UpdateMode", UpdateMode);
      },
      [&](TROMessage& m) {
        m.ReadUnicodeString("Result", result);
        // ErrorIndex is never sent; it is set only from the reply, so its value before the call
        // has no effect.
        m.ReadInteger("ErrorIndex", ErrorIndex);
      });
  return result;
}

std::string TQW_MSSQL_Service_Proxy::UpdateDataADOBatch(const Array_UpData* ArrayUpInfos,
                                                        int32_t AppID, int32_t UpdateMode,
                                                        int32_t& ErrorIndex) {
  // Same request as UpdateDataTrans except for the operation name.
  return UpdateBatch("UpdateDataADOBatch", nullptr, ArrayUpInfos, AppID, UpdateMode, ErrorIndex);
}

std::string TQW_MSSQL_Service_Proxy::UpdateDataTrans(const Array_UpData* ArrayUpInfos,
                                                     int32_t AppID, int32_t UpdateMode,
                                                     int32_t& ErrorIndex) {
  return UpdateBatch("UpdateDataTrans", nullptr, ArrayUpInfos, AppID, UpdateMode, ErrorIndex);
}

std::string TQW_MSSQL_Service_Proxy::UpdateDataTransOnce(const std::string& RequestID,
                                                         const Array_UpData* ArrayUpInfos,
                                                         int32_t AppID, int32_t UpdateMode,
                                                         int32_t& ErrorIndex) {
  // Passes the address of the caller's RequestID, so UpdateBatch writes it ahead of ArrayUpInfos.
  return UpdateBatch("UpdateDataTransOnce", &RequestID, ArrayUpInfos, AppID, UpdateMode,
                     ErrorIndex);
}

// Sends three separate SQL texts for insert, update and delete along with the data and key field,
// and reads back only Result.
std::string TQW_MSSQL_Service_Proxy::UpdateADOUseSQL(
    const std::string& InsertSQL, const std::string& UpdateSQL, const std::string& DeleteSQL,
    const Variant& Data, const std::string& KeyFieldName, int32_t AppID, int32_t UpdateMode) {
  std::string result;
  Invoke(
      "UpdateADOUseSQL",
      [&](TROMessage& m) {
        m.WriteUnicodeString("InsertSQL", InsertSQL);
        m.WriteUnicodeString("UpdateSQL", UpdateSQL);
        m.WriteUnicodeString("DeleteSQL", DeleteSQL);
        m.WriteVariant("Data", Data);
        m.WriteUnicodeString("KeyFieldName", KeyFieldName);
        m.WriteInteger("AppID", AppID);
        m.WriteInteger("UpdateMode", UpdateMode);
      },
      [&](TROMessage& m) { m.ReadUnicodeString("Result", result); });
  return result;
}

// Sends the same AppID and GlobalID pair that GetDataListADO sends, and returns the reply's
// boolean Result.
bool TQW_MSSQL_Service_Proxy::DestroyCacheADO(int32_t AppID, const std::string& GlobalID) {
  bool result = false;
  Invoke(
      "DestroyCacheADO",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteUnicodeString("GlobalID", GlobalID);
      },
      [&](TROMessage& m) { m.ReadBoolean("Result", result); });
  return result;
}

// As in GetDataADO, SQL is sent and then replaced by the reply's SQL, but the result here is a
// bool rather than a Variant.
bool TQW_MSSQL_Service_Proxy::ExecSQL(std::string& SQL, int32_t AppID, const Variant& Params) {
  bool result = false;
  Invoke(
      "ExecSQL",
      [&](TROMessage& m) {
        m.WriteUnicodeString("SQL", SQL);
        m.WriteInteger("AppID", AppID);
        m.WriteVariant("Params", Params);
      },
      [&](TROMessage& m) {
        m.ReadBoolean("Result", result);
        m.ReadUnicodeString("SQL", SQL);
      });
  return result;
}

// ExecSQL without the Params variant; SQL is still in-out.
bool TQW_MSSQL_Service_Proxy::ExecSQL_Go(std::string& SQL, int32_t AppID) {
  bool result = false;
  Invoke(
      "ExecSQL_Go",
      [&](TROMessage& m) {
        m.WriteUnicodeString("SQL", SQL);
        m.WriteInteger("AppID", AppID);
      },
      [&](TROMessage& m) {
        m.ReadBoolean("Result", result);
        m.ReadUnicodeString("SQL", SQL);
      });
  return result;
}

// Params is both sent and replaced by the reply's Params, which is the only value this call hands
// back.
void TQW_MSSQL_Service_Proxy::ExecStoredProc(const std::string& SPName, int32_t AppID,
                                             Variant& Params) {
  Invoke(
      "ExecStoredProc",
      [&](TROMessage& m) {
        m.WriteUnicodeString("SPName", SPName);
        m.WriteInteger("AppID", AppID);
        m.WriteVariant("Params", Params);
      },
      [&](TROMessage& m) { m.ReadVariant("Params", Params); });
}

// The writer lambda is empty: GetNow sends no parameters, not even AppID, and reads only Result.
Variant TQW_MSSQL_Service_Proxy::GetNow() {
  Variant result;
  Invoke(
      "GetNow", [](TROMessage&) {}, [&](TROMessage& m) { m.ReadVariant("Result", result); });
  return result;
}

Variant TQW_MSSQL_Service_Proxy::ReturnValue(const std::string& aSQL, int32_t AppID,
                                             int32_t aReturnType) {
  Variant result;
  Invoke(
      "ReturnValue",
      [&](TROMessage& m) {
        m.WriteUnicodeString("aSQL", aSQL);
        m.WriteInteger("AppID", AppID);
        m.WriteInteger("aReturnType", aReturnType);
      },
      [&](TROMessage& m) { m.ReadVariant("Result", result); });
  return result;
}

// sFieldValues is in-out like ExecStoredProc's Params, and is read after Result.
Variant TQW_MSSQL_Service_Proxy::ReturnFieldItems(const std::string& sSQL, int32_t AppID,
                                                  Variant& sFieldValues) {
  Variant result;
  Invoke(
      "ReturnFieldItems",
      [&](TROMessage& m) {
        m.WriteUnicodeString("sSQL", sSQL);
        m.WriteInteger("AppID", AppID);
        m.WriteVariant("sFieldValues", sFieldValues);
      },
      [&](TROMessage& m) {
        m.ReadVariant("Result", result);
        m.ReadVariant("sFieldValues", sFieldValues);
      });
  return result;
}

// The reply reader is nullptr, so nothing is read back. Both texts are AnsiString and go through
// WriteAnsiString, whereas the std::string texts elsewhere in this file use WriteUnicodeString.
void TQW_MSSQL_Service_Proxy::SetUserCode(const AnsiString& sClientGUID,
                                          const AnsiString& sUserCode) {
  Invoke(
      "SetUserCode",
      [&](TROMessage& m) {
        m.WriteAnsiString("sClientGUID", sClientGUID);
        m.WriteAnsiString("sUserCode", sUserCode);
      },
      nullptr);
}

// The one argument is sent and then overwritten by the reply's sClientGUID, so the caller's text
// becomes what the server returns.
void TQW_MSSQL_Service_Proxy::GetWebIP(AnsiString& sClientGUID) {
  Invoke(
      "GetWebIP", [&](TROMessage& m) { m.WriteAnsiString("sClientGUID", sClientGUID); },
      [&](TROMessage& m) { m.ReadAnsiString("sClientGUID", sClientGUID); });
}

// The only method here that sends a double with WriteDouble and reads its Result with ReadDouble.
double TQW_MSSQL_Service_Proxy::GetUpdateVersion(int32_t AppID, const std::string& ADirName,
                                                 double AClientVersion) {
  double result = 0;
  Invoke(
      "GetUpdateVersion",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteUnicodeString("ADirName", ADirName);
        m.WriteDouble("AClientVersion", AClientVersion);
      },
      [&](TROMessage& m) { m.ReadDouble("Result", result); });
  return result;
}

std::string TQW_MSSQL_Service_Proxy::GetUpdateFileList(int32_t AppID, const std::string& ADirName) {
  std::string result;
  Invoke(
      "GetUpdateFileList",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteUnicodeString("ADirName", ADirName);
      },
      [&](TROMessage& m) { m.ReadUnicodeString("Result", result); });
  return result;
}

// AClientCrc32 is only sent here; GetUpdateFileCrc32 below sends it and also reads it back.
Variant TQW_MSSQL_Service_Proxy::GetUpdateFile(int32_t AppID, const std::string& AFileName,
                                               int32_t FileInAppID, int32_t AClientCrc32) {
  Variant result;
  Invoke(
      "GetUpdateFile",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteUnicodeString("AFileName", AFileName);
        m.WriteInteger("FileInAppID", FileInAppID);
        m.WriteInteger("AClientCrc32", AClientCrc32);
      },
      [&](TROMessage& m) { m.ReadVariant("Result", result); });
  return result;
}

// AClientCrc32 is written, then replaced by the reply's value after Result; AOnlyConfirm is only
// sent.
Variant TQW_MSSQL_Service_Proxy::GetUpdateFileCrc32(int32_t AppID, const std::string& AFileName,
                                                    int32_t& AClientCrc32, bool AOnlyConfirm) {
  Variant result;
  Invoke(
      "GetUpdateFileCrc32",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteUnicodeString("AFileName", AFileName);
        m.WriteInteger("AClientCrc32", AClientCrc32);
        m.WriteBoolean("AOnlyConfirm", AOnlyConfirm);
      },
      [&](TROMessage& m) {
        m.ReadVariant("Result", result);
        m.ReadInteger("AClientCrc32", AClientCrc32);
      });
  return result;
}

// sHost is in-out: the caller's text is sent and replaced by the reply's sHost.
void TQW_MSSQL_Service_Proxy::SetHost(AnsiString& sHost) {
  Invoke(
      "SetHost", [&](TROMessage& m) { m.WriteAnsiString("sHost", sHost); },
      [&](TROMessage& m) { m.ReadAnsiString("sHost", sHost); });
}

}  // namespace tolvex
