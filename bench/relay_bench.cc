// Relaying a 2 MiB answer in 32 KiB pieces: the pump with the delivery's 4 MiB capture alone (the
// plain copy), and the same with the usage meter (fed every chunk of a stream; run once over the
// captured body of a JSON answer), for Anthropic Messages, OpenAI Chat (with include_usage) and
// OpenAI Responses, streamed and not. After the benchmarks, interleaved rounds of both report
// each protocol's metered / copy ratio of thread CPU time (the aim: at most 1.25).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http_server.h"
#include "relay/relay.h"
#include "relay/usage.h"

namespace {

// Six synthetic answers, each close to 2 MiB, are built once and relayed through an in-memory
// reader and writer, so no socket or upstream adds noise. One table of cases drives everything:
// its index picks the protocol, the prepared body, the benchmark argument and the row of the final
// report. The copy and metered runs share one relay routine and differ only in whether usage is
// extracted, so the gap between their times is the cost of metering. The library's benchmarks run
// first, then a separate round-robin pass computes the ratios from CPU time.
constexpr size_t kStreamBytes = 2 << 20;
constexpr size_t kPieceBytes = 32 * 1024;

// Delta texts of varied length, with the escapes real answers carry.
std::string deltaText(int i) {
  // The backslashes are doubled because these pieces are spliced between JSON quotes as they
  // stand: "\\n" is the two characters of a JSON escape, not a line break. A raw newline here
  // would break both the JSON and the SSE framing.
  static const char* const kWords[] = {
      "Let",      " me",     " look",     " at",        " the",          " failing",       " test",
      " first",   ".\\n\\n", "```cpp\\n", "if (x < 0)", " {\\n  return", " \\\"none\\\";", "\\n}",
      "```",      " Then",   " we",       " update",    " `usage`",      " and",           " the",
      " message", " count",  "."};
  std::string s;
  // Takes one to four consecutive words, wrapping at the table's 24 entries. For i = 3 that is
  // four words from index 21: " message", " count", ".", then "Let" again. As 7 and 24 share no
  // factor, 24 successive calls start at 24 different words. The count in the modulo must match
  // the table.
  for (int k = 0; k < 1 + i % 4; ++k) s += kWords[(i * 7 + k) % 24];
  return s;
}

// Usage is split across the stream: the opening event carries the model and the input and cache
// counts with a provisional output count of 1, and the closing message_delta carries the final
// 15000. A meter therefore has to combine events from both ends.
std::string anthropicStream() {
  std::string s =
      "event: message_start\n"
      "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01XFDUDYJgAACzvnptvVoYEL\","
      "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5-20250929\","
      "\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":"
      "2048,\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":180000,"
      "\"output_tokens\":1}}}\n\n"
      "event: content_block_start\n"
      "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\","
      "\"text\":\"\"}}\n\n";
  // The 400 bytes held back leave room for the closing events, so the body ends near 2 MiB, not
  // exactly on it.
  for (int i = 0; s.size() < kStreamBytes - 400; ++i) {
    s += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
         "\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
         deltaText(i) + "\"}}\n\n";
    // Pings come after deltas 0, 200, 400 and so on. Their JSON has a space after the colon,
    // unlike the other events, so a reader that matches exact bytes meets both spellings.
    if (i % 200 == 0) s += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  }
  s += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
       "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
       "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":15000}}\n\n"
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return s;
}

