// The OpenAI Chat Completions and Responses dialect.
#include "prune/dialect.h"

namespace zuvo::prune {

Result<std::unique_ptr<Dialect>> ParseOA(std::string_view /*protocol*/,
                                         std::shared_ptr<const json::Document> /*doc*/) {
  return Fail(Code::kInvalid, "openai bodies are not pruned yet");
}

}  // namespace zuvo::prune
