#include "proxy/paths.h"

namespace zuvo::proxy {

const PathRule* RuleFor(std::string_view path) {
  const PathRule* tree = nullptr;
  for (const PathRule& rule : kPathRules) {
    if (rule.path == path) return &rule;
    // Prefixes of the path as sent: an unclean spelling is classed by its own bytes, and the
    // guard checks its clean form as well.
    if (rule.path.ends_with('/') && path.starts_with(rule.path) &&
        (tree == nullptr || rule.path.size() > tree->path.size())) {
      tree = &rule;
    }
  }
  return tree;
}

PathClass ClassOf(std::string_view path) {
  const PathRule* rule = RuleFor(path);
  return rule ? rule->cls : PathClass::kAdmin;
}

bool OpenAIShaped(std::string_view path, const http::Header& headers) {
  const PathRule* rule = RuleFor(path);
  if (rule == nullptr || rule->cls != PathClass::kProxy) return false;
  switch (rule->shape) {
    case ErrorShape::kAnthropic:
      return false;
    case ErrorShape::kOpenAI:
      return true;
    case ErrorShape::kOpenAIUnlessAnthropicVersion:
      return headers.Get("Anthropic-Version").empty();
  }
  return false;
}

}  // namespace zuvo::proxy
