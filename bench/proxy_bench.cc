// One 1 MiB coding-agent turn through the proxy on the request's thread: intake (read, the one
// parse, x-ray, conversation id), the router (evaluated with its facts), the try (shaping and the
// output-limit guard) against a loopback upstream answering a small JSON message, and the hand
// over to the request log, with log_bodies on and off. The process CPU per turn counts the
// request log's writer too (each turn's record is written before the next starts). Turns with
// log_bodies off must not cost more than with it on.
#include <benchmark/benchmark.h>
#include <time.h>

#include <memory>
#include <string>

#include "agent_body.h"
#include "base/fs.h"
#include "base/http/http_server.h"
#include "base/http/http_testing.h"
#include "config/config.h"
#include "proxy/proxy.h"
#include "router/router.h"
#include "store/store.h"

namespace {

using namespace zuvo;

constexpr char kAnswer[] =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4",)"
    R"("content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn",)"
    R"("usage":{"input_tokens":250000,"output_tokens":2}})";

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_ProxyAgentTurn(benchmark::State& state) {
  const bool log_bodies = state.range(0) != 0;
  auto upstream =
      http::Server::Listen("127.0.0.1:0", [](http::ResponseWriter& w, http::Request& r) {
        (void)r.ReadBody(int64_t{64} << 20);
        w.header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write(kAnswer);
      });
  if (!upstream) {
    state.SkipWithError(upstream.error().message.c_str());
    return;
  }
  (*upstream)->Start();
  std::string home = fs::MkdirTemp("", "zuvo-proxy-bench-").value_or("/tmp");
  config::Config cfg = config::Default();
  cfg.routes.clear();
  cfg.routes["up"] = config::Route{.kind = "anthropic",
                                   .base_url = "http://" + (*upstream)->Addr(),
                                   .auth = "key",
                                   .api_key = "sk-bench"};
  cfg.active_route = "up";
  cfg.log_bodies = log_bodies;
  (void)fs::WriteFile(fs::Join(home, "config.json"), config::Encode(cfg).value_or("{}"));
  auto store = std::move(*config::Load(home));
  auto log = std::move(*store::Store::Open(home));
  auto px = proxy::Proxy::New(*store, *log);
  pipeline::Hooks hooks;
  hooks.router = router::Router::New(*store, log.get(), router::Options{.dir = home});
  px->SetHooks(hooks);

  const std::string body = bench::AgentRequestBody(1 << 20);
  const double cpu_start = processCPUSeconds();
  for (auto _ : state) {
    state.PauseTiming();
    http::Request r = http::MakeRequest("POST", "/v1/messages", body);
    r.header.Set("Content-Type", "application/json");
    r.header.Set("Anthropic-Version", "2023-06-01");
    http::RecordingWriter w;
    state.ResumeTiming();
    px->ServeHTTP(w, r);
    state.PauseTiming();
    log->Flush();
    if (w.status() != 200) state.SkipWithError("the turn failed");
    state.ResumeTiming();
  }
  state.counters["process_cpu_ms_per_turn"] =
      (processCPUSeconds() - cpu_start) * 1e3 / static_cast<double>(state.iterations());
  state.SetLabel(log_bodies ? "log_bodies on" : "log_bodies off");
  px.reset();
  log.reset();
  (*upstream)->Close();
  (void)fs::RemoveAll(home);
}
BENCHMARK(BM_ProxyAgentTurn)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
