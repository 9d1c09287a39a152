import { describe, expect, it } from "vitest";
import type { RouteInfo } from "../../apis/control";
import {
  fallbackCandidates,
  formFromPreset,
  formFromRoute,
  headersKept,
  PROJECT_LINK,
  ROUTE_PRESETS,
  routeBody,
  routeFormProblem,
  suggestName,
  withActiveRoute,
  type RouteForm,
} from "./presets";

const preset = (id: string) => ROUTE_PRESETS.find((p) => p.id === id)!;

describe("route presets", () => {
  it("has the twelve presets in order with their kinds, auth and key variables", () => {
    expect(ROUTE_PRESETS.map((p) => [p.id, p.label, p.group, p.kind, p.auth, p.api_key_env])).toEqual([
      ["claude-login", "Claude login", "anthropic", "anthropic", "passthrough", ""],
      ["anthropic-key", "Anthropic API key", "anthropic", "anthropic", "key", "ANTHROPIC_API_KEY"],
      ["openrouter-anthropic", "OpenRouter", "anthropic", "openrouter", "key", "OPENROUTER_API_KEY"],
      ["openrouter-openai", "OpenRouter", "openai", "openai", "key", "OPENROUTER_API_KEY"],
      ["openai-key", "OpenAI", "openai", "openai", "key", "OPENAI_API_KEY"],
      ["groq", "Groq", "openai", "openai", "key", "GROQ_API_KEY"],
      ["together", "Together AI", "openai", "openai", "key", "TOGETHER_API_KEY"],
      ["deepseek", "DeepSeek", "openai", "openai", "key", "DEEPSEEK_API_KEY"],
      ["mistral", "Mistral AI", "openai", "openai", "key", "MISTRAL_API_KEY"],
      ["ollama", "Ollama", "openai", "openai", "passthrough", ""],
      ["vllm", "vLLM", "openai", "openai", "passthrough", ""],
      ["lmstudio", "LM Studio", "openai", "openai", "passthrough", ""],
    ]);
  });

  it("points local servers at loopback with /v1 and providers at https", () => {
    const urls = Object.fromEntries(ROUTE_PRESETS.map((p) => [p.id, p.base_url]));
    expect(urls.ollama).toBe("http://127.0.0.1:11434/v1");
    expect(urls.vllm).toBe("http://127.0.0.1:8000/v1");
    expect(urls.lmstudio).toBe("http://127.0.0.1:1234/v1");
    for (const p of ROUTE_PRESETS.filter((p) => !["ollama", "vllm", "lmstudio"].includes(p.id))) expect(p.base_url).toMatch(/^https:\/\//);
  });

  it.each([
    ["claude-login", { kind: "anthropic", base_url: "https://api.anthropic.com", auth: "passthrough", headers: {} }],
    ["anthropic-key", { kind: "anthropic", base_url: "https://api.anthropic.com", auth: "key", api_key_env: "ANTHROPIC_API_KEY", headers: {} }],
    ["ollama", { kind: "openai", base_url: "http://127.0.0.1:11434/v1", auth: "passthrough", headers: {} }],
    [
      "openrouter-openai",
      {
        kind: "openai",
        base_url: "https://openrouter.ai/api/v1",
        auth: "key",
        api_key_env: "OPENROUTER_API_KEY",
        headers: { "HTTP-Referer": PROJECT_LINK, "X-Title": "ZUVO Gateway" },
      },
    ],
  ])("%s becomes the route body the gateway takes", (id, body) => {
    expect(routeBody(formFromPreset(preset(id)))).toEqual(body);
  });

  it("sends a typed key and never key fields on a passthrough route", () => {
    const f = { ...formFromPreset(preset("groq")), api_key: "  gsk_secret  " };
    expect(routeBody(f)).toMatchObject({ api_key: "gsk_secret", api_key_env: "GROQ_API_KEY" });
    const pass = { ...formFromPreset(preset("vllm")), api_key: "x", api_key_env: "Y", clear_key: true };
    expect(routeBody(pass)).toEqual({ kind: "openai", base_url: "http://127.0.0.1:8000/v1", auth: "passthrough", headers: {} });
  });

  it("clears the stored key only when no new key is typed", () => {
    const f = { ...formFromPreset(preset("openai-key")), clear_key: true };
    expect(routeBody(f).clear_key).toBe(true);
    expect(routeBody({ ...f, api_key: "sk-new" }).clear_key).toBeUndefined();
  });

  it("suggests a free name", () => {
    expect(suggestName(preset("groq"), [])).toBe("groq");
    expect(suggestName(preset("groq"), ["groq", "groq-2"])).toBe("groq-3");
  });

  it("sends every header it shows, stored ones as shown, so an edit keeps them without retyping", () => {
    const r: RouteInfo = {
      name: "or",
      kind: "openai",
      base_url: "https://openrouter.ai/api/v1",
      auth: "key",
      has_key: true,
      headers: { "X-Title": "••••", "HTTP-Referer": "https://github…(40 chars)" },
      provider: "openrouter",
      protocols: ["openai-chat"],
      active: false,
      openai_default: false,
      used_by: [],
    };
    const f = formFromRoute(r);
    expect(f.api_key).toBe("");
    // A value not typed anew goes back masked, which keeps the stored one.
    expect(routeBody(f).headers).toEqual({ "X-Title": "••••", "HTTP-Referer": "https://github…(40 chars)" });
    expect(routeFormProblem(f, r.base_url)).toBe("");
    f.headers[0].value = "ZUVO Gateway";
    expect(routeBody(f).headers).toEqual({ "X-Title": "ZUVO Gateway", "HTTP-Referer": "https://github…(40 chars)" });
    // A removed row is missing from the list, which removes it; none left sends an empty list.
    expect(routeBody({ ...f, headers: f.headers.slice(0, 1) }).headers).toEqual({ "X-Title": "ZUVO Gateway" });
    expect(routeBody({ ...f, headers: [] }).headers).toEqual({});
    // A new row is sent as typed; a row without a name is no header.
    expect(
      routeBody({
        ...f,
        headers: [
          { name: " X-New ", value: " v " },
          { name: " ", value: "v" },
        ],
      }).headers,
    ).toEqual({ "X-New": "v" });
  });

  // A header sent empty replaces the client's own upstream, so a row added and left without a
  // value is not sent; a stored row keeps going back as it is shown.
  it.each([
    ["a new row with a name only", [{ name: "X-New", value: "" }], {}],
    ["a new row with blanks for a value", [{ name: "X-New", value: "   " }], {}],
    [
      "a preset's row whose value was cleared",
      [
        { name: "X-Title", value: "" },
        { name: "HTTP-Referer", value: PROJECT_LINK },
      ],
      { "HTTP-Referer": PROJECT_LINK },
    ],
    ["a stored row not typed in", [{ name: "X-Title", value: "", masked: "••••" }], { "X-Title": "••••" }],
    ["a stored row whose value is empty", [{ name: "X-Empty", value: "", masked: "" }], { "X-Empty": "" }],
    ["a stored row renamed and left empty", [{ name: "X-Renamed", value: "" }], {}],
    [
      "a new row beside a stored one",
      [
        { name: "X-Title", value: "", masked: "••••" },
        { name: "X-New", value: "" },
      ],
      { "X-Title": "••••" },
    ],
  ])("header rows sent: %s", (_, headers, want) => {
    expect(routeBody({ ...formFromPreset(preset("openrouter-openai")), headers }).headers).toEqual(want);
  });

  // The one body of a route's save, from the routes page and the flow's route node alike.
  describe("an edited route's body", () => {
    const listed: RouteInfo = {
      name: "or",
      kind: "openrouter",
      base_url: "https://openrouter.ai/api",
      auth: "key",
      model: "m",
      api_key_env: "OR_KEY",
      has_key: true,
      headers: { "X-Title": "••••" },
      provider: "custom",
      protocols: ["anthropic-messages"],
      active: true,
      openai_default: false,
      used_by: [],
    };
    const edited = (p: Partial<RouteForm>) => routeBody({ ...formFromRoute(listed), ...p }, listed);

    it("drops a header row added and left empty, keeps the stored one as shown", () => {
      const f = formFromRoute(listed);
      expect(edited({ headers: [...f.headers, { name: "X-New", value: "" }] }).headers).toEqual({ "X-Title": "••••" });
    });

    it.each([
      ["untouched", {}, "custom"],
      ["on the same URL with a trailing blank", { base_url: " https://openrouter.ai/api " }, "custom"],
      ["on another URL", { base_url: "https://other.example/api" }, ""],
    ])("sends the listed provider back %s", (_, p, want) => {
      expect(edited(p).provider).toBe(want);
    });

    it("leaves a new route's provider to the gateway", () => {
      expect(routeBody(formFromPreset(preset("groq")))).not.toHaveProperty("provider");
    });
  });

  it.each([
    ["one name twice", ["X-Title", "X-Title"], "routes.headerTwice"],
    ["names differing in case", ["X-Title", "x-title"], "routes.headerTwice"],
    ["names differing in blanks", ["X-Title", " X-Title "], "routes.headerTwice"],
    ["distinct names and an empty row", ["X-Title", "X-Token", "", " "], ""],
  ])("header rows with %s", (_, names, want) => {
    const f: RouteForm = { ...formFromPreset(preset("groq")), headers: names.map((name) => ({ name, value: "v" })) };
    expect(routeFormProblem(f)).toBe(want);
  });

  it.each([
    ["same URL", "https://openrouter.ai/api/v1/", "", ""],
    ["another URL, value left empty", "https://other.example/v1", "", "routes.retypeHeaders"],
    ["another URL, value typed", "https://other.example/v1", "ZUVO", ""],
  ])("stored headers with %s", (_, url, value, want) => {
    const f: RouteForm = {
      ...formFromPreset(preset("openrouter-openai")),
      base_url: url,
      headers: [{ name: "X-Title", value, masked: "••••" }],
    };
    expect(headersKept(f, "https://openrouter.ai/api/v1")).toBe(url.startsWith("https://openrouter.ai"));
    expect(routeFormProblem(f, "https://openrouter.ai/api/v1")).toBe(want);
  });

  it.each([
    ["ok", "https://api.groq.com/openai/v1", ""],
    ["bad name", "https://x", "routes.badName"],
    ["", "https://x", "routes.badName"],
    ["ok", "ftp://x", "routes.badURL"],
    ["ok", "http://", "routes.badURL"],
  ])("form problem for name %j and URL %j", (name, url, want) => {
    expect(routeFormProblem({ ...formFromPreset(preset("groq")), name, base_url: url })).toBe(want);
  });
});

describe("the routes table", () => {
  const route = (name: string, protocols: string[], active = false): RouteInfo => ({
    name,
    kind: "anthropic",
    base_url: "u",
    auth: "key",
    has_key: true,
    provider: "p",
    protocols,
    active,
    openai_default: false,
    used_by: [],
  });
  const routes = [
    route("main", ["anthropic-messages"], true),
    route("backup", ["anthropic-messages"]),
    route("oa", ["openai-chat", "openai-responses"]),
    route("oa2", ["openai-chat", "openai-responses"]),
  ];

  it("marks the route the gateway state names as active, the one the list named no more", () => {
    const shown = withActiveRoute(routes, "backup");
    expect(shown.filter((r) => r.active).map((r) => r.name)).toEqual(["backup"]);
    expect(withActiveRoute(routes, undefined)).toBe(routes);
  });

  it.each([
    ["main", ["backup"]],
    ["oa", ["oa2"]],
    ["nope", []],
  ])("offers %s's recovery only the routes that speak its protocols", (name, want) => {
    expect(fallbackCandidates(routes, name)).toEqual(want);
  });
});
