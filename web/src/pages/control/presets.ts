// The upstreams a new route can start from, and the route body a filled-in form becomes.
import { providerFor, type RouteBody, type RouteInfo } from "../../apis/control";

export interface RoutePreset {
  id: string;
  label: string;
  group: "anthropic" | "openai";
  kind: "anthropic" | "openrouter" | "openai";
  auth: "passthrough" | "key";
  api_key_env: string;
  base_url: string;
  headers?: Record<string, string>;
}

export const PROJECT_LINK = "https://github.com/zuvo-gateway/zuvo-gateway";

export const ROUTE_PRESETS: RoutePreset[] = [
  {
    id: "claude-login",
    label: "Claude login",
    group: "anthropic",
    kind: "anthropic",
    auth: "passthrough",
    api_key_env: "",
    base_url: "https://api.anthropic.com",
  },
  {
    id: "anthropic-key",
    label: "Anthropic API key",
    group: "anthropic",
    kind: "anthropic",
    auth: "key",
    api_key_env: "ANTHROPIC_API_KEY",
    base_url: "https://api.anthropic.com",
  },
  {
    id: "openrouter-anthropic",
    label: "OpenRouter",
    group: "anthropic",
    kind: "openrouter",
    auth: "key",
    api_key_env: "OPENROUTER_API_KEY",
    base_url: "https://openrouter.ai/api",
  },
  {
    id: "openrouter-openai",
    label: "OpenRouter",
    group: "openai",
    kind: "openai",
    auth: "key",
    api_key_env: "OPENROUTER_API_KEY",
    base_url: "https://openrouter.ai/api/v1",
    headers: { "HTTP-Referer": PROJECT_LINK, "X-Title": "ZUVO Gateway" },
  },
  { id: "openai-key", label: "OpenAI", group: "openai", kind: "openai", auth: "key", api_key_env: "OPENAI_API_KEY", base_url: "https://api.openai.com/v1" },
  { id: "groq", label: "Groq", group: "openai", kind: "openai", auth: "key", api_key_env: "GROQ_API_KEY", base_url: "https://api.groq.com/openai/v1" },
  {
    id: "together",
    label: "Together AI",
    group: "openai",
    kind: "openai",
    auth: "key",
    api_key_env: "TOGETHER_API_KEY",
    base_url: "https://api.together.xyz/v1",
  },
  { id: "deepseek", label: "DeepSeek", group: "openai", kind: "openai", auth: "key", api_key_env: "DEEPSEEK_API_KEY", base_url: "https://api.deepseek.com/v1" },
  { id: "mistral", label: "Mistral AI", group: "openai", kind: "openai", auth: "key", api_key_env: "MISTRAL_API_KEY", base_url: "https://api.mistral.ai/v1" },
  { id: "ollama", label: "Ollama", group: "openai", kind: "openai", auth: "passthrough", api_key_env: "", base_url: "http://127.0.0.1:11434/v1" },
  { id: "vllm", label: "vLLM", group: "openai", kind: "openai", auth: "passthrough", api_key_env: "", base_url: "http://127.0.0.1:8000/v1" },
  { id: "lmstudio", label: "LM Studio", group: "openai", kind: "openai", auth: "passthrough", api_key_env: "", base_url: "http://127.0.0.1:1234/v1" },
];

// What the route form edits. The key itself is write-only: the gateway never shows it back.
export interface RouteForm {
  name: string;
  kind: string;
  base_url: string;
  auth: string;
  model: string;
  api_key: string;
  api_key_env: string;
  clear_key: boolean;
  description: string;
  // `masked` holds what the gateway shows of a stored value. A stored row left empty is sent with
  // that masked text, which keeps the stored value (while the base URL stays); a new row left
  // empty is not sent; a row removed removes the header.
  headers: { name: string; value: string; masked?: string }[];
}

// A suggested name for a preset's route that no existing route has taken.
export function suggestName(p: RoutePreset, taken: readonly string[]): string {
  const base = p.id;
  if (!taken.includes(base)) return base;
  for (let i = 2; ; i++) if (!taken.includes(`${base}-${i}`)) return `${base}-${i}`;
}

