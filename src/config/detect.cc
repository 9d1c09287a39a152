// Provider and model-vendor detection: pure functions over two fixed tables.
#include <array>

#include "base/http/url_parse.h"
#include "base/text.h"
#include "config/config.h"

namespace zuvo::config {
namespace {

// Both fields view string literals, so a row stays valid for as long as the program runs.
struct DomainRow {
  std::string_view domain;
  std::string_view provider;
};

// Tried in order; a host matches its domain or any sub-domain of it.
constexpr std::array<DomainRow, 12> kDomains = {{
    {"anthropic.com", "anthropic"},
    {"openrouter.ai", "openrouter"},
    {"openai.com", "openai"},
    {"chatgpt.com", "openai"},
    {"groq.com", "groq"},
    {"together.xyz", "together"},
    {"together.ai", "together"},
    {"deepseek.com", "deepseek"},
    {"mistral.ai", "mistral"},
    {"googleapis.com", "google"},
    {"google.com", "google"},
    {"quenfold.com", "quenfold"},
}};

// Ports are compared as text, so "011434" does not equal "11434" and that URL falls through to
// "custom".
constexpr std::string_view kOllamaPort = "11434";
constexpr std::string_view kLMStudioPort = "1234";
constexpr std::string_view kVLLMPort = "8000";
constexpr std::string_view kCustom = "custom";

// Shared by two tables that match in different ways: an organisation must equal the key, while a
// base name need only start with it. Keys must be lower case, because ModelVendor lower-cases the
// name before it looks.
struct VendorRow {
  std::string_view key;
  std::string_view vendor;
};

// Organisation (the part of a model name before its first slash) to vendor.
constexpr std::array<VendorRow, 21> kOrganisations = {{
    {"anthropic", "anthropic"},
    {"openai", "openai"},
    {"google", "google"},
    {"meta-llama", "meta"},
    {"meta", "meta"},
    {"mistralai", "mistral"},
    {"mistral", "mistral"},
    {"qwen", "qwen"},
    {"deepseek", "deepseek"},
    {"deepseek-ai", "deepseek"},
    {"x-ai", "xai"},
    {"xai", "xai"},
    {"z-ai", "zhipu"},
    {"thudm", "zhipu"},
    {"moonshotai", "moonshot"},
    {"microsoft", "microsoft"},
    {"cohere", "cohere"},
    {"nvidia", "nvidia"},
    {"amazon", "amazon"},
    {"perplexity", "perplexity"},
    {"minimax", "minimax"},
}};

// Base-name prefixes, tried in order.
constexpr std::array<VendorRow, 30> kPrefixes = {{
    {"claude", "anthropic"},  {"gpt", "openai"},
    {"chatgpt", "openai"},    {"o1", "openai"},
    {"o3", "openai"},         {"o4", "openai"},
    {"codex", "openai"},      {"text-embedding", "openai"},
    {"gemini", "google"},     {"gemma", "google"},
    {"llama", "meta"},        {"meta-llama", "meta"},
    {"mistral", "mistral"},   {"mixtral", "mistral"},
    {"codestral", "mistral"}, {"ministral", "mistral"},
    {"magistral", "mistral"}, {"devstral", "mistral"},
    {"qwen", "qwen"},         {"qwq", "qwen"},
    {"deepseek", "deepseek"}, {"grok", "xai"},
    {"glm", "zhipu"},         {"kimi", "moonshot"},
    {"moonshot", "moonshot"}, {"phi", "microsoft"},
    {"command", "cohere"},    {"nemotron", "nvidia"},
    {"qox", "quenfold"},      {"open-zuvo", "open-zuvo"},
}};

bool onDomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The size test comes first so that the index below cannot wrap past zero. For "api.openai.com"
  // (14) and "openai.com" (10) it reads host[3], a dot; for "myopenai.com" it reads host[1], a
  // "y", and the host is refused.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

// The domain table is tried before the words and ports below, so "ollama.openrouter.ai" gives
// "openrouter". A URL that does not parse, or has no host, gives "custom" rather than an error.
std::string ProviderFromURL(std::string_view base_url) {
  auto parsed = url::ParseURL(base_url);
  if (!parsed || parsed->host.empty()) return std::string(kCustom);
  std::string host = text::ToLower(parsed->Hostname());
  std::string_view port = parsed->Port();
  for (const DomainRow& row : kDomains) {
    if (onDomain(host, row.domain)) return std::string(row.provider);
  }
  if (contains(host, "open-zuvo")) return "open-zuvo";
  if (contains(host, "ollama") || port == kOllamaPort) return "ollama";
  if (contains(host, "lmstudio") || port == kLMStudioPort) return "lmstudio";
  if (contains(host, "vllm") || (port == kVLLMPort && url::IsLocalHost(host))) {
    return "vllm";
  }
  return std::string(kCustom);
}

std::string ModelVendor(std::string_view model) {
  std::string name = text::ToLower(text::TrimSpace(model));
  if (name.empty()) return "";
  // A view into name, which must stay alive and unchanged until the return.
  std::string_view base = name;
  if (size_t slash = base.find('/'); slash != std::string_view::npos) {
    std::string_view org = base.substr(0, slash);
    for (const VendorRow& row : kOrganisations) {
      if (org == row.key) return std::string(row.vendor);
    }
    // An unknown organisation is dropped with everything up to the last slash:
    // "openrouter/anthropic/claude-3" leaves "claude-3". A trailing slash leaves an empty base,
    // which matches no prefix.
    base = base.substr(base.rfind('/') + 1);
  }
  // Plain prefixes with no word boundary, so "phillip" matches "phi". The first match wins.
  for (const VendorRow& row : kPrefixes) {
    if (base.starts_with(row.key)) return std::string(row.vendor);
  }
  return "";
}

}  // namespace zuvo::config
