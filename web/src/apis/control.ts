// Calls of the routes, routing and settings pages.
import { request } from "../api";

const enc = encodeURIComponent;

export interface RouteInfo {
  name: string;
  kind: string;
  base_url: string;
  auth: string;
  model?: string;
  api_key_env?: string;
  has_key: boolean;
  headers?: Record<string, string>; // values masked by the gateway
  provider: string;
  protocols: string[];
  description?: string;
  active: boolean;
  openai_default: boolean;
  used_by: string[];
}

// The body of PUT /api/router/routes/{name}. An empty api_key keeps the stored key while the
// base URL stays the same; clear_key drops it.
export interface RouteBody {
  kind: string;
  base_url: string;
  auth: string;
  model?: string;
  api_key?: string;
  api_key_env?: string;
  clear_key?: boolean;
  description?: string;
  headers?: Record<string, string>;
  provider?: string;
}
export interface Alias {
  name: string;
  route: string;
  model?: string;
  description?: string;
  protocols?: string[];
  provider?: string;
}

export interface Target {
  route?: string;
  model?: string;
  alias?: string;
  next_rule?: boolean;
}

export interface RuleWhen {
  model?: string;
  protocol?: string;
  min_context_tokens?: number;
  max_context_tokens?: number;
  has_tools?: boolean;
  has_images?: boolean;
  has_thinking?: boolean;
  background?: boolean;
  max_tokens_lte?: number;
  headers?: { name: string; equals?: string; contains?: string }[];
  conversation?: string;
}

export interface Branch {
  label?: string;
  when: { equals?: string; in?: string[]; op?: string; value?: number; min?: number; max?: number };
  then: Target;
}

export interface Rule {
  name: string;
  enabled: boolean;
  kind?: string;
  route?: string;
  candidates?: string[];
  timeout_ms?: number;
  min_confidence?: number;
  override_sticky?: boolean;
  when: RuleWhen;
  question?: { type: string; instructions: string; criteria?: Record<string, string> | string[] | null };
  inputs?: { facts?: string[]; goal_turns?: number; headers?: string[] };
  backend?: string;
  backend_model?: string;
  branches?: Branch[];
  else?: Target;
  evaluate?: string;
  context_over_tokens?: number;
}

export interface RulesDoc {
  sticky: boolean;
  ttl_hours: number;
  background_bypass: boolean;
  rules: Rule[];
}

export interface RuleTemplate {
  id: string;
  title: string;
  description: string;
  rule: Rule;
  slots: { branch: number; label: string; hint: string }[];
}

export interface Check {
  field?: string;
  ok?: boolean;
  [k: string]: unknown;
}

export interface TraceEntry {
  index: number;
  name: string;
  kind: string;
  route?: string;
  result: string;
  reason?: string;
  checks?: Check[];
  decision?: Record<string, unknown>;
}

export interface Pin {
  conversation_id: string;
  route: string;
  model?: string;
  rule?: string;
  reason?: string;
  created?: string;
  last_seen?: string;
  [k: string]: unknown;
}

export interface DryRunResult {
  request_id: string;
  decision: { route?: string; model?: string; reason?: string; source?: string; [k: string]: unknown };
  ok: boolean;
  source: string;
  sticky_action: string;
  sticky?: Pin;
  facts: Record<string, unknown>;
  trace: TraceEntry[];
  notes?: string[];
  effective_route: string;
  ignore_sticky: boolean;
  logged: { route: string; route_reason?: string };
}

export interface RuleTestResult {
  rule: string;
  input: string;
  request_id?: string;
  protocol: string;
  facts: Record<string, unknown>;
  conditions: Check[];
  conditions_ok: boolean;
  decision: { outcome?: string; error?: string; [k: string]: unknown };
  route?: string;
  model?: string;
  reason: string;
  notes?: string[];
}

export interface SelectorView {
  backend: string;
  base_url?: string;
  model?: string;
  token_env?: string;
  has_token?: boolean;
  [k: string]: unknown;
}

export interface SelectorBody {
  backend: string;
  base_url: string;
  model: string;
  token?: string;
  token_env?: string;
  clear_token?: boolean;
}

export interface SelectorTestResult {
  ok: boolean;
  error?: string;
  result?: Record<string, unknown>;
}

// A recovery policy, or any subset of it in an override.
export interface Policy {
  enabled?: boolean;
  max_attempts?: number;
  time_budget_ms?: number;
  backoff?: { base_ms?: number; max_ms?: number; jitter?: number; retries?: number };
  max_tokens_guard?: { enabled?: boolean; fill_missing?: string; default_max_tokens?: number; clamp?: boolean; safety_margin_tokens?: number };
  emergency_prune?: { enabled?: boolean; keep_threshold?: number };
  ignore_provider?: boolean;
}

export interface Override extends Policy {
  fallbacks?: string[];
  context_window?: number;
  max_output_tokens?: number;
}

export interface ResilienceSettings extends Policy {
  openrouter_catalog?: boolean;
  catalog_ttl_hours?: number;
  models?: Record<string, { context_window?: number; max_output_tokens?: number }>;
  routes?: Record<string, Override>;
  aliases?: Record<string, Override>;
}

export interface ResilienceView {
  settings: ResilienceSettings;
  defaults: ResilienceSettings;
  effective: { routes: Record<string, Override>; aliases: Record<string, Override> };
  catalog: CatalogStatus;
  classes: string[];
  actions: string[];
  builtin_as_of: string;
}

