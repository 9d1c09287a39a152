// The readers of request bodies: the x-ray of each protocol, the prune dialects and the
// facts routing reads, and the selector's readers of questions and answers. The first byte
// picks the protocol.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ir/ir.h"
#include "pipeline/pipeline.h"
#include "prune/dialect.h"
#include "router/router.h"
#include "selector/protocol.h"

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
