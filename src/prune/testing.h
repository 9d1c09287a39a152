// Helpers for the pruning tests and benchmarks: an agent conversation of any size in the
// Anthropic Messages shape, and a scratch directory.
#pragma once

#include <fmt/format.h>

#include <string>

#include "base/fs.h"

namespace zuvo::prune::testing {

// A scratch directory removed when the object goes.
class TempDir {
 public:
  TempDir() : path_(*fs::MkdirTemp("", "zuvo-prune-test-")) {}
  ~TempDir() { (void)fs::RemoveAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An agent conversation: a system array of two blocks, two tools, the user's request, then
// `rounds` of an assistant text with a Read call and the user's tool result of
// `result_bytes` bytes (call ids t0, t1, ...), and a final user text. Tool result i reads
// "/src/f<i % files>.go".
inline std::string AgentBody(int rounds, size_t result_bytes, int files = 1000000,
                             std::string_view model = "claude-sonnet-4-5") {
  std::string b = fmt::format(
      R"({{"model":"{}","max_tokens":1024,"system":[{{"type":"text","text":"You are an agent."}},)"
      R"({{"type":"text","text":"Project notes: keep it tidy."}}],"tools":[)"
      R"({{"name":"Read","description":"Reads a file","input_schema":{{"type":"object"}}}},)"
      R"({{"name":"Bash","description":"Runs a command","input_schema":{{"type":"object"}}}}],)"
      R"("messages":[{{"role":"user","content":"Fix the login bug in auth.go"}})",
      model);
  std::string filler;
  for (size_t i = 0; filler.size() < result_bytes; ++i) {
    filler += fmt::format("line {} of output <tag> & more text\\n", i);
  }
  filler.resize(result_bytes);
  while (!filler.empty() && filler.back() == '\\') filler.pop_back();
  for (int i = 0; i < rounds; ++i) {
    b += fmt::format(
        R"(,{{"role":"assistant","content":[{{"type":"text","text":"Reading file {}."}},)"
        R"({{"type":"tool_use","id":"t{}","name":"Read","input":{{"file_path":"/src/f{}.go"}}}}]}})",
        i, i, i % files);
    b += fmt::format(
        R"(,{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t{}","content":"{} {}"}}]}})",
        i, i, filler);
  }
  b += R"(,{"role":"user","content":"continue please"}]})";
  return b;
}

}  // namespace zuvo::prune::testing
