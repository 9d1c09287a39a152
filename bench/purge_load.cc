// The retention purge of a large request log beside live calls, through the real binary: seeds
// a log of N old records (through the store's own API), then starts the gateway on a copy of it
// (its start-up run purges them all) with a client making 20 calls a second, and reports that
// client's worst latency while the purge runs; then, on a fresh copy, sends SIGTERM once the
// deletions have begun and reports how long the process took to end, and whether the files it
// left agree with its tombstones.
//
//   purge_load [-binary path] [-baseline path] [-records N] [-seed dir]
//
// -baseline runs a second binary (main's build, say) the same way, right after, on the same
// seed. -seed keeps the seeded log in `dir` (made when missing, reused when present).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "store/store.h"
#include "support/gateway_process.h"
#include "support/mock_upstream.h"

namespace {

using Steady = std::chrono::steady_clock;
using zuvo::testing::GatewayOptions;
using zuvo::testing::GatewayProcess;

constexpr int kCallsPerSecond = 20;
constexpr char kBody[] =
    R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
// Every wait is bounded: a purge of this size never takes this long.
constexpr std::chrono::minutes kPatience{10};

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string oldID(const zuvo::Time& t, int n) {
  return zuvo::FormatIDTimeUTC(t) + fmt::format("-{:016x}", n);
}

// N records 30 days old, each with a body piece of its own and one they share, written by the
// store's writer; the blobs are then aged past the purge's grace period.
bool seed(const std::string& dir, int n) {
  if (zuvo::fs::Exists(dir + "/requests")) return true;
  auto store = zuvo::store::Store::Open(dir);
  if (!store) return false;
  const zuvo::Time t = zuvo::SystemClock().Now().Add(-30 * zuvo::text::kDay).UTC();
  const std::string shared(1500, 's');
  for (int i = 0; i < n; ++i) {
    zuvo::store::Detail d;
    d.record.id = oldID(t, i);
    d.record.time = t;
    d.record.method = "POST";
    d.record.path = "/v1/messages";
    d.record.protocol = "anthropic-messages";
    d.record.status = 200;
    d.record.conversation_id = fmt::format("c{}", i % 100);
    d.request_body = R"({"model":"m","system":")" + shared +
                     R"(","messages":[{"role":"user","content":")" + fmt::format("{:08}", i) +
                     std::string(1200, 'u') + R"("}]})";
    if (!(*store)->Enqueue(std::move(d))) return false;
  }
  (*store)->Close();
  const auto aged = zuvo::fs::TimePoint(
      std::chrono::nanoseconds(zuvo::SystemClock().Now().Add(-zuvo::text::kHour).UnixNano()));
  (void)zuvo::fs::Walk(dir + "/blobs", [&](const std::string& p, const zuvo::fs::FileInfo& i) {
    if (!i.is_dir()) (void)zuvo::fs::Chtimes(p, aged, aged);
    return zuvo::fs::WalkStep::kContinue;
  });
  return true;
}

// Calls at a steady 20 a second until told to stop; keeps each call's latency.
class Caller {
 public:
  explicit Caller(std::string url) : url_(std::move(url)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Caller() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double WorstMs() const { return lat_.empty() ? 0 : *std::max_element(lat_.begin(), lat_.end()); }
  double P99Ms() const {
    if (lat_.empty()) return 0;
    std::vector<double> v = lat_;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
  }
  size_t Calls() const { return lat_.size(); }
  int Failed() const { return failed_; }

 private:
  void loop() {
    auto next = Steady::now();
    while (!stop_) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(1000 / kCallsPerSecond);
      const auto start = Steady::now();
      auto res = zuvo::testing::Call("POST", url_, zuvo::testing::AnthropicClientHeader(), kBody);
      lat_.push_back(ms(Steady::now() - start));
      if (!res || res->status != 200) ++failed_;
      if (Steady::now() > next) next = Steady::now();  // no burst to catch up
    }
  }

  const std::string url_;
  std::atomic<bool> stop_{false};
  std::vector<double> lat_;  // read after Stop
  int failed_ = 0;
  std::thread thread_;
};

