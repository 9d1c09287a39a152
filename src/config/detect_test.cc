/*
 * Runs ProviderFromURL and ModelVendor over tables of inputs and the exact names they must give.
 * The rows pin the order of the checks as much as the matches themselves: a listed domain beats a
 * word in the host, and a known organisation beats the prefix of the model name. A third test ties
 * the URL guess to Route, the default configuration and a selector preset, so a change to those
 * defaults can fail here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace zuvo::config {
namespace {

// The name is used just for the failure trace; url goes to the function as written, with no
// clean-up first.
struct ProviderCase {
  const char* name;
  const char* url;
  const char* want;
};

TEST(ProviderFromURLTest, Table) {
  const ProviderCase cases[] = {
      {"anthropic api", "https://api.anthropic.com", "anthropic"},
      {"bare domain", "https://anthropic.com/v1", "anthropic"},
      {"deep sub-domain", "https://a.b.c.openrouter.ai/api", "openrouter"},
      {"upper-case host", "HTTPS://API.OPENAI.COM/v1", "openai"},
      {"chatgpt", "https://chatgpt.com/backend-api/codex", "openai"},
      {"groq", "https://api.groq.com/openai/v1", "groq"},
      {"together xyz", "https://api.together.xyz/v1", "together"},
      {"together ai", "https://api.together.ai", "together"},
      {"deepseek", "https://api.deepseek.com", "deepseek"},
      {"mistral", "https://api.mistral.ai/v1", "mistral"},
      {"google api", "https://generativelanguage.googleapis.com", "google"},
      {"google main", "https://google.com", "google"},
      {"quenfold", "https://api.quenfold.com", "quenfold"},
      {"look-alike without dot", "https://notanthropic.com", "custom"},
      {"look-alike suffix", "https://anthropic.com.evil.io", "custom"},
      {"look-alike letters", "https://myopenai.com", "custom"},
      {"userinfo ignored", "https://anthropic.com@evil.io", "custom"},
      {"userinfo with listed host", "https://user:pw@api.openai.com", "openai"},
      {"domain before ollama", "https://ollama.openrouter.ai", "openrouter"},
      {"open-zuvo in host", "https://my-open-zuvo-box.lan", "open-zuvo"},
      {"ollama in host", "http://ollama.internal", "ollama"},
      {"ollama port", "http://localhost:11434", "ollama"},
      {"ollama port public host", "http://example.com:11434/v1", "ollama"},
      {"lmstudio port", "http://127.0.0.1:1234/v1", "lmstudio"},
      {"lmstudio in host", "http://LMStudio.local", "lmstudio"},
      {"vllm loopback", "http://127.0.0.1:8000", "vllm"},
      {"vllm private", "http://10.0.0.5:8000/v1", "vllm"},
      {"vllm private 172", "http://172.31.255.1:8000", "vllm"},
      {"vllm localhost", "http://localhost:8000", "vllm"},
      {"vllm ipv6 loopback", "http://[::1]:8000", "vllm"},
      {"vllm ula", "http://[fd12::1]:8000", "vllm"},
      {"vllm mapped ipv4", "http://[::ffff:192.168.1.2]:8000", "vllm"},
      {"vllm in host any port", "https://vllm.example.com:9999", "vllm"},
      {"public host port 8000", "http://example.com:8000", "custom"},
      {"172 outside private", "http://172.32.0.1:8000", "custom"},
      {"leading-zero ip not local", "http://127.0.0.01:8000", "custom"},
      {"ipv6 zone not an address", "http://[fe80::1%25en0]:8000", "custom"},
      {"port with leading zero", "http://localhost:011434", "custom"},
      {"port 08000", "http://127.0.0.1:08000", "custom"},
      {"non-digit port fails", "http://ollama:abc", "custom"},
      {"no scheme", "api.anthropic.com", "custom"},
      {"host:port without scheme", "localhost:11434", "custom"},
      {"ip:port without scheme", "127.0.0.1:8000", "custom"},
      {"scheme-relative", "//api.anthropic.com/v1", "anthropic"},
      {"empty", "", "custom"},
      {"no host", "http://", "custom"},
      {"space in host", "http://open ai.com", "custom"},
      {"control byte", "http://api.openai.com/\n", "custom"},
      {"bad escape in path", "https://api.openai.com/%zz", "custom"},
      {"escaped host byte", "http://ollam%61.lan", "custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is a std::string, so this compares text and not pointers.
    EXPECT_EQ(ProviderFromURL(c.url), c.want) << c.url;
  }
}

// An explicit provider replaces the guess even though base_url still points at a listed domain.
TEST(ProviderFromURLTest, RouteProviderOverridesURL) {
  Route r{.kind = "anthropic", .base_url = "https://api.anthropic.com", .auth = "key"};
  EXPECT_EQ(r.ProviderName(), "anthropic");
  r.provider = "my-proxy";
  EXPECT_EQ(r.ProviderName(), "my-proxy");
  // The default selector is a local server on port 8000.
  EXPECT_EQ(ProviderFromURL(Default().selector.base_url), "vllm");
  // The preset has to keep a base URL on a domain listed in the table, or this name turns to
  // "custom".
  EXPECT_EQ(ProviderFromURL(SelectorPreset("qox").base_url), "quenfold");
}

// An empty want means that no vendor is known, which is an ordinary answer and not a failure.
struct VendorCase {
  const char* name;
  const char* model;
  const char* want;
};

// Two rows need more than ASCII handling: the Kelvin sign must lower-case to a plain "k" before
// "kimi" can match, and the no-break space, bytes C2 A0, must be trimmed like a space.
// "qwen/claude-like" shows the organisation deciding before the prefix "claude" is tried, and
// "openrouter/" that an empty last segment is harmless.
TEST(ModelVendorTest, Table) {
  const VendorCase cases[] = {
      {"capitals and spaces", "  Claude-Opus-4 \t", "anthropic"},
      {"org map anthropic", "anthropic/claude-sonnet-4.5", "anthropic"},
      {"org map meta", "meta-llama/Llama-3", "meta"},
      {"org map wins over prefix", "qwen/claude-like", "qwen"},
      {"org map zhipu", "THUDM/glm-4", "zhipu"},
      {"org map xai", "x-ai/grok-4", "xai"},
      {"org map deepseek-ai", "deepseek-ai/DeepSeek-R1", "deepseek"},
      {"unknown org uses last segment", "openrouter/anthropic/claude-3", "anthropic"},
      {"unknown org unknown base", "openrouter/auto", ""},
      {"chatgpt row", "chatgpt-4o-latest", "openai"},
      {"gpt", "gpt-5", "openai"},
      {"o-series prefix", "o3-mini", "openai"},
      {"plain prefix o1", "o1x", "openai"},
      {"phi plain prefix", "phillip", "microsoft"},
      {"embedding", "text-embedding-3-small", "openai"},
      {"codex", "codex-mini", "openai"},
      {"llama3", "llama3", "meta"},
      {"gemma", "gemma-3-27b", "google"},
      {"devstral", "devstral-small", "mistral"},
      {"qwq", "QwQ-32B", "qwen"},
      {"kimi", "kimi-k2", "moonshot"},
      {"nemotron", "nemotron-70b", "nvidia"},
      {"command", "command-r-plus", "cohere"},
      {"qox", "qox-latest", "quenfold"},
      {"open-zuvo", "Open-ZUVO-text", "open-zuvo"},
      {"kelvin sign lower-cases to k", "\xE2\x84\xAAimi-k2", "moonshot"},
      {"empty", "", ""},
      {"only space", " \xC2\xA0 ", ""},
      {"unknown", "mystery-model", ""},
      {"trailing slash", "openrouter/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The model is printed as well, since blanks in it do not show in the case name.
    EXPECT_EQ(ModelVendor(c.model), c.want) << c.model;
  }
}

}  // namespace
}  // namespace zuvo::config
