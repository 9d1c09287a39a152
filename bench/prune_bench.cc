// The pruning pass on a 1 MiB, ~400-block agent conversation, beside a plain parse of the same
// body: without a selector call (the usual request between epochs, in shadow and in enforce
// mode with sticky drops written back), and with an epoch asking a mock selector on loopback;
// and calls that pruning cannot change, quick and through the full pass.
// The body is parsed once by the proxy (as intake does) and handed to the pass with its x-ray.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent_body.h"
#include "base/fs.h"
#include "base/http/http_server.h"
#include "config/config.h"
#include "ir/ir.h"
#include "prune/prune.h"
#include "prune/testing.h"
#include "store/store.h"

namespace {

using namespace zuvo;

constexpr int kRounds = 133;           // 3 blocks each: ~405 blocks
constexpr size_t kResultBytes = 7700;  // ~1 MiB in all

const std::string& body() {
  static const std::string b = prune::testing::AgentBody(kRounds, kResultBytes);
  return b;
}

// Every question answered with a low keep score for one block in three.
class MockSelector {
 public:
  MockSelector() {
    auto s = http::Server::Listen("127.0.0.1:0", [](http::ResponseWriter& w, http::Request& r) {
      std::string in = r.ReadBody(-1).value_or("");
      std::string answers;
      if (auto doc = json::Parse(in)) {
        int i = 0;
        for (auto [k, q] : doc->Root()["questions"].Members()) {
          if (!answers.empty()) answers += ",";
          answers += fmt::format(R"("{}":{{"noul":{}}})", k, i++ % 3 ? "0.9" : "0.1");
        }
      }
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(fmt::format(R"({{"answers":{{{}}}}})", answers));
    });
    server_ = std::move(*s);
    server_->Start();
  }
  ~MockSelector() { server_->Close(); }
  std::string url() const { return "http://" + server_->Addr(); }

 private:
  std::unique_ptr<http::Server> server_;
};

struct World {
  prune::testing::TempDir tmp;
  std::unique_ptr<config::Store> cfg;
  std::unique_ptr<store::Store> log;
  std::shared_ptr<prune::Pruner> pruner;
  std::shared_ptr<prune::Pruner> full;  // takes every pass under the lock
  MockSelector selector;

  World() {
    cfg = std::move(*config::Load(tmp.path()));
    log = std::move(*store::Store::Open(fs::Join(tmp.path(), "log")));
    prune::Options o;
    o.dir = tmp.path();
    pruner = prune::Pruner::New(*cfg, *log, o);
    o.full_passes_only = true;
    full = prune::Pruner::New(*cfg, *log, o);
  }

  // A request as the proxy hands it over: parsed once, with its x-ray.
  pipeline::Request request(std::string_view section, std::string conv,
                            const std::string& text = body()) {
    pipeline::Request r;
    r.id = "20260101T000000-0000000000000001";
    r.protocol = "anthropic-messages";
    r.body = text;
    r.doc = std::make_shared<const json::Document>(std::move(*json::Parse(r.body)));
    r.xray = std::make_shared<const ir::Request>(*ir::ParseFor(r.protocol, r.doc->Root()));
    config::Config c = cfg->Get();
    c.selector.base_url = selector.url();
    c.sections["prune"] = std::make_shared<const std::string>(section);
    r.config = std::make_shared<const config::Config>(std::move(c));
    r.bodies = "full";  // log_bodies on, as the proxy's call settings read it
    r.conversation_id = std::move(conv);
    r.client_kind = "agent";
    return r;
  }
};

World& world() {
  static World w;
  return w;
}

constexpr std::string_view kShadow =
    R"({"floor_tokens":1000,"epoch_tokens":10000000,"keep_last_n_turns":2,)"
    R"("selector_timeout_ms":10000})";
constexpr std::string_view kEnforce =
    R"({"mode":"enforce","floor_tokens":1000,"epoch_tokens":10000000,"keep_last_n_turns":2,)"
    R"("selector_timeout_ms":10000})";

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}

void BM_PlainParse(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = json::Parse(std::string_view(body()));
    benchmark::DoNotOptimize(doc);
  }
  setBytes(state);
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

