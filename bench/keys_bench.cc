// Gateway key cost per keyed call on a store of 50 keys: Record (re-read check, edit, encode,
// atomic rewrite of keys.json under the lock file) from one thread and from eight, the encoding
// alone, and Authenticate, alone and while another thread records usage (authentication must
// not wait on those writes).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http.h"
#include "keys/keys.h"
#include "store/record.h"

namespace {

using zuvo::keys::Store;

constexpr int kKeys = 50;

struct Fixture {
  std::string home;
  std::unique_ptr<Store> store;
  std::vector<zuvo::keys::Created> created;

  Fixture() {
    home = zuvo::fs::MkdirTemp("", "zuvo-keys-bench-").value();
    store = std::move(Store::Open(home).value());
    for (int i = 0; i < kKeys; ++i) {
      created.push_back(store
                            ->Create("key " + std::to_string(i), {.aliases = {"fast", "smart"},
                                                                  .routes = {"default"},
                                                                  .rpm = 0,
                                                                  .tokens_per_day = 1'000'000})
                            .value());
    }
    zuvo::store::Usage u{.input_tokens = 1200, .output_tokens = 300};
    for (const auto& c : created) store->Record(c.view.id, &u, false, 0.0123);
  }
  ~Fixture() {
    store.reset();
    (void)zuvo::fs::RemoveAll(home);
  }
};

void BM_Record(benchmark::State& state) {
  Fixture f;
  zuvo::store::Usage u{.input_tokens = 1200, .output_tokens = 300, .cache_read_input_tokens = 40};
  size_t i = 0;
  for (auto _ : state) {
    f.store->Record(f.created[i++ % kKeys].view.id, &u, false, 0.0042);
  }
  state.counters["file_bytes"] = static_cast<double>(zuvo::fs::Stat(f.store->path()).value().size);
}
BENCHMARK(BM_Record)->Unit(benchmark::kMicrosecond);

// Keyed calls finishing on several request threads at once: their saves are grouped.
void BM_RecordThreads(benchmark::State& state) {
  static Fixture* shared = new Fixture();  // shared by the threads; left for the process exit
  zuvo::store::Usage u{.input_tokens = 1200, .output_tokens = 300};
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    shared->store->Record(shared->created[i++ % kKeys].view.id, &u, false, 0.0042);
  }
}
BENCHMARK(BM_RecordThreads)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EncodeKeys(benchmark::State& state) {
  Fixture f;
  auto keys = zuvo::keys::DecodeKeys(zuvo::fs::ReadFile(f.store->path()).value()).value();
  for (auto _ : state) {
    auto text = zuvo::keys::EncodeKeys(keys);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeKeys)->Unit(benchmark::kMicrosecond);

void authenticateLoop(benchmark::State& state, bool with_recorder) {
  Fixture f;
  std::atomic<bool> stop{false};
  std::thread recorder;
  if (with_recorder) {
    recorder = std::thread([&] {
      zuvo::store::Usage u{.input_tokens = 10};
      while (!stop.load()) f.store->Record(f.created[0].view.id, &u, false, 0.001);
    });
  }
  const std::string& key = f.created[kKeys - 1].key;
  for (auto _ : state) {
    zuvo::http::Header h;
    h.Add("X-Api-Key", key);
    auto r = f.store->Authenticate(h);
    benchmark::DoNotOptimize(r);
  }
  stop = true;
  if (recorder.joinable()) recorder.join();
}

void BM_Authenticate(benchmark::State& state) { authenticateLoop(state, false); }
BENCHMARK(BM_Authenticate)->Unit(benchmark::kMicrosecond);

void BM_AuthenticateWhileRecording(benchmark::State& state) { authenticateLoop(state, true); }
BENCHMARK(BM_AuthenticateWhileRecording)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
