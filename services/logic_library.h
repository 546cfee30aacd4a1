// The business-logic service "LogicService" of library "LogicLibrary": the interface the client
// programs against and the proxy that makes each operation one remote call. Every operation takes
// AppID first; "in" parameters follow in order, and the reply carries "Result" (if any) and then
// the out parameters. Failures travel as the channel's silent abort or the server's exception.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rpc/proxy.h"
#include "platform/rpc/variant.h"

namespace tolvex {

// The library and service names as plain text constants; nothing in this header reads them.
inline constexpr const char* kLogicLibraryName = "LogicLibrary";
inline constexpr const char* kLogicServiceName = "LogicService";
// The interface id in braced form; RegisterLogicLibrary registers the proxy class under this text,
// so editing it changes that registration key for every user of the constant.
inline constexpr const char* IID_ILogicService = "{276B615F-70CE-4CB0-90AD-F0C21AFCF42C}";

// The contract that client code calls, implemented here by TLogicService_Proxy. Most operations
// report through a bool plus an sError out-parameter. Sum and Friend_Take_Scores return int32_t
// with no error text, and GetT02RandRecord returns a Variant. Protect_OpenData returns a Variant
// and still fills sError, and CalcOnlineTime returns nothing at all.
class ILogicService {
 public:
  // Virtual so that destroying a proxy through an ILogicService pointer runs the proxy's own
  // destructor and TROProxy's.
  virtual ~ILogicService() = default;
  // All the Year and Month operations for Word, Kai and Sougou share this shape (AppID,
  // Customer_ID, sSelectList, sError), which is the parameter list of the proxy's SelectListOp
  // after its operation name.
  virtual bool BaiDu_Word_Do_Year(int32_t AppID, int64_t Customer_ID,
                                  const std::string& sSelectList, std::string& sError) = 0;
  virtual bool BaiDu_Word_Do_Month(int32_t AppID, int64_t Customer_ID,
                                   const std::string& sSelectList, std::string& sError) = 0;
  // The three Num operations share the shape AppID, Customer_ID, Rec_ID, PayNum, sError, matching
  // NumOp after its operation name; Rec_ID is 64-bit while PayNum is 32-bit.
  virtual bool BaiDu_Word_Do_Num(int32_t AppID, int64_t Customer_ID, int64_t Rec_ID, int32_t PayNum,
                                 std::string& sError) = 0;
  virtual bool BaiDu_Kai_Do_Year(int32_t AppID, int64_t Customer_ID, const std::string& sSelectList,
                                 std::string& sError) = 0;
  virtual bool BaiDu_Kai_Do_Month(int32_t AppID, int64_t Customer_ID,
                                  const std::string& sSelectList, std::string& sError) = 0;
  virtual bool BaiDu_Kai_Do_Num(int32_t AppID, int64_t Customer_ID, int64_t Rec_ID, int32_t PayNum,
                                std::string& sError) = 0;
  virtual bool BaiDu_Sougou_Do_Year(int32_t AppID, int64_t Customer_ID,
                                    const std::string& sSelectList, std::string& sError) = 0;
  virtual bool BaiDu_Sougou_Do_Month(int32_t AppID, int64_t Customer_ID,
                                     const std::string& sSelectList, std::string& sError) = 0;
  virtual bool BaiDu_Sougou_Do_Num(int32_t AppID, int64_t Customer_ID, int64_t Rec_ID,
                                   int32_t PayNum, std::string& sError) = 0;
  // The agent is given as text, unlike the 64-bit customer ids elsewhere, and the two pay amounts
  // are separate parameters whose order, PayNum0 then PayNum1, is part of the call.
  virtual bool ParentAgent_To_Agent_Money(int32_t AppID, const std::string& Agent_ID,
                                          int32_t PayNum0, int32_t PayNum1,
                                          std::string& sError) = 0;
  virtual bool Agent_Account_Self(int32_t AppID, const std::string& Agent_Code, int32_t PayNum,
                                  std::string& sError) = 0;
  virtual bool Cust_Account_Self(int32_t AppID, const std::string& CustName, int32_t PayNum,
                                 std::string& sError) = 0;
  // Returns its value directly and has no sError, so the caller gets no failure text from this
  // operation.
  virtual int32_t Sum(int32_t AppID, int32_t A, int32_t B) = 0;
  virtual Variant GetT02RandRecord(int32_t AppID, int32_t iGetCount) = 0;
  // The texts are AnsiString while sError is std::string; parameter types are part of the
  // override, so changing one means changing the interface and the proxy together.
  virtual bool Insert_dovLiuLiang(int32_t AppID, int64_t UserID, int32_t task_type,
                                  const AnsiString& MainWord, const AnsiString& KeyWord,
                                  const AnsiString& Url, const AnsiString& AD_Url,
                                  const AnsiString& Info01, const AnsiString& Info02,
                                  const AnsiString& Info03, std::string& sError) = 0;
  // Returns nothing and has no error out-parameter, so the caller receives no reply value to
  // check.
  virtual void CalcOnlineTime(int32_t AppID, int64_t Customer_ID) = 0;
  virtual bool Friend_Add_Info(int32_t AppID, int64_t FromUserID, int64_t ToUserID,
                               const std::string& sAddInfo, std::string& sError) = 0;
  virtual int32_t Friend_Take_Scores(int32_t AppID, int64_t FromUserID, int64_t ToUserID) = 0;
  // The message is identified by AnsiString text, while the other friend operations identify users
  // by 64-bit ids.
  virtual bool Friend_Add_Confirm(int32_t AppID, const AnsiString& sFriend_Msg_ID, int32_t Action,
                                  std::string& sError) = 0;
  // Takes two application ids, AppID first and DataInAppID second, plus a query name, a filter
  // text and a Variant of parameters; the data comes back as a Variant and sError is still filled.
  virtual Variant Protect_OpenData(int32_t AppID, int32_t DataInAppID,
                                   const std::string& sQueryName, const std::string& sFilter,
                                   const Variant& Params, std::string& sError) = 0;
  virtual bool Insert_dovHint_SMS(int32_t AppID, int64_t UserID, const std::string& sInfo,
                                  const AnsiString& sTel, const AnsiString& sActiveTime,
                                  std::string& sError) = 0;
  virtual bool JiFen2Card(int32_t AppID, int64_t UserID, int32_t CardNum, std::string& sError) = 0;
};

// Implements ILogicService on top of TROProxy; the using-declaration gives it TROProxy's
// constructors unchanged, so it is built with exactly the arguments TROProxy takes.
class TLogicService_Proxy : public TROProxy, public ILogicService {
 public:
  using TROProxy::TROProxy;
  bool BaiDu_Word_Do_Year(int32_t AppID, int64_t Customer_ID, const std::string& sSelectList,
                          std::string& sError) override;
  bool BaiDu_Word_Do_Month(int32_t AppID, int64_t Customer_ID, const std::string& sSelectList,
                           std::string& sError) override;
  bool BaiDu_Word_Do_Num(int32_t AppID, int64_t Customer_ID, int64_t Rec_ID, int32_t PayNum,
                         std::string& sError) override;
  bool BaiDu_Kai_Do_Year(int32_t AppID, int64_t Customer_ID, const std::string& sSelectList,
                         std::string& sError) override;
  bool BaiDu_Kai_Do_Month(int32_t AppID, int64_t Customer_ID, const std::string& sSelectList,
                          std::string& sError) override;
  bool BaiDu_Kai_Do_Num(int32_t AppID, int64_t Customer_ID, int64_t Rec_ID, int32_t PayNum,
                        std::string& sError) override;
  bool BaiDu_Sougou_Do_Year(int32_t AppID, int64_t Customer_ID, const std::string& sSelectList,
                            std::string& sError) override;
  bool BaiDu_Sougou_Do_Month(int32_t AppID, int64_t Customer_ID, const std::string& sSelectList,
                             std::string& sError) override;
  bool BaiDu_Sougou_Do_Num(int32_t AppID, int64_t Customer_ID, int64_t Rec_ID, int32_t PayNum,
                           std::string& sError) override;
  bool ParentAgent_To_Agent_Money(int32_t AppID, const std::string& Agent_ID, int32_t PayNum0,
                                  int32_t PayNum1, std::string& sError) override;
  bool Agent_Account_Self(int32_t AppID, const std::string& Agent_Code, int32_t PayNum,
                          std::string& sError) override;
  bool Cust_Account_Self(int32_t AppID, const std::string& CustName, int32_t PayNum,
                         std::string& sError) override;
  int32_t Sum(int32_t AppID, int32_t A, int32_t B) override;
  Variant GetT02RandRecord(int32_t AppID, int32_t iGetCount) override;
  bool Insert_dovLiuLiang(int32_t AppID, int64_t UserID, int32_t task_type,
                          const AnsiString& MainWord, const AnsiString& KeyWord,
                          const AnsiString& Url, const AnsiString& AD_Url, const AnsiString& Info01,
                          const AnsiString& Info02, const AnsiString& Info03,
                          std::string& sError) override;
  void CalcOnlineTime(int32_t AppID, int64_t Customer_ID) override;
  bool Friend_Add_Info(int32_t AppID, int64_t FromUserID, int64_t ToUserID,
                       const std::string& sAddInfo, std::string& sError) override;
  int32_t Friend_Take_Scores(int32_t AppID, int64_t FromUserID, int64_t ToUserID) override;
  bool Friend_Add_Confirm(int32_t AppID, const AnsiString& sFriend_Msg_ID, int32_t Action,
                          std::string& sError) override;
  Variant Protect_OpenData(int32_t AppID, int32_t DataInAppID, const std::string& sQueryName,
                           const std::string& sFilter, const Variant& Params,
                           std::string& sError) override;
  bool Insert_dovHint_SMS(int32_t AppID, int64_t UserID, const std::string& sInfo,
                          const AnsiString& sTel, const AnsiString& sActiveTime,
                          std::string& sError) override;
  bool JiFen2Card(int32_t AppID, int64_t UserID, int32_t CardNum, std::string& sError) override;

 private:
  // Takes the operation name and a TParamsFn callback rather than fixed parameters, so one helper
  // can serve operations with different parameter lists that all report through sError.
  bool CallWithError(const char* operation, const TParamsFn& writeParams, std::string& sError);
  // Its parameters are exactly those of the six Year and Month operations after the operation
  // name, so each of those overrides can forward its own name and arguments.
  bool SelectListOp(const char* operation, int32_t AppID, int64_t Customer_ID,
                    const std::string& sSelectList, std::string& sError);
  // Likewise matches the three Num operations after the operation name.
  bool NumOp(const char* operation, int32_t AppID, int64_t Customer_ID, int64_t Rec_ID,
             int32_t PayNum, std::string& sError);
};

// Registers the proxy class under IID_ILogicService (idempotent).
void RegisterLogicLibrary();

}  // namespace tolvex
