// Operations over a large request log: a janitor run, the storage view (GET /api/storage),
// insights and the resilience statistics over a log of 100k records, each measured in a fresh
// process for its wall time and peak memory. The reference, measured in the same run, is a
// plain walk that stats every file of the log (the I/O floor of any scan).
//
// The scan mode measures what reads every record file's head: the storage view and a janitor
// run (dry, so the log stays as it is) of a process that has the log open (as a serving gateway
// has), and `storage stats` from its configuration load on; each is timed in one process,
// rounds interleaved with the stat walk of the same folder, medians compared (CPU seconds are
// shown beside, since a loaded machine may give the scan threads little of their share). It builds
// two logs: small records plus 1 MiB agent turns, and records saved with log_bodies off (no bodies,
// the x-ray kept).
//
//   ops_bench [records] [dir]   generates the log (unless dir holds one) and measures
//   ops_bench scan [small] [agents] [no_bodies] [rounds]
//                               the scan ratios (defaults 134000, 2000, 134000, 5);
//                               ZUVO_SCAN_BENCH_KEEP=1 keeps the logs it built
//   ops_bench --op <name> <dir> one measurement (the parent runs these)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent_body.h"
#include "api/insights.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/http/http_testing.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "ir/ir.h"
#include "resilience/admin.h"
#include "store/janitor.h"
#include "store/maintenance.h"
#include "store/record_file.h"
#include "store/scan.h"
#include "store/store.h"

extern char** environ;

namespace {

using namespace zuvo;

// xorshift64: the same log on every run.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15u;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

std::string words(Rng& rng, size_t bytes) {
  static const char* const kWords[] = {"the",   "request", "file",  "error", "handler", "stream",
                                       "token", "model",   "cache", "index", "record",  "route"};
  std::string s;
  while (s.size() < bytes) {
    s += kWords[rng.Next() % 12];
    s += ' ';
  }
  return s;
}

// A record as agents produce them: a shared system prompt and tool list (blobs shared by
// every record of the conversation), earlier turns (shared with the previous call) and a new
// turn of its own.
void generate(const std::string& dir, int n) {
  auto log = store::Store::Open(dir);
  if (!log) std::exit(1);
  Rng rng;
  const std::string system = words(rng, 6000);
  const std::string tools = words(rng, 3000);
  const Time now = SystemClock().Now();
  std::string previous;
  for (int i = 0; i < n; ++i) {
    // Spread over the last 10 days, oldest first, so nothing is old enough to go.
    Time t = now.Add(-static_cast<int64_t>(n - i) * (10 * text::kDay / n));
    store::Detail d;
    store::Record& r = d.record;
    r.id = FormatIDTimeUTC(t.UTC()) + fmt::format("-{:016x}", rng.Next());
    r.time = t;
    r.method = "POST";
    r.path = "/v1/messages";
    r.route = i % 3 ? "anthropic" : "openrouter";
    r.upstream = "https://api.anthropic.com";
    r.protocol = "anthropic-messages";
    r.model = i % 2 ? "claude-sonnet-4-5" : "claude-haiku-4-5";
    r.client_model = r.model;
    r.auth_mode = "passthrough";
    r.status = i % 50 ? 200 : 529;
    r.duration_ms = 200 + static_cast<int64_t>(rng.Next() % 3000);
    r.ttfb_ms = 100;
    r.usage = store::Usage{1000, 200, 5000, 0};
    r.est_cost_usd = 0.0123;
    r.conversation_id = fmt::format("cc-{}", i / 20);
    if (i % 50 == 0) {
      store::Attempt a;
      a.n = 1;
      a.route = r.route;
      a.status = 529;
      a.klass = "overloaded";
      a.action = "backoff";
      a.provider = "anthropic";
      store::Attempt b;
      b.n = 2;
      b.route = r.route;
      b.status = 200;
      r.attempts = {a, b};
      r.retried = r.recovered = true;
      r.status = 200;
    }
    std::string turn = words(rng, 1500);
    if (i % 20 == 0) previous.clear();
    d.request_body = R"({"model":")" + r.model + R"(","system":[{"type":"text","text":")" + system +
                     R"("}],"tools":[{"name":"t","description":")" + tools + R"("}],"messages":[)" +
                     previous + R"({"role":"user","content":")" + turn + R"("}]})";
    previous = R"({"role":"user","content":")" + turn + R"("},)";
    if (auto s = (*log)->Save(d); !s) {
      std::fprintf(stderr, "save: %s\n", s.error().message.c_str());
      std::exit(1);
    }
  }
}

