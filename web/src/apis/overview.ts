// The overview's summaries: insights over a window, recovery over 30 days, storage.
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
  };
  latency: { p50_ms: number; p95_ms: number; p99_ms: number; ttfb_p50_ms: number };
  by_route: InsightGroup[];
  by_model: InsightGroup[];
  by_client: InsightGroup[];
  by_protocol: InsightGroup[];
  by_key: InsightGroup[];
}
export interface ResilienceStats {
  days: number;
  requests: number;
  engaged: number;
  first_attempt_failed: number;
  retried: number;
  recovered: number;
  failed_after_retry: number;
  recovery_rate: number;
  fallbacks: number;
  guard: { filled_missing: number; above_max_output: number; exceeds_context_window: number };
}
export interface StorageView {
  bytes: { total: number; managed_total: number; records: number; blobs: number; index: number };
  counts: { records: number; blobs: number; tombstones: number };
  oldest_record: string | null;
  newest_record: string | null;
  total_ratio: number;
  settings: { detail_max_age: string; summary_max_age: string; max_total_bytes: number; bodies: string };
}

export const insights = (window: string) => request<Insights>("GET", `/api/insights?window=${encodeURIComponent(window)}`);
export const resilienceStats = (days = 30) => request<ResilienceStats>("GET", `/api/resilience/stats?days=${days}`);
export const storage = () => request<StorageView>("GET", "/api/storage");
