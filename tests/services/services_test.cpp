// The service proxies against a scripted transport that reads each request as the server would and
// answers with a reply written in contract order.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "message/bin_message.h"
#include "message/stream_serializer.h"
#include "platform/rpc/abort.h"
#include "platform/rpc/transport_channel.h"
#include "services/logic_library.h"
#include "services/qw_server_lib.h"

namespace tolvex {
namespace {

// Reads the request message, lets `serve` read its parameters and write the reply's.
class ScriptedTransport : public TROTransportChannel {
 public:
  // Called for each request with the parsed request and an empty reply. It reads the parameters in
  // the order the proxy wrote them and writes the reply's parameters.
  std::function<void(ThROBinMessage& request, ThROBinMessage& reply)> serve;
  // Interface and message name of the last request, joined as Interface.Message.
  std::string lastOperation;

 protected:
  // Copies the request into a memory stream rewound to 0 so the message reads it from the start.
  // It then names the reply after the request with Response appended, lets serve fill it, and
  // writes it back as the response.
  void IntDispatch(TStream& request, TStream& response) override {
    auto in = std::make_unique<ThMemoryStream>();
    in->CopyFrom(request, 0);
    in->SetPosition(0);
    ThROBinMessage req;
    req.ReadFromStream(std::move(in));
    lastOperation = req.InterfaceName() + "." + req.MessageName();
    ThROBinMessage reply;
    reply.InitializeRequestMessage(nullptr, "", req.InterfaceName(), req.MessageName() + "Response",
                                   mtResponse);
    serve(req, reply);
    reply.WriteToStream(response);
  }
  std::unique_ptr<TStream> CreateStream() override { return std::make_unique<ThMemoryStream>(); }
};

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers both libraries so that CreateProxy can find the interfaces by their IDs.
    RegisterQWServerLib();
    RegisterLogicLibrary();
  }
  // Every proxy a test makes shares this message and this transport.
  ThROBinMessage message_;
  ScriptedTransport transport_;
};

