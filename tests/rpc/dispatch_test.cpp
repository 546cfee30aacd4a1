// The dispatch sequence of a proxy call, over an in-memory transport whose "server" answers with
// a message of its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "message/bin_message.h"
#include "platform/rpc/abort.h"
#include "platform/rpc/proxy.h"
#include "platform/rpc/transport_channel.h"

namespace tolvex {
namespace {

class TFakeChannel : public TROTransportChannel {
 public:
  std::vector<std::string> steps;
  bool refuse = false;
  std::vector<uint8_t> lastRequest;
  // Reads the request and writes the reply; the default echoes SQL and answers a Variant.
  std::function<void(ThROBinMessage& request, ThMemoryStream& reply)> server;

 protected:
  void BeforeDispatch(TROMessage& message) override {
    TROTransportChannel::BeforeDispatch(message);
    steps.push_back("BeforeDispatch " + message.MessageName());
    if (refuse) Abort();
  }
  void IntDispatch(TStream& request, TStream& response) override {
    steps.push_back("IntDispatch");
    auto& req = dynamic_cast<ThMemoryStream&>(request);
    EXPECT_EQ(req.Position(), 0);
    EXPECT_EQ(response.GetSize(), 0);
    lastRequest.assign(req.Memory(), req.Memory() + req.Size());
    ThROBinMessage in;
    in.ReadFromStream(request);
    ThMemoryStream reply;
    server(in, reply);
    response.CopyFrom(reply, 0);
  }
  std::unique_ptr<TStream> CreateStream() override { return std::make_unique<ThMemoryStream>(); }
};

class TSampleProxy : public TROProxy {
 public:
  using TROProxy::TROProxy;

