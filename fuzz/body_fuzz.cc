// The readers of request bodies: the x-ray of each protocol, the prune dialects, the goal and
// the calls' summaries a report shows (each summary checked against one made by lookups by
// name), the facts routing reads, and the selector's readers of questions and answers. The
// first byte picks the protocol.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ir/ir.h"
#include "pipeline/pipeline.h"
#include "prune/dialect.h"
#include "prune/goal.h"
#include "router/router.h"
#include "selector/protocol.h"

namespace {

// CallSummary as lookups by name make it: the first of the names whose last member is a
// non-empty text.
std::string summaryByLookups(std::string_view tool, zuvo::json::Value input) {
  if (tool.empty()) return "an unknown tool";
  for (std::string_view m :
       {"file_path", "path", "command", "pattern", "url", "query", "description", "prompt"}) {
    zuvo::json::Value v = input[m];
    if (v.IsString() && !v.Str().empty()) {
      return std::string(tool) + " " + zuvo::prune::Clip(v.Str(), zuvo::prune::kClipChars);
    }
  }
  return std::string(tool);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo;
  if (size == 0) return 0;
  static constexpr std::string_view kProtocols[] = {"anthropic-messages", "openai-chat",
                                                    "openai-responses", ""};
  const std::string_view protocol = kProtocols[data[0] % 4];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)ir::ParseFor(protocol, body);
  (void)ir::ParseQuillmark(body);
  (void)prune::ParseDialect(protocol, body);
  (void)prune::ConversationGoal(protocol, body, 2);
  if (auto doc = json::Parse(body)) {
    if (prune::CallSummary("T", doc->Root()) != summaryByLookups("T", doc->Root())) {
      __builtin_trap();
    }
  }
  pipeline::Request req;
  req.protocol = std::string(protocol);
  req.body = std::string(body);
  req.headers.Set("X-Test", "1");
  (void)router::ExtractFacts(req);
  (void)selector::ReadRequestHead(body);
  (void)selector::HeadQuestions(body);
  (void)selector::ParseReply(body);
  (void)selector::DecodeResult(body);
  return 0;
}