TEST_F(ServicesTest, GetDataListSendsAndReadsBackItsInOutParameters) {
  // Reads every parameter in the order the proxy sends them, including PackCount and SQLCount,
  // which it does not check.
  transport_.serve = [](ThROBinMessage& in, ThROBinMessage& out) {
    std::string sql, globalId, sqlCount, sqlTop;
    int32_t recOut = -1, total = -1, appId = 0, packCount = 0, nowRec = 0, top = 0;
    Variant params;
    in.ReadUnicodeString("SQL", sql);
    in.ReadInteger("RecOutNo", recOut);
    in.ReadInteger("TotalNo", total);
    in.ReadInteger("AppID", appId);
    in.ReadUnicodeString("GlobalID", globalId);
    in.ReadInteger("PackCount", packCount);
    in.ReadInteger("NowRecNo", nowRec);
    in.ReadVariant("Params", params);
    in.ReadUnicodeString("SQLCount", sqlCount);
    in.ReadUnicodeString("SQLTop", sqlTop);
    in.ReadInteger("DBTopCount", top);
    EXPECT_EQ(sql, "select 1");
    EXPECT_EQ(recOut, 200);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(appId, 30001);
    EXPECT_EQ(globalId, "G1");
    EXPECT_EQ(nowRec, -1);
    EXPECT_EQ(params.ToInteger(), 7);
    EXPECT_EQ(sqlTop, "top");
    EXPECT_EQ(top, 3);
    // Result goes first, then the in/out parameters, which the proxy copies back into sql, recOut
    // and total.
    out.WriteVariant("Result", Variant::ByteArray(std::vector<uint8_t>{1, 2, 3}));
    out.WriteUnicodeString("SQL", "select 1");
    out.WriteInteger("RecOutNo", 150);
    out.WriteInteger("TotalNo", 150);
  };
  TQW_MSSQL_Service_Proxy proxy(message_, transport_);
  std::string sql = "select 1";
  int32_t recOut = 200, total = 0;
  // recOut and total go out as 200 and 0 and come back as 150 each.
  Variant packet =
      proxy.GetDataListADO(sql, recOut, total, 30001, "G1", 200, -1, Variant(7), "count", "top", 3);
  EXPECT_EQ(transport_.lastOperation, "QW_MSSQL_Service.GetDataListADO");
  EXPECT_EQ(packet.Bytes(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(recOut, 150);
  EXPECT_EQ(total, 150);
}

TEST_F(ServicesTest, StructsTravelInNameOrderAndBatchesRoundTrip) {
  // A Struct_UpData's members go out as Delta, DSIndex, ExtInfo, KeyFieldName, Params, UpdateKind.
  Struct_UpData up;
  up.DSIndex = 2;
  up.Delta = Variant::Null();
  up.KeyFieldName = "rec_id";
  up.ExtInfo = "insert into x values (:a)";
  up.Params = Variant(5);
  up.UpdateKind = -1;
  ThMemoryStream viaStruct, byHand;
  TROIOCPStreamSerializer s1(&viaStruct), s2(&byHand);
  // WriteComplex must give, byte for byte, what writing the members by hand in name order gives,
  // even though the members were assigned in another order.
  up.WriteComplex(s1);
  s2.WriteVariant("Delta", Variant::Null());
  s2.WriteInteger("DSIndex", otSLong, 2);
  s2.WriteUnicodeString("ExtInfo", up.ExtInfo);
  s2.WriteUnicodeString("KeyFieldName", "rec_id");
  s2.WriteVariant("Params", Variant(5));
  s2.WriteInteger("UpdateKind", otSLong, -1);
  ASSERT_EQ(viaStruct.Size(), byHand.Size());
  EXPECT_EQ(std::memcmp(viaStruct.Memory(), byHand.Memory(), static_cast<size_t>(byHand.Size())),
            0);

  transport_.serve = [](ThROBinMessage& in, ThROBinMessage& out) {
    std::unique_ptr<Array_UpData> infos;
    int32_t appId = 0, mode = 0;
    // The array comes first, then AppID and UpdateMode, matching the proxy's argument order.
    in.ReadArray("ArrayUpInfos", infos);
    in.ReadInteger("AppID", appId);
    in.ReadInteger("UpdateMode", mode);
    ASSERT_TRUE(infos);
    ASSERT_EQ(infos->Count(), 2);
    EXPECT_EQ(infos->Items(1)->ExtInfo, "insert into x values (:a)");
    EXPECT_EQ(infos->Items(1)->UpdateKind, -1);
    EXPECT_EQ(mode, 2);
    out.WriteUnicodeString("Result", "failed at 1");
    out.WriteInteger("ErrorIndex", 1);
  };
  Array_UpData batch;
  // Add() returns the new member to set in place. The second member is added whole and then takes
  // up's values through Assign, so item 1 carries up's ExtInfo and UpdateKind.
  batch.Add().UpdateKind = -4;
  batch.Add(std::make_unique<Struct_UpData>());
  batch.Items(1)->Assign(up);
  TQW_MSSQL_Service_Proxy proxy(message_, transport_);
  int32_t errorIndex = 0;
  // The Result text is returned, and ErrorIndex is copied into errorIndex.
  EXPECT_EQ(proxy.UpdateDataTrans(&batch, 30001, 2, errorIndex), "failed at 1");
  EXPECT_EQ(errorIndex, 1);
}

TEST_F(ServicesTest, LogicServiceProtectOpenDataAndOperationsWithoutResults) {
  transport_.serve = [](ThROBinMessage& in, ThROBinMessage& out) {
    int32_t appId = 0, dataIn = 0;
    std::string name, filter;
    Variant params;
    in.ReadInteger("AppID", appId);
    // CalcOnlineTime writes nothing into its reply, and the proxy call must still return normally.
    if (in.MessageName() == "CalcOnlineTime") return;  // no result, no out parameter
    in.ReadInteger("DataInAppID", dataIn);
    in.ReadUnicodeString("sQueryName", name);
    in.ReadUnicodeString("sFilter", filter);
    in.ReadVariant("Params", params);
    EXPECT_EQ(appId, 50001);
    EXPECT_EQ(dataIn, 30001);
    EXPECT_EQ(name, "qryBaiduXL_sh");
    EXPECT_EQ(filter, " and (1=1) ");
    out.WriteVariant("Result", Variant::Null());
    out.WriteUnicodeString("sError", "没有数据");
  };
  // CreateProxy picks the proxy class by interface ID; the cast checks that the proxy it returns
  // implements ILogicService.
  std::shared_ptr<TROProxy> p = CreateProxy(IID_ILogicService, message_, transport_);
  auto* logic = dynamic_cast<ILogicService*>(p.get());
  ASSERT_NE(logic, nullptr);
  std::string error;
  Variant r =
      logic->Protect_OpenData(50001, 30001, "qryBaiduXL_sh", " and (1=1) ", Variant(1), error);
  EXPECT_TRUE(r.IsNull());
  EXPECT_EQ(error, "没有数据");
  logic->CalcOnlineTime(50001, 10001);
  EXPECT_EQ(transport_.lastOperation, "LogicService.CalcOnlineTime");
  // The same factory also makes a proxy for the QW_MSSQL_Service interface.
  EXPECT_NE(CreateProxy(IID_IQW_MSSQL_Service, message_, transport_), nullptr);
}

TEST_F(ServicesTest, LogicServiceOperationsAnsweringResultAndErrorText) {
  // Each operation's parameters in contract order, as the server reads them.
  transport_.serve = [](ThROBinMessage& in, ThROBinMessage& out) {
    int32_t appId = 0, payNum = 0;
    int64_t customer = 0, recId = 0;
    std::string text;
    in.ReadInteger("AppID", appId);
    EXPECT_EQ(appId, 7);
    if (in.MessageName() == "BaiDu_Kai_Do_Num") {
      in.ReadInt64("Customer_ID", customer);
      in.ReadInt64("Rec_ID", recId);
      in.ReadInteger("PayNum", payNum);
      EXPECT_EQ(customer, 10001);
      // Rec_ID is 2 to the 40th, a value only a 64-bit read keeps.
      EXPECT_EQ(recId, int64_t{1} << 40);
      EXPECT_EQ(payNum, 3);
      out.WriteBoolean("Result", true);
      out.WriteUnicodeString("sError", "");
    } else {
      in.ReadUnicodeString("CustName", text);
      in.ReadInteger("PayNum", payNum);
      EXPECT_EQ(text, "demo");
      EXPECT_EQ(payNum, 30);
      out.WriteBoolean("Result", false);
      out.WriteUnicodeString("sError", "点卡余额不足");
    }
  };
  std::shared_ptr<TROProxy> p = CreateProxy(IID_ILogicService, message_, transport_);
  auto* logic = dynamic_cast<ILogicService*>(p.get());
  ASSERT_NE(logic, nullptr);
  // error starts non-empty so the test shows that the empty sError overwrites it.
  std::string error = "stale";
  EXPECT_TRUE(logic->BaiDu_Kai_Do_Num(7, 10001, int64_t{1} << 40, 3, error));
  EXPECT_EQ(transport_.lastOperation, "LogicService.BaiDu_Kai_Do_Num");
  EXPECT_EQ(error, "");
  // A false Result with error text reaches the caller as false plus that text.
  EXPECT_FALSE(logic->Cust_Account_Self(7, "demo", 30, error));
  EXPECT_EQ(transport_.lastOperation, "LogicService.Cust_Account_Self");
  EXPECT_EQ(error, "点卡余额不足");
}

}  // namespace
}  // namespace tolvex