  Variant GetDataADO(std::string& SQL, int32_t AppID, const Variant& Params) {
    Variant result;
    Call(
        "QWServerLib", "QW_MSSQL_Service", "GetDataADO",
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
  Variant GetNow() {
    Variant result;
    Call("QWServerLib", "QW_MSSQL_Service", "GetNow", nullptr,
         [&](TROMessage& m) { m.ReadVariant("Result", result); });
    return result;
  }
};

int32_t HeaderAppID(const std::vector<uint8_t>& b) {
  return static_cast<int32_t>(b[8] | b[9] << 8 | b[10] << 16 | static_cast<uint32_t>(b[11]) << 24);
}

// A server that answers GetDataADO with its SQL upper-cased as the result and "done" as SQL.
void EchoServer(ThROBinMessage& in, ThMemoryStream& reply) {
  ThROBinMessage out;
  out.InitializeRequestMessage(nullptr, "", in.InterfaceName(), in.MessageName());
  if (in.MessageName() == "GetDataADO") {
    std::string sql;
    int32_t appId = 0;
    Variant params;
    in.ReadUnicodeString("SQL", sql);
    in.ReadInteger("AppID", appId);
    in.ReadVariant("Params", params);
    out.WriteVariant("Result", Variant::ArrayOf({sql, appId, params}));
    out.WriteUnicodeString("SQL", "done");
  } else {
    out.WriteVariant("Result", "2024-05-06 07:08:09");
  }
  out.WriteToStream(reply);
}

struct DispatchTest : ::testing::Test {
  ThROBinMessage message;
  TFakeChannel channel;
  TSampleProxy proxy{message, channel};
  DispatchTest() {
    message.SetMinSizeForCompression(1432);
    channel.server = EchoServer;
  }
};

TEST_F(DispatchTest, CallRunsTheSequenceAndReadsResultsAndOutParameters) {
  std::string sql = "select 1";
  const Variant result = proxy.GetDataADO(sql, 30001, Variant::ArrayOf({"UserName", 42}));
  EXPECT_EQ(channel.steps, (std::vector<std::string>{"BeforeDispatch GetDataADO", "IntDispatch"}));
  EXPECT_EQ(result, Variant::ArrayOf({"select 1", 30001, Variant::ArrayOf({"UserName", 42})}));
  EXPECT_EQ(sql, "done");
  EXPECT_EQ(HeaderAppID(channel.lastRequest), 30001);
  EXPECT_EQ(channel.ContentType(), "application/binary");
  // Not thread-safe: the shared message itself made the call and keeps its AppID.
  EXPECT_EQ(message.GetAppID(), 30001);
  EXPECT_EQ(message.InterfaceName(), "QW_MSSQL_Service");
}

TEST_F(DispatchTest, ThreadSafeChannelCallsWorkOnCopiesOfTheMessage) {
  channel.SetThreadSafe(true);
  std::string sql = "x";
  proxy.GetDataADO(sql, 1, Variant());
  EXPECT_EQ(HeaderAppID(channel.lastRequest), 1);
  EXPECT_EQ(message.GetAppID(), 0);  // the shared message was not written
  // A copy starts without AppID, so an operation without that parameter sends -1.
  EXPECT_EQ(proxy.GetNow(), Variant("2024-05-06 07:08:09"));
  EXPECT_EQ(HeaderAppID(channel.lastRequest), -1);
}

TEST_F(DispatchTest, SilentAbortBeforeDispatchSendsNothing) {
  channel.refuse = true;
  std::string sql = "x";
  EXPECT_THROW(proxy.GetDataADO(sql, 1, Variant()), EAbort);
  EXPECT_EQ(channel.steps, std::vector<std::string>{"BeforeDispatch GetDataADO"});
  EXPECT_EQ(sql, "x");
}

TEST_F(DispatchTest, ExceptionReplyRaisesTheServerText) {
  channel.server = [](ThROBinMessage&, ThMemoryStream& reply) {
    ThROBinMessage out;
    out.WriteException(reply, Exception("boom"));
  };
  // The exception body holds only the text, so the text is read as the class name and the
  // message is empty.
  try {
    proxy.GetNow();
    FAIL();
  } catch (const EROServerException& e) {
    EXPECT_EQ(e.ServerClassName(), "boom");
    EXPECT_EQ(e.Message(), "");
  }
}

// The channel's abort for a server exception can be put right once: the hook decides, and the
// same call is made again with the same parameters.
TEST_F(DispatchTest, TheServerAbortHookRepeatsTheCallOnce) {
  int refusals = 1;
  const auto server = channel.server;
  channel.server = [&](ThROBinMessage& in, ThMemoryStream& reply) {
    if (refusals-- > 0) throw EServerAbort("Not logged in: GetDataADO");
    server(in, reply);
  };
  std::vector<std::string> seen;
  bool fix = true;
  proxy.SetServerAbortHook([&](const EServerAbort& e) {
    seen.push_back(e.ServerText());
    return fix;
  });
  std::string sql = "select 1";
  EXPECT_EQ(proxy.GetDataADO(sql, 30001, Variant()),
            Variant::ArrayOf({"select 1", 30001, Variant()}));
  EXPECT_EQ(seen, std::vector<std::string>{"Not logged in: GetDataADO"});
  EXPECT_EQ(channel.steps.size(), 4u);  // two dispatches

  // Refused again after the hook, or the hook cannot help: the abort reaches the caller.
  refusals = 2;
  EXPECT_THROW(proxy.GetNow(), EServerAbort);
  refusals = 1;
  fix = false;
  EXPECT_THROW(proxy.GetNow(), EServerAbort);
  EXPECT_EQ(seen.size(), 3u);
  // A transport abort is not the server's: no hook.
  channel.refuse = true;
  EXPECT_THROW(proxy.GetNow(), EAbort);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(ProxyRegistry, CreatesProxiesByInterfaceId) {
  RegisterProxyClass(
      "{C69B876D-2486-408A-BB74-1A0EE5892847}",
      [](TROMessage& m, TROTransportChannel& c) { return std::make_shared<TSampleProxy>(m, c); });
  ThROBinMessage message;
  TFakeChannel channel;
  auto proxy = CreateProxy("{c69b876d-2486-408a-bb74-1a0ee5892847}", message, channel);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(&proxy->Message(), &message);
  EXPECT_NE(dynamic_cast<TSampleProxy*>(proxy.get()), nullptr);
  EXPECT_EQ(CreateProxy("{00000000-0000-0000-0000-000000000000}", message, channel), nullptr);
}

}  // namespace
}  // namespace tolvex
