// The stand-in server driven by a raw socket client that speaks the channel protocol by hand.
#include "server/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "crypto/password_protection.h"
#include "message/bin_message.h"
#include "platform/dataset/params.h"
#include "server/login_handler.h"
#include "server/service_dispatcher.h"
#include "services/login_record.h"
#include "wire/wire_protocol.h"

namespace tolvex::server {
namespace {

// The fee statement of the client's update batches.
const char* const kFeeStatement =
    "insert into "
    "Norvane.dbo.Customer_Fee(FeeID,AgentCode,CustID,CustName,DSCode,FeeDate,FeeMode,FeePrice,"
    "FeeWordNum,IsJS,JSPrice) select Replace(newid(), '-', ''), Agent_Code, Customer_ID, "
    "Customer_Name, '', convert(char(10),getdate(),120), FeeMode, FeePrice , :WordCount, 0, "
    "JSPrice from Norvane.dbo.Customer_index b where b.Customer_ID=:Customer_ID and "
    "(Isnull(b.IsDK,0)=1)";

// Speaks the channel protocol by hand over a blocking socket, so the tests see the server's exact
// frames.
class RawClient {
 public:
  // The welcome steps must follow this order: send the welcome pack, read its fixed-size answer,
  // then a head whose Value is the length of the options block, then that block.
  explicit RawClient(int32_t port, int32_t gate = 0) {
    sock_.Connect("127.0.0.1", std::to_string(port));
    EXPECT_EQ(sock_.LastError(), 0) << sock_.LastErrorDesc();
    // A fresh id per client; the welcome answer is checked against it.
    id_ = TGUID::New();
    TCmdOptions options = InitialClientCmdOptions(id_, false, 1);
    // A gate id other than 0 is reported to the server here; the welcome test sends -101.
    options.Options.ServerGateID = gate;
    auto welcome = EncodeWelcomePack(id_, kDefaultMaxPackageSize, options);
    sock_.SendBuffer(welcome.data(), static_cast<int32_t>(welcome.size()));
    uint8_t answer[kWelcomeAnswerSize];
    EXPECT_EQ(sock_.RecvBufferEx(answer, kWelcomeAnswerSize, 2000), kWelcomeAnswerSize);
    EXPECT_TRUE(CheckConnectionAnswer(answer, id_));
    TCMDCommHead h = ReadHead();
    // h.Value is the length of the server's options block that follows the head.
    std::vector<uint8_t> opts(static_cast<size_t>(h.Value));
    EXPECT_EQ(sock_.RecvBufferEx(opts.data(), h.Value, 2000), h.Value);
    options_ = OptionsFromAnswer(opts.data(), h.Value);
  }
  // Reads the 6-byte command head; on a timeout the zeroed buffer decodes to an all-zero head
  // rather than failing.
  TCMDCommHead ReadHead(int32_t timeoutMs = 3000) {
    uint8_t b[6] = {};
    sock_.RecvBufferEx(b, 6, timeoutMs);
    return DecodeCommHead(b);
  }
  void Send(const std::vector<uint8_t>& bytes) {
    sock_.SendBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  // Reads a data frame's body after its head.
  std::vector<uint8_t> ReadBody() {
    int32_t n = sock_.RecvInteger(3000);
    std::vector<uint8_t> body(static_cast<size_t>(n));
    sock_.RecvBufferEx(body.data(), n, 3000);
    return body;
  }
  TTCPBlockSocket sock_;
  TGUID id_;
  TOptions options_;
};

class ServerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh database directory named after it, removed first so leftovers from an
  // earlier run cannot leak in.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tolvex_srv_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    db_ = std::make_unique<Database>(dir_.string());
    db_->SeedDemo();
    // The dispatcher's own log lines are discarded; only the server's log is collected.
    dispatcher_ = std::make_unique<TServiceDispatcher>(*db_, [](const std::string&) {});
  }
  // Port 0 lets the system pick a free port, read back through Port().
  void Start(TServerConfig config = {}) {
    config.Port = 0;
    // The server calls the log from its own threads, so appends and Log() share logLock_.
    auto log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logLock_);
      log_ += line + "\n";
    };
    server_ = std::make_unique<TServer>(
        config,
        [this, log](TServerSession& s,
                    const TServerRequest& r) -> std::optional<std::vector<uint8_t>> {
          // Login packages are handled with the key KestrelMinor, the same key Login below uses to
          // encrypt the password.
          if (r.ExtByte == kUserPackExtByte)
            return HandleUserPackage(*db_, "KestrelMinor", s, r, log);
          // Valid messages go to the service dispatcher; anything else is echoed reversed, which
          // the ping, block and size tests rely on.
          if (ThROBinMessage::IsValidMessage(r.Body.data(), static_cast<int32_t>(r.Body.size())))
            return dispatcher_->Handle(s, r);
          return std::vector<uint8_t>(r.Body.rbegin(), r.Body.rend());  // echo reversed
        },
        log);
    server_->Start();
  }
  // The server is stopped first so no request still reaches the dispatcher, and the dispatcher is
  // released before the database it uses.
  void TearDown() override {
    server_.reset();
    dispatcher_.reset();  // it uses the database
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(logLock_);
    return log_;
  }
  // Sends a login package with the given data id and checks that the reply frame carries the same
  // id and the user package id as its negative.
  TLoginReply Login(RawClient& c, const std::string& user, const std::string& password,
                    int32_t id = 5) {
    TLoginRequest r;
    r.DataID = id;
    r.UserName = Utf8ToAnsi(user);
    // The password is DES-encrypted under the same key the server handler was given.
    r.Password = AnsiString(DesEncryptStr(Utf8ToAnsi(password).bytes(), "KestrelMinor"));
    r.ClientID = c.id_.ToString();
    auto rec = BuildLoginRequest(r);
    c.Send(EncodeClientFrame(kUserPackExtByte, id, rec.data(), static_cast<int32_t>(rec.size())));
    TCMDCommHead h = c.ReadHead();
    EXPECT_EQ(h.CMD, CmdPackData);
    EXPECT_EQ(h.Value, id);
    EXPECT_EQ(h.ExtByte, kUserPackExtByte);
    auto body = c.ReadBody();
    // The reply's package id is the negative of the request's; Call checks AckInt against the
    // negative the same way.
    EXPECT_EQ(UserPackId(body.data()), -id);
    return ParseLoginReply(body.data(), body.size());
  }
  std::filesystem::path dir_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<TServiceDispatcher> dispatcher_;
  std::unique_ptr<TServer> server_;
  std::mutex logLock_;
  std::string log_;
};

