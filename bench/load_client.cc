// Load benchmark of the real binary: starts a mock provider on 127.0.0.1, runs zuvo-gateway in
// front of it in a scratch home, and sends the same small non-streaming Anthropic calls to the
// mock directly and through the gateway, at each concurrency. Prints latency percentiles and
// throughput, and the gateway's added latency and throughput as ratios to the direct calls.
//
//   load_client [-binary path] [-requests N] [-seconds S] [-concurrency 1,64]
//
// Every run is bounded: at most N calls or S seconds per measurement, whichever ends first.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/http_client.h"
#include "support/gateway_process.h"
#include "support/mock_upstream.h"

namespace {

using Clock = std::chrono::steady_clock;
using zuvo::testing::GatewayOptions;
using zuvo::testing::GatewayProcess;
using zuvo::testing::MockUpstream;

constexpr int kDefaultRequests = 4000;
constexpr double kDefaultSeconds = 10;
constexpr int kWarmupCalls = 50;
constexpr int kMaxConcurrency = 512;
constexpr char kBody[] =
    R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";

struct Flags {
  std::string binary = ZUVO_GATEWAY_BINARY;
  int requests = kDefaultRequests;
  double seconds = kDefaultSeconds;
  std::vector<int> concurrency = {1, 64};
};

struct Measure {
  std::vector<double> latencies_us;  // sorted
  double seconds = 0;
  int failures = 0;
  double Percentile(double p) const {
    if (latencies_us.empty()) return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(latencies_us.size() - 1));
    return latencies_us[i];
  }
  double Throughput() const {
    return seconds > 0 ? static_cast<double>(latencies_us.size()) / seconds : 0;
  }
};

zuvo::http::ClientRequest messageRequest(const std::string& url) {
  zuvo::http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json");
  req.header.Set("X-Api-Key", "sk-ant-load");
  req.header.Set("Anthropic-Version", "2023-06-01");
  req.body = kBody;
  return req;
}

bool callOnce(zuvo::http::Client& client, const std::string& url) {
  auto res = client.Do(messageRequest(url));
  if (!res) return false;
  auto body = zuvo::http::ReadAll(*res->body);
  return body && res->status == 200;
}

// `requests` calls to `url` from `concurrency` threads, stopping early after `seconds`.
Measure run(const std::string& url, int concurrency, int requests, double seconds) {
  zuvo::http::Client client;
  for (int i = 0; i < kWarmupCalls; ++i) (void)callOnce(client, url);
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::mutex mu;
  Measure m;
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> workers;
  for (int t = 0; t < concurrency; ++t) {
    workers.emplace_back([&] {
      std::vector<double> mine;
      while (next.fetch_add(1) < requests && Clock::now() < deadline) {
        auto t0 = Clock::now();
        bool ok = callOnce(client, url);
        auto us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (ok) {
          mine.push_back(us);
        } else {
          failures.fetch_add(1);
        }
      }
      std::lock_guard lock(mu);
      m.latencies_us.insert(m.latencies_us.end(), mine.begin(), mine.end());
    });
  }
  for (auto& w : workers) w.join();
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.failures = failures.load();
  std::sort(m.latencies_us.begin(), m.latencies_us.end());
  return m;
}

void print(const char* name, const Measure& m) {
  std::printf("  %-8s calls %6zu  failed %4d  p50 %8.0f us  p99 %8.0f us  %9.0f calls/s\n", name,
              m.latencies_us.size(), m.failures, m.Percentile(0.50), m.Percentile(0.99),
              m.Throughput());
}

bool parseFlags(int argc, char** argv, Flags* f) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-binary") {
      f->binary = std::filesystem::absolute(v).string();  // the child runs in its home
    } else if (k == "-requests") {
      f->requests = std::max(1, std::atoi(v.c_str()));
    } else if (k == "-seconds") {
      f->seconds = std::max(0.1, std::atof(v.c_str()));
    } else if (k == "-concurrency") {
      f->concurrency.clear();
      for (size_t at = 0; at <= v.size();) {
        size_t comma = std::min(v.find(',', at), v.size());
        int c = std::atoi(v.substr(at, comma - at).c_str());
        if (c >= 1 && c <= kMaxConcurrency) f->concurrency.push_back(c);
        at = comma + 1;
      }
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !f->concurrency.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!parseFlags(argc, argv, &flags)) {
    std::fprintf(stderr,
                 "usage: load_client [-binary path] [-requests N] [-seconds S] "
                 "[-concurrency 1,64]\n");
    return 2;
  }
  auto mock = MockUpstream::Start();
  if (!mock) {
    std::fprintf(stderr, "mock upstream: %s\n", mock.error().message.c_str());
    return 1;
  }
  GatewayOptions options;
  options.binary = flags.binary;
  auto gw = GatewayProcess::New(options);
  if (!gw) {
    std::fprintf(stderr, "gateway: %s\n", gw.error().message.c_str());
    return 1;
  }
  // The catalogue refresh stays off: the benchmark never leaves loopback.
  const std::string config =
      R"({"listen": "127.0.0.1:4777", "active_route": "mock",
  "sections": {"resilience": {"openrouter_catalog": false}},
  "routes": {"mock": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
      (*mock)->base_url() + R"("}}})";
  if (auto st = (*gw)->WriteConfig(config); !st) {
    std::fprintf(stderr, "config: %s\n", st.error().message.c_str());
    return 1;
  }
  if (auto st = (*gw)->Start(); !st) {
    std::fprintf(stderr, "gateway: %s\n", st.error().message.c_str());
    return 1;
  }
  const std::string direct_url = (*mock)->Url("/v1/messages");
  const std::string gateway_url = (*gw)->Url("/v1/messages");
  std::printf("small non-streaming Anthropic calls, at most %d calls or %.1f s per run\n",
              flags.requests, flags.seconds);
  for (int c : flags.concurrency) {
    Measure direct = run(direct_url, c, flags.requests, flags.seconds);
    (*mock)->Reset();  // the mock keeps every request; keep its memory flat
    Measure through = run(gateway_url, c, flags.requests, flags.seconds);
    (*mock)->Reset();
    std::printf("concurrency %d\n", c);
    print("direct", direct);
    print("gateway", through);
    const double d50 = direct.Percentile(0.50), d99 = direct.Percentile(0.99);
    std::printf(
        "  added    p50 %+8.0f us (x%.2f)  p99 %+8.0f us (x%.2f)  throughput x%.2f of direct\n",
        through.Percentile(0.50) - d50, d50 > 0 ? through.Percentile(0.50) / d50 : 0,
        through.Percentile(0.99) - d99, d99 > 0 ? through.Percentile(0.99) / d99 : 0,
        direct.Throughput() > 0 ? through.Throughput() / direct.Throughput() : 0);
    if (direct.failures + through.failures > 0) {
      std::printf("  warning: %d failed calls\n", direct.failures + through.failures);
    }
  }
  std::fflush(stdout);
  (*gw)->Stop();
  return 0;
}
