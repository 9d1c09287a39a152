// Route evaluation per request with 100 match rules and 100 aliases (no decision rule), the
// live path the proxy calls, beside a plain parse of the same body (which the evaluation does
// once to read thinking and the prompt). The multi-threaded run shows that the compiled rules
// are shared without a lock: time per request should not grow with the threads.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "agent_body.h"
#include "base/fs.h"
#include "base/json/json.h"
#include "config/config.h"
#include "ir/ir.h"
#include "router/router.h"

namespace {

using namespace zuvo;

struct World {
  std::string home;
  std::unique_ptr<config::Store> cfg;
  std::shared_ptr<router::Router> router;
  pipeline::Request req;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    w->home = fs::MkdirTemp("", "zuvo-router-bench-").value_or("/tmp");
    config::Config cfg = config::Default();
    cfg.routes.clear();
    for (int i = 0; i < 10; ++i) {
      cfg.routes[fmt::format("r{}", i)] = config::Route{
          .kind = "anthropic", .base_url = "http://127.0.0.1:9", .auth = "passthrough"};
    }
    cfg.active_route = "r0";
    (void)fs::WriteFile(fs::Join(w->home, "config.json"), config::Encode(cfg).value_or("{}"));
    w->cfg = std::move(*config::Load(w->home));
    std::string rules, aliases;
    for (int i = 0; i < 100; ++i) {
      if (i) {
        rules += ",";
        aliases += ",";
      }
      rules += fmt::format(
          R"({{"name":"rule {0}","enabled":true,"route":"r{1}","when":{{)"
          R"("model":"^claude-(opus|sonnet)-{0}(-latest)?$","min_context_tokens":{0},)"
          R"("has_tools":true,"headers":[{{"name":"X-Team","contains":"team-{0}"}}]}}}})",
          i, i % 10);
      aliases += fmt::format(R"({{"name":"alias-{0}","route":"r{1}","model":"m-{0}"}})", i, i % 10);
    }
    (void)w->cfg->SetSection(
        "router", R"({"sticky":true,"rules":[)" + rules + R"(],"aliases":[)" + aliases + "]}");
    w->router = router::Router::New(*w->cfg, nullptr, router::Options{.dir = w->home});
    std::string msgs;
    for (int i = 0; i < 20; ++i) {
      msgs += fmt::format(
          R"({{"role":"{}","content":[{{"type":"text","text":"step {} of the refactor: move the )"
          R"(parser into its own module and keep the tests green"}}]}},)",
          i % 2 ? "assistant" : "user", i);
    }
    msgs += R"({"role":"user","content":"and now the docs"})";
    w->req.protocol = "anthropic-messages";
    w->req.body =
        fmt::format(R"({{"model":"claude-haiku-4","max_tokens":4096,"tools":[{{"name":"Read",)"
                    R"("input_schema":{{"type":"object"}}}}],"messages":[{}]}})",
                    msgs);
    w->req.xray = std::make_shared<const ir::Request>(*ir::ParseFor("", w->req.body));
    w->req.config = w->cfg->Snapshot();
    w->req.headers.Set("X-Team", "platform");
    w->req.conversation_id = "cc-bench";
    return w;
  }();
  return *w;
}

void BM_BodyParse(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto doc = json::Parse(std::string_view(w.req.body));
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_BodyParse);

// No rule matches: all 100 are tested (no conversation id, so no pin decides).
void BM_Route(benchmark::State& state) {
  World& w = world();
  pipeline::Request req = w.req;
  req.conversation_id.clear();
  for (auto _ : state) {
    auto choice = w.router->Route(nullptr, req);
    benchmark::DoNotOptimize(choice);
  }
}
BENCHMARK(BM_Route);
BENCHMARK(BM_Route)->Threads(4);

// A pinned conversation: the pin decides once the rules have been passed over.
void BM_RoutePinned(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto choice = w.router->Route(nullptr, w.req);
    benchmark::DoNotOptimize(choice);
  }
}
BENCHMARK(BM_RoutePinned);

// The dry-run form with the whole trace, for comparison.
void BM_EvaluateWithTrace(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto e = w.router->Evaluate(nullptr, w.req, {.ignore_pin = true, .dry_run = true});
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_EvaluateWithTrace);

// The 1 MiB coding-agent turn as the proxy hands it over: x-rayed and parsed once at intake.
// The same request without the parse (as a replay builds it) is the reference: the facts parse
// it themselves.
pipeline::Request agentTurn(bool parsed) {
  World& w = world();
  pipeline::Request req;
  req.protocol = "anthropic-messages";
  req.body = bench::AgentRequestBody(1 << 20);
  auto doc = json::Parse(std::string_view(req.body));
  req.xray = std::make_shared<const ir::Request>(*ir::ParseFor(req.protocol, doc->Root()));
  if (parsed) req.doc = std::make_shared<const json::Document>(std::move(*doc));
  req.config = w.cfg->Snapshot();
  req.headers.Set("X-Team", "platform");
  return req;
}

void BM_RouteAgentTurn(benchmark::State& state) {
  World& w = world();
  const pipeline::Request req = agentTurn(state.range(0) != 0);
  for (auto _ : state) {
    auto choice = w.router->Route(nullptr, req);
    benchmark::DoNotOptimize(choice);
  }
  state.SetLabel(state.range(0) ? "parsed at intake" : "unparsed (reference)");
}
BENCHMARK(BM_RouteAgentTurn)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
