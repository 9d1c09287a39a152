// The calls the flow page makes beyond the shared gateway ones: the settings each node stands for,
// their saves, the rule and selector tests, and the traffic summaries it replays.
import { request } from "../api";
import { insights } from "./insights";

export type { InsightBucket, Insights } from "./insights";

const enc = encodeURIComponent;

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type JsonObject = { [k: string]: Json };


export interface BackendView {
  name: string;
  base_url?: string;
  auth?: string;
  token_env?: string;
  has_token?: boolean;
  provider?: string;
  implicit?: boolean;
}
export interface MirrorView {
  backend: string;
  sample_rate: number;
  model?: string;
}
export interface DecisionsSettings {
  backends: BackendView[];
  default_backend: string;
  models: Record<string, string>;
  mirror: MirrorView | null;
  log_internal: boolean;
  error?: string;
}
// What PUT /api/decisions/settings takes: the configured backends (the implicit one is never
// sent); a blank token keeps the stored one unless clear_token is set.
export interface BackendInput {
  base_url: string;
  auth: string;
  token_env?: string;
  token?: string;
  provider?: string;
  clear_token?: boolean;
}
export interface DecisionsInput {
  backends: Record<string, BackendInput>;
  default_backend: string;
  models: Record<string, string>;
  mirror: MirrorView | null;
  log_internal: boolean;
}

export interface PruneConfig {
  settings: JsonObject;
  effective: JsonObject;
}
export interface RecallSettings {
  enabled: boolean;
  max_bytes: number;
  mcp_path?: string;
  tool?: string;
}
export interface RecallEvent {
  time: string;
  conversation_id?: string;
  req: string;
  key: string;
  tool?: string;
  tokens: number;
  bytes: number;
  ok: boolean;
  error?: string;
  client?: string;
}
export interface ResilienceView {
  settings: JsonObject;
  defaults: JsonObject;
  [k: string]: unknown;
}
export interface RouterRoute {
  name: string;
  kind: string;
  base_url: string;
  auth: string;
  model?: string;
  api_key_env?: string;
  has_key?: boolean;
  headers?: Record<string, string>;
  provider?: string;
  description?: string;
  protocols?: string[];
  active?: boolean;
  openai_default?: boolean;
}
export interface RouteInput {
  kind: string;
  base_url: string;
  auth: string;
  model: string;
  api_key?: string;
  api_key_env: string;
  clear_key?: boolean;
  description: string;
  headers: Record<string, string>;
  provider: string;
}
export interface Alias {
  name: string;
  route: string;
  model?: string;
  description?: string;
}
export interface RouterRules {
  sticky: boolean;
  ttl_hours: number;
  background_bypass: boolean;
  rules: JsonObject[];
}
export interface RuleTestResult {
  rule: string;
  input: string;
  protocol: string;
  conditions_ok: boolean;
  route?: string;
  model?: string;
  reason: string;
  notes?: string[];
  decision?: { outcome?: string; error?: string; choice?: string; label?: string };
  [k: string]: unknown;
}
export interface SelectorTestResult {
  ok: boolean;
  error?: string;
  result?: unknown;
}

export const flowApi = {
  insights,
  decisionsSettings: () => request<DecisionsSettings>("GET", "/api/decisions/settings"),
  saveDecisionsSettings: (s: DecisionsInput) => request<DecisionsSettings>("PUT", "/api/decisions/settings", s),
  pruneConfig: () => request<PruneConfig>("GET", "/api/prune/config"),
  savePruneConfig: (s: JsonObject) => request<PruneConfig>("PUT", "/api/prune/config", s),
  recallSettings: () => request<RecallSettings>("GET", "/api/recall/settings"),
  saveRecallSettings: (s: { enabled: boolean; max_bytes: number }) => request<RecallSettings>("PUT", "/api/recall/settings", s),
  recallEvents: (limit: number) => request<RecallEvent[] | null>("GET", `/api/recall/events?limit=${enc(String(limit))}`),
  resilienceSettings: () => request<ResilienceView>("GET", "/api/resilience/settings"),
  saveResilienceSettings: (patch: JsonObject) => request<ResilienceView>("PUT", "/api/resilience/settings", patch),
  aliases: () => request<Alias[] | null>("GET", "/api/router/aliases"),
  saveAliases: (a: Alias[]) => request<Alias[] | null>("PUT", "/api/router/aliases", a),
  routes: () => request<RouterRoute[] | null>("GET", "/api/router/routes"),
  saveRoute: (name: string, r: RouteInput) => request("PUT", `/api/router/routes/${enc(name)}`, r),
  rules: () => request<RouterRules>("GET", "/api/router/rules"),
  saveRules: (r: RouterRules) => request<RouterRules>("PUT", "/api/router/rules", r),
  testRule: (rule: JsonObject, input: { text?: string; request_id?: string }) =>
    request<RuleTestResult>("POST", "/api/router/rules/test", { rule, ...input }),
  testSelector: () => request<SelectorTestResult>("POST", "/api/selector/test"),
};

// The GET view of the decision settings turned into the body its PUT takes.
export function decisionsInput(v: DecisionsSettings): DecisionsInput {
  const backends: Record<string, BackendInput> = {};
  for (const b of v.backends ?? []) {
    if (b.implicit) continue;
    backends[b.name] = { base_url: b.base_url ?? "", auth: b.auth || "key", token_env: b.token_env ?? "", provider: b.provider ?? "" };
  }
  return {
    backends,
    default_backend: v.default_backend || "economy",
    models: { ...(v.models ?? {}) },
    mirror: v.mirror ? { ...v.mirror } : null,
    log_internal: !!v.log_internal,
  };
}

// A route as listed turned into the body its PUT takes (the key stays unless replaced).
export function routeInput(r: RouterRoute): RouteInput {
  return {
    kind: r.kind,
    base_url: r.base_url ?? "",
    auth: r.auth ?? "key",
    model: r.model ?? "",
    api_key_env: r.api_key_env ?? "",
    description: r.description ?? "",
    headers: { ...(r.headers ?? {}) },
    provider: r.provider ?? "",
  };
}

// The members an alias is saved with; the listing adds what the gateway derives (protocols,
// provider), which the save refuses.
export function aliasInput(a: Alias): Alias {
  const out: Alias = { name: a.name.trim(), route: a.route };
  if (a.model?.trim()) out.model = a.model.trim();
  if (a.description?.trim()) out.description = a.description.trim();
  return out;
}

// The listings show the provider the gateway derives from the base URL when none is set. Sent
// back unchanged after the URL changed, it would pin the old one: leave it to be derived again.
export function providerFor(edited: { provider?: string; base_url: string }, listed?: { provider?: string; base_url?: string }): string {
  const p = edited.provider?.trim() ?? "";
  if (listed && p === (listed.provider ?? "") && edited.base_url.trim() !== (listed.base_url ?? "")) return "";
  return p;
}