std::unique_ptr<GatewayProcess> gatewayOn(const std::string& binary, const std::string& seed_dir,
                                          const zuvo::testing::MockUpstream& mock) {
  GatewayOptions o;
  o.binary = binary;
  o.stop_grace = std::chrono::minutes(5);
  auto gw = GatewayProcess::New(o);
  if (!gw) return nullptr;
  if (!(*gw)->WriteConfig(zuvo::testing::PassthroughConfig(mock.base_url()))) return nullptr;
  const std::string cmd = "cp -a '" + seed_dir + "/.' '" + (*gw)->home() + "/'";
  if (std::system(cmd.c_str()) != 0) return nullptr;
  return std::move(*gw);
}

int64_t countLines(const std::string& path) {
  auto text = zuvo::fs::ReadFile(path);
  return text ? std::count(text->begin(), text->end(), '\n') : 0;
}

int64_t recordFiles(const std::string& home) {
  auto entries = zuvo::fs::ListDir(home + "/requests");
  return entries ? static_cast<int64_t>(entries->size()) : 0;
}

void measure(const std::string& label, const std::string& binary, const std::string& seed_dir,
             int n) {
  auto mock = zuvo::testing::MockUpstream::Start();
  if (!mock) return;
  {
    auto gw = gatewayOn(binary, seed_dir, **mock);
    if (!gw) return;
    const auto started = Steady::now();
    if (!gw->Start()) return;
    Caller caller(gw->Url("/v1/messages"));
    const bool ended = gw->WaitForOutput("storage: janitor (startup)", kPatience);
    const double purge_ms = ms(Steady::now() - started);
    caller.Stop();
    std::printf(
        "%s: purge of %d records: %s in %.0f ms; client: %zu calls (%d failed), worst "
        "%.0f ms, p99 %.0f ms\n",
        label.c_str(), n, ended ? "ended" : "DID NOT END", purge_ms, caller.Calls(),
        caller.Failed(), caller.WorstMs(), caller.P99Ms());
    std::fflush(stdout);
    (void)gw->Stop();
  }
  {
    auto gw = gatewayOn(binary, seed_dir, **mock);
    if (!gw) return;
    const int64_t files_before = recordFiles(gw->home());
    if (!gw->Start()) return;
    Caller caller(gw->Url("/v1/messages"));
    // The deletions have begun once a thousand record files went.
    const auto deadline = Steady::now() + kPatience;
    while (recordFiles(gw->home()) > files_before - 1000 && Steady::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto sent = Steady::now();
    ::kill(gw->pid(), SIGTERM);
    const bool ended = gw->Wait(kPatience);
    const double stop_ms = ms(Steady::now() - sent);
    caller.Stop();
    const int64_t left = recordFiles(gw->home());
    const int64_t stones = countLines(gw->home() + "/purged.jsonl");
    std::printf(
        "%s: SIGTERM during the purge: %s in %.0f ms (%s); record files %lld -> %lld, "
        "tombstones %lld\n",
        label.c_str(), ended ? "ended" : "DID NOT END", stop_ms,
        gw->exit_status().Describe().c_str(), static_cast<long long>(files_before),
        static_cast<long long>(left), static_cast<long long>(stones));
    std::fflush(stdout);
    (void)gw->Stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = ZUVO_GATEWAY_BINARY, baseline, seed_dir;
  int n = 50000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-binary") {
      binary = value;
    } else if (flag == "-baseline") {
      baseline = value;
    } else if (flag == "-records") {
      n = std::atoi(value.c_str());
    } else if (flag == "-seed") {
      seed_dir = value;
    } else {
      std::fprintf(stderr,
                   "usage: purge_load [-binary path] [-baseline path] [-records N] "
                   "[-seed dir]\n");
      return 2;
    }
  }
  if (seed_dir.empty()) {
    auto made = zuvo::fs::MkdirTemp("", "zuvo-purge-seed-");
    if (!made) return 1;
    seed_dir = *made;
  }
  const auto t0 = Steady::now();
  if (!seed(seed_dir, n)) {
    std::fprintf(stderr, "purge_load: seeding %s failed\n", seed_dir.c_str());
    return 1;
  }
  std::printf("seed: %d records in %s (%.0f ms)\n", n, seed_dir.c_str(), ms(Steady::now() - t0));
  std::fflush(stdout);
  if (!baseline.empty()) measure("baseline", baseline, seed_dir, n);
  measure("binary", binary, seed_dir, n);
  return 0;
}
