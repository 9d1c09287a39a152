// The traffic summaries of GET /api/insights, shared by the overview, savings and flow pages.
import { request } from "../api";

export interface InsightBucket {
  t: string;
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
  latency_p50_ms: number;
  latency_p95_ms: number;
  epochs: number;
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
  totals: {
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
    pruned_requests: number;
    cache_invalidations: number;
    conversations: number;
    epochs: number;
  };
  latency: { p50_ms: number; p95_ms: number; p99_ms: number; ttfb_p50_ms: number };
  by_route: InsightGroup[];
  by_model: InsightGroup[];
  by_client: InsightGroup[];
  by_protocol: InsightGroup[];
  by_key: InsightGroup[];
}

export const insights = (window: string) => request<Insights>("GET", `/api/insights?window=${encodeURIComponent(window)}`);
