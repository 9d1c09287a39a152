// X-ray speed on a 1 MiB coding-agent request body, beside a plain JSON parse of the same
// bytes (the x-ray is one parse plus a walk that builds the blocks).
#include <benchmark/benchmark.h>

#include <string>

#include "agent_body.h"
#include "base/json/json.h"
#include "ir/ir.h"

namespace {

constexpr size_t kBodyBytes = 1 << 20;

const std::string& body() {
  static const std::string b = zuvo::bench::AgentRequestBody(kBodyBytes);
  return b;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}

void BM_JSONParse(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = zuvo::json::Parse(std::string_view(body()));
    if (!doc) state.SkipWithError(doc.error().message.c_str());
    benchmark::DoNotOptimize(doc);
  }
  setBytes(state);
}
BENCHMARK(BM_JSONParse);

void BM_ParseFor(benchmark::State& state) {
  for (auto _ : state) {
    auto r = zuvo::ir::ParseFor("anthropic-messages", body());
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  auto r = zuvo::ir::ParseFor("anthropic-messages", body());
  if (r) state.counters["blocks"] = static_cast<double>(r->blocks.size());
  setBytes(state);
}
BENCHMARK(BM_ParseFor);

// The walk alone, over a body parsed once (what a caller holding the Document pays).
void BM_ParseForParsed(benchmark::State& state) {
  auto doc = zuvo::json::Parse(std::string_view(body()));
  for (auto _ : state) {
    auto r = zuvo::ir::ParseFor("anthropic-messages", doc->Root());
    benchmark::DoNotOptimize(r);
  }
  setBytes(state);
}
BENCHMARK(BM_ParseForParsed);

void BM_WriteXray(benchmark::State& state) {
  auto r = zuvo::ir::ParseFor("anthropic-messages", body());
  std::string out;
  for (auto _ : state) {
    out.clear();
    zuvo::json::Writer w(&out, {.escape_html = false});
    zuvo::ir::Write(w, *r);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteXray);

}  // namespace

BENCHMARK_MAIN();
