// The decisions audit, statistics and settings of the admin API.
import { request } from "../api";
import type { Window } from "../prefs";
import type { DecisionQuestion } from "../traffic/record";

export interface DecisionClient {
  id?: string;
  name?: string;
  kind?: string;
}
export interface DecisionUsage {
  input_tokens?: number;
  output_tokens?: number;
}
// A decision's question as its record holds it, with the outcome marked for it.
export interface ItemQuestion extends DecisionQuestion {
  outcome?: unknown;
  outcome_time?: string;
  correct?: boolean;
  matched: boolean;
}
export interface MirrorQuestion {
  id: string;
  answer: string;
  confidence?: number;
  primary_answer: string;
  primary_confidence?: number;
  agree: boolean;
}
export interface MirrorResult {
  request_id: string;
  time: string;
  backend: string;
  model: string;
  status: number;
  error?: string;
  duration_ms: number;
  forward_ms?: number;
  total_ms?: number;
  primary_backend: string;
  primary_model: string;
  primary_duration_ms: number;
  primary_forward_ms?: number;
  usage?: DecisionUsage;
  est_cost_usd?: number;
  questions: MirrorQuestion[];
  compared: number;
  agreed: number;
}
export interface DecisionItem {
  request_id: string;
  time: string;
  source: string;
  parent_id?: string;
  backend: string;
  provider?: string;
  model?: string;
  client_model?: string;
  client?: DecisionClient;
  key_id?: string;
  key_name?: string;
  conversation_id?: string;
  status: number;
  error?: string;
  duration_ms: number;
  ttfb_ms: number;
  forward_ms?: number;
  total_ms?: number;
  think?: boolean;
  state_bytes: number;
  usage?: DecisionUsage;
  est_cost_usd: number;
  questions: ItemQuestion[];
  mirror?: MirrorResult;
}
export interface DecisionList {
  items: DecisionItem[];
  total: number;
  next_cursor?: string;
}
export interface Group {
  requests: number;
  errors: number;
  error_rate: number;
  p50_ms: number | null;
  p95_ms: number | null;
  forward_p50_ms: number | null;
  forward_p95_ms: number | null;
  input_tokens: number;
  output_tokens: number;
  est_cost_usd: number;
}
export interface Agreement {
  compared: number;
  agreed: number;
  agreement_rate: number | null;
}
export interface MirrorGroup extends Agreement {
  calls: number;
  errors: number;
  primary_p50_ms: number | null;
  mirror_p50_ms: number | null;
  primary_p95_ms: number | null;
  mirror_p95_ms: number | null;
}
export interface Bin {
  lo: number;
  hi: number;
  n: number;
  mean_confidence?: number;
  accuracy?: number;
}
export interface QuestionStats {
  count: number;
  types: Record<string, number>;
  answers: Record<string, number>;
  confidence_histogram: number[];
  mean_confidence: number | null;
  outcomes: number;
  correct: number;
  accuracy: number | null;
  ece: number | null;
  bins: Bin[];
  mirror: Agreement;
}
export interface DecisionStats {
  total: Group;
  by_backend: Record<string, Group>;
  by_model: Record<string, Group>;
  by_source: Record<string, Group>;
  questions: Record<string, QuestionStats>;
  confidence_histogram: number[];
  mirror: MirrorGroup & { by_backend: Record<string, MirrorGroup>; skipped: number; save_failed: number };
  internal: { logged: number; dropped: number; failed: number };
}

export interface BackendView {
  name: string;
  base_url: string;
  auth: string;
  token_env?: string;
  has_token: boolean;
  provider: string;
  implicit?: boolean;
}
export interface Mirror {
  backend: string;
  sample_rate: number;
  model?: string;
}
export interface DecisionSettings {
  backends: BackendView[];
  default_backend: string;
  models: Record<string, string>;
  mirror: Mirror | null;
  log_internal: boolean;
  error?: string;
}
// What PUT /api/decisions/settings takes: the configured backends (the implicit one is never
// sent); a blank token keeps the stored one unless clear_token is set.
export interface BackendInput {
  base_url: string;
  token?: string;
  token_env?: string;
  auth: string;
  provider?: string;
  clear_token?: boolean;
}
export interface DecisionSettingsInput {
  backends: Record<string, BackendInput>;
  default_backend: string;
  models: Record<string, string>;
  mirror?: Mirror | null;
  log_internal: boolean;
}

// The GET view of the decision settings turned into the body its PUT takes.
export function decisionsInput(v: DecisionSettings): DecisionSettingsInput {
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

// Whose decision calls a page looks at: the clients' own calls, or the gateway's own calls
// made by pruning or by routing rules.
export const SOURCES = ["client", "prune", "router"] as const;
export type Source = (typeof SOURCES)[number];

// The fragment's `src` names the gateway's own callers; anything else means the clients.
export function sourceOf(src: string | null): Source {
  return src === "prune" || src === "router" ? src : "client";
}

// The audit's optional conditions, as the fragment's query keeps them (the API's own names).
export const FILTER_KEYS = ["question", "model", "backend", "client", "key", "answer", "status", "outcome", "below"] as const;
export type FilterKey = (typeof FILTER_KEYS)[number];

export interface DecisionFilter {
  window: Window;
  source: Source;
  extra?: Partial<Record<FilterKey, string>>;
}

// The filter as the API's query: the window as `since` ("all" sets no bound), the source, the
// non-blank extra conditions (trimmed), then limit and cursor when given.
export function filterQuery(f: DecisionFilter, page?: { limit?: number; cursor?: string }): string {
  const q = new URLSearchParams();
  if (f.window !== "all") q.set("since", f.window);
  q.set("source", f.source);
  for (const k of FILTER_KEYS) {
    const v = f.extra?.[k]?.trim();
    if (v) q.set(k, v);
  }
  if (page?.limit) q.set("limit", String(page.limit));
  if (page?.cursor) q.set("cursor", page.cursor);
  return q.toString();
}

// The same filter over every source, for a breakdown by source.
export function allSourcesQuery(f: DecisionFilter): string {
  const q = new URLSearchParams(filterQuery(f));
  q.delete("source");
  return q.toString();
}

// The download link of the same filter; export has no paging.
export function exportHref(f: DecisionFilter, format: "csv" | "jsonl"): string {
  const q = filterQuery(f);
  return `/api/decisions/export?${q}${q ? "&" : ""}format=${format}`;
}

export const decisionsApi = {
  list: (f: DecisionFilter, limit: number, cursor?: string) => request<DecisionList>("GET", `/api/decisions?${filterQuery(f, { limit, cursor })}`),
  stats: (f: DecisionFilter) => request<DecisionStats>("GET", `/api/decisions/stats?${filterQuery(f)}`),
  statsAllSources: (f: DecisionFilter) => request<DecisionStats>("GET", `/api/decisions/stats?${allSourcesQuery(f)}`),
  outcome: (id: string, question: string, outcome: unknown) =>
    request<DecisionItem>("POST", `/api/decisions/${encodeURIComponent(id)}/outcome`, { question, outcome }),
  settings: () => request<DecisionSettings>("GET", "/api/decisions/settings"),
  saveSettings: (s: DecisionSettingsInput) => request<DecisionSettings>("PUT", "/api/decisions/settings", s),
};
