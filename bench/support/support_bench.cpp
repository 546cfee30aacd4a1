// Support library figures against plain standard-library baselines, measured in the same run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/hash_string_list.h"
#include "support/process_objects.h"
#include "support/thread_pool.h"

namespace tolvex {
namespace {

// Number of keys used by both hash-list benchmarks.
constexpr int kKeys = 100000;

// The keys "1" to "100000", built once outside the timed loops and shared by both sides.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    k.reserve(kKeys);
    for (int i = 1; i <= kKeys; ++i) k.push_back(std::to_string(i));
    return k;
  }();
  return keys;
}

// The same work on both sides: add every key, find every key, delete every key.
void HashListOurs(benchmark::State& state) {
  // The provider is installed as the global HashItemProvider for the list's lifetime. The inner
  // block destroys the list before the global pointer is cleared.
  ThHashItemProvider provider(100000);
  HashItemProvider = &provider;
  // Serves only as the value stored with every key.
  TObject* object = reinterpret_cast<TObject*>(&provider);
  {
    ThSafeHashStringList list("bench", 98317, false);
    for (auto _ : state) {
      for (const std::string& k : Keys()) list.AddObject(k, object);
      for (const std::string& k : Keys()) benchmark::DoNotOptimize(list.GetObjectFromStr(k));
      for (const std::string& k : Keys()) list.Delete(k);
    }
  }
  HashItemProvider = nullptr;
  // Three operations (add, find, delete) per key per iteration.
  state.SetItemsProcessed(state.iterations() * kKeys * 3);
}

// Takes the mutex once per operation, so each add, find and delete pays for a lock as well as the
// map work.
void HashListBaseline(benchmark::State& state) {
  std::mutex lock;
  std::unordered_map<std::string, void*> map;
  void* object = &lock;
  for (auto _ : state) {
    for (const std::string& k : Keys()) {
      std::lock_guard<std::mutex> g(lock);
      map.emplace(k, object);
    }
    for (const std::string& k : Keys()) {
      std::lock_guard<std::mutex> g(lock);
      auto it = map.find(k);
      benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
    }
    for (const std::string& k : Keys()) {
      std::lock_guard<std::mutex> g(lock);
      map.erase(k);
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys * 3);
}

// Completion signal shared by both sides: the item sets it, the producer waits for it.
struct TDone {
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;
  void Set() {
    std::lock_guard<std::mutex> g(lock);
    done = true;
    cond.notify_one();
  }
  void WaitAndReset() {
    std::unique_lock<std::mutex> g(lock);
    cond.wait(g, [this] { return done; });
    done = false;
  }
};

class TSignalItem : public IROThreadPoolCallback {
 public:
  explicit TSignalItem(TDone* d) : fDone(d) {}
  void Callback(TROIOCPThreadPool*, TROIOCPPooledThread*) override { fDone->Set(); }

 private:
  TDone* fDone;
};

// StartProcessObjects brings up the global ThreadPool. Each iteration queues the same item and
// waits until a pool thread has run it, which measures one hand-over there and back.
void HandoverOurs(benchmark::State& state) {
  LogEnabled = false;
  StartProcessObjects();
  TDone done;
  auto item = std::make_shared<TSignalItem>(&done);
  for (auto _ : state) {
    ThreadPool->QueueItem(item);
    done.WaitAndReset();
  }
  StopProcessObjects();
}

// A minimal pool: one locked queue of functions, five threads.
class TMinimalPool {
 public:
  // Five worker threads, all waiting on the same condition variable.
  TMinimalPool() {
    for (int i = 0; i < 5; ++i) fThreads.emplace_back([this] { Run(); });
  }
  ~TMinimalPool() {
    {
      std::lock_guard<std::mutex> g(fLock);
      fStop = true;
    }
    fCond.notify_all();
    for (auto& t : fThreads) t.join();
  }
  // notify_one wakes a single worker per queued function.
  void Queue(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> g(fLock);
      fQueue.push_back(std::move(f));
    }
    fCond.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> g(fLock);
        // Once fStop is set a worker returns even if functions are still queued.
        fCond.wait(g, [this] { return fStop || !fQueue.empty(); });
        if (fStop) return;
        f = std::move(fQueue.front());
        fQueue.pop_front();
      }
      f();
    }
  }
  std::mutex fLock;
  std::condition_variable fCond;
  std::deque<std::function<void()>> fQueue;
  bool fStop = false;
  std::vector<std::thread> fThreads;
};

// Each iteration queues one lambda and waits for it to signal, the same round trip HandoverOurs
// measures.
void HandoverBaseline(benchmark::State& state) {
  TMinimalPool pool;
  TDone done;
  for (auto _ : state) {
    pool.Queue([&done] { done.Set(); });
    done.WaitAndReset();
  }
}

BENCHMARK(HashListOurs)->Name("hashlist_add_find_delete_100k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(HashListBaseline)
    ->Name("hashlist_add_find_delete_100k/baseline")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(HandoverOurs)->Name("threadpool_handover/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(HandoverBaseline)->Name("threadpool_handover/baseline")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvex

BENCHMARK_MAIN();
