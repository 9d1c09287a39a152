// The pruning pass on a 1 MiB, ~400-block agent conversation, beside a plain parse of the same
// body: without a selector call (the usual request between epochs, in shadow and in enforce
// mode with sticky drops written back), and with an epoch asking a mock selector on loopback.
// The body is parsed once by the proxy (as intake does) and handed to the pass with its x-ray.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "agent_body.h"
#include "base/fs.h"
#include "base/http_server.h"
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
  MockSelector selector;

  World() {
    cfg = std::move(*config::Load(tmp.path()));
    log = std::move(*store::Store::Open(fs::Join(tmp.path(), "log")));
    prune::Options o;
    o.dir = tmp.path();
    pruner = prune::Pruner::New(*cfg, *log, o);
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
    R"({"floor_tokens":1000,"epoch_tokens":10000000,"keep_last_n_turns":2,"selector_timeout_ms":10000})";
constexpr std::string_view kEnforce =
    R"({"mode":"enforce","floor_tokens":1000,"epoch_tokens":10000000,"keep_last_n_turns":2,"selector_timeout_ms":10000})";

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

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kProfile = "--profile=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kProfile)) {
    return profile(std::string_view(argv[1]).substr(kProfile.size()));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
