/*
 * Unit tests of the remote service on a channel that is never connected: the order of its property
 * checks, proxy creation from the class registry, and the service library read from a cache set by
 * hand. Each failure is compared by its exact message text.
 */
#include "channel/remote_service.h"

#include <gtest/gtest.h>

#include "message/bin_message.h"
#include "tests/channel/channel_test_support.h"

namespace tolvex {
namespace {

class TEchoProxy : public TROProxy {
 public:
  using TROProxy::TROProxy;
};

// Runs f and returns the message of the Exception it throws, or "(no exception)" so that a failed
// expectation shows f returned normally; other exception types pass through.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(no exception)";
}

// CheckProperties reports only the first missing piece, in a fixed order (channel, then message,
// then service name), each prefixed with the service's own name.
TEST(RemoteService, ChecksNameWhatIsMissing) {
  TROIOCPRemoteService svc("svcLogic");
  EXPECT_EQ(MessageOf([&] { svc.CheckProperties(); }), "svcLogic.Channel must be assigned.");
  testing_support::TTestChannel ch;
  svc.SetChannel(&ch);
  EXPECT_EQ(MessageOf([&] { svc.CheckProperties(); }), "svcLogic.Message must be assigned.");
  ThROBinMessage msg;
  svc.SetMessage(&msg);
  EXPECT_EQ(MessageOf([&] { svc.CheckProperties(); }), "svcLogic.ServiceName must be specified.");
  svc.SetServiceName("  LogicService ");
  EXPECT_EQ(svc.ServiceName(), "LogicService");
  EXPECT_NO_THROW(svc.CheckProperties());
}

TEST(RemoteService, HandsOutRegisteredProxiesBoundToItsChannelAndMessage) {
  RegisterProxyClass(
      "{7E57C0DE-0000-4000-8000-000000000001}",
      [](TROMessage& m, TROTransportChannel& c) { return std::make_shared<TEchoProxy>(m, c); });
  TROIOCPRemoteService svc("svc");
  // The class is registered, but with no channel or message assigned yet, asking for it throws.
  EXPECT_THROW(svc.QueryInterface("{7E57C0DE-0000-4000-8000-000000000001}"), Exception);
  // No proxy class: nothing to connect, so nothing is checked.
  EXPECT_EQ(svc.QueryInterface("{7E57C0DE-0000-4000-8000-0000000000FE}"), nullptr);
  testing_support::TTestChannel ch;
  ThROBinMessage msg;
  svc.SetChannel(&ch);
  svc.SetMessage(&msg);
  auto p = svc.QueryInterfaceAs<TEchoProxy>("{7E57C0DE-0000-4000-8000-000000000001}");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(&p->Channel(), &ch);
  EXPECT_EQ(&p->Message(), &msg);
  EXPECT_EQ(svc.QueryInterface("{7E57C0DE-0000-4000-8000-0000000000FF}"), nullptr);
}

TEST(RemoteService, ServiceLibraryOnlyFromTheCache) {
  TROIOCPRemoteService svc("svc");
  testing_support::TTestChannel ch;
  ThROBinMessage msg;
  svc.SetChannel(&ch);
  svc.SetMessage(&msg);
  svc.SetServiceName("Child");
  // Without a cached library the service turns to the channel, which has no metadata reader;
  // GetServiceMethods then reports that no library could be had.
  EXPECT_EQ(MessageOf([&] { svc.GetRODLLibrary(); }), "Channel does not support IROMetadataReader");
  EXPECT_EQ(MessageOf([&] { svc.GetServiceMethods(); }), "Library could not retrieved from server");
  auto lib = std::make_unique<TRODLLibrary>();
  lib->Services.push_back({"Base", "", true, {"Zeta", "Alpha"}});
  lib->Services.push_back({"Child", "Base", false, {"Mid"}});
  svc.SetRODLLibrary(std::move(lib));
  EXPECT_TRUE(svc.CacheRODL());
  EXPECT_EQ(svc.GetServiceNames(), (std::vector<std::string>{"Child"}));
  EXPECT_EQ(svc.GetServiceNames(true), (std::vector<std::string>{"Base", "Child"}));
  // Child's list includes the methods of its ancestor Base, merged and sorted by name.
  EXPECT_EQ(svc.GetServiceMethods(), (std::vector<std::string>{"Alpha", "Mid", "Zeta"}));
  svc.SetServiceName("Nope");
  EXPECT_EQ(MessageOf([&] { svc.GetServiceMethods(); }), "Service \"Nope\" not found in library");
  // With caching off, the library set above is ignored and the channel is asked again.
  svc.SetCacheRODL(false);
  EXPECT_EQ(MessageOf([&] { svc.GetRODLLibrary(); }), "Channel does not support IROMetadataReader");
}

}  // namespace
}  // namespace tolvex
