// JSON parse and write speed on a 1 MiB coding-agent request body, beside nlohmann::json and
// simdjson (the speed limit for parsing).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent_body.h"
#include "base/json/json.h"

namespace {

constexpr size_t kBodyBytes = 1 << 20;

const std::string& body() {
  static const std::string b = zuvo::bench::AgentRequestBody(kBodyBytes);
  return b;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}

void BM_ZuvoParse(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = zuvo::json::Parse(std::string_view(body()));
    if (!doc) state.SkipWithError(doc.error().message.c_str());
    benchmark::DoNotOptimize(doc);
  }
  setBytes(state);
}
BENCHMARK(BM_ZuvoParse);

void BM_ZuvoParseFirst(benchmark::State& state) {
  for (auto _ : state) {
    size_t consumed = 0;
    auto doc = zuvo::json::ParseFirst(std::string_view(body()), &consumed);
    benchmark::DoNotOptimize(doc);
  }
  setBytes(state);
}
BENCHMARK(BM_ZuvoParseFirst);

void BM_ZuvoWrite(benchmark::State& state) {
  auto doc = zuvo::json::Parse(std::string_view(body()));
  zuvo::json::WriteOptions options{.escape_html = state.range(0) != 0};
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto r = zuvo::json::AppendJSON(&out, doc->Root(), options);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state);
}
BENCHMARK(BM_ZuvoWrite)->Arg(1)->Arg(0);

void BM_ZuvoWriteSorted(benchmark::State& state) {
  auto doc = zuvo::json::Parse(std::string_view(body()));
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto r = zuvo::json::AppendJSON(&out, doc->Root(), {.sort_keys = true});
    benchmark::DoNotOptimize(r);
  }
  setBytes(state);
}
BENCHMARK(BM_ZuvoWriteSorted);

void BM_ZuvoCompact(benchmark::State& state) {
  for (auto _ : state) {
    auto out = zuvo::json::Compact(body(), true);
    benchmark::DoNotOptimize(out);
  }
  setBytes(state);
}
BENCHMARK(BM_ZuvoCompact);

void BM_ZuvoOrderedMembers(benchmark::State& state) {
  for (auto _ : state) {
    auto members = zuvo::json::OrderedMembers(body());
    benchmark::DoNotOptimize(members);
  }
  setBytes(state);
}
BENCHMARK(BM_ZuvoOrderedMembers);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(body());
    benchmark::DoNotOptimize(j);
  }
  setBytes(state);
}
BENCHMARK(BM_NlohmannParse);

void BM_NlohmannDump(benchmark::State& state) {
  auto j = nlohmann::json::parse(body());
  for (auto _ : state) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  setBytes(state);
}
BENCHMARK(BM_NlohmannDump);

void BM_SimdjsonDomParse(benchmark::State& state) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(body());
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError(simdjson::error_message(doc.error()));
    benchmark::DoNotOptimize(doc);
  }
  setBytes(state);
}
BENCHMARK(BM_SimdjsonDomParse);

}  // namespace

BENCHMARK_MAIN();