export function formFromPreset(p: RoutePreset, taken: readonly string[] = []): RouteForm {
  return {
    name: suggestName(p, taken),
    kind: p.kind,
    base_url: p.base_url,
    auth: p.auth,
    model: "",
    api_key: "",
    api_key_env: p.api_key_env,
    clear_key: false,
    description: "",
    headers: Object.entries(p.headers ?? {}).map(([name, value]) => ({ name, value })),
  };
}

// An existing route in the form. Header values come back masked: the rows keep the names and
// show the masked text; a row not typed in is sent back masked, which keeps the stored value.
export function formFromRoute(r: RouteInfo): RouteForm {
  return {
    name: r.name,
    kind: r.kind,
    base_url: r.base_url,
    auth: r.auth,
    model: r.model ?? "",
    api_key: "",
    api_key_env: r.api_key_env ?? "",
    clear_key: false,
    description: r.description ?? "",
    headers: Object.entries(r.headers ?? {}).map(([name, masked]) => ({ name, value: "", masked })),
  };
}

export const ROUTE_NAME = /^[A-Za-z0-9._-]{1,64}$/;

// The body the gateway expects, from the routes page and the flow's route node alike; key fields
// are sent only where the route holds a key. `listed` is the edited route as listed: its provider
// goes back (a save without one would drop a provider set by hand) unless the base URL changed.
export function routeBody(f: RouteForm, listed?: RouteInfo): RouteBody {
  const body: RouteBody = { kind: f.kind, base_url: f.base_url.trim(), auth: f.auth };
  if (f.model.trim()) body.model = f.model.trim();
  if (f.description.trim()) body.description = f.description.trim();
  if (f.auth === "key") {
    if (f.api_key.trim()) body.api_key = f.api_key.trim();
    if (f.api_key_env.trim()) body.api_key_env = f.api_key_env.trim();
    if (f.clear_key && !f.api_key.trim()) body.clear_key = true;
  }
  // Every row shown, on every save: the gateway stores exactly these, so a header missing here
  // is removed. A stored value not typed anew goes back as it is shown, masked. A row added and
  // left without a value is no header: sent empty, it would replace the client's own.
  const headers: Record<string, string> = {};
  for (const h of f.headers) {
    const value = h.value.trim() || (h.masked ?? "");
    if (!h.name.trim() || (!value && h.masked === undefined)) continue;
    headers[h.name.trim()] = value;
  }
  body.headers = headers;
  if (listed) body.provider = providerFor({ provider: listed.provider, base_url: body.base_url }, listed);
  return body;
}

function sameURL(a: string, b: string): boolean {
  return a.trim().replace(/\/+$/, "") === b.trim().replace(/\/+$/, "");
}

// Whether a stored header left empty keeps its value: only while the base URL stays.
export function headersKept(f: RouteForm, storedURL: string): boolean {
  return sameURL(f.base_url, storedURL);
}

// The first problem of a form, as a text key, or "" when it can be saved. `storedURL` is the
// edited route's base URL ("" for a new route).
export function routeFormProblem(f: RouteForm, storedURL = ""): string {
  if (!ROUTE_NAME.test(f.name)) return "routes.badName";
  if (!/^https?:\/\/[^/\s]+/i.test(f.base_url.trim())) return "routes.badURL";
  if (!headersKept(f, storedURL) && f.headers.some((h) => h.masked !== undefined && h.name.trim() && !h.value.trim())) {
    return "routes.retypeHeaders";
  }
  // Names that differ only in letter case are one header: the gateway refuses them, and the
  // same name twice would reach it as one row.
  const names = f.headers.map((h) => h.name.trim().toLowerCase()).filter((n) => n);
  if (new Set(names).size < names.length) return "routes.headerTwice";
  return "";
}

// The routes as the table shows them: the active one is the one the gateway state names, so a
// switch from the top bar moves the badge (and what may be deleted) without a reload.
export function withActiveRoute(routes: RouteInfo[], active: string | undefined): RouteInfo[] {
  if (active === undefined) return routes;
  return routes.map((r) => (r.active === (r.name === active) ? r : { ...r, active: r.name === active }));
}

// The routes a route's recovery may fall back to: the others that speak one of its protocols,
// since the gateway translates nothing between protocols.
export function fallbackCandidates(routes: RouteInfo[], name: string): string[] {
  const own = routes.find((r) => r.name === name);
  if (!own) return [];
  return routes.filter((r) => r.name !== name && r.protocols.some((p) => own.protocols.includes(p))).map((r) => r.name);
}
