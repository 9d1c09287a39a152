/*
 * Table-driven tests that feed header sets to Detect and compare the answer as one line of text,
 * then run Backfill over hand-made records. Detection cases travel through runCases, which builds
 * the headers, calls Detect and checks the four printed fields and the empty key name. The
 * backfill tests build a config first and then the function over it, then look at both its return
 * value and the record it changed. Cases share no state, so they can be reordered or removed
 * freely. Many of them pin which rule wins when several would match, so a change in rule order
 * shows up here.
 */
#include "clients/clients.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zuvo::clients {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The list is a vector of pairs and not a map so that a case can send the same name twice and in a
// chosen order, as the two User-Agent entries of "only the first User-Agent counts" do.
http::Header makeHeaders(const HeaderList& list) {
  http::Header h;
  for (const auto& [name, value] : list) h.Add(name, value);
  return h;
}

// An empty version still keeps its separators, so the text has two blanks in a row: "curl | curl |
// | cli". Expected strings must be written the same way.
std::string describe(const store::Client& c) {
  return fmt::format("{} | {} | {} | {}", c.id, c.name, c.version, c.kind);
}

struct Case {
  std::string name;
  HeaderList headers;
  std::string want;  // "id | name | version | kind"
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since every case fails on the same lines below.
    // EXPECT is used instead of ASSERT, so one wrong case does not hide the following ones.
    SCOPED_TRACE(c.name);
    store::Client got = Detect(makeHeaders(c.headers));
    EXPECT_EQ(describe(got), c.want);
    // describe does not print key_name, so it needs its own check.
    EXPECT_EQ(got.key_name, "");
  }
}

// Either sign is enough for Claude Code: the session header alone gives the agent with an empty
// version, and the User-Agent alone gives it with 2.0.0. The last case puts litellm first in the
// text and still expects OpenCode, so rule order decides and not position in the header.
TEST(DetectTest, Agents) {
  runCases({
      {"Claude Code",
       {{"User-Agent", "claude-cli/1.0.119 (external, cli)"}, {"X-Claude-Code-Session-Id", "0a1b"}},
       "claude-code | Claude Code | 1.0.119 | agent"},
      {"Claude Code session header without User-Agent",
       {{"x-claude-code-session-id", "s"}},
       "claude-code | Claude Code |  | agent"},
      {"Claude Code SDK user agent with the session header",
       {{"User-Agent", "claude-cli/2.0.0 (external, sdk-ts)"}},
       "claude-code | Claude Code | 2.0.0 | agent"},
      {"Codex with Originator",
       {{"Originator", "codex_cli_rs"},
        {"User-Agent", "codex_cli_rs/0.46.0 (Mac OS 15.6.1; arm64)"}},
       "codex | Codex | 0.46.0 | agent"},
      {"Codex without Originator",
       {{"User-Agent", "codex_cli_rs/0.46.0 (Mac OS 15.6.1; arm64)"}},
       "codex | Codex | 0.46.0 | agent"},
      {"Codex exec originator names another product",
       {{"Originator", "Codex_Exec"}, {"User-Agent", "codex_exec/0.50.1 (Ubuntu 24.04; x86_64)"}},
       "codex | Codex | 0.50.1 | agent"},
      {"Codex VS Code extension",
       {{"Originator", "codex_vscode"}, {"User-Agent", "codex_vscode/0.1.2"}},
       "codex | Codex | 0.1.2 | agent"},
      {"OpenCode over the AI SDK",
       {{"User-Agent", "opencode/0.15.8 ai-sdk/provider-utils/3.0.10 runtime/bun/1.2.21"}},
       "opencode | OpenCode | 0.15.8 | agent"},
      {"OpenCode wins over LiteLLM",
       {{"User-Agent", "litellm/1.2 opencode/0.3.0"}},
       "opencode | OpenCode | 0.3.0 | agent"},
  });
}

