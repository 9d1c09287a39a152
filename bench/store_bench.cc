// Request log cost: a small call's record (saved on the caller's thread, and through the writer:
// the whole process's CPU per record, the writer's threads included), and on a 1 MiB coding-agent
// conversation saving turn N+1 when turn N is stored (each turn repeats the earlier messages, so
// most pieces are existing blobs), the record encoding alone, reading a record back, and a plain
// JSON parse of the same bytes beside them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_body.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/gzip.h"
#include "base/json/json.h"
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

// The record document of a small call as the gateway wrote it under bench/load_client (no blobs).
constexpr char kSmallRecordDoc[] =
    R"j({"format":2,"refs":[],"ref_sizes":[],"body_bytes":85,"raw_bytes":2283,"xray_from_body":t)j"
    R"j(rue,"detail":{"id":"20261216T114259-00c0323e00c575b0","time":"2026-12-16T11:42:59.978105)j"
    R"j(668Z","method":"POST","path":"/v1/messages","route":"fast","upstream":"http://127.0.0.1:)j"
    R"j(37305","protocol":"anthropic-messages","client":{"id":"unknown","name":"Unknown client",)j"
    R"j("kind":"unknown"},"provider":"custom","model_vendor":"anthropic","client_model":"claude-)j"
    R"j(mock-1","model":"claude-mock-1","auth_mode":"api-key","stream":false,"status":200,"ttfb_)j"
    R"j(ms":0,"duration_ms":0,"est_tokens":1,"by_kind":{"text":1},"usage":{"input_tokens":12,"ou)j"
    R"j(tput_tokens":7,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"est_cost_us)j"
    R"j(d":0.000141,"conversation_id":"h-b49177e05868b7af","route_reason":"no rule matched: acti)j"
    R"j(ve route","stages":{"prune":{"mode":"shadow","profile":"agent","applied":false,"epoch_ra)j"
    R"j(n":false,"candidates":0,"dropped":0,"new_drops":0,"est_tokens_before":1,"est_tokens_afte)j"
    R"j(r":1,"saved_tokens":0,"est_cost_before":0.000003,"est_cost_after":0.000003,"cache_invali)j"
    R"j(dating":false,"selector_ms":0,"next_epoch_at":30000}},"request_headers":{"Anthropic-Vers)j"
    R"j(ion":"2023-06-01","Content-Length":"85","Content-Type":"application/json","X-Api-Key":"•)j"
    R"j(••••••••••"},"stage_details":{"prune":{"mode":"shadow","profile":"agent","applied":false)j"
    R"j(,"epoch_ran":false,"candidates":0,"dropped":0,"new_drops":0,"est_tokens_before":1,"est_t)j"
    R"j(okens_after":1,"saved_tokens":0,"est_cost_before":0.000003,"est_cost_after":0.000003,"ca)j"
    R"j(che_invalidating":false,"selector_ms":0,"next_epoch_at":30000,"preset":"balanced","thres)j"
    R"j(hold":0.25,"epoch":0,"goal":"hi","recent_activity":"","protocol":"anthropic-messages","c)j"
    R"j(ost":{"before":0.000003,"after":0.000003,"priced_as":"default","cached":false,"invalid_f)j"
    R"j(rom_tokens":-1},"blocks":[{"key":"m0.b0","id":"txt:c35c3605aeeb79c1","ir_key":"m0.b0","k)j"
    R"j(ind":"text","role":"user","what":"user text","msg":0,"tokens":1,"after":1,"decision":"ke)j"
    R"j(ep","reason":"protected","protected":"recent turn","preview":"hi"}]}},"response_body":"{)j"
    R"j(\"id\":\"msg_bench\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-mock)j"
    R"j(-1\",\"content\":[{\"type\":\"text\",\"text\":\"Hello.\"}],\"stop_reason\":\"end_turn\",)j"
    R"j(\"stop_sequence\":null,\"usage\":{\"input_tokens\":12,\"output_tokens\":7}}"},"request_b)j"
    R"j(ody":{"o":[{"k":"model","v":{"j":"claude-mock-1"}},{"k":"max_tokens","v":{"j":16}},{"k":)j"
    R"j("messages","v":{"a":[{"o":[{"k":"role","v":{"j":"user"}},{"k":"content","v":{"j":"hi"}}])j"
    R"j(}]}}]}})j";

// The small call's detail as the proxy hands it over: bodies whole, the request's parse shared.
Detail smallDetail() {
  auto d = zuvo::store::internal::DecodeRecordDocument(
      kSmallRecordDoc, [](const std::string& hash) -> zuvo::Result<std::string> {
        return zuvo::Fail(zuvo::Code::kNotFound, "no blob " + hash);
      });
  if (!d) std::abort();
  d->request_doc = std::make_shared<const zuvo::json::Document>(
      std::move(*zuvo::json::Parse(std::string_view(d->request_body))));
  return std::move(*d);
}

// Many small records with distinct ids, made before the timing.
std::vector<Detail> smallDetails(size_t n) {
  const Detail base = smallDetail();
  std::vector<Detail> out(n, base);
  for (size_t i = 0; i < n; ++i) {
    out[i].record.id = "20261216T114259-" + std::to_string(1000000000000000 + i);
  }
  return out;
}

size_t countFiles(const std::string& dir) {
  size_t n = 0;
  (void)zuvo::fs::Walk(dir, [&](const std::string&, const zuvo::fs::FileInfo& info) {
    if (info.is_regular()) ++n;
    return zuvo::fs::WalkStep::kContinue;
  });
  return n;
}

// A small call's record, all in, on the caller's thread: encode, compress, the record file and
// the index line. CPU time per record.
void BM_SaveSmall(benchmark::State& state) {
  std::string home = *zuvo::fs::MkdirTemp("", "zuvo-store-bench-");
  auto store = std::move(*zuvo::store::Store::Open(home));
  const size_t n = static_cast<size_t>(state.max_iterations);
  std::vector<Detail> details = smallDetails(n);
  size_t i = 0;
  for (auto _ : state) {
    auto r = store->Save(details[i++]);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  store.reset();
  (void)zuvo::fs::RemoveAll(home);
}
BENCHMARK(BM_SaveSmall)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// Enqueues the benchmark's small records, one per iteration; after each, `after(store, i, n)`
// with i of n enqueued. Then closes the log.
template <typename After>
void enqueueSmall(benchmark::State& state, After after) {
  std::string home = *zuvo::fs::MkdirTemp("", "zuvo-store-bench-");
  auto store = std::move(*zuvo::store::Store::Open(home));
  const size_t n = static_cast<size_t>(state.max_iterations);
  std::vector<Detail> details = smallDetails(n);
  size_t i = 0;
  for (auto _ : state) {
    auto r = store->Enqueue(std::move(details[i++]));
    if (!r) state.SkipWithError(r.error().message.c_str());
    after(*store, i, n);
  }
  store.reset();
  (void)zuvo::fs::RemoveAll(home);
}

// The path the proxy takes: Enqueue, with the writer writing the files and appending the index
// lines in groups. The process's CPU time per record, every thread together; every 64 records it
// waits for the writer.
void BM_EnqueueSmall(benchmark::State& state) {
  enqueueSmall(state, [](zuvo::store::Store& store, size_t i, size_t) {
    if (i % 64 == 0) store.Flush();
  });
}
BENCHMARK(BM_EnqueueSmall)
    ->Iterations(64 * 300)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// Every record enqueued back to back, then one Flush: the process's CPU time per record, the
// writer's threads included, with the writer as busy as it gets.
void BM_EnqueueSmallBurst(benchmark::State& state) {
  enqueueSmall(state, [](zuvo::store::Store& store, size_t i, size_t n) {
    if (i == n) store.Flush();
  });
}
BENCHMARK(BM_EnqueueSmallBurst)
    ->Iterations(20000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// One record every 250 us, as one client's small calls come: the process's CPU time per record
// with the writer woken for each (the pause itself costs no CPU).
void BM_EnqueueSmallTrickle(benchmark::State& state) {
  enqueueSmall(state, [](zuvo::store::Store& store, size_t i, size_t n) {
    std::this_thread::sleep_for(std::chrono::microseconds(250));
    if (i == n) store.Flush();
  });
}
BENCHMARK(BM_EnqueueSmallTrickle)
    ->Iterations(4000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// The small record's encoding alone (document, index line, compression), buffers kept.
void BM_EncodeSmall(benchmark::State& state) {
  const Detail d = smallDetail();
  zuvo::store::internal::RecordEncoder enc;
  zuvo::store::internal::EncodedRecord out;
  for (auto _ : state) {
    auto e = enc.Encode(d, &out);
    benchmark::DoNotOptimize(e);
  }
  state.counters["file_bytes"] = static_cast<double>(out.file.size());
}
BENCHMARK(BM_EncodeSmall)->Unit(benchmark::kMicrosecond);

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

// The caller's share while the writer is behind: every turn enqueued back to back, one Flush at
// the end (outside the timing). The caller thread's CPU time per Enqueue.
void BM_EnqueueTurnsBehind(benchmark::State& state) {
  std::string home = *zuvo::fs::MkdirTemp("", "zuvo-store-bench-");
  auto store = std::move(*zuvo::store::Store::Open(home));
  std::vector<Detail> details;
  for (int i = 0; i < kTurns; ++i) details.push_back(detailFor(i));
  size_t turn = 0;
  for (auto _ : state) {
    auto r = store->Enqueue(std::move(details[turn++]));
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  store->Flush();
  store.reset();
  (void)zuvo::fs::RemoveAll(home);
}
BENCHMARK(BM_EnqueueTurnsBehind)->Iterations(kTurns)->Unit(benchmark::kMicrosecond);

// The whole turn record through the writer: Enqueue of turn i+1 with its parse handed over as
// the proxy does, and the Flush that waits for its file and line. The process's CPU time (every
// thread) and the time until it is indexed.
void BM_WriteNextTurn(benchmark::State& state) {
  std::string home = *zuvo::fs::MkdirTemp("", "zuvo-store-bench-");
  auto store = std::move(*zuvo::store::Store::Open(home));
  std::vector<Detail> details;
  for (int i = 0; i < kTurns; ++i) {
    details.push_back(detailFor(i));
    details.back().request_doc = std::make_shared<const zuvo::json::Document>(
        std::move(*zuvo::json::Parse(std::string_view(details.back().request_body))));
  }
  if (!store->Save(details[0])) state.SkipWithError("first save failed");
  size_t turn = 1;
  for (auto _ : state) {
    auto r = store->Enqueue(std::move(details[turn]));
    if (!r) state.SkipWithError(r.error().message.c_str());
    store->Flush();
    ++turn;
  }
  store.reset();
  (void)zuvo::fs::RemoveAll(home);
}
BENCHMARK(BM_WriteNextTurn)
    ->Iterations(kTurns - 1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What the caller pays to weigh a turn's record for the queue's byte bound (the x-ray's blocks
// are most of the walk).
void BM_HeldBytesTurn(benchmark::State& state) {
  Detail d = detailFor(kTurns - 1);
  state.counters["blocks"] = static_cast<double>(d.xray->blocks.size());
  for (auto _ : state) {
    size_t n = zuvo::store::HeldBytes(d);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_HeldBytesTurn)->Unit(benchmark::kMicrosecond);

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

// The same with the encoder's buffers kept from record to record, as the writer keeps them.
void BM_EncodeRecordParsedReused(benchmark::State& state) {
  Detail d = detailFor(kTurns - 1);
  d.request_doc = std::make_shared<const zuvo::json::Document>(
      std::move(*zuvo::json::Parse(std::string_view(d.request_body))));
  zuvo::store::internal::RecordEncoder enc;
  zuvo::store::internal::EncodedRecord out;
  for (auto _ : state) {
    auto e = enc.Encode(d, &out);
    benchmark::DoNotOptimize(e);
  }
  state.counters["file_bytes"] = static_cast<double>(out.file.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.request_body.size()));
}
BENCHMARK(BM_EncodeRecordParsedReused)->Unit(benchmark::kMillisecond);

// The part of the encoding that the format fixes: gzip of the record document at levels 1 to 6
// (the store writes the default, 6; the document keeps every piece under 1 KiB inline, so it is
// large for agent bodies).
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