// Every content chunk repeats the model and says "usage":null, so the meter sees the usage key
// thousands of times before a chunk that holds real counts.
std::string chatStream() {
  std::string s;
  for (int i = 0; s.size() < kStreamBytes - 400; ++i) {
    s += "data: {\"id\":\"chatcmpl-BWx1YzAbCdEfGhIjKlMnOp\",\"object\":\"chat.completion.chunk\","
         "\"created\":1767225600,\"model\":\"gpt-4o-2024-08-06\",\"system_fingerprint\":"
         "\"fp_07871e2ad8\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
         deltaText(i) + "\"},\"logprobs\":null,\"finish_reason\":null}],\"usage\":null}\n\n";
  }
  // The counts arrive in a chunk with an empty choices list, just before the [DONE] marker, which
  // is not JSON. The cached 150000 are part of the 180000 prompt tokens, since 180000 + 15000
  // gives the total of 195000; in the Anthropic bodies the cache reads are counted apart from
  // input_tokens.
  s += "data: {\"id\":\"chatcmpl-BWx1YzAbCdEfGhIjKlMnOp\",\"object\":\"chat.completion.chunk\","
       "\"created\":1767225600,\"model\":\"gpt-4o-2024-08-06\",\"choices\":[],\"usage\":{"
       "\"prompt_tokens\":180000,\"completion_tokens\":15000,\"total_tokens\":195000,"
       "\"prompt_tokens_details\":{\"cached_tokens\":150000}}}\n\ndata: [DONE]\n\n";
  return s;
}

std::string responsesStream() {
  std::string s =
      "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,"
      "\"response\":{\"id\":\"resp_1\",\"object\":\"response\",\"status\":\"in_progress\","
      "\"model\":\"gpt-5-2025-08-07\",\"usage\":null,\"error\":null}}\n\n";
  // Deltas are numbered from i + 1 because the response.created event above already took sequence
  // number 0.
  for (int i = 0; s.size() < kStreamBytes - 400; ++i) {
    s += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
         "\"item_id\":\"msg_68c1\",\"output_index\":0,\"content_index\":0,\"delta\":\"" +
         deltaText(i) + "\",\"sequence_number\":" + std::to_string(i + 1) + "}\n\n";
  }
  s += "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{"
       "\"id\":\"resp_1\",\"status\":\"completed\",\"model\":\"gpt-5-2025-08-07\",\"usage\":{"
       "\"input_tokens\":180000,\"input_tokens_details\":{\"cached_tokens\":150000},"
       "\"output_tokens\":15000,\"total_tokens\":195000}}}\n\n";
  return s;
}

// A long answer text as JSON string content, with the escapes real answers carry.
std::string answerText() {
  std::string s;
  // The 1024 bytes held back are for the JSON envelope that the callers wrap around this text.
  for (int i = 0; s.size() < kStreamBytes - 1024; ++i) s += deltaText(i);
  return s;
}

// The model comes before the long text and the usage after it, so the counts lie at the far end of
// the body. The other two JSON answers have the same shape.
std::string anthropicJSON() {
  return "{\"id\":\"msg_01XFDUDYJgAACzvnptvVoYEL\",\"type\":\"message\",\"role\":\"assistant\","
         "\"model\":\"claude-sonnet-4-5-20250929\",\"content\":[{\"type\":\"text\",\"text\":\"" +
         answerText() +
         "\"}],\"stop_reason\":\"end_turn\",\"stop_sequence\":null,\"usage\":{\"input_tokens\":"
         "2048,"
         "\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":180000,\"output_tokens\":"
         "15000}}";
}

std::string chatJSON() {
  return "{\"id\":\"chatcmpl-BWx1YzAbCdEfGhIjKlMnOp\",\"object\":\"chat.completion\",\"created\":"
         "1767225600,\"model\":\"gpt-4o-2024-08-06\",\"choices\":[{\"index\":0,\"message\":{"
         "\"role\":\"assistant\",\"content\":\"" +
         answerText() +
         "\",\"refusal\":null},\"logprobs\":null,\"finish_reason\":\"stop\"}],\"usage\":{"
         "\"prompt_tokens\":180000,\"completion_tokens\":15000,\"total_tokens\":195000,"
         "\"prompt_tokens_details\":{\"cached_tokens\":150000}},\"system_fingerprint\":"
         "\"fp_07871e2ad8\"}";
}

