// The MCP endpoint's JSON-RPC reader: any body, single or batch, through the mux; every
// answer must be valid JSON. The first byte picks a few headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/http_testing.h"
#include "base/json/json.h"
#include "base/text.h"
#include "config/config.h"
#include "recall/recall.h"
#include "store/store.h"

namespace {

// The stores, recall server and mux that the inputs share. The server is built on the config
// store, the request log and the address of `clock`, so they are kept together here, and `home` is
// set first because both stores open under it.
struct World {
  zuvo::FakeClock clock;
  std::string home;
  std::unique_ptr<zuvo::store::Store> st;
  std::unique_ptr<zuvo::config::Store> cfg;
  std::shared_ptr<zuvo::recall::Server> rs;
  zuvo::http::Mux mux;
  World() : home(*zuvo::fs::MkdirTemp("", "zuvo-mcp-fuzz-")) {
    st = std::move(*zuvo::store::Store::Open(zuvo::fs::Join(home, "log"), clock));
    cfg = std::move(*zuvo::config::Load(home));
    rs = zuvo::recall::Server::New(*cfg, *st, {.dir = home, .clock = &clock});
    rs->Register(mux);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo;
  // Built on the first input and never freed, so whatever one request leaves in the stores is
  // there for the next.
  static World* world = new World;
  if (size == 0) return 0;
  // The low five bits each switch on one header and the top three are ignored: 5 sends the
  // 2026-07-28 version and `Mcp-Method`.
  const uint8_t flags = data[0];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  http::RecordingWriter w;
  auto r = http::MakeRequest("POST", "/mcp", body);
  r.header.Set("Content-Type", "application/json");
  if (flags & 1) r.header.Set("MCP-Protocol-Version", "2026-07-28");
  if (flags & 2) r.header.Set("MCP-Protocol-Version", "2025-03-26");
  if (flags & 4) r.header.Set("Mcp-Method", "tools/call");
  if (flags & 8) r.header.Set("Mcp-Name", "zuvo_recall");
  // 0xff never occurs in UTF-8, so an answer echoing this id raw would trap below.
  if (flags & 16) r.header.Set("Mcp-Session-Id", "x\xff");
  world->mux.ServeHTTP(w, r);
  std::string answer = w.body();
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  // An answer that is empty, or only newlines, passes unchecked.
  if (!answer.empty()) {
    if (!json::Parse(answer)) __builtin_trap();
    if (!text::ValidUTF8(answer)) __builtin_trap();
  }
  return 0;
}
