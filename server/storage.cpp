#include "server/storage.h"

namespace tolvex::server {

TSqliteConnection::TSqliteConnection(Database& db, std::unique_ptr<Database> owned)
    : fOwned(std::move(owned)), fDb(db), fGuard(db) {}

TSqliteStorage::TSqliteStorage(Database& writer, int32_t readers)
    : fWriter(std::make_unique<TSqliteConnection>(writer, nullptr)) {
  for (int32_t i = 0; i < readers; ++i) {
    auto db = std::make_unique<Database>(writer.Folder(), TConnectionRole::Reader);
    Database& ref = *db;
    fReaders.push_back(std::make_unique<TSqliteConnection>(ref, std::move(db)));
    fFree.push_back(fReaders.back().get());
  }
}

TSqliteStorage::~TSqliteStorage() = default;

void TSqliteStorage::SetTimeLimitMs(int32_t ms) {
  fWriter->Guard().SetTimeLimitMs(ms);
  for (auto& r : fReaders) r->Guard().SetTimeLimitMs(ms);
}

bool TSqliteStorage::RunAs(TAccess access, int64_t customer,
                           const std::function<void(TStorageConnection&)>& work,
                           std::string_view requestId) {
  auto run = [&](TSqliteConnection& c) {
    std::lock_guard<std::recursive_mutex> lock(c.Db().Lock());
    return c.Guard().RunAs(
        customer, [&] { work(c); }, requestId);
  };
  if (access == TAccess::Write || fReaders.empty()) return run(*fWriter);
  TSqliteConnection* c = nullptr;
  {
    std::unique_lock<std::mutex> lock(fPoolLock);
    fPoolFree.wait(lock, [this] { return !fFree.empty(); });
    c = fFree.back();
    fFree.pop_back();
  }
  struct TGiveBack {
    TSqliteStorage* Self;
    TSqliteConnection* Conn;
    ~TGiveBack() {
      {
        std::lock_guard<std::mutex> lock(Self->fPoolLock);
        Self->fFree.push_back(Conn);
      }
      Self->fPoolFree.notify_one();
    }
  } giveBack{this, c};
  return run(*c);
}

}  // namespace tolvex::server
