// Relaying a 2 MiB streamed answer in 32 KiB pieces: the pump with the delivery's 4 MiB capture
// alone (the plain copy), and the same with the usage meter fed every chunk, for an Anthropic
// Messages stream, an OpenAI Chat stream with include_usage and an OpenAI Responses stream.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/http_server.h"
#include "relay/relay.h"
#include "relay/usage.h"

namespace {

constexpr size_t kStreamBytes = 2 << 20;
constexpr size_t kPieceBytes = 32 * 1024;

// Delta texts of varied length, with the escapes real answers carry.
std::string deltaText(int i) {
  static const char* const kWords[] = {
      "Let",      " me",     " look",     " at",        " the",          " failing",       " test",
      " first",   ".\\n\\n", "```cpp\\n", "if (x < 0)", " {\\n  return", " \\\"none\\\";", "\\n}",
      "```",      " Then",   " we",       " update",    " `usage`",      " and",           " the",
      " message", " count",  "."};
  std::string s;
  for (int k = 0; k < 1 + i % 4; ++k) s += kWords[(i * 7 + k) % 24];
  return s;
}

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
  for (int i = 0; s.size() < kStreamBytes - 400; ++i) {
    s += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
         "\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
         deltaText(i) + "\"}}\n\n";
    if (i % 200 == 0) s += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  }
  s += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
       "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
       "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":15000}}\n\n"
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return s;
}

std::string chatStream() {
  std::string s;
  for (int i = 0; s.size() < kStreamBytes - 400; ++i) {
    s += "data: {\"id\":\"chatcmpl-BWx1YzAbCdEfGhIjKlMnOp\",\"object\":\"chat.completion.chunk\","
         "\"created\":1767225600,\"model\":\"gpt-4o-2024-08-06\",\"system_fingerprint\":"
         "\"fp_07871e2ad8\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
         deltaText(i) + "\"},\"logprobs\":null,\"finish_reason\":null}],\"usage\":null}\n\n";
  }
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

const std::string& streamFor(int which) {
  static const std::string streams[] = {anthropicStream(), chatStream(), responsesStream()};
  return streams[which];
}
constexpr const char* kProtocols[] = {"anthropic-messages", "openai-chat", "openai-responses"};

// The upstream body: the stream in pieces of at most kPieceBytes.
class PieceReader : public zuvo::http::Reader {
 public:
  explicit PieceReader(const std::string& s) : s_(s) {}
  zuvo::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, kPieceBytes, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

// A client connection that takes every byte and keeps none.
class NullWriter : public zuvo::http::ResponseWriter {
 public:
  zuvo::http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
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

void relay(benchmark::State& state, bool metered) {
  const int which = static_cast<int>(state.range(0));
  const std::string& stream = streamFor(which);
  state.SetLabel(kProtocols[which]);
  for (auto _ : state) {
    PieceReader body(stream);
    NullWriter w;
    zuvo::relay::Capped capture;
    std::unique_ptr<zuvo::relay::UsageReader> meter;
    if (metered) meter = zuvo::relay::NewUsageReader(kProtocols[which]);
    std::string err = zuvo::relay::Pump(w, body, [&](std::string_view chunk) {
      capture.Write(chunk);
      if (meter) meter->Feed(chunk);
    });
    if (meter) {
      zuvo::relay::UsageResult r = meter->Result();
      if (!r.usage) state.SkipWithError("no usage metered");
      benchmark::DoNotOptimize(r);
    }
    benchmark::DoNotOptimize(capture.buf().data());
    if (!err.empty() || w.bytes() != stream.size()) state.SkipWithError("short relay");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_PlainCopy(benchmark::State& state) { relay(state, false); }
void BM_Metered(benchmark::State& state) { relay(state, true); }

BENCHMARK(BM_PlainCopy)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Metered)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Free one large block first, so glibc raises its mmap threshold as a long-running server's
  // has: otherwise every iteration page-faults a fresh capture buffer and that dominates.
  {
    std::string warm(8 << 20, 'x');
    benchmark::DoNotOptimize(warm.data());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
