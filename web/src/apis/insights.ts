// The traffic summaries of GET /api/insights, shared by the overview, savings and flow pages.
import { request } from "../api";
import { barStep, bucketize, localOffset, windowSpan, type Bucketed } from "../chart";
import type { Window } from "../prefs";
import { enforced } from "../traffic/readable";
import type { PruneSummary } from "../traffic/record";

// The sums a bucket and the window's totals both carry.
interface InsightSums {
  requests: number;
  errors: number;
  input_tokens: number;
  output_tokens: number;
  cache_read_input_tokens: number;
  cache_creation_input_tokens: number;
  saved_tokens: number;
  saved_usd: number;
  shadow_saved_tokens: number;
  shadow_saved_usd: number;
  est_cost_usd: number;
  epochs: number;
}
export interface InsightBucket extends InsightSums {
  t: string;
  latency_p50_ms: number;
  latency_p95_ms: number;
}
export interface InsightGroup {
  name: string;
  label?: string;
  requests: number;
  errors: number;
  tokens: number;
  est_cost_usd: number;
}
export interface Insights {
  window: string;
  from: string;
  to: string;
  bucket_seconds: number;
  buckets: InsightBucket[];
  totals: InsightSums & {
    pruned_requests: number;
    cache_invalidations: number;
    conversations: number;
  };
  latency: { p50_ms: number; p95_ms: number; p99_ms: number; ttfb_p50_ms: number };
  by_route: InsightGroup[];
  by_model: InsightGroup[];
  by_client: InsightGroup[];
  by_protocol: InsightGroup[];
  by_key: InsightGroup[];
  selector?: InsightSelector;
  // Requests the log holds in the window when that is more than the summary counts: the
  // summary reads only the newest records the gateway keeps in memory.
  logged_requests?: number;
}
export interface InsightSelector {
  epochs: number;
  errors: number;
  avg_ms: number;
  p95_ms: number;
  last_epoch?: string;
  last_error?: string;
  last_error_at?: string;
}

// How many requests the window really holds, when the figures shown count fewer of them.
export function windowOutrun(d: Pick<Insights, "totals" | "logged_requests">): number | null {
  return d.logged_requests !== undefined && d.logged_requests > d.totals.requests ? d.logged_requests : null;
}

// The groups a card lists: the six largest by request count, or by what they cost (then by
// their tokens, for routes that bill nothing).
export function topGroups(rows: readonly InsightGroup[], by: "requests" | "usage", n = 6): InsightGroup[] {
  const key = (g: InsightGroup) => (by === "usage" ? [g.est_cost_usd, g.tokens] : [g.requests, 0]);
  return [...rows]
    .sort((a, b) => {
      const [a1, a2] = key(a);
      const [b1, b2] = key(b);
      return b1! - a1! || b2! - a2!;
    })
    .slice(0, n);
}

export const insights = (window: string) => request<Insights>("GET", `/api/insights?window=${encodeURIComponent(window)}`);

export interface PruneFacts {
  ran: boolean; // the record went through pruning
  dropped: number;
  saved: number; // tokens saved in the body sent
  shadow: number; // tokens pruning would have saved (shadow mode)
}

function count(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

// The pruning summary of a record. A saving counts as sent when it was applied, or in enforce
// mode without a warning; otherwise as shadow, as the insights count it.
export function pruneOf(r: { stages?: Record<string, unknown> }): PruneFacts {
  let s = r.stages?.prune;
  if (typeof s === "string") {
    try {
      s = JSON.parse(s);
    } catch {
      s = undefined;
    }
  }
  if (!s || typeof s !== "object" || Array.isArray(s)) return { ran: false, dropped: 0, saved: 0, shadow: 0 };
  const p = s as Record<string, unknown>;
  const saved = Math.max(0, count(p.saved_tokens));
  const sent = enforced(p as PruneSummary);
  return { ran: true, dropped: count(p.dropped), saved: sent ? saved : 0, shadow: sent ? 0 : saved };
}

// What the time charts read of a request record.
export interface ChartRecord {
  time?: string;
  status?: number;
  error?: string;
  est_cost_usd?: number;
  usage?: { input_tokens?: number; output_tokens?: number; cache_read_input_tokens?: number; cache_creation_input_tokens?: number };
  stages?: Record<string, unknown>;
}

export interface TrafficBuckets {
  requests: Bucketed; // [succeeded, failed]
  input: Bucketed; // [fresh, cache read, cache write] input tokens
  cost: Bucketed; // [estimated US dollars]
  saved: Bucketed; // [tokens saved, tokens shadow mode would have saved]
}

function timeOf(r: ChartRecord): number | null {
  const t = r.time ? Date.parse(r.time) : NaN;
  return Number.isNaN(t) ? null : t;
}

// The charts' bars over a window, from the records the page holds (the same newest ones the
// insights summarise), in bars of a length that fits the window rather than the summary's
// coarser buckets: a burst of traffic keeps its shape.
export function trafficBuckets(records: readonly ChartRecord[], win: Window, now: number, offset = localOffset(now)): TrafficBuckets {
  const { from, to } = windowSpan(win, now, records.map(timeOf));
  const step = barStep(to - from);
  const by = (width: number, values: (r: ChartRecord) => number[]) => bucketize(records, timeOf, values, width, from, to, step, offset);
  return {
    requests: by(2, (r) => ((r.status ?? 0) >= 400 || r.error ? [0, 1] : [1, 0])),
    input: by(3, (r) => [count(r.usage?.input_tokens), count(r.usage?.cache_read_input_tokens), count(r.usage?.cache_creation_input_tokens)]),
    cost: by(1, (r) => [count(r.est_cost_usd)]),
    saved: by(2, (r) => {
      const p = pruneOf(r);
      return [p.saved, p.shadow];
    }),
  };
}