// Sends a request message written by `write` and returns the reply message, checking the reply's
// header against the request's.
std::unique_ptr<ThROBinMessage> Call(RawClient& c, int32_t dataId, const std::string& iface,
                                     const std::string& op,
                                     const std::function<void(ThROBinMessage&)>& write) {
  ThROBinMessage m;
  // The library name is always QWServerLib; only the interface and operation vary per call.
  m.InitializeRequestMessage(nullptr, "QWServerLib", iface, op);
  write(m);
  ThMemoryStream body;
  m.WriteToStream(body);
  const rBinHeader sent = rBinHeader::Decode(body.Memory());
  c.Send(EncodeClientFrame(kMessageExtByte, dataId, body.Memory(), body.Size()));
  TCMDCommHead h = c.ReadHead();
  EXPECT_EQ(h.CMD, CmdPackData);
  EXPECT_EQ(h.Value, dataId);
  auto bytes = c.ReadBody();
  // 24 bytes is the smallest length read for the header decoded below.
  EXPECT_GE(bytes.size(), 24u);
  const rBinHeader got = rBinHeader::Decode(bytes.data());
  EXPECT_EQ(got.AckInt, -sent.AckInt);
  EXPECT_EQ(got.AppID, sent.AppID);
  auto reply = std::make_unique<ThROBinMessage>();
  auto stream = std::make_unique<ThMemoryStream>();
  stream->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  stream->SetPosition(0);
  // The reply stream is handed to the message, which reads the fields by name from then on.
  reply->ReadFromStream(std::move(stream));
  return reply;
}

