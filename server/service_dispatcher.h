// Dispatches remote-call messages to the server's implementations of the two services by interface
// and operation name. Replies carry the request's AppID and FromGateAppID and the negated AckInt;
// a failure inside an operation that the contract does not report in its own terms becomes an
// exception reply (message type 1) naming what went wrong.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/data_service.h"
#include "server/database.h"
#include "server/server.h"

namespace tolvex {
class ThROBinMessage;
}

namespace tolvex::server {

// What one received message may make the server decode, before and after the connection's login
// is accepted: its body after inflating, and the items its arrays and variant arrays declare in
// all (negative: no cap).
struct TMessageLimits {
  int64_t MaxInflateBeforeLogin = 8 * 1024;
  int64_t MaxElementsBeforeLogin = 256;
  int64_t MaxElements = 1000000;
};

class TServiceDispatcher {
 public:
  // readConnections: read connections opened beside db (the writer); one per data worker.
  TServiceDispatcher(Database& db, std::function<void(const std::string&)> log,
                     int64_t maxInflateSize = 104857600, TCacheLimits limits = {},
                     int32_t readConnections = kDefaultReadConnections);
  // Over any storage (the PostgreSQL one, pg_storage.h).
  TServiceDispatcher(std::unique_ptr<TStorage> storage, std::function<void(const std::string&)> log,
                     int64_t maxInflateSize = 104857600, TCacheLimits limits = {});
  TDataService& Data() { return *fData; }
  // Off: UpdateDataTransOnce is answered as unknown, as by a server with only the plain contract.
  bool OfferRequestIds = true;
  // The limits on decoding (the inflate limit after login is the constructor's maxInflateSize).
  void SetMessageLimits(TMessageLimits limits) { fLimits = limits; }

  // True for the requests answered without the database (the server's time, the client's
  // address), read from the message head without decoding the body; false when unsure.
  static bool IsQuickRequest(const TServerRequest& request);
  // True for pages of kept results and their release (GetDataListADO, DestroyCacheADO): answered
  // without the database unless the result must be made first (then ENeedsWorker on the reader).
  static bool IsPageRequest(const TServerRequest& request);
  // The lane router of tolvex-server: logins, quick requests, pages, the rest.
  static TRequestLane Lane(const TServerRequest& request);

  // The reply message for one request frame. Raises when the bytes are not a message at all
  // (the connection is then closed).
  std::optional<std::vector<uint8_t>> Handle(TServerSession& session,
                                             const TServerRequest& request);

 private:
  // Reads the operation's parameters from request and writes its results to reply.
  void Dispatch(TServerSession& session, ThROBinMessage& request, ThROBinMessage& reply);
  void SqlService(TServerSession& session, const std::string& op, ThROBinMessage& request,
                  ThROBinMessage& reply);
  void LogicService(TServerSession& session, const std::string& op, ThROBinMessage& request,
                    ThROBinMessage& reply);

  std::function<void(const std::string&)> fLog;
  int64_t fMaxInflateSize;
  TMessageLimits fLimits;
  std::unique_ptr<TDataService> fData;
};

}  // namespace tolvex::server
