// A deterministic Anthropic Messages request body as a coding agent sends it, for benchmarks:
// system blocks, tools with JSON schemas, and user/assistant turns with text, tool_use and
// tool_result blocks (code with quotes, tabs and new lines, some non-ASCII text and escapes).
#pragma once

#include <cstdint>
#include <string>

#include "base/json/json.h"

namespace zuvo::bench {

namespace agent_body_internal {

// xorshift64: the same body on every run and machine.
struct Rng {
  uint64_t s = 0x2545F4914F6CDD1Du;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
};

inline const char* const kWords[] = {
    "the",    "function", "returns", "value",  "error",  "request",  "file",    "test",
    "config", "handler",  "client",  "server", "stream", "token",    "model",   "cache",
    "parse",  "write",    "index",   "record", "route",  "upstream", "latency", "budget",
    "naïve",  "café",     "résumé",  "→",      "—",      "“quoted”", "日本語",  "🚀"};

inline const char* const kCode[] = {
    "func (s *Server) handle(w http.ResponseWriter, r *http.Request) {",
    "\tif err := json.NewDecoder(r.Body).Decode(&req); err != nil {",
    "\t\thttp.Error(w, \"bad request: \" + err.Error(), http.StatusBadRequest)",
    "\t\treturn",
    "\t}",
    "for i := 0; i < len(items); i++ { total += items[i].Cost }",
    "// TODO: handle the <nil> case & retry with backoff",
    "const re = /^\\s*(\\w+)\\s*=\\s*\"([^\"]*)\"/;",
    "if (a < b && b > c) { return \"x\\ty\"; }",
    "    assert result == {\"ok\": True, \"path\": \"C:\\\\tmp\\\\out.txt\"}",
};

inline std::string Words(Rng& rng, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng.Below(sizeof kWords / sizeof kWords[0])];
    if (rng.Below(12) == 0) s += ".\n";
  }
  return s;
}

inline std::string Code(Rng& rng, size_t lines) {
  std::string s;
  for (size_t i = 0; i < lines; ++i) {
    s += kCode[rng.Below(sizeof kCode / sizeof kCode[0])];
    s += '\n';
  }
  return s;
}

inline void Schema(json::Writer& w, Rng& rng) {
  w.BeginObject();
  w.Key("type");
  w.String("object");
  w.Key("properties");
  w.BeginObject();
  size_t props = 2 + rng.Below(5);
  for (size_t i = 0; i < props; ++i) {
    w.Key("param_" + std::to_string(i));
    w.BeginObject();
    w.Key("type");
    w.String(i % 3 == 0 ? "string" : i % 3 == 1 ? "integer" : "array");
    if (i % 3 == 2) {
      w.Key("items");
      w.BeginObject();
      w.Key("type");
      w.String("string");
      w.EndObject();
    }
    w.Key("description");
    w.String(Words(rng, 8 + rng.Below(20)));
    w.EndObject();
  }
  w.EndObject();
  w.Key("required");
  w.BeginArray();
  w.String("param_0");
  w.EndArray();
  w.Key("additionalProperties");
  w.Bool(false);
  w.EndObject();
}

}  // namespace agent_body_internal

// A body of at least `target_bytes` (it stops after the first turn that reaches the size).
inline std::string AgentRequestBody(size_t target_bytes) {
  using namespace agent_body_internal;
  Rng rng;
  std::string out;
  out.reserve(target_bytes + 16384);
  json::Writer w(&out, {.escape_html = false});
  w.BeginObject();
  w.Key("model");
  w.String("claude-sonnet-4-5-20250929");
  w.Key("max_tokens");
  w.Int(32000);
  w.Key("temperature");
  w.Number("0.70");
  w.Key("stream");
  w.Bool(true);
  w.Key("system");
  w.BeginArray();
  for (int i = 0; i < 2; ++i) {
    w.BeginObject();
    w.Key("type");
    w.String("text");
    w.Key("text");
    w.String(Words(rng, 600));
    if (i == 1) {
      w.Key("cache_control");
      w.BeginObject();
      w.Key("type");
      w.String("ephemeral");
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("tools");
  w.BeginArray();
  for (int i = 0; i < 24; ++i) {
    w.BeginObject();
    w.Key("name");
    w.String("tool_" + std::to_string(i));
    w.Key("description");
    w.String(Words(rng, 40 + rng.Below(80)));
    w.Key("input_schema");
    Schema(w, rng);
    w.EndObject();
  }
  w.EndArray();
  w.Key("messages");
  w.BeginArray();
  for (int turn = 0; out.size() < target_bytes; ++turn) {
    std::string id = "toolu_01" + std::to_string(rng.Next() % 1000000007u);
    // Assistant: text and a tool call.
    w.BeginObject();
    w.Key("role");
    w.String(turn == 0 ? "user" : "assistant");
    w.Key("content");
    w.BeginArray();
    w.BeginObject();
    w.Key("type");
    w.String("text");
    w.Key("text");
    w.String(Words(rng, 20 + rng.Below(120)));
    w.EndObject();
    if (turn > 0) {
      w.BeginObject();
      w.Key("type");
      w.String("tool_use");
      w.Key("id");
      w.String(id);
      w.Key("name");
      w.String("tool_" + std::to_string(rng.Below(24)));
      w.Key("input");
      w.BeginObject();
      w.Key("command");
      w.String(Code(rng, 1 + rng.Below(3)));
      w.Key("path");
      w.String("src/pkg/file_" + std::to_string(rng.Below(100)) + ".go");
      w.Key("limit");
      w.Int(static_cast<int64_t>(rng.Below(2000)));
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    if (turn == 0) continue;
    // User: the tool's result.
    w.BeginObject();
    w.Key("role");
    w.String("user");
    w.Key("content");
    w.BeginArray();
    w.BeginObject();
    w.Key("type");
    w.String("tool_result");
    w.Key("tool_use_id");
    w.String(id);
    w.Key("content");
    w.String(Code(rng, 10 + rng.Below(60)));
    if (rng.Below(10) == 0) {
      w.Key("is_error");
      w.Bool(true);
    }
    w.EndObject();
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

}  // namespace zuvo::bench