// Checks that GetNow works without a login while SQL calls need one, and that refused statements
// come back with their text.
TEST_F(ServerTest, ServiceCallsNeedALoginForSqlAndAnswerInContractOrder) {
  Start();
  RawClient c(server_->Port());
  // GetNow needs no login.
  auto now = Call(c, 1, "QW_MSSQL_Service", "GetNow", [](ThROBinMessage&) {});
  Variant result;
  now->ReadVariant("Result", result);
  TDateTime t;
  EXPECT_TRUE(TryStrToDateTime(result.ToString(), t)) << result.ToString();
  // The server's time text is exactly 19 characters and parses as a date and time.
  EXPECT_EQ(result.ToString().size(), 19u);
  auto exec = [&](int32_t id, const std::string& sql, const Variant& params) {
    return Call(c, id, "QW_MSSQL_Service", "ExecSQL", [&](ThROBinMessage& m) {
      m.WriteUnicodeString("SQL", sql);
      m.WriteInteger("AppID", 30001);
      m.WriteVariant("Params", params);
    });
  };
  // Before the login the SQL operation is refused with an exception reply.
  EXPECT_THROW(exec(2, "delete from t02", Variant::Null()), EROServerException);
  ASSERT_TRUE(Login(c, "demo", "demo123", 3).Accepted);
  // The client's fee row (of no point cards), with its parameters.
  TParams params;
  // WordCount 0 makes a fee row of no cards, so the call succeeds without changing the balance.
  params.CreateParam(TFieldType::ftInteger, "WordCount", TParamType::ptInput).SetAsInteger(0);
  params.CreateParam(TFieldType::ftLargeint, "Customer_ID", TParamType::ptInput).SetAsLargeInt(10001);
  auto ok = exec(4, kFeeStatement, PackParams(params));
  bool done = false;
  std::string sqlBack;
  ok->ReadBoolean("Result", done);
  ok->ReadUnicodeString("SQL", sqlBack);
  EXPECT_TRUE(done);
  // An unknown table gives Result false with the refusal in the SQL field instead of an exception.
  auto bad = exec(5, "update nosuch set x = 1", Variant::Null());
  bad->ReadBoolean("Result", done);
  bad->ReadUnicodeString("SQL", sqlBack);
  EXPECT_FALSE(done);
  EXPECT_NE(sqlBack.find("statement not accepted"), std::string::npos) << sqlBack;
  // An unknown operation on the logic interface is answered with an exception.
  EXPECT_THROW(
      Call(c, 6, "LogicService", "Sum", [](ThROBinMessage& m) { m.WriteInteger("AppID", 50001); }),
      EROServerException);
}

TEST_F(ServerTest, WelcomeAnswersWithOptionsAndSeesTheGate) {
  Start();
  // The client reports gate -101; the server answers with its own gate id 1 and logs the gate it
  // was given.
  RawClient c(server_->Port(), -101);
  EXPECT_EQ(c.options_.ServerGateID, 1);
  EXPECT_EQ(c.options_.PcOutsideIP, AnsiString("127.0.0.1"));
  EXPECT_NE(Log().find("gate -101"), std::string::npos);
}

TEST_F(ServerTest, LoginAcceptedRefusedAndDisabled) {
  Start();
  RawClient c(server_->Port());
  TLoginReply ok = Login(c, "demo", "demo123");
  EXPECT_TRUE(ok.Accepted);
  EXPECT_EQ(LoginCustomerID(ok), 10001);
  // Each further login uses a new data id so its reply can be matched to the request.
  TLoginReply wrong = Login(c, "demo", "nope", 6);
  EXPECT_FALSE(wrong.Accepted);
  EXPECT_EQ(AnsiToUtf8(wrong.ErrorText), kLoginRefusedText);
  TLoginReply unknown = Login(c, "nobody", "demo123", 7);
  EXPECT_EQ(AnsiToUtf8(unknown.ErrorText), kLoginRefusedText);
  TLoginReply off = Login(c, "off", "off123", 8);
  EXPECT_EQ(AnsiToUtf8(off.ErrorText), kLoginDisabledText);
  const std::string log = Log();
  // Neither the right nor the wrong password may appear in the server log.
  EXPECT_EQ(log.find("demo123"), std::string::npos);
  EXPECT_EQ(log.find("nope"), std::string::npos);
}

TEST_F(ServerTest, PingsBothWaysAndMessagesInBlocks) {
  TServerConfig config;
  // A short ping interval, so the wait at the end sees the server's own ping within 2000 ms.
  config.PingIntervalMs = 200;
  Start(config);
  RawClient c(server_->Port());
  c.Send(std::vector<uint8_t>{CmdPing, 0x0E, 0x27, 0, 0, 7});  // ping 9998, ext 7
  TCMDCommHead reply = c.ReadHead();
  EXPECT_EQ(reply, (TCMDCommHead{CmdPingReply, 9998, 7}));
  // A 4100-byte body crosses three blocks, the last one padded.
  std::vector<uint8_t> body(4100);
  // Multiplying by 7 avoids a body that reads the same reversed, so the echo check proves the
  // reversal.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  c.Send(EncodeClientFrame(kMessageExtByte, 42, body.data(), static_cast<int32_t>(body.size())));
  TCMDCommHead h = c.ReadHead();
  ASSERT_EQ(h.CMD, CmdPackData);
  EXPECT_EQ(h.Value, 42);
  EXPECT_EQ(c.ReadBody(), std::vector<uint8_t>(body.rbegin(), body.rend()));
  // Silent for longer than the ping interval: the server pings.
  TCMDCommHead ping = c.ReadHead(2000);
  EXPECT_EQ(ping.CMD, CmdPing);
}

