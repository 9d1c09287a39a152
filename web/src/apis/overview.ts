// The overview's summaries beside insights: recovery over 30 days.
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
export const resilienceStats = (days = 30) => request<ResilienceStats>("GET", `/api/resilience/stats?days=${days}`);