// Between epochs: the conversation's decisions exist (one epoch ran before), nothing is asked.
void runSteady(benchmark::State& state, std::string_view section, std::string conv) {
  World& w = world();
  pipeline::Request r = w.request(section, conv);
  auto first = w.pruner->Transform(nullptr, r, r.body);  // the epoch, once
  if (!first || !first->has_value()) {
    state.SkipWithError("the first pass failed");
    return;
  }
  for (auto _ : state) {
    auto res = w.pruner->Transform(nullptr, r, r.body);
    if (!res || !res->has_value()) state.SkipWithError("pass failed");
    benchmark::DoNotOptimize(res);
  }
  setBytes(state);
  state.counters["blocks"] = static_cast<double>(r.xray->blocks.size());
}

void BM_PassShadowNoSelector(benchmark::State& state) { runSteady(state, kShadow, "bench-shadow"); }
BENCHMARK(BM_PassShadowNoSelector)->Unit(benchmark::kMillisecond);

void BM_PassEnforceNoSelector(benchmark::State& state) {
  runSteady(state, kEnforce, "bench-enforce");
}
BENCHMARK(BM_PassEnforceNoSelector)->Unit(benchmark::kMillisecond);

// Every pass runs an epoch (a fresh conversation each time) with one call to the mock selector.
void BM_PassWithMockSelector(benchmark::State& state) {
  World& w = world();
  static std::atomic<int> n{0};
  for (auto _ : state) {
    pipeline::Request r = w.request(kShadow, fmt::format("bench-epoch-{}", n++));
    auto res = w.pruner->Transform(nullptr, r, r.body);
    if (!res || !res->has_value()) state.SkipWithError("pass failed");
    benchmark::DoNotOptimize(res);
  }
  setBytes(state);
}
BENCHMARK(BM_PassWithMockSelector)->Unit(benchmark::kMillisecond);

// A call that pruning cannot change (nothing stored, below the floor): decided without the
// conversation's lock, memo and state, against the same call taken through the full pass.
void runUnchanged(benchmark::State& state, const std::string& text, bool full) {
  World& w = world();
  prune::Pruner& p = full ? *w.full : *w.pruner;
  pipeline::Request r = w.request("", full ? "bench-unchanged-full" : "bench-unchanged", text);
  (void)p.Transform(nullptr, r, r.body);  // the first finds the conversation without a file
  for (auto _ : state) {
    auto res = p.Transform(nullptr, r, r.body);
    if (!res || !res->has_value()) state.SkipWithError("pass failed");
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const std::string kTiny =
    R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
// About 25000 estimated tokens: below the balanced floor.
const std::string& belowFloor() {
  static const std::string b = prune::testing::AgentBody(25, 4000);
  return b;
}

void BM_UnchangedTiny(benchmark::State& state) { runUnchanged(state, kTiny, false); }
BENCHMARK(BM_UnchangedTiny)->Unit(benchmark::kMicrosecond);
void BM_UnchangedTinyFull(benchmark::State& state) { runUnchanged(state, kTiny, true); }
BENCHMARK(BM_UnchangedTinyFull)->Unit(benchmark::kMicrosecond);
void BM_UnchangedBelowFloor(benchmark::State& state) { runUnchanged(state, belowFloor(), false); }
BENCHMARK(BM_UnchangedBelowFloor)->Unit(benchmark::kMicrosecond);
void BM_UnchangedBelowFloorFull(benchmark::State& state) {
  runUnchanged(state, belowFloor(), true);
}
BENCHMARK(BM_UnchangedBelowFloorFull)->Unit(benchmark::kMicrosecond);

// A coding agent's 1 MiB turn (~1500 small blocks, 24 tools, a cached system prompt) under the
// stored settings alone: the first turn of a conversation runs an epoch against the mock
// selector; the next turn (one more round on the same history) finds the state and asks nothing.
const std::string& agentTurn() {
  static const std::string b = bench::AgentRequestBody(1 << 20);
  return b;
}
const std::string& agentNextTurn() {
  static const std::string b = bench::AgentRequestBody((1 << 20) + 4096);
  return b;
}

constexpr std::string_view kDefaults = "{}";
constexpr std::string_view kDefaultsEnforce = R"({"mode":"enforce"})";

void runAgentFirst(benchmark::State& state, std::string_view section, std::string_view name) {
  World& w = world();
  static std::atomic<int> n{0};
  for (auto _ : state) {
    pipeline::Request r = w.request(section, fmt::format("{}-{}", name, n++), agentTurn());
    auto res = w.pruner->Transform(nullptr, r, r.body);
    if (!res || !res->has_value()) state.SkipWithError("pass failed");
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * agentTurn().size()));
}

void runAgentNext(benchmark::State& state, std::string_view section, std::string conv) {
  World& w = world();
  pipeline::Request first = w.request(section, conv, agentTurn());
  auto epoch = w.pruner->Transform(nullptr, first, first.body);
  if (!epoch || !epoch->has_value()) {
    state.SkipWithError("the first turn failed");
    return;
  }
  pipeline::Request r = w.request(section, conv, agentNextTurn());
  for (auto _ : state) {
    auto res = w.pruner->Transform(nullptr, r, r.body);
    if (!res || !res->has_value()) state.SkipWithError("pass failed");
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * agentNextTurn().size()));
  state.counters["blocks"] = static_cast<double>(r.xray->blocks.size());
}