// A body one byte over the limit gets a NoAck and the connection stays; a body exactly at the
// limit is accepted.
TEST_F(ServerTest, TooLargeIsRefusedAndTheConnectionStays) {
  TServerConfig config;
  config.MaxMessageSize = 1000;
  Start(config);
  RawClient c(server_->Port());
  std::vector<uint8_t> big(1001, 1);
  c.Send(EncodeClientFrame(kMessageExtByte, 9, big.data(), static_cast<int32_t>(big.size())));
  // The NoAck head carries the refused request's data id and the too-large reason.
  EXPECT_EQ(c.ReadHead(), (TCMDCommHead{ScCmdNoAck, 9, kNoAckTooLarge}));
  std::vector<uint8_t> small(1000, 2);
  c.Send(EncodeClientFrame(kMessageExtByte, 10, small.data(), static_cast<int32_t>(small.size())));
  EXPECT_EQ(c.ReadHead().Value, 10);
  EXPECT_EQ(c.ReadBody().size(), 1000u);
}

// With one worker and a queue of one, a third request while both are taken is refused with the
// queue-full NoAck.
TEST(ServerQueue, AFullWorkQueueRefusesWithNoAck3) {
  TServerConfig config;
  config.Port = 0;
  config.WorkerCount = 1;
  config.MaxQueuedRequests = 1;
  std::atomic<bool> release{false};
  TServer server(
      config,
      [&](TServerSession&, const TServerRequest& r) -> std::optional<std::vector<uint8_t>> {
        // The handler holds the worker for up to 200 × 10 ms = 2 s, or until release is set.
        for (int i = 0; i < 200 && !release; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return r.Body;
      },
      nullptr);
  server.Start();
  RawClient c(server.Port());
  const std::vector<uint8_t> body(8, 1);
  // The first request occupies the worker, the second waits in the queue, the third is refused.
  c.Send(EncodeClientFrame(kMessageExtByte, 1, body.data(), 8));
  // The pause lets the worker take request 1, so request 2 is the one waiting in the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c.Send(EncodeClientFrame(kMessageExtByte, 2, body.data(), 8));
  c.Send(EncodeClientFrame(kMessageExtByte, 3, body.data(), 8));
  EXPECT_EQ(c.ReadHead(), (TCMDCommHead{ScCmdNoAck, 3, kNoAckQueueFull}));
  release = true;
  // The two replies may arrive in either order, so their ids are compared as a set.
  std::set<int32_t> answered;
  for (int i = 0; i < 2; ++i) {
    TCMDCommHead h = c.ReadHead();
    EXPECT_EQ(h.CMD, CmdPackData);
    answered.insert(h.Value);
    c.ReadBody();
  }
  EXPECT_EQ(answered, (std::set<int32_t>{1, 2}));
}

TEST_F(ServerTest, ConnectionLimitAndGarbage) {
  TServerConfig config;
  config.MaxConnections = 1;
  Start(config);
  RawClient first(server_->Port());
  TTCPBlockSocket second;
  second.Connect("127.0.0.1", std::to_string(server_->Port()));
  uint8_t b;
  // A read of 0 bytes that is not a timeout means the server closed the second connection at once.
  EXPECT_EQ(second.RecvBufferEx(&b, 1, 2000), 0);  // closed at once
  EXPECT_NE(second.LastError(), kSocketTimeoutError);
  // An unknown command ends the connection.
  first.Send(std::vector<uint8_t>{77, 0, 0, 0, 0, 0});
  EXPECT_EQ(first.sock_.RecvBufferEx(&b, 1, 2000), 0);
  EXPECT_NE(first.sock_.LastError(), kSocketTimeoutError);
}

}  // namespace
}  // namespace tolvex::server