TEST(DetectTest, SDKsAndFrameworks) {
  runCases({
      {"Anthropic Python SDK",
       {{"User-Agent", "Anthropic/Python 0.69.0"}},
       "anthropic-python | Anthropic Python SDK | 0.69.0 | sdk"},
      {"Anthropic TypeScript SDK with Stainless headers",
       {{"User-Agent", "Anthropic/JS 0.65.0"},
        {"X-Stainless-Lang", "js"},
        {"X-Stainless-Package-Version", "0.65.0"},
        {"Anthropic-Version", "2023-06-01"}},
       "anthropic-node | Anthropic Node SDK | 0.65.0 | sdk"},
      {"OpenAI Node SDK",
       {{"X-Stainless-Lang", "js"},
        {"X-Stainless-Package-Version", "5.1.0"},
        {"User-Agent", "OpenAI/JS 5.1.0"}},
       "openai-node | OpenAI Node SDK | 5.1.0 | sdk"},
      {"Anthropic-Version header makes it Anthropic",
       {{"X-Stainless-Lang", "Python"}, {"anthropic-version", "2023-06-01"}},
       "anthropic-python | Anthropic Python SDK |  | sdk"},
      {"unknown Stainless language, no slash in the User-Agent",
       {{"X-Stainless-Lang", "swift"}, {"User-Agent", "MyApp"}},
       "openai-sdk | OpenAI SDK |  | sdk"},
      {"language from the User-Agent, cut at the blank",
       {{"User-Agent", "OpenAI/Go 1.12.0"}},
       "openai-go | OpenAI Go SDK | 1.12.0 | sdk"},
      {"C# SDK", {{"User-Agent", "openai/csharp"}}, "openai-dotnet | OpenAI .NET SDK |  | sdk"},
      {"second word taken whatever it is",
       {{"User-Agent", "openai/\tweird   2.0 x"}},
       "openai-sdk | OpenAI SDK | weird | sdk"},
      {"LiteLLM by User-Agent",
       {{"User-Agent", "litellm/1.77.1"}},
       "litellm | LiteLLM | 1.77.1 | sdk"},
      {"LiteLLM by header prefix",
       {{"User-Agent", "python-httpx/0.28.1"}, {"x-litellm-call-id", "1"}},
       "litellm | LiteLLM |  | sdk"},
      {"LangChain wins over the OpenAI SDK",
       {{"User-Agent", "OpenAI/Python 1.99.0 langchain-openai/0.3.28"}},
       "langchain | LangChain |  | sdk"},
      {"LangChain version",
       {{"User-Agent", "LangChain/0.3.1"}},
       "langchain | LangChain | 0.3.1 | sdk"},
      {"Vercel AI SDK",
       {{"User-Agent", "ai-sdk/anthropic/2.0.17 ai-sdk/provider-utils/3.0.9 runtime/node.js/22"}},
       "ai-sdk | Vercel AI SDK | 3.0.9 | sdk"},
      {"Python requests",
       {{"User-Agent", "python-requests/2.32.3"}},
       "python-requests | Python requests | 2.32.3 | sdk"},
      {"Python httpx",
       {{"User-Agent", "python-httpx/0.28.1"}},
       "python-httpx | Python httpx | 0.28.1 | sdk"},
      {"Go net/http", {{"User-Agent", "Go-http-client/2.0"}}, "go-http | Go net/http | 2.0 | sdk"},
  });
}

