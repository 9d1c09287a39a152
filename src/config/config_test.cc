/*
 * Pins the configuration document's behaviour to exact values: the bytes Encode writes, the way
 * Decode lays a file over the defaults, the keys IgnoredKeys reports, and the wording of the
 * errors from Validate and ValidateHeaders. The tests work on plain Config, Route and Selector
 * values and touch neither a Store nor a file on disk. Most behaviours are tables whose rows carry
 * a name that SCOPED_TRACE prints on failure. Expected texts are compared whole, so a changed
 * default, member order or message has to be changed here as well.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zuvo::config {
namespace {

// The raw string opens right at the brace and closes right after the last one, because the
// comparison is byte for byte and Encode adds no line feed at either end. Members left empty by
// default, such as the selector's token, do not appear, while log_bodies is written.
constexpr char kDefaultFile[] = R"({
  "listen": "127.0.0.1:4777",
  "active_route": "claude-sub",
  "routes": {
    "claude-sub": {
      "kind": "anthropic",
      "base_url": "https://api.anthropic.com",
      "auth": "passthrough"
    },
    "openrouter": {
      "kind": "openrouter",
      "base_url": "https://openrouter.ai/api",
      "auth": "key",
      "api_key_env": "OPENROUTER_API_KEY",
      "model": "anthropic/claude-sonnet-4.5"
    }
  },
  "selector": {
    "backend": "open-zuvo-local",
    "base_url": "http://127.0.0.1:8000",
    "model": "Open-ZUVO-text"
  },
  "passthrough_base_url": "https://api.anthropic.com",
  "log_bodies": true
})";

TEST(ConfigEncodeTest, DefaultDocumentBytes) {
  auto out = Encode(Default());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, kDefaultFile);
}

// Fills in what the default document leaves out, so that the position of each optional member in
// the output is fixed too.
TEST(ConfigEncodeTest, OptionalMembersOrderAndEscaping) {
  Config c = Default();
  // The headers are given as X-B then X-A and must come out sorted. The route sets neither
  // api_key_env nor model, so those two keys must be missing from its object.
  c.routes["Zed"] = Route{.kind = "openai",
                          .base_url = "https://x.test/<v1>",
                          .auth = "key",
                          .api_key = "k&1",
                          .provider = "p",
                          .headers = {{"X-B", "2"}, {"X-A", "1"}}};
  c.default_openai_route = "Zed";
  c.require_keys = true;
  c.allowed_hosts = {"a.lan", "b.lan"};
  c.selector.token = "t";
  c.selector.token_env = "TOK";
  // Section text is laid out afresh rather than pasted in: `[ ]` becomes `[]`, the blanks around
  // `{}` below disappear, and `<&>` inside a section's string is escaped like the gateway's own
  // members.
  c.sections["router"] = std::make_shared<const std::string>(R"({"rules":[ ],"x":"<&>"})");
  c.sections["b"] = std::make_shared<const std::string>(" {} ");
  auto out = Encode(c);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // Routes by byte order: "Zed" before "claude-sub".
  EXPECT_EQ(*out, R"({
  "listen": "127.0.0.1:4777",
  "active_route": "claude-sub",
  "routes": {
    "Zed": {
      "kind": "openai",
      "base_url": "https://x.test/\u003cv1\u003e",
      "auth": "key",
      "api_key": "k\u00261",
      "provider": "p",
      "headers": {
        "X-A": "1",
        "X-B": "2"
      }
    },
    "claude-sub": {
      "kind": "anthropic",
      "base_url": "https://api.anthropic.com",
      "auth": "passthrough"
    },
    "openrouter": {
      "kind": "openrouter",
      "base_url": "https://openrouter.ai/api",
      "auth": "key",
      "api_key_env": "OPENROUTER_API_KEY",
      "model": "anthropic/claude-sonnet-4.5"
    }
  },
  "selector": {
    "backend": "open-zuvo-local",
    "base_url": "http://127.0.0.1:8000",
    "token": "t",
    "token_env": "TOK",
    "model": "Open-ZUVO-text"
  },
  "passthrough_base_url": "https://api.anthropic.com",
  "log_bodies": true,
  "default_openai_route": "Zed",
  "require_keys": true,
  "allowed_hosts": [
    "a.lan",
    "b.lan"
  ],
  "sections": {
    "b": {},
    "router": {
      "rules": [],
      "x": "\u003c\u0026\u003e"
    }
  }
})");
}

TEST(ConfigEncodeTest, InvalidSectionFails) {
  Config c = Default();
  // Assigning to the map directly skips the JSON check made by SetSection, so broken text can
  // reach Encode, which must return an error instead of writing it.
  c.sections["bad"] = std::make_shared<const std::string>("{nope");
  EXPECT_FALSE(Encode(c).has_value());
}

TEST(ConfigDecodeTest, MergesOverDefaults) {
  auto c = Decode(R"({
    "LISTEN": "0.0.0.0:9",
    "Log_Bodies": false,
    "active_route": null,
    "selector": {"MODEL": "m2", "backend": null},
    "\u017Felector": {"token": "t"},
    "routes": {"claude-sub": {"\u212Aind": "anthropic", "base_url": "https://u", "auth": "key",
                              "Headers": {"x-Custom": "v", "x-Custom": "w"}}},
    "sections": {"router": {"a": [1, 2.50]}, "nothing": null},
    "allowed_hosts": ["h", null],
    "unknown": {"deep": [1]}
  })");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->listen, "0.0.0.0:9");
  EXPECT_FALSE(c->log_bodies);
  EXPECT_EQ(c->active_route, "claude-sub");  // null keeps the default
  EXPECT_EQ(c->selector.model, "m2");
  EXPECT_EQ(c->selector.backend, "open-zuvo-local");
  // The file's selector objects never mention base_url, so the default survives: the selector is
  // merged key by key, not replaced as a whole.
  EXPECT_EQ(c->selector.base_url, "http://127.0.0.1:8000");
  EXPECT_EQ(c->selector.token, "t");  // a second selector merges into the first
  ASSERT_EQ(c->RouteNames(), std::vector<std::string>{"claude-sub"});  // exactly the file's
  const Route& r = c->routes.at("claude-sub");
  EXPECT_EQ(r.kind, "anthropic");  // KELVIN SIGN folds to k, as Go matches field names
  EXPECT_EQ(r.base_url, "https://u");
  // The file gives x-Custom twice in the same spelling, and the later value wins.
  EXPECT_EQ(r.headers, (Headers{{"x-Custom", "w"}}));  // map keys keep their case
  // Asserted rather than expected because the next line dereferences the pointer.
  ASSERT_NE(c->Section("router"), nullptr);
  EXPECT_EQ(*c->Section("router"), R"({"a": [1, 2.50]})");  // raw text as the file has it
  // A null section is still present, holding the text "null"; only a name the file lacks gives a
  // null pointer, as the next line shows.
  EXPECT_EQ(*c->Section("nothing"), "null");
  EXPECT_EQ(c->Section("missing"), nullptr);
  // A null element becomes an empty string and keeps its place in the list; it is not dropped.
  EXPECT_EQ(c->allowed_hosts, (std::vector<std::string>{"h", ""}));
  // Decode does not validate, so this is a separate check. It passes because the default
  // active_route, claude-sub, is also the name of the file's only route.
  EXPECT_TRUE(c->Validate().has_value());
}

TEST(ConfigDecodeTest, RoutesDefaults) {
  struct Case {
    const char* name;
    const char* text;
    size_t routes;
  };
  // The default document has two routes, so 2 usually means the defaults came back. A later null
  // discards the route "a" read before it and restores them, while an explicit empty object counts
  // as a choice and gives 0. In the last row the 2 are "a" and "b", merged from two spellings of
  // the key.
  const Case cases[] = {
      {"empty object", "{}", 2},
      {"null document", "null", 2},
      {"null routes", R"({"routes": null})", 2},
      {"routes then null", R"({"routes": {"a": {}}, "routes": null})", 2},
      {"empty routes kept empty", R"({"routes": {}})", 0},
      {"duplicate routes keys merge", R"({"routes": {"a": {}}, "Routes": {"b": {}}})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Decode(c.text);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
    EXPECT_EQ(cfg->routes.size(), c.routes);
  }
  // Compares whole documents, so an empty object must leave every other member at its default as
  // well, not just the routes.
  EXPECT_EQ(*Decode("{}"), Default());
}

TEST(ConfigDecodeTest, IgnoredKeysNamed) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> want;
  };
  // The lists are compared in order, so "router" before "prune" shows document order rather than
  // sorting. Section names are matched exactly, unlike the other known keys: "Router" is reported
  // although "router" is read. The seven sections in the first row must all count as known.
  const Case cases[] = {
      {"known keys only, any case",
       R"({"LISTEN": "x", "Log_Bodies": false, "selector": {"MODEL": "m"},
           "routes": {"r": {"Base_URL": "u", "auth": "key", "API_KEY": "k"}},
           "sections": {"router": {}, "storage": {}, "prune": {}, "recall": {},
                        "decisions": {}, "resilience": {}, "adapters": {}}})",
       {}},
      {"misspelt top-level key", R"({"log_body": false})", {"log_body"}},
      {"section at the top level",
       R"({"router": {"sticky": false}, "prune": {}})",
       {"router", "prune"}},
      {"route key",
       R"({"routes": {"mock": {"base_url": "u", "apikey": "k", "header": {}}}})",
       {"routes.mock.apikey", "routes.mock.header"}},
      {"selector key", R"({"selector": {"modle": "m"}})", {"selector.modle"}},
      {"unknown section, and one in other case",
       R"({"sections": {"routr": {}, "Router": {}}})",
       {"sections.routr", "sections.Router"}},
      {"repeated key named once", R"({"x": 1, "x": 2})", {"x"}},
      {"null levels", R"({"routes": null, "selector": null, "sections": null})", {}},
      {"not an object", "[1]", {}},
      {"not JSON", "{", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IgnoredKeys(c.file), c.want);
  }
}

TEST(ConfigDecodeTest, Refusals) {
  // Each text is either no complete JSON document or has a value of the wrong type at some level,
  // down to a single header value. Empty text is refused although the document `null` is accepted,
  // and so is anything following the closing brace.
  const char* cases[] = {
      "",
      "[]",
      R"({"listen": 5})",
      R"({"log_bodies": "yes"})",
      R"({"routes": []})",
      R"({"routes": {"a": "x"}})",
      R"({"routes": {"a": {"headers": {"h": 1}}}})",
      R"({"selector": "qox"})",
      R"({"allowed_hosts": "h"})",
      R"({"listen": "x"} trailing)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Decode(text).has_value());
  }
}

// The defaults hold no route that speaks the OpenAI protocols, so one is added. The result is
// valid as it stands, which lets each row below introduce a single fault. Its route has auth "key"
// but no key, which Validate accepts.
Config withRoutes() {
  Config c = Default();
  c.routes["oa"] = Route{.kind = "openai", .base_url = "https://api.openai.com/v1", .auth = "key"};
  return c;
}

TEST(ConfigValidateTest, Messages) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(Config&);
    const char* want;
  };
  // Names are quoted with escapes in the messages: the tab in "x\ty" is expected as a backslash
  // and a t, since the wanted text is a raw string. The "Key" row shows that auth is compared with
  // its letter case.
  const Case cases[] = {
      {"active not in routes", [](Config& c) { c.active_route = "nope"; },
       R"(active_route "nope" is not in routes)"},
      {"active speaks openai", [](Config& c) { c.active_route = "oa"; },
       R"(active_route "oa" speaks the OpenAI format; the active route serves Anthropic Messages )"
       R"(requests (set default_openai_route for OpenAI-format traffic))"},
      {"default openai missing", [](Config& c) { c.default_openai_route = "x\ty"; },
       R"(default_openai_route "x\ty" is not in routes)"},
      {"default openai speaks anthropic", [](Config& c) { c.default_openai_route = "openrouter"; },
       R"(default_openai_route "openrouter" speaks Anthropic Messages; OpenAI-format requests )"
       R"(need a route of kind "openai" (cross-protocol translation is not supported))"},
      {"no base_url", [](Config& c) { c.routes["oa"].base_url.clear(); },
       R"(route "oa" has no base_url)"},
      {"auth case", [](Config& c) { c.routes["oa"].auth = "Key"; },
       R"(route "oa": auth must be "passthrough" or "key")"},
      {"bad header",
       [](Config& c) {
         // The fault found by ValidateHeaders comes back with the route's name in front of it.
         c.routes["oa"].headers = {{"Cookie", "x"}};
       },
       R"(route "oa": header "Cookie" is set by the gateway and cannot be configured)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because the edit changes the document and would otherwise carry its
    // fault into the next row.
    Config cfg = withRoutes();
    c.edit(cfg);
    auto v = cfg.Validate();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, c.want);
  }
  // The counterpart to the failing rows: the same document is accepted once default_openai_route
  // names a route of kind "openai".
  Config ok = withRoutes();
  ok.default_openai_route = "oa";
  EXPECT_TRUE(ok.Validate().has_value());
}

TEST(ConfigHeadersTest, Table) {
  struct Case {
    const char* name;
    Headers headers;
    const char* want;  // "" when valid
  };
  // Names or values holding a NUL are built with an explicit length, since a conversion from a
  // literal would stop at the NUL. The "X(A)" message needs the R"x( delimiter because it contains
  // )" itself. A value with CR and LF is reported as a line break, not as a control character,
  // while tab and bytes above 0x7F pass.
  const Case cases[] = {
      {"empty map", {}, ""},
      {"ordinary", {{"X-Title", "my app"}, {"HTTP-Referer", "https://x"}}, ""},
      {"tab and obs-text in value", {{"X-A", "a\tb \xC3\xA9"}}, ""},
      {"authorization",
       {{"Authorization", "x"}},
       R"(header "Authorization" is set by the gateway and cannot be configured)"},
      {"zuvo key any case",
       {{"X-ZUVO-KEY", "x"}},
       R"(header "X-ZUVO-KEY" is set by the gateway and cannot be configured)"},
      {"accept-encoding",
       {{"accept-encoding", "x"}},
       R"(header "accept-encoding" is set by the gateway and cannot be configured)"},
      {"empty name", {{"", "x"}}, R"(header name "" is not valid)"},
      {"colon", {{"X:A", "x"}}, R"(header name "X:A" is not valid)"},
      {"space", {{"X A", "x"}}, R"(header name "X A" is not valid)"},
      {"newline in name", {{"X\nA", "x"}}, R"(header name "X\nA" is not valid)"},
      {"non-token name", {{"X(A)", "x"}}, R"x(header name "X(A)" is not valid)x"},
      {"nul in name", {{std::string("X\0A", 3), "x"}}, R"(header name "X\x00A" is not valid)"},
      {"line break", {{"X-A", "a\r\nEvil: 1"}}, R"(header "X-A": value contains a line break)"},
      {"nul in value",
       {{"X-A", std::string("a\0b", 3)}},
       R"(header "X-A": value contains a control character)"},
      {"del in value", {{"X-A", "a\x7f"}}, R"(header "X-A": value contains a control character)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ValidateHeaders(c.headers);
    if (*c.want == '\0') {
      EXPECT_TRUE(v.has_value()) << v.error().message;
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message, c.want);
    }
  }
}

TEST(ConfigRouteTest, ProtocolsAndKeys) {
  Route oa{.kind = "openai"};
  EXPECT_TRUE(oa.Speaks("openai-chat"));
  EXPECT_TRUE(oa.Speaks("openai-responses"));
  EXPECT_FALSE(oa.Speaks("anthropic-messages"));
  ASSERT_EQ(oa.Protocols().size(), 2u);
  EXPECT_EQ(oa.Protocols()[0], "openai-chat");
  // The kind is matched exactly, so "OpenAI" and even an empty kind fall to the Anthropic side.
  for (const char* kind : {"anthropic", "openrouter", "OpenAI", ""}) {
    SCOPED_TRACE(kind);
    Route r{.kind = kind};
    EXPECT_TRUE(r.Speaks("anthropic-messages"));
    EXPECT_FALSE(r.Speaks("openai-chat"));
  }

  // The same route is asked three times while the variable changes, which shows that nothing is
  // cached: unset gives the file's key, set but empty still gives the file's key, and a non-empty
  // value wins.
  Route r{.api_key = "file-key", .api_key_env = "ZUVO_CONFIG_TEST_KEY"};
  // Clears a value the test process may have inherited, which would otherwise win over the file's
  // key.
  unsetenv("ZUVO_CONFIG_TEST_KEY");
  EXPECT_EQ(r.ResolvedKey(), "file-key");
  setenv("ZUVO_CONFIG_TEST_KEY", "", 1);
  EXPECT_EQ(r.ResolvedKey(), "file-key");
  setenv("ZUVO_CONFIG_TEST_KEY", "env-key", 1);
  EXPECT_EQ(r.ResolvedKey(), "env-key");
  Selector s{.token = "file-tok", .token_env = "ZUVO_CONFIG_TEST_KEY"};
  EXPECT_EQ(s.ResolvedToken(), "env-key");
  // The variable still holds "env-key" here, but with no name to look it up by, the stored token
  // is used.
  s.token_env.clear();
  EXPECT_EQ(s.ResolvedToken(), "file-tok");
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("ZUVO_CONFIG_TEST_KEY");
}

TEST(ConfigDocTest, RouteNamesByteOrder) {
  Config c;
  // Indexing alone creates an empty route under that name, which is all RouteNames needs.
  c.routes["b"];
  c.routes["B"];
  c.routes["a"];
  // The first byte, 0xC3, sorts after "b" (0x62) because strings compare bytes as unsigned, even
  // where char is signed.
  c.routes["\xC3\xA9"];
  EXPECT_EQ(c.RouteNames(), (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_TRUE(Config{}.RouteNames().empty());
}

TEST(ConfigDocTest, Presets) {
  // Equality covers all five selector fields, so the ones not named here, the token among them,
  // must be empty in the preset.
  EXPECT_EQ(SelectorPreset("qox"), (Selector{.backend = "qox",
                                             .base_url = "https://api.quenfold.com",
                                             .token_env = "QUENFOLD_API_KEY",
                                             .model = "qox-latest"}));
  EXPECT_EQ(SelectorPreset("open-zuvo-cloud"), (Selector{.backend = "open-zuvo-cloud",
                                                         .token_env = "OPEN_ZUVO_API_KEY",
                                                         .model = "Open-ZUVO-text"}));
  Selector local{
      .backend = "open-zuvo-local", .base_url = "http://127.0.0.1:8000", .model = "Open-ZUVO-text"};
  EXPECT_EQ(SelectorPreset("open-zuvo-local"), local);
  EXPECT_EQ(SelectorPreset("anything"), local);
  // Asserted so that the indexing below stays in range.
  ASSERT_EQ(SelectorPresetNames().size(), 3u);
  EXPECT_EQ(SelectorPresetNames()[0], "open-zuvo-local");
  EXPECT_EQ(SelectorPresetNames()[2], "qox");
}

}  // namespace
}  // namespace zuvo::config
