/*
 * Registers the client proxy for the logic service and implements its operations. Each operation
 * is one Call into kLogicServiceName of kLogicLibraryName: one lambda writes named parameters into
 * the request, and another reads named values from the reply. Most operations go through
 * CallWithError, which reads a Boolean "Result" and the "sError" text. The Year, Month and Num
 * operations of the three families pass through SelectListOp or NumOp first, which only add their
 * shared parameter writing. Sum, Friend_Take_Scores, GetT02RandRecord and Protect_OpenData read
 * their own results, and CalcOnlineTime reads nothing from its reply.
 */
#include "services/logic_library.h"

#include <mutex>

namespace tolvex {

void RegisterLogicLibrary() {
  // call_once runs the registration only once, however many times or threads call this; a
  // concurrent caller waits until the first call has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    // The factory captures nothing and builds a new proxy from the message and channel it is
    // given.
    RegisterProxyClass(IID_ILogicService, [](TROMessage& m, TROTransportChannel& c) {
      return std::make_shared<TLogicService_Proxy>(m, c);
    });
  });
}

// Most operations answer a Boolean "Result" and the error text "sError".
bool TLogicService_Proxy::CallWithError(const char* operation, const TParamsFn& writeParams,
                                        std::string& sError) {
  // result starts false and sError is only written by the reply reader, so both keep their prior
  // values if that reader never runs. The caller's sError is filled through the reference.
  bool result = false;
  // Call takes the library, the service, the operation name, the parameter writer and the reply
  // reader, in that order.
  Call(kLogicLibraryName, kLogicServiceName, operation, writeParams, [&](TROMessage& m) {
    m.ReadBoolean("Result", result);
    m.ReadUnicodeString("sError", sError);
  });
  return result;
}

// The Year and Month operations of the three families share their parameters, and so do the Num
// operations.
bool TLogicService_Proxy::SelectListOp(const char* operation, int32_t AppID, int64_t Customer_ID,
                                       const std::string& sSelectList, std::string& sError) {
  // Writes AppID as a 32-bit integer, Customer_ID as a 64-bit one and sSelectList as a Unicode
  // string, under exactly these names.
  return CallWithError(
      operation,
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteInt64("Customer_ID", Customer_ID);
        m.WriteUnicodeString("sSelectList", sSelectList);
      },
      sError);
}

bool TLogicService_Proxy::NumOp(const char* operation, int32_t AppID, int64_t Customer_ID,
                                int64_t Rec_ID, int32_t PayNum, std::string& sError) {
  // Same as SelectListOp's first two parameters, then Rec_ID as a 64-bit integer and PayNum as a
  // 32-bit one.
  return CallWithError(
      operation,
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteInt64("Customer_ID", Customer_ID);
        m.WriteInt64("Rec_ID", Rec_ID);
        m.WriteInteger("PayNum", PayNum);
      },
      sError);
}

bool TLogicService_Proxy::BaiDu_Word_Do_Year(int32_t AppID, int64_t Customer_ID,
                                             const std::string& sSelectList, std::string& sError) {
  // The operation text passed here is exactly the method's own name; each of the nine family
  // methods sends its own name this way.
  return SelectListOp("BaiDu_Word_Do_Year", AppID, Customer_ID, sSelectList, sError);
}

bool TLogicService_Proxy::BaiDu_Word_Do_Month(int32_t AppID, int64_t Customer_ID,
                                              const std::string& sSelectList, std::string& sError) {
  return SelectListOp("BaiDu_Word_Do_Month", AppID, Customer_ID, sSelectList, sError);
}

bool TLogicService_Proxy::BaiDu_Word_Do_Num(int32_t AppID, int64_t Customer_ID, int64_t Rec_ID,
                                            int32_t PayNum, std::string& sError) {
  // The Num form takes a record id and a pay count instead of the select list.
  return NumOp("BaiDu_Word_Do_Num", AppID, Customer_ID, Rec_ID, PayNum, sError);
}

bool TLogicService_Proxy::BaiDu_Kai_Do_Year(int32_t AppID, int64_t Customer_ID,
                                            const std::string& sSelectList, std::string& sError) {
  return SelectListOp("BaiDu_Kai_Do_Year", AppID, Customer_ID, sSelectList, sError);
}

bool TLogicService_Proxy::BaiDu_Kai_Do_Month(int32_t AppID, int64_t Customer_ID,
                                             const std::string& sSelectList, std::string& sError) {
  return SelectListOp("BaiDu_Kai_Do_Month", AppID, Customer_ID, sSelectList, sError);
}