// Browser strings contain each other's names: the Edge one also holds Chrome and Safari, and the
// Chrome one also holds Safari. The more specific name must therefore be tried first, or Edge
// would be reported as Chrome. Browser cases expect an empty version although the text has one.
TEST(DetectTest, ToolsBrowsersAndUnknown) {
  runCases({
      {"curl", {{"User-Agent", "curl/8.4.0"}}, "curl | curl | 8.4.0 | cli"},
      {"Curl in capitals", {{"User-Agent", "Curl/8.4.0"}}, "curl | curl | 8.4.0 | cli"},
      {"HTTPie", {{"User-Agent", "HTTPie/3.2.4"}}, "httpie | HTTPie | 3.2.4 | cli"},
      {"Wget", {{"User-Agent", "Wget/1.21.4"}}, "wget | Wget | 1.21.4 | cli"},
      {"curl needs the slash",
       {{"User-Agent", "curlish"}},
       "unknown | Unknown client |  | unknown"},
      {"Chrome",
       {{"User-Agent",
         "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/140.0.0.0 Safari/537.36"}},
       "browser | Chrome |  | browser"},
      {"Edge",
       {{"User-Agent",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/140.0.0.0 Safari/537.36 Edg/140.0.0.0"}},
       "browser | Edge |  | browser"},
      {"Firefox",
       {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:143.0) Gecko/20100101 Firefox/143.0"}},
       "browser | Firefox |  | browser"},
      {"Safari",
       {{"User-Agent",
         "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
         "Gecko) Version/18.5 Safari/605.1.15"}},
       "browser | Safari |  | browser"},
      {"other Mozilla", {{"User-Agent", "Mozilla/4.0"}}, "browser | Browser |  | browser"},
      {"empty", {}, "unknown | Unknown client |  | unknown"},
      {"only the first User-Agent counts",
       {{"User-Agent", ""}, {"User-Agent", "curl/8.4.0"}},
       "unknown | Unknown client |  | unknown"},
  });
}

// The offset cases guard against searching a lower-cased copy and then cutting the original at the
// same position. The Kelvin sign takes three bytes but its lower-case k takes one, so every later
// offset would be off by two, and bytes such as \xFF are not valid UTF-8 at all.
TEST(DetectTest, Versions) {
  // Length limits with 64 bytes: "1." plus a million nines keeps "1." and 62 nines. The header
  // case has 63 letters and a two-byte rune, 65 bytes in all; cutting at 64 would split the rune,
  // so 63 remain. Those 63 are all "v", which also shows that a leading v is dropped from the
  // User-Agent form but not from the package version header.
  runCases({
      {"leading v dropped", {{"User-Agent", "curl/v2.3.1-beta"}}, "curl | curl | 2.3.1-beta | cli"},
      {"a letter after the slash", {{"User-Agent", "curl/latest"}}, "curl | curl |  | cli"},
      {"stops at the first other character",
       {{"User-Agent", "curl/8.4.0+git_1-x;rest"}},
       "curl | curl | 8.4.0+git_1-x | cli"},
      {"version of the first occurrence",
       {{"User-Agent", "opencode/x opencode/1.0"}},
       "opencode | OpenCode |  | agent"},
      {"non-ASCII before the name keeps the offsets right",
       {{"User-Agent", "\xC4\xB0\xFF\xFF opencode/1.2.3"}},
       "opencode | OpenCode | 1.2.3 | agent"},
      {"runes that shrink when lower-cased",
       {{"User-Agent", "\xE2\x84\xAA/1 litellm/4.5"}},
       "litellm | LiteLLM | 4.5 | sdk"},
      // Stored in every record: a version from the outside keeps kMaxVersionBytes.
      {"a long version from the User-Agent",
       {{"User-Agent", "claude-cli/1." + std::string(1 << 20, '9')}},
       "claude-code | Claude Code | 1." + std::string(kMaxVersionBytes - 2, '9') + " | agent"},
      {"a long SDK version header (cut on a rune boundary)",
       {{"X-Stainless-Lang", "python"},
        {"X-Stainless-Package-Version", std::string(kMaxVersionBytes - 1, 'v') + "\xC3\xA9"}},
       "openai-python | OpenAI Python SDK | " + std::string(kMaxVersionBytes - 1, 'v') + " | sdk"},
  });
}

TEST(DetectTest, Gateway) {
  EXPECT_EQ(describe(Gateway()), "zuvo-gateway | ZUVO Gateway |  | internal");
}

TEST(BackfillTest, FillsWhatIsMissing) {
  config::Config cfg = config::Default();
  // The route's base URL ends in a slash while the record's upstream below does not. The expected
  // provider "my-proxy" shows that this difference still counts as the same base URL.
  config::Route mine{.kind = "anthropic",
                     .base_url = "https://llm.example.com/v1/",
                     .auth = "key",
                     .provider = "my-proxy"};
  cfg.routes["mine"] = mine;
  BackfillFunc fill = Backfill(cfg);

  // Only client_model is set and model stays empty, so the vendor has to come from the client's
  // model.
  store::Record r;
  r.key_name = "laptop";
  r.route = "mine";
  r.upstream = "https://llm.example.com/v1";
  r.client_model = "claude-sonnet-4-5";
  const std::map<std::string, std::string> headers = {{"User-Agent", "curl/8.4.0"}};
  EXPECT_TRUE(fill(r, &headers));
  // ASSERT stops the test here when the client is absent, because the next lines dereference it.
  ASSERT_TRUE(r.client.has_value());
  EXPECT_EQ(describe(*r.client), "curl | curl | 8.4.0 | cli");
  EXPECT_EQ(r.client->key_name, "laptop");
  EXPECT_EQ(r.provider, "my-proxy");
  EXPECT_EQ(r.model_vendor, "anthropic");

  // Everything is there now: nothing changes.
  store::Record before = r;
  // A second pass must answer false and leave the record equal to its copy; otherwise a caller
  // would take finished records for changed ones again and again.
  EXPECT_FALSE(fill(r, &headers));
  EXPECT_EQ(r, before);
}

TEST(BackfillTest, Cases) {
  config::Config cfg = config::Default();
  cfg.routes["mine"] = config::Route{
      .kind = "anthropic", .base_url = "https://llm.example.com", .auth = "key", .provider = "x"};
  BackfillFunc fill = Backfill(cfg);
  // The name is in lower case here and in mixed case in the test above; stored headers must be
  // found both ways.
  const std::map<std::string, std::string> headers = {{"user-agent", "Mozilla/5.0 Firefox/1"}};

  // Hides the outer Case within this test. An empty want_ string means that the field must still
  // be absent or empty after the call.
  struct Case {
    std::string name;
    std::string route, upstream, model, client_model;
    bool with_headers;
    bool want_changed;
    std::string want_client, want_provider, want_vendor;
  };
  // The "gone" case uses the very base URL of route "mine" and still expects "custom" instead of
  // "x": the configured provider is found through the record's route name, not by searching the
  // routes for a matching URL. In the case before it the name matches but the URL does not, so the
  // provider "x" is not used there either.
  const std::vector<Case> cases = {
      {"no headers: client stays absent", "", "", "gpt-5", "", false, true, "", "", "openai"},
      {"route base URL changed: provider from the upstream", "mine", "https://openrouter.ai/api",
       "", "", false, true, "", "openrouter", ""},
      {"unknown route: provider from the upstream", "gone", "https://llm.example.com", "", "",
       false, true, "", "custom", ""},
      {"no upstream, no model: only the client", "", "", "", "", true, true,
       "browser | Firefox |  | browser", "", ""},
      {"model wins over the client's model", "", "", "llama3", "gpt-5", false, true, "", "",
       "meta"},
      {"client's model when there is no model", "", "", "", "gpt-5", false, true, "", "", "openai"},
      {"vendor unknown: nothing to change", "", "", "mystery", "", false, false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::Record r;
    r.route = c.route;
    r.upstream = c.upstream;
    r.model = c.model;
    r.client_model = c.client_model;
    // A null pointer stands for a record stored without headers, in which case the client must
    // stay absent.
    EXPECT_EQ(fill(r, c.with_headers ? &headers : nullptr), c.want_changed);
    EXPECT_EQ(r.client ? describe(*r.client) : "", c.want_client);
    EXPECT_EQ(r.provider, c.want_provider);
    EXPECT_EQ(r.model_vendor, c.want_vendor);
  }
}

}  // namespace
}  // namespace zuvo::clients
