// Pruning settings, statistics, feedback and replay, and the insights the savings chart uses.
import { request } from "../api";
import { insights } from "./insights";

export type { InsightBucket, Insights } from "./insights";

export interface Price {
  input: number;
  output: number;
  cache_read: number;
  cache_write: number;
}
// The stored section: only the members it sets.
export interface PruneSettings {
  enabled?: boolean;
  mode?: string;
  preset?: string;
  keep_errors?: boolean;
  keep_edits?: boolean;
  drop_superseded_reads?: boolean;
  keep_last_n_turns?: number;
  min_block_tokens?: number;
  always_keep_user_text?: boolean;
  keep_threshold?: number;
  criteria?: string;
  prune_tools?: boolean;
  prune_system?: boolean;
  prune_conversation_text?: boolean;
  goal_turns?: number;
  profile?: string;
  epoch_tokens?: number;
  floor_tokens?: number;
  selector_timeout_ms?: number;
  edit_tools?: string[];
  read_tools?: string[];
  prices?: Record<string, Price>;
  [k: string]: unknown;
}
export interface Effective {
  enabled: boolean;
  mode: string;
  preset: string;
  keep_errors: boolean;
  keep_edits: boolean;
  drop_superseded_reads: boolean;
  keep_last_n_turns: number;
  min_block_tokens: number;
  always_keep_user_text: boolean;
  keep_threshold: number;
  criteria: string;
  prune_tools: boolean;
  prune_system: boolean;
  prune_conversation_text: boolean;
  goal_turns: number;
  profile: string;
  epoch_tokens: number;
  floor_tokens: number;
  selector_timeout_ms: number;
  edit_tools: string[];
  read_tools: string[];
  prices: Record<string, Price>;
}
export interface Preset {
  name: string;
  description: string;
  keep_errors: boolean;
  keep_edits: boolean;
  drop_superseded_reads: boolean;
  keep_last_n_turns: number;
  min_block_tokens: number;
  always_keep_user_text: boolean;
  keep_threshold: number;
  epoch_tokens: number;
  floor_tokens: number;
}
export interface PruneConfig {
  settings: PruneSettings;
  effective: Effective;
  presets: Preset[];
  default_criteria: string;
  chat_criteria: string;
  default_prices: Record<string, Price>;
  prices_as_of: string;
  log_bodies: boolean;
}
export interface ModeTotals {
  requests: number;
  pruned: number;
  saved_tokens: number;
  saved_usd: number;
  cache_invalidations: number;
}
export interface PruneStats {
  requests: number;
  epochs: number;
  selector_errors: number;
  avg_selector_ms: number;
  enforce: ModeTotals;
  shadow: ModeTotals;
  feedback: number;
  recall_feedback: number;
  window: number;
}
export interface Feedback {
  id: string;
  time: string;
  request_id: string;
  conversation_id?: string;
  key: string;
  verdict: string;
  note?: string;
  source?: string;
  kind: string;
  role?: string;
  name?: string;
  what?: string;
  tokens: number;
  is_error?: boolean;
  preview: string;
  goal: string;
  recent_activity: string;
  decision: string;
  reason: string;
  score?: number;
}
export interface ReplayCase {
  id: string;
  request_id: string;
  key: string;
  verdict: string;
  decision: string;
  reason: string;
  score?: number;
  agrees: boolean;
  error?: string;
  then: string;
  then_agreed: boolean;
}
export interface ReplayReport {
  cases: ReplayCase[];
  agree: number;
  disagree: number;
  errors: number;
  fixed: number;
  broken: number;
  selector_ms: number;
}

// Recall-derived cases live in the recall log; the API refuses to delete them.
export function isRecallCase(f: Pick<Feedback, "id">): boolean {
  return f.id.startsWith("recall-");
}

const enc = encodeURIComponent;

export const savingsApi = {
  config: () => request<PruneConfig>("GET", "/api/prune/config"),
  saveConfig: (s: PruneSettings) => request<PruneConfig>("PUT", "/api/prune/config", s),
  stats: () => request<PruneStats>("GET", "/api/prune/stats"),
  feedback: () => request<Feedback[]>("GET", "/api/prune/feedback"),
  deleteFeedback: (id: string) => request("DELETE", `/api/prune/feedback/${enc(id)}`),
  replay: () => request<ReplayReport>("POST", "/api/prune/replay"),
  insights,
};