std::string responsesJSON() {
  return "{\"id\":\"resp_1\",\"object\":\"response\",\"created_at\":1767225600,\"status\":"
         "\"completed\",\"model\":\"gpt-5-2025-08-07\",\"output\":[{\"type\":\"message\",\"id\":"
         "\"msg_68c1\",\"status\":\"completed\",\"role\":\"assistant\",\"content\":[{\"type\":"
         "\"output_text\",\"annotations\":[],\"text\":\"" +
         answerText() +
         "\"}]}],\"usage\":{\"input_tokens\":180000,\"input_tokens_details\":{\"cached_tokens\":"
         "150000},\"output_tokens\":15000,\"total_tokens\":195000}}";
}

// The protocol string is handed to the relay's usage functions as it is; the stream flag decides
// between feeding a meter chunk by chunk and one pass over the captured body.
struct Case {
  const char* label;
  const char* protocol;
  bool stream;
};
constexpr Case kCases[] = {
    {"anthropic-messages SSE", "anthropic-messages", true},
    {"openai-chat SSE", "openai-chat", true},
    {"openai-responses SSE", "openai-responses", true},
    {"anthropic-messages JSON", "anthropic-messages", false},
    {"openai-chat JSON", "openai-chat", false},
    {"openai-responses JSON", "openai-responses", false},
};
constexpr int kCaseCount = sizeof(kCases) / sizeof(kCases[0]);

const std::string& bodyFor(int which) {
  // The order must match kCases, as both are indexed by the same number; a swapped entry would
  // meter a body under the wrong protocol. All six are built on the first call and live until
  // exit, so the returned reference stays valid. The index is not checked.
  static const std::string bodies[] = {anthropicStream(), chatStream(), responsesStream(),
                                       anthropicJSON(),   chatJSON(),   responsesJSON()};
  return bodies[which];
}

