// The readers of the agents' JSON files: the strict reader's decode and nesting bound, the
// lenient reader's comment stripping, and the edits made on what they read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "setup/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace in = zuvo::setup::internal;
  namespace json = zuvo::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)in::ParseAgentJSON(in::StripJSONC(text));
  auto doc = in::ParseAgentJSON(text);
  if (!doc || !doc->Root().IsObject()) return 0;
  json::Value root = doc->Root();
  const in::KeyPath path = {"env", "ANTHROPIC_BASE_URL"};
  (void)in::Lookup(root, path);
  json::Document value;
  value.Root().SetString("http://127.0.0.1:4777");
  if (in::Set(root, path, value.Root())) {
    const std::string encoded = in::EncodeJSON(root);
    if (!json::Parse(encoded)) __builtin_trap();
  }
  in::Del(root, path);
  return 0;
}
