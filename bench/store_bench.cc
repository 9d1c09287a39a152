// Request log cost on a 1 MiB coding-agent conversation: saving turn N+1 when turn N is stored
// (each turn repeats the earlier messages, so most pieces are existing blobs), the record
// encoding alone, reading a record back, and a plain JSON parse of the same bytes beside them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_body.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/gzip.h"
#include "base/json.h"
#include "ir/ir.h"
#include "store/record_file.h"
#include "store/store.h"

namespace {

using zuvo::store::Detail;

constexpr size_t kBodyBytes = 1 << 20;
// Turns of the conversation; the last one is the whole 1 MiB body.
constexpr int kTurns = 48;

// The conversation's turns: turn i holds every member of the full body, with the messages cut
// to the first (all - (kTurns - 1 - i) * 2).
const std::vector<std::string>& turns() {
  static const std::vector<std::string> all = [] {
    std::string full = zuvo::bench::AgentRequestBody(kBodyBytes);
    auto doc = zuvo::json::Parse(full);
    std::vector<std::string> out;
    size_t messages = doc->Root()["messages"].size();
    for (int i = 0; i < kTurns; ++i) {
      size_t keep = messages - static_cast<size_t>(kTurns - 1 - i) * 2;
      std::string body;
      zuvo::json::Writer w(&body, {.escape_html = false});
      w.BeginObject();
      for (auto [key, value] : doc->Root().Members()) {
        w.Key(key);
        if (key != "messages") {
          w.Raw(value.Raw());
          continue;
        }
        w.BeginArray();
        for (size_t m = 0; m < keep; ++m) w.Raw(value.At(m).Raw());
        w.EndArray();
      }
      w.EndObject();
      out.push_back(std::move(body));
    }
    return out;
  }();
  return all;
}

Detail detailFor(int turn) {
  Detail d;
  d.record.id = "20260105T093000-" + std::to_string(1000000000000000 + turn);
  d.record.time = zuvo::Time::Unix(1767605400 + turn);
  d.record.method = "POST";
  d.record.path = "/v1/messages";
  d.record.protocol = "anthropic-messages";
  d.record.status = 200;
  d.request_body = turns()[static_cast<size_t>(turn)];
  auto x = zuvo::ir::ParseFor(d.record.protocol, d.request_body);
  if (x) d.xray = *x;
  d.response_body = "event: message_start\ndata: {}\n\n";
  return d;
}

size_t countFiles(const std::string& dir) {
  size_t n = 0;
  (void)zuvo::fs::Walk(dir, [&](const std::string&, const zuvo::fs::FileInfo& info) {
    if (info.is_regular()) ++n;
    return zuvo::fs::WalkStep::kContinue;
  });
  return n;
}

// Saves turn i+1 after turn i: the x-ray check, the split, hashing, touching existing blobs and
// writing the new ones, the record file and the index line.
void BM_SaveNextTurn(benchmark::State& state) {
  std::string home = *zuvo::fs::MkdirTemp("", "zuvo-store-bench-");
  auto store = std::move(*zuvo::store::Store::Open(home));
  std::vector<Detail> details;
  for (int i = 0; i < kTurns; ++i) details.push_back(detailFor(i));
  if (!store->Save(details[0])) state.SkipWithError("first save failed");
  size_t turn = 1;
  size_t before = countFiles(zuvo::fs::Join(home, "blobs"));
  for (auto _ : state) {
    auto r = store->Save(details[turn]);
    if (!r) state.SkipWithError(r.error().message.c_str());
    ++turn;
  }
  size_t after = countFiles(zuvo::fs::Join(home, "blobs"));
  state.counters["new_blobs_per_save"] =
      static_cast<double>(after - before) / static_cast<double>(turn - 1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * turns().back().size()));
  (void)zuvo::fs::RemoveAll(home);
}
BENCHMARK(BM_SaveNextTurn)->Iterations(kTurns - 1)->Unit(benchmark::kMillisecond);

// What the answer's path pays: Enqueue of turn i+1 (the writer does the rest on its own thread,
// waited for outside the timing).
void BM_EnqueueNextTurn(benchmark::State& state) {
  std::string home = *zuvo::fs::MkdirTemp("", "zuvo-store-bench-");
  auto store = std::move(*zuvo::store::Store::Open(home));
  std::vector<Detail> details;
  for (int i = 0; i < kTurns; ++i) details.push_back(detailFor(i));
  if (!store->Save(details[0])) state.SkipWithError("first save failed");
  size_t turn = 1;
  for (auto _ : state) {
    auto r = store->Enqueue(std::move(details[turn]));
    if (!r) state.SkipWithError(r.error().message.c_str());
    state.PauseTiming();
    store->Flush();
    state.ResumeTiming();
    ++turn;
  }
  store.reset();
  (void)zuvo::fs::RemoveAll(home);
}
BENCHMARK(BM_EnqueueNextTurn)->Iterations(kTurns - 1)->Unit(benchmark::kMicrosecond);

void BM_EncodeRecord(benchmark::State& state) {
  Detail d = detailFor(kTurns - 1);
  for (auto _ : state) {
    auto e = zuvo::store::internal::EncodeRecord(d);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.request_body.size()));
}
BENCHMARK(BM_EncodeRecord)->Unit(benchmark::kMillisecond);

// The same with the body's parse handed over as the proxy does (Detail::request_doc): the split
// reads it instead of parsing again.
void BM_EncodeRecordParsed(benchmark::State& state) {
  Detail d = detailFor(kTurns - 1);
  d.request_doc = std::make_shared<const zuvo::json::Document>(
      std::move(*zuvo::json::Parse(std::string_view(d.request_body))));
  for (auto _ : state) {
    auto e = zuvo::store::internal::EncodeRecord(d);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.request_body.size()));
}
BENCHMARK(BM_EncodeRecordParsed)->Unit(benchmark::kMillisecond);

// The part of the encoding that the format fixes: gzip of the record document at levels 1 to 6
// (the store writes level 1; the document keeps every piece under 1 KiB inline, so it is large
// for agent bodies).
void BM_GzipRecordDocument(benchmark::State& state) {
  auto e = zuvo::store::internal::EncodeRecord(detailFor(kTurns - 1));
  std::string doc = *zuvo::gzip::Decompress(e->file);
  for (auto _ : state) {
    std::string gz = zuvo::gzip::Compress(doc, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(gz);
  }
  state.counters["document_bytes"] = static_cast<double>(doc.size());
  state.counters["gzip_bytes"] =
      static_cast<double>(zuvo::gzip::Compress(doc, static_cast<int>(state.range(0))).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_GzipRecordDocument)->DenseRange(1, 6)->Unit(benchmark::kMillisecond);

void BM_GetRecord(benchmark::State& state) {
  std::string home = *zuvo::fs::MkdirTemp("", "zuvo-store-bench-");
  auto store = std::move(*zuvo::store::Store::Open(home));
  Detail d = detailFor(kTurns - 1);
  if (!store->Save(d)) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto got = store->Get(d.record.id);
    if (!got) state.SkipWithError(got.error().message.c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.request_body.size()));
  (void)zuvo::fs::RemoveAll(home);
}
BENCHMARK(BM_GetRecord)->Unit(benchmark::kMillisecond);

// The yardstick: one plain parse of the same bytes.
void BM_JsonParseSameBody(benchmark::State& state) {
  const std::string& body = turns().back();
  for (auto _ : state) {
    auto doc = zuvo::json::Parse(std::string_view(body));
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_JsonParseSameBody)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