// ---- Scan ratios ----

// The shape of a scanned log: small records with short bodies (a few inline pieces), agent
// turns of 1 MiB (shared blobs plus a new turn each), and records saved with log_bodies off
// (no bodies; the x-ray of an agent body of about 44 KiB stays in the detail, some 5 KB a file).
struct ScanLog {
  int small = 0;
  int agents = 0;
  int no_bodies = 0;
};

store::Detail scanRecord(Rng& rng, const Time& t, int i) {
  store::Detail d;
  store::Record& r = d.record;
  r.id = FormatIDTimeUTC(t.UTC()) + fmt::format("-{:016x}", rng.Next());
  r.time = t;
  r.method = "POST";
  r.path = "/v1/messages";
  r.route = "anthropic";
  r.upstream = "https://api.anthropic.com";
  r.protocol = "anthropic-messages";
  r.model = i % 2 ? "claude-sonnet-4-5" : "claude-haiku-4-5";
  r.client_model = r.model;
  r.auth_mode = "passthrough";
  r.status = 200;
  r.duration_ms = 200 + static_cast<int64_t>(rng.Next() % 3000);
  r.ttfb_ms = 100;
  r.usage = store::Usage{1000, 200, 5000, 0};
  r.est_cost_usd = 0.0123;
  r.conversation_id = fmt::format("cc-{}", i / 20);
  return d;
}

void generateScan(const std::string& dir, const ScanLog& shape) {
  auto log = store::Store::Open(dir);
  if (!log) std::exit(1);
  Rng rng;
  const Time now = SystemClock().Now();
  const int n = shape.small + shape.agents + shape.no_bodies;
  const std::string agent = bench::AgentRequestBody(1 << 20);
  const std::string xray_body = bench::AgentRequestBody(44 << 10);
  auto xray = ir::ParseFor("anthropic-messages", xray_body);
  if (!xray) std::exit(1);
  for (int i = 0; i < n; ++i) {
    Time t = now.Add(-static_cast<int64_t>(n - i) * (10 * text::kDay / n));
    store::Detail d = scanRecord(rng, t, i);
    if (i < shape.small) {
      d.request_body = R"({"model":")" + d.record.model +
                       R"(","max_tokens":256,"messages":[{"role":"user","content":")" +
                       words(rng, 300) + R"("}]})";
      d.response_body = R"({"content":[{"type":"text","text":")" + words(rng, 200) + R"("}]})";
    } else if (i < shape.small + shape.agents) {
      // The conversation so far (shared with the previous turn) and a new turn of its own.
      d.request_body = agent.substr(0, agent.size() - 2) + R"(,{"role":"user","content":")" +
                       words(rng, 3000) + R"("}]})";
    } else {
      d.xray = *xray;
    }
    if (auto s = (*log)->Enqueue(std::move(d)); !s) {
      std::fprintf(stderr, "save: %s\n", s.error().message.c_str());
      std::exit(1);
    }
  }
  (*log)->Close();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Times every scan operation `rounds` times inside this process, each round in the same