// The upstream body: the stream in pieces of at most kPieceBytes.
class PieceReader : public zuvo::http::Reader {
 public:
  explicit PieceReader(const std::string& s) : s_(s) {}
  zuvo::Result<size_t> Read(char* buf, size_t n) override {
    // The smallest of the caller's room, the piece size and what is left. With a large enough
    // buffer, a body of 2,097,000 bytes gives 63 full pieces and a last one of 32,616. After that
    // k is 0, and a read of zero bytes without an error marks the end.
    size_t k = std::min({n, kPieceBytes, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  // A reference, not a copy: the string must outlive the reader. The bodies are static, so they
  // do.
  const std::string& s_;
  size_t pos_ = 0;
};

// A client connection that takes every byte and keeps none.
class NullWriter : public zuvo::http::ResponseWriter {
 public:
  zuvo::http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins and 0 means none was sent yet. That lets Write call this with 200
    // every time: it only takes effect when no status was set before.
    if (status_ == 0) status_ = status;
  }
  zuvo::Result<void> Write(std::string_view data) override {
    WriteHeader(200);
    bytes_ += data.size();
    benchmark::DoNotOptimize(data.data());
    return {};
  }
  zuvo::Result<void> Flush() override { return {}; }
  bool header_written() const override { return status_ != 0; }
  int status() const override { return status_; }
  void Abort() override {}
  size_t bytes() const { return bytes_; }

 private:
  zuvo::http::Header header_;
  int status_ = 0;
  size_t bytes_ = 0;
};

// One relay of case `which`, as the proxy does it; false when it went wrong.
bool relayOnce(int which, bool metered) {
  const Case& c = kCases[which];
  const std::string& answer = bodyFor(which);
  PieceReader body(answer);
  NullWriter w;
  zuvo::relay::Capped capture;
  std::unique_ptr<zuvo::relay::UsageReader> meter;
  // The meter stays null for plain copies and for JSON answers, so the callback below only feeds
  // it for a metered stream.
  if (metered && c.stream) meter = zuvo::relay::NewUsageReader(c.protocol);
  std::string err = zuvo::relay::Pump(w, body, [&](std::string_view chunk) {
    capture.Write(chunk);
    if (meter) meter->Feed(chunk);
  });
  bool ok = err.empty() && w.bytes() == answer.size();
  if (metered) {
    // The JSON path needs the whole body in the capture, which holds because the bodies are about
    // half its 4 MiB limit. A larger body would lose its end, where the usage is.
    zuvo::relay::UsageResult r =
        meter ? meter->Result() : zuvo::relay::JSONUsage(c.protocol, capture.buf());
    // A meter that found no usage or no model counts as a failure; otherwise one that skipped the
    // work would look fast.
    ok = ok && r.usage.has_value() && !r.model.empty();
    benchmark::DoNotOptimize(r);
  }
  benchmark::DoNotOptimize(capture.buf().data());
  return ok;
}

void relay(benchmark::State& state, bool metered) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(kCases[which].label);
  for (auto _ : state) {
    if (!relayOnce(which, metered)) state.SkipWithError("short relay or no usage metered");
  }
  // Gives the report a bytes-per-second rate next to the time, based on the real body size, since
  // the bodies differ slightly in length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bodyFor(which).size()));
}

void BM_PlainCopy(benchmark::State& state) { relay(state, false); }
void BM_Metered(benchmark::State& state) { relay(state, true); }

// DenseRange includes its upper end, hence the minus one; the arguments 0 to 5 are indexes into
// kCases.
BENCHMARK(BM_PlainCopy)->DenseRange(0, kCaseCount - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Metered)->DenseRange(0, kCaseCount - 1)->Unit(benchmark::kMicrosecond);

// Counts only CPU time used by the calling thread, so waiting and preemption do not add to it.
// Work moved to another thread would go unmeasured.
double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes its own copy, so sorting leaves the caller's order alone. The 21 rounds give index 10, the
// true middle; an even count would give the upper of the two middle values. The input must not be
// empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Interleaved rounds (copy, metered, per case) so load on the machine hits both alike; the
// ratio is the median of the rounds' ratios.
void reportRatios() {
  constexpr int kRounds = 21;
  constexpr int kRepeats = 20;
  std::vector<double> copy[kCaseCount], metered[kCaseCount], ratio[kCaseCount];
  auto time = [](int which, bool m) {
    double t0 = threadCPUSeconds();
    for (int i = 0; i < kRepeats; ++i) relayOnce(which, m);
    // Averages 20 relays into seconds for one, so a single sample is long compared with the
    // clock's own cost.
    return (threadCPUSeconds() - t0) / kRepeats;
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int which = 0; which < kCaseCount; ++which) {
      double c = time(which, false);
      double m = time(which, true);
      copy[which].push_back(c);
      metered[which].push_back(m);
      // Divides two timings taken back to back, so slow drift in machine speed largely cancels
      // out. The printed ratio is the median of these and need not equal the quotient of the two
      // medians printed beside it.
      ratio[which].push_back(m / c);
    }
  }
  std::printf("\n%-26s %10s %12s %16s\n", "metering vs plain copy", "copy us", "metered us",
              "ratio (aim 1.25)");
  for (int which = 0; which < kCaseCount; ++which) {
    std::printf("%-26s %10.1f %12.1f %16.2f\n", kCases[which].label, median(copy[which]) * 1e6,
                median(metered[which]) * 1e6, median(ratio[which]));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Free one large block first, so glibc raises its mmap threshold as a long-running server's
  // has: otherwise every iteration page-faults a fresh capture buffer and that dominates.
  {
    // At 8 MiB the block is larger than the 4 MiB capture, so the raised threshold covers the
    // capture's buffers too. It has to be freed before the first benchmark, hence the inner scope,
    // and DoNotOptimize keeps the compiler from dropping the unused string.
    std::string warm(8 << 20, 'x');
    benchmark::DoNotOptimize(warm.data());
  }
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv; anything left over ends the program before a
  // long run starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  reportRatios();
  return 0;
}
