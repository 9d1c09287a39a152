// The overview's summaries beside insights: recovery over 30 days, storage.
import { request } from "../api";

export { insights, type InsightBucket, type InsightGroup, type Insights } from "./insights";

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

export const resilienceStats = (days = 30) => request<ResilienceStats>("GET", `/api/resilience/stats?days=${days}`);
export const storage = () => request<StorageView>("GET", "/api/storage");
