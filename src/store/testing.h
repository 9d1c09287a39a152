// Helpers for the store's tests: fixture paths, a scratch home and a detail with every member.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "store/record.h"

namespace zuvo::store::testing {

// Without the environment variable the path starts at the working directory, so the tests then
// have to run from the root of the source tree.
inline std::string TestdataPath(std::string_view name) {
  const char* root = std::getenv("ZUVO_TEST_SRCDIR");
  return fs::Join(root ? root : ".", "src/store/testdata", name);
}

// Strips a whole run of line ends, not just one: "a\r\n\n" becomes "a". The result points into the
// caller's text, which has to outlive it.
inline std::string_view TrimNewline(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A scratch directory removed when the object goes.
class TempDir {
 public:
  TempDir() : path_(*fs::MkdirTemp("", "zuvo-store-test-")) {}
  // A destructor has no way to report a failed removal, so the result is dropped.
  ~TempDir() { (void)fs::RemoveAll(path_); }
  // Two copies would hold the same path, and the first to go would delete the directory under the
  // other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A detail with every member set (the golden file testdata/detail.json holds its form).
inline Detail FullDetail() {
  Detail d;
  Record& r = d.record;
  r.id = "20260105T073000-0123456789abcdef";
  // The quarter second and the offset of two hours put a fraction and a zone into the time. In UTC
  // it is 07:30:00, the time in the id.
  r.time = Time::Unix(1767598200, 250000000).In(2 * 3600);
  r.method = "POST";
  r.path = "/v1/messages";
  r.route = "openrouter";
  r.upstream = "https://openrouter.ai/api";
  r.protocol = "anthropic-messages";
  r.alias = "fast";
  r.key_id = "k1";
  r.key_name = "laptop";
  r.client = Client{"claude-code", "Claude Code", "2.0.1", "agent", "laptop"};
  r.provider = "openrouter";
  r.model_vendor = "anthropic";
  r.client_model = "claude-sonnet-4-5";
  r.model = "anthropic/claude-sonnet-4.5";
  r.auth_mode = "key";
  r.stream = true;
  r.status = 200;
  r.ttfb_ms = 812;
  r.duration_ms = 4312;
  r.est_tokens = 1234;
  // The two kinds add up to est_tokens: 1000 + 234 = 1234.
  r.by_kind = {{"text", 1000}, {"system", 234}};
  r.usage = Usage{1200, 300, 1000, 50};
  r.est_cost_usd = 0.012345;
  r.stripped_thinking = 2;
  // The characters <, > and & are the ones an escaping writer changes, so they must survive the
  // round trip.
  r.error = "upstream said <no> & left";
  r.conversation_id = "k1:cc-session-1";
  r.route_reason = "rule fast; fallback from anthropic to openrouter";
  r.stages = {{"prune", R"({"dropped":3,"mode":"shadow"})"},
              {"prune_emergency", R"({"kept":0.5})"}};
  r.stage_errors = {{"xray", "parse request: bad"}};
  // The values include a plain zero and 1e-7, which many formatters write with an exponent.
  DecisionQuestion q{"m3.b0", "keep", {"keep", "drop"}, "keep", "keep", 0.75, 0.0, 1e-7, 0.9};
  r.decisions =
      Decisions{"local", "prune", "20260105T072959-ffffffffffffffff", true, 4096, 12.5, 20.0, {q}};
  MaxTokensChange clamp{"max_tokens", 64000, 32000, "model limit", "catalog",
                        200000,       32000, 1234,  16000,         8000};
  AttemptChanges changes{clamp, EmergencyPruneChange{3, 900, 2000, 1100, 0.4}, {"DeepInfra"}, true};
  // The first attempt fails with 429 and carries changes, while the second succeeds and has none,
  // so the optional member is covered both set and unset. This fits the retried, recovered and
  // route members below.
  r.attempts = {
      Attempt{1, "anthropic", "anthropic", "Anthropic", "claude-sonnet-4-5", 429, "rate_limited",
              "slow down", "fallback", "trying openrouter", 120, 500, changes},
      Attempt{2, "openrouter", "", "", "", 200, "", "", "", "", 4000, 0, std::nullopt}};
  r.retried = true;
  r.recovered = true;
  r.fallback_route = "openrouter";
  r.primary_route = "anthropic";
  r.error_class = "rate_limited";
  // Here the second member is unset, where the clamp above has 64000.
  r.max_tokens_guard =
      MaxTokensChange{"max_tokens", std::nullopt, 32000, "guard", "", 0, 0, 0, 0, 0};
  d.request_headers = std::map<std::string, std::string>{{"Content-Type", "application/json"},
                                                         {"X-Api-Key", "sk-a...xyz"}};
  ir::Request x;
  x.model = "claude-sonnet-4-5";
  x.stream = true;
  x.max_tokens = 64000;
  x.messages = 1;
  ir::Block b;
  b.key = "m0.b0";
  b.kind = "text";
  b.role = "user";
  b.chars = 5;
  b.tokens = 2;
  b.preview = "hello";
  x.blocks = {b};
  // The totals agree with the single block: 2 tokens, all of them of kind text.
  x.tokens = 2;
  x.by_kind = {{"text", 2}};
  d.xray = x;
  d.stage_details = {{"prune", R"({"blocks":["m0.b0"]})"}};
  d.sent_body = R"({"model":"anthropic/claude-sonnet-4.5"})";
  d.request_body = R"({"model":"claude-sonnet-4-5","note":"a<b"})";
  // This body is not JSON, so it has to come back as plain text with its newlines.
  d.response_body = "event: message_start\ndata: {}\n\n";
  return d;
}

}  // namespace zuvo::store::testing