bool TLogicService_Proxy::BaiDu_Kai_Do_Num(int32_t AppID, int64_t Customer_ID, int64_t Rec_ID,
                                           int32_t PayNum, std::string& sError) {
  return NumOp("BaiDu_Kai_Do_Num", AppID, Customer_ID, Rec_ID, PayNum, sError);
}

bool TLogicService_Proxy::BaiDu_Sougou_Do_Year(int32_t AppID, int64_t Customer_ID,
                                               const std::string& sSelectList,
                                               std::string& sError) {
  return SelectListOp("BaiDu_Sougou_Do_Year", AppID, Customer_ID, sSelectList, sError);
}

bool TLogicService_Proxy::BaiDu_Sougou_Do_Month(int32_t AppID, int64_t Customer_ID,
                                                const std::string& sSelectList,
                                                std::string& sError) {
  return SelectListOp("BaiDu_Sougou_Do_Month", AppID, Customer_ID, sSelectList, sError);
}

bool TLogicService_Proxy::BaiDu_Sougou_Do_Num(int32_t AppID, int64_t Customer_ID, int64_t Rec_ID,
                                              int32_t PayNum, std::string& sError) {
  return NumOp("BaiDu_Sougou_Do_Num", AppID, Customer_ID, Rec_ID, PayNum, sError);
}

bool TLogicService_Proxy::ParentAgent_To_Agent_Money(int32_t AppID, const std::string& Agent_ID,
                                                     int32_t PayNum0, int32_t PayNum1,
                                                     std::string& sError) {
  // Agent_ID is written as a Unicode string, unlike the 64-bit customer ids of the other
  // operations. PayNum0 and PayNum1 are both 32-bit integers, written in that order.
  return CallWithError(
      "ParentAgent_To_Agent_Money",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteUnicodeString("Agent_ID", Agent_ID);
        m.WriteInteger("PayNum0", PayNum0);
        m.WriteInteger("PayNum1", PayNum1);
      },
      sError);
}

bool TLogicService_Proxy::Agent_Account_Self(int32_t AppID, const std::string& Agent_Code,
                                             int32_t PayNum, std::string& sError) {
  // The agent is named by the text Agent_Code rather than a numeric id.
  return CallWithError(
      "Agent_Account_Self",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteUnicodeString("Agent_Code", Agent_Code);
        m.WriteInteger("PayNum", PayNum);
      },
      sError);
}

bool TLogicService_Proxy::Cust_Account_Self(int32_t AppID, const std::string& CustName,
                                            int32_t PayNum, std::string& sError) {
  // The customer is named by the text CustName rather than by Customer_ID.
  return CallWithError(
      "Cust_Account_Self",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteUnicodeString("CustName", CustName);
        m.WriteInteger("PayNum", PayNum);
      },
      sError);
}

int32_t TLogicService_Proxy::Sum(int32_t AppID, int32_t A, int32_t B) {
  // result starts at 0 and is set only from the reply's integer "Result". This operation has no
  // error text.
  int32_t result = 0;
  Call(
      kLogicLibraryName, kLogicServiceName, "Sum",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteInteger("A", A);
        m.WriteInteger("B", B);
      },
      [&](TROMessage& m) { m.ReadInteger("Result", result); });
  return result;
}

Variant TLogicService_Proxy::GetT02RandRecord(int32_t AppID, int32_t iGetCount) {
  // result stays a default Variant unless the reply sets "Result". iGetCount is passed through as
  // written.
  Variant result;
  Call(
      kLogicLibraryName, kLogicServiceName, "GetT02RandRecord",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteInteger("iGetCount", iGetCount);
      },
      [&](TROMessage& m) { m.ReadVariant("Result", result); });
  return result;
}

bool TLogicService_Proxy::Insert_dovLiuLiang(int32_t AppID, int64_t UserID, int32_t task_type,
                                             const AnsiString& MainWord, const AnsiString& KeyWord,
                                             const AnsiString& Url, const AnsiString& AD_Url,
                                             const AnsiString& Info01, const AnsiString& Info02,
                                             const AnsiString& Info03, std::string& sError) {
  // The text fields go out as AnsiString through WriteAnsiString, not as the Unicode strings of
  // most other operations. They are written in the order of the parameter list, after the three
  // numbers.
  return CallWithError(
      "Insert_dovLiuLiang",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteInt64("UserID", UserID);
        m.WriteInteger("task_type", task_type);
        m.WriteAnsiString("MainWord", MainWord);
        m.WriteAnsiString("KeyWord", KeyWord);
        m.WriteAnsiString("Url", Url);
        m.WriteAnsiString("AD_Url", AD_Url);
        m.WriteAnsiString("Info01", Info01);
        m.WriteAnsiString("Info02", Info02);
        m.WriteAnsiString("Info03", Info03);
      },
      sError);
}

