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

class TServiceDispatcher {
 public:
  TServiceDispatcher(Database& db, std::function<void(const std::string&)> log,
                     int64_t maxInflateSize = 104857600, TCacheLimits limits = {});
  TDataService& Data() { return *fData; }
  // Off: UpdateDataTransOnce is answered as unknown, as by a server with only the plain contract.
  bool OfferRequestIds = true;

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
  std::unique_ptr<TDataService> fData;
};

}  // namespace tolvex::server