void BM_AgentParse(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = json::Parse(std::string_view(agentTurn()));
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * agentTurn().size()));
}
BENCHMARK(BM_AgentParse)->Unit(benchmark::kMillisecond);

void BM_AgentShadowFirst(benchmark::State& state) {
  runAgentFirst(state, kDefaults, "agent-shadow");
}
BENCHMARK(BM_AgentShadowFirst)->Unit(benchmark::kMillisecond);

void BM_AgentShadowNext(benchmark::State& state) {
  runAgentNext(state, kDefaults, "agent-shadow-next");
}
BENCHMARK(BM_AgentShadowNext)->Unit(benchmark::kMillisecond);

void BM_AgentEnforceFirst(benchmark::State& state) {
  runAgentFirst(state, kDefaultsEnforce, "agent-enforce");
}
BENCHMARK(BM_AgentEnforceFirst)->Unit(benchmark::kMillisecond);

void BM_AgentEnforceNext(benchmark::State& state) {
  runAgentNext(state, kDefaultsEnforce, "agent-enforce-next");
}
BENCHMARK(BM_AgentEnforceNext)->Unit(benchmark::kMillisecond);

// One pass, a symbol of its own for a profiler to count (valgrind --tool=callgrind
// --toggle-collect='*measuredPass*').
[[gnu::noinline]] bool measuredPass(pipeline::Request& r) {
  auto res = world().pruner->Transform(nullptr, r, r.body);
  return res && res->has_value();
}

// --profile=<shadow|enforce>-<first|next|again>[:N]: that one pass (after its first turn for
// "next"; the next turn once more, as the timed runs repeat it, for "again"), N times (1 when
// not given; "first" in a fresh conversation each time). Counting a run of N and one of 1 and
// taking the difference gives a pass's cycles without the set-up (perf stat -e cycles:u).
int profile(std::string_view what) {
  int times = 1;
  if (size_t colon = what.find(':'); colon != std::string_view::npos) {
    times = std::max(1, std::atoi(std::string(what.substr(colon + 1)).c_str()));
    what = what.substr(0, colon);
  }
  World& w = world();
  const bool enforce = what.starts_with("enforce");
  const std::string_view section = enforce ? kDefaultsEnforce : kDefaults;
  const std::string conv = fmt::format("profile-{}", what);
  if (what.ends_with("-next") || what.ends_with("-again")) {
    pipeline::Request first = w.request(section, conv, agentTurn());
    auto epoch = w.pruner->Transform(nullptr, first, first.body);
    if (!epoch || !epoch->has_value()) return 1;
    pipeline::Request r = w.request(section, conv, agentNextTurn());
    if (what.ends_with("-again")) {
      auto next = w.pruner->Transform(nullptr, r, r.body);
      if (!next || !next->has_value()) return 1;
    }
    for (int i = 0; i < times; ++i) {
      if (!measuredPass(r)) return 1;
    }
    return 0;
  }
  std::vector<pipeline::Request> rs;
  for (int i = 0; i < times; ++i) {
    rs.push_back(w.request(section, fmt::format("{}-{}", conv, i), agentTurn()));
  }
  for (pipeline::Request& r : rs) {
    if (!measuredPass(r)) return 1;
  }
  return 0;
}