export interface LimitsView {
  model: string;
  route?: string;
  alias?: string;
  limits: { context_window?: number; max_output_tokens?: number; source?: string };
  known: boolean;
}

export interface CatalogStatus {
  url?: string;
  models?: number;
  fetched_at?: string | null;
  stale?: boolean;
  last_error?: string;
  learned?: number;
  [k: string]: unknown;
}

export interface StorageSettings {
  detail_max_age: string;
  summary_max_age: string;
  max_total_bytes: number;
  bodies: string;
  conversation_ttl: string;
  [k: string]: unknown;
}

export interface PurgeReport {
  dry_run: boolean;
  details: { id: string; time?: string; reason: string; bytes: number }[];
  details_deleted: number;
  details_by_age: number;
  details_by_size: number;
  detail_bytes: number;
  pinned_kept: number;
  blobs_deleted: number;
  blob_bytes: number;
  blobs_pending: number;
  index_files_deleted: string[] | null;
  index_bytes: number;
  temp_files_deleted: number;
  total_bytes_before: number;
  total_bytes_after: number;
  over_limit: boolean;
  warnings?: string[];
  [k: string]: unknown;
}

// One run of the storage janitor: idle conversations expired and the retention purge.
export interface JanitorReport {
  time?: string;
  duration_ms?: number;
  dry_run: boolean;
  trigger?: string;
  conversations_active?: number;
  conversations_expired?: number;
  expired_ids?: string[];
  pinned_requests?: number;
  purge: PurgeReport;
  [k: string]: unknown;
}

export interface StorageView {
  [k: string]: unknown;
  bytes: { total: number; managed_total: number; records: number; blobs: number; index: number; [part: string]: number };
  counts: { records: number; blobs: number; tombstones: number; [kind: string]: number };
  oldest_record: string | null;
  newest_record: string | null;
  total_ratio: number;
  settings: StorageSettings;
  pinned?: { conversations: number; requests: number };
  last_janitor_run?: Record<string, unknown> | null;
  janitor_interval_seconds?: number;
}

export interface AdaptersView {
  openai_base_url: string;
  chatgpt_base_url: string;
  [k: string]: unknown;
}

export const control = {
  routes: () => request<RouteInfo[]>("GET", "/api/router/routes"),
  putRoute: (name: string, body: RouteBody) => request<RouteInfo[]>("PUT", `/api/router/routes/${enc(name)}`, body),
  deleteRoute: (name: string) => request<RouteInfo[]>("DELETE", `/api/router/routes/${enc(name)}`),
  setOpenAIDefault: (name: string) => request<RouteInfo[]>("PUT", "/api/router/openai-default", { name }),
  aliases: () => request<Alias[]>("GET", "/api/router/aliases"),
  putAliases: (list: Alias[]) => request<Alias[]>("PUT", "/api/router/aliases", list),
  rules: () => request<RulesDoc>("GET", "/api/router/rules"),
  putRules: (doc: RulesDoc) => request<RulesDoc>("PUT", "/api/router/rules", doc),
  testRule: (body: { rule: Rule; request_id?: string; text?: string; protocol?: string }) => request<RuleTestResult>("POST", "/api/router/rules/test", body),
  templates: () => request<RuleTemplate[]>("GET", "/api/router/rule-templates"),
  dryRun: (request_id: string, ignore_sticky: boolean) => request<DryRunResult>("POST", "/api/router/dryrun", { request_id, ignore_sticky }),
  conversations: () => request<Pin[]>("GET", "/api/router/conversations"),
  clearConversations: () => request<{ removed: number }>("DELETE", "/api/router/conversations"),
  deleteConversation: (id: string) => request("DELETE", `/api/router/conversations/${enc(id)}`),

  selectorPresets: () => request<SelectorView[]>("GET", "/api/selector/presets"),
  setSelector: (body: SelectorBody) => request<SelectorView>("PUT", "/api/selector", body),
  testSelector: () => request<SelectorTestResult>("POST", "/api/selector/test"),

  resilience: () => request<ResilienceView>("GET", "/api/resilience/settings"),
  patchResilience: (patch: Record<string, unknown>) => request<ResilienceView>("PUT", "/api/resilience/settings", patch),
  limits: (q: { model: string; route?: string; alias?: string }) => request<LimitsView>("GET", "/api/resilience/limits?" + limitsQuery(q)),
  refreshCatalog: () => request<CatalogStatus>("POST", "/api/resilience/catalog/refresh"),

  storage: () => request<StorageView>("GET", "/api/storage"),
  storageSettings: () => request<StorageSettings>("GET", "/api/storage/settings"),
  putStorageSettings: (patch: Partial<StorageSettings>) => request<StorageSettings>("PUT", "/api/storage/settings", patch),
  purge: (dry_run: boolean) => request<JanitorReport>("POST", "/api/storage/purge", { dry_run }),

  adapters: () => request<AdaptersView>("GET", "/api/adapters"),
  putAdapters: (body: Partial<AdaptersView>) => request<AdaptersView>("PUT", "/api/adapters", body),
};

// Only the non-empty ones of model, route and alias go into the query.
export function limitsQuery(q: { model: string; route?: string; alias?: string }): string {
  const p = new URLSearchParams();
  for (const k of ["model", "route", "alias"] as const) {
    const v = q[k]?.trim();
    if (v) p.set(k, v);
  }
  return p.toString();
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