// order, and prints the medians as ratios against the stat walk's.
int runScanOps(const std::string& dir, int rounds) {
  (void)log::SetOutput([](std::string_view) {});
  auto cfg = config::Load(dir);
  auto log = store::Store::Open(dir);
  if (!cfg || !log) return 1;
  store::Janitor janitor(**cfg, **log);
  int64_t walked = 0;
  struct Op {
    const char* name;
    std::function<bool()> run;
    std::vector<double> seconds;
  };
  std::vector<Op> ops = {
      {"walk",
       [&] {
         walked = 0;
         (void)fs::Walk(dir, [&](const std::string&, const fs::FileInfo&) {
           ++walked;
           return fs::WalkStep::kContinue;
         });
         return walked > 0;
       },
       {}},
      {"storage",
       [&] {
         auto req = http::MakeRequest("GET", "/api/storage");
         http::RecordingWriter w;
         janitor.StorageView(w, req);
         return w.status() == 200;
       },
       {}},
      {"janitor", [&] { return janitor.Run(true, "cli").errors.empty(); }, {}},
      {"stats",
       [&] {
         // What `storage stats` does after its start: load the configuration, open the log
         // (without its index) and measure it.
         auto c = config::Load(dir);
         auto l = store::Store::OpenWithoutIndex(dir);
         if (!c || !l) return false;
         auto u = store::MeasureDiskUsage(**l);
         if (!u) return false;
         std::string out;
         json::Writer w(&out, json::WriteOptions{.indent = 2});
         store::Write(w, *u);
         return !out.empty();
       },
       {}},
  };
  // One untimed round first, so every op meets the same warm caches.
  for (auto& op : ops) {
    if (!op.run()) return 1;
  }
  auto cpu = [] {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };
  std::vector<double> cpu_seconds(ops.size(), 0);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < ops.size(); ++i) {
      auto& op = ops[i];
      auto t0 = std::chrono::steady_clock::now();
      double c0 = cpu();
      if (!op.run()) return 1;
      cpu_seconds[i] += cpu() - c0;
      op.seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  const double ref = median(ops[0].seconds);
  std::printf("  %-10s %10s %14s %12s   (%lld files walked, median of %d rounds)\n", "op",
              "seconds", "x stat walk", "cpu seconds", static_cast<long long>(walked), rounds);
  for (size_t i = 0; i < ops.size(); ++i) {
    double m = median(ops[i].seconds);
    std::printf("  %-10s %10.3f %14.2f %12.3f\n", ops[i].name, m, ref > 0 ? m / ref : 0.0,
                cpu_seconds[i] / rounds);
  }
  return 0;
}