void TLogicService_Proxy::CalcOnlineTime(int32_t AppID, int64_t Customer_ID) {
  // Passing nullptr as the reply reader means nothing is read back, so the caller learns neither a
  // result nor an error text.
  Call(
      kLogicLibraryName, kLogicServiceName, "CalcOnlineTime",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteInt64("Customer_ID", Customer_ID);
      },
      nullptr);
}

bool TLogicService_Proxy::Friend_Add_Info(int32_t AppID, int64_t FromUserID, int64_t ToUserID,
                                          const std::string& sAddInfo, std::string& sError) {
  // Both user ids are 64-bit; sAddInfo goes as a Unicode string.
  return CallWithError(
      "Friend_Add_Info",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteInt64("FromUserID", FromUserID);
        m.WriteInt64("ToUserID", ToUserID);
        m.WriteUnicodeString("sAddInfo", sAddInfo);
      },
      sError);
}

int32_t TLogicService_Proxy::Friend_Take_Scores(int32_t AppID, int64_t FromUserID,
                                                int64_t ToUserID) {
  // Like Sum, reads a bare integer "Result" with no error text, and returns 0 if the reply does
  // not set it.
  int32_t result = 0;
  Call(
      kLogicLibraryName, kLogicServiceName, "Friend_Take_Scores",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteInt64("FromUserID", FromUserID);
        m.WriteInt64("ToUserID", ToUserID);
      },
      [&](TROMessage& m) { m.ReadInteger("Result", result); });
  return result;
}

bool TLogicService_Proxy::Friend_Add_Confirm(int32_t AppID, const AnsiString& sFriend_Msg_ID,
                                             int32_t Action, std::string& sError) {
  // The message id is an AnsiString, and Action is a plain 32-bit integer.
  return CallWithError(
      "Friend_Add_Confirm",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteAnsiString("sFriend_Msg_ID", sFriend_Msg_ID);
        m.WriteInteger("Action", Action);
      },
      sError);
}

Variant TLogicService_Proxy::Protect_OpenData(int32_t AppID, int32_t DataInAppID,
                                              const std::string& sQueryName,
                                              const std::string& sFilter, const Variant& Params,
                                              std::string& sError) {
  // Reads a Variant "Result" together with "sError", so it cannot use CallWithError, which reads a
  // Boolean. The server matches sQueryName and sFilter with MatchNamedQuery: the filter is empty,
  // the week filter, or title-filter conditions each led by "and". DataInAppID travels beside
  // AppID as its own integer.
  Variant result;
  Call(
      kLogicLibraryName, kLogicServiceName, "Protect_OpenData",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteInteger("DataInAppID", DataInAppID);
        m.WriteUnicodeString("sQueryName", sQueryName);
        m.WriteUnicodeString("sFilter", sFilter);
        m.WriteVariant("Params", Params);
      },
      [&](TROMessage& m) {
        m.ReadVariant("Result", result);
        m.ReadUnicodeString("sError", sError);
      });
  return result;
}

bool TLogicService_Proxy::Insert_dovHint_SMS(int32_t AppID, int64_t UserID,
                                             const std::string& sInfo, const AnsiString& sTel,
                                             const AnsiString& sActiveTime, std::string& sError) {
  // sInfo is a Unicode string, while sTel and sActiveTime go as AnsiString.
  return CallWithError(
      "Insert_dovHint_SMS",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteInt64("UserID", UserID);
        m.WriteUnicodeString("sInfo", sInfo);
        m.WriteAnsiString("sTel", sTel);
        m.WriteAnsiString("sActiveTime", sActiveTime);
      },
      sError);
}

bool TLogicService_Proxy::JiFen2Card(int32_t AppID, int64_t UserID, int32_t CardNum,
                                     std::string& sError) {
  // CardNum is a 32-bit integer; the reply carries the usual Boolean result and error text.
  return CallWithError(
      "JiFen2Card",
      [&](TROMessage& m) {
        m.WriteInteger("AppID", AppID);
        m.WriteInt64("UserID", UserID);
        m.WriteInteger("CardNum", CardNum);
      },
      sError);
}

}  // namespace tolvex