// --memory[=turns]: what the pruner keeps resident. 40 conversations each send growing turns
// of 8 MiB and more (each turn the history of the last and 512 KiB more) in shadow mode, eight
// at a time, as the proxy hands them over (each request its own body, parse and x-ray); then,
// at rest, the resident set and the heap in use. Each mode runs in a process of its own, the
// pruner disabled first as the reference; the figure to watch is what pruning keeps above it,
// against the memo's byte budget. "outputs" digests every report and body: a change that should
// only change what is kept leaves it as it was. With ZUVO_MEMORY_DETAIL set, the allocator's state
// at rest goes to stderr (its mmap threshold, each arena, every mapping of 2 MiB resident or more).
struct MemoryFigures {
  double rss_mib = 0, peak_mib = 0, heap_mib = 0, trimmed_mib = 0;
  uint64_t outputs = 0;  // a digest of every pass's summary, detail and body, in any order
};

double statusMiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atof(line.c_str() + key.size()) / 1024.0;
  }
  return 0;
}

MemoryFigures memoryRun(bool pruning, int turns) {
  constexpr int kConversations = 40, kThreads = 8;
  constexpr size_t kTurnBytes = 8 << 20, kGrowth = 512 << 10;
  std::vector<std::string> bodies;
  for (int t = 0; t < turns; ++t)
    bodies.push_back(bench::AgentRequestBody(kTurnBytes + t * kGrowth));
  prune::testing::TempDir tmp;
  auto cfg = std::move(*config::Load(tmp.path()));
  auto log = std::move(*store::Store::Open(fs::Join(tmp.path(), "log")));
  FakeClock clock;  // the same reports on every run (the selector's time included)
  prune::Options o;
  o.dir = tmp.path();
  o.clock = &clock;
  // Every question answered, a low keep score for one block in three.
  o.ask = [](const config::Selector&) -> prune::AskFunc {
    return [](const ContextPtr&, const selector::TextState&,
              const std::map<std::string, selector::Question>& qs)
               -> Result<std::map<std::string, double>> {
      std::map<std::string, double> out;
      int i = 0;
      for (const auto& [k, q] : qs) out[k] = i++ % 3 ? 0.9 : 0.1;
      return out;
    };
  };
  auto pruner = prune::Pruner::New(*cfg, *log, o);
  config::Config c = cfg->Get();
  c.log_bodies = true;
  c.sections["prune"] =
      std::make_shared<const std::string>(pruning ? "{}" : R"({"enabled":false})");
  auto shared = std::make_shared<const config::Config>(std::move(c));
  std::atomic<int> failures{0};
  std::atomic<uint64_t> digest{0};
  for (int t = 0; t < turns; ++t) {
    std::vector<std::thread> workers;
    for (int k = 0; k < kThreads; ++k) {
      workers.emplace_back([&, k] {
        for (int conv = k; conv < kConversations; conv += kThreads) {
          pipeline::Request r;
          r.id = fmt::format("20260101T000000-{:016}", t * kConversations + conv);
          r.protocol = "anthropic-messages";
          r.body = bodies[t];
          r.doc = std::make_shared<const json::Document>(std::move(*json::Parse(r.body)));
          r.xray = std::make_shared<const ir::Request>(*ir::ParseFor(r.protocol, r.doc->Root()));
          r.config = shared;
          r.bodies = "full";
          r.conversation_id = fmt::format("memory-{}", conv);
          r.client_kind = "agent";
          auto res = pruner->Transform(nullptr, r, r.body);
          if (!res || (pruning && !res->has_value())) failures++;
          if (res && res->has_value()) {
            const pipeline::Result& p = **res;
            digest ^= std::hash<std::string>{}(
                fmt::format("{}\n{}\n{}\n{}", r.id, p.summary, p.detail, p.body.value_or("")));
          }
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  bodies.clear();
  bodies.shrink_to_fit();
  if (failures) std::fprintf(stderr, "%d passes failed\n", failures.load());
  MemoryFigures f;
  f.outputs = digest;
  f.rss_mib = statusMiB("VmRSS:");
  f.peak_mib = statusMiB("VmHWM:");
  if (std::getenv("ZUVO_MEMORY_DETAIL")) {
    // The allocator's mmap threshold now: the smallest probe it maps (ascending, so freeing a
    // probe never hides a later one).
    for (size_t n = 64 << 10; n <= (64u << 20); n += n / 4) {
      const size_t before = mallinfo2().hblkhd;
      void* volatile p = std::malloc(n);
      const bool mapped = mallinfo2().hblkhd > before;
      std::free(p);
      if (mapped) {
        std::fprintf(stderr, "mmap threshold <= %zu KiB\n", n >> 10);
        break;
      }
    }
    malloc_stats();
    std::ifstream in("/proc/self/smaps");
    std::string line, head;
    while (std::getline(in, line)) {
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
          line.find('-') < 16) {
        head = line;
      } else if (line.starts_with("Rss:") && std::atol(line.c_str() + 4) >= 2048) {
        std::fprintf(stderr, "%s\n  %s\n", head.c_str(), line.c_str());
      }
    }
  }
  struct mallinfo2 mi = mallinfo2();
  f.heap_mib = static_cast<double>(mi.uordblks + mi.hblkhd) / (1 << 20);
  malloc_trim(0);
  f.trimmed_mib = statusMiB("VmRSS:");
  return f;
}

int memory(int turns) {
  MemoryFigures f[2];
  for (int on = 0; on < 2; ++on) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      MemoryFigures got = memoryRun(on == 1, turns);
      ssize_t n = write(fds[1], &got, sizeof got);
      _exit(n == sizeof got ? 0 : 1);
    }
    close(fds[1]);
    ssize_t n = read(fds[0], &f[on], sizeof f[on]);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != sizeof f[on] || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  const double budget = static_cast<double>(prune::kMemoMaxBytes) / (1 << 20);
  std::printf("%-8s %10s %10s %10s %12s  %s\n", "pruning", "rss MiB", "peak MiB", "heap MiB",
              "trimmed MiB", "outputs");
  for (int on = 0; on < 2; ++on) {
    std::printf("%-8s %10.1f %10.1f %10.1f %12.1f  %016llx\n", on ? "on" : "off", f[on].rss_mib,
                f[on].peak_mib, f[on].heap_mib, f[on].trimmed_mib,
                static_cast<unsigned long long>(f[on].outputs));
  }
  std::printf(
      "kept above pruning off: %.1f MiB resident, %.1f MiB heap; memo budget %.0f MiB; "
      "resident excess / budget = %.2f (target <= 2)\n",
      f[1].rss_mib - f[0].rss_mib, f[1].heap_mib - f[0].heap_mib, budget,
      (f[1].rss_mib - f[0].rss_mib) / budget);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kProfile = "--profile=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kProfile)) {
    return profile(std::string_view(argv[1]).substr(kProfile.size()));
  }
  // One mode in this process (for heaptrack): --memory-on[=turns] or --memory-off[=turns].
  for (std::string_view mode : {"--memory-on", "--memory-off"}) {
    std::string_view a = argc == 2 ? std::string_view(argv[1]) : std::string_view();
    if (!a.starts_with(mode)) continue;
    std::string_view n = a.substr(mode.size());
    MemoryFigures f = memoryRun(mode == "--memory-on",
                                n.starts_with('=') ? std::max(1, std::atoi(n.data() + 1)) : 4);
    std::printf("rss %.1f MiB, peak %.1f MiB, heap %.1f MiB, trimmed %.1f MiB, outputs %016llx\n",
                f.rss_mib, f.peak_mib, f.heap_mib, f.trimmed_mib,
                static_cast<unsigned long long>(f.outputs));
    return 0;
  }
  constexpr std::string_view kMemory = "--memory";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kMemory)) {
    std::string_view n = std::string_view(argv[1]).substr(kMemory.size());
    return memory(n.starts_with('=') ? std::max(1, std::atoi(n.data() + 1)) : 4);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