int scanMain(int argc, char** argv) {
  auto arg = [&](int i, int def) { return argc > i ? std::atoi(argv[i]) : def; };
  const int small = arg(2, 134000), agents = arg(3, 2000), no_bodies = arg(4, 134000);
  const int rounds = std::max(1, arg(5, 5));
  const ScanLog logs[] = {{small, agents, 0}, {0, 0, no_bodies}};
  const char* names[] = {"small records and 1 MiB agent turns", "log_bodies off"};
  for (int k = 0; k < 2; ++k) {
    const ScanLog& shape = logs[k];
    if (shape.small + shape.agents + shape.no_bodies == 0) continue;
    std::string dir = *fs::MkdirTemp("", "zuvo-scan-bench-");
    auto t0 = std::chrono::steady_clock::now();
    generateScan(dir, shape);
    std::printf("%s: %d small, %d agent turns, %d without bodies; %s on disk, built in %.1f s\n",
                names[k], shape.small, shape.agents, shape.no_bodies,
                store::FormatBytes(store::DirBytes(dir)).c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::fflush(stdout);
    int status = runScanOps(dir, rounds);
    if (std::getenv("ZUVO_SCAN_BENCH_KEEP")) {
      std::printf("  kept %s\n", dir.c_str());
    } else {
      (void)fs::RemoveAll(dir);
    }
    if (status != 0) {
      std::fprintf(stderr, "scan: an operation failed\n");
      return status;
    }
  }
  return 0;
}

int runOp(const std::string& op, const std::string& dir) {
  (void)log::SetOutput([](std::string_view) {});
  auto cfg = config::Load(dir);
  auto log = store::Store::Open(dir);
  if (!cfg || !log) return 1;
  if (op == "walk") {
    int64_t files = 0;
    (void)fs::Walk(dir, [&](const std::string&, const fs::FileInfo&) {
      ++files;
      return fs::WalkStep::kContinue;
    });
    return files > 0 ? 0 : 1;
  }
  if (op == "open") return 0;  // what opening the log alone costs
  if (op == "records") {
    store::internal::BlobTable blobs;
    return store::internal::ScanRecords(**log, &blobs) ? 0 : 1;
  }
  if (op == "blobs") {
    store::internal::BlobTable blobs;
    store::internal::ScanBlobs(**log, &blobs);
    return blobs.size() > 0 ? 0 : 1;
  }
  if (op == "heads" || op == "listing") {
    const std::string req = fs::Join(dir, "requests");
    auto entries = fs::ListDir(req);
    if (!entries) return 1;
    int64_t refs = 0;
    for (const auto& e : *entries) {
      std::string path = fs::Join(req, e.name);
      if (op == "listing") {
        refs += fs::Stat(path) ? 1 : 0;
        continue;
      }
      auto h = store::internal::ReadHead(path);
      if (h) refs += static_cast<int64_t>(h->refs.size());
    }
    return refs > 0 ? 0 : 1;
  }
  if (op == "temp") return store::internal::ScanTemp(**log).size() < 1000000 ? 0 : 1;
  if (op == "janitor") {
    store::Janitor j(**cfg, **log);
    auto rep = j.Run(false, "cli");
    return rep.errors.empty() ? 0 : 1;
  }
  if (op == "storage") {
    store::Janitor j(**cfg, **log);
    auto req = http::MakeRequest("GET", "/api/storage");
    http::RecordingWriter w;
    j.StorageView(w, req);
    return w.status() == 200 ? 0 : 1;
  }
  if (op == "insights") {
    auto h = api::InsightsHandler(**log, SystemClock());
    auto req = http::MakeRequest("GET", "/api/insights?window=7d");
    http::RecordingWriter w;
    h(w, req);
    return w.status() == 200 ? 0 : 1;
  }
  if (op == "stats") {
    auto s = resilience::ComputeStats(
        [&](const std::function<bool(const store::Record&)>& v) { return (*log)->Scan(v); }, 0,
        SystemClock().Now());
    return s && s->requests > 0 ? 0 : 1;
  }
  return 2;
}

struct Measured {
  double seconds = 0;
  double peak_mib = 0;
  int status = -1;
};

Measured measure(const char* self, const std::string& op, const std::string& dir) {
  std::vector<std::string> args = {self, "--op", op, dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Measured m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--op") return runOp(argv[2], argv[3]);
  if (argc >= 2 && std::string(argv[1]) == "scan") return scanMain(argc, argv);
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string dir = argc > 2 ? argv[2] : *fs::MkdirTemp("", "zuvo-ops-bench-");
  bool made = argc <= 2;
  if (!fs::Exists(fs::Join(dir, "requests")) || fs::ListDir(fs::Join(dir, "requests"))->empty()) {
    auto t0 = std::chrono::steady_clock::now();
    generate(dir, n);
    std::printf("generated %d records in %.1f s (%s)\n", n,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                dir.c_str());
  }
  std::printf("%-10s %10s %10s %12s %8s\n", "op", "seconds", "peak MiB", "x reference", "status");
  Measured ref = measure(argv[0], "walk", dir);
  std::vector<std::string> ops = {"walk", "open", "janitor", "storage", "insights", "stats"};
  if (const char* only = std::getenv("ZUVO_OPS_BENCH_OPS")) {
    ops.clear();
    for (std::string_view rest = only; !rest.empty();) {
      size_t comma = rest.find(',');
      ops.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
  }
  for (const std::string& op : ops) {
    Measured m = op == "walk" ? ref : measure(argv[0], op, dir);
    std::printf("%-10s %10.2f %10.1f %12.2f %8d\n", op.c_str(), m.seconds, m.peak_mib,
                ref.seconds > 0 ? m.seconds / ref.seconds : 0.0, m.status);
  }
  if (made) (void)fs::RemoveAll(dir);
  return 0;
}
