// The parts of a request record the traffic pages read, beyond the shared summary fields.
import type { RequestRecord } from "../api";

export interface Usage {
  input_tokens?: number;
  output_tokens?: number;
  cache_read_input_tokens?: number;
  cache_creation_input_tokens?: number;
}
export interface AttemptChanges {
  max_tokens?: MaxTokensChange;
  emergency_prune?: { dropped: number; saved_tokens: number; tokens_before: number; tokens_after: number; keep_threshold: number };
  ignored_providers?: string[];
  cache_invalidated?: boolean;
}
export interface Attempt {
  n: number;
  route: string;
  provider?: string;
  upstream_provider?: string;
  model?: string;
  status: number;
  class?: string;
  message?: string;
  action?: string;
  action_detail?: string;
  duration_ms: number;
  wait_ms?: number;
  changes?: AttemptChanges;
}
export interface MaxTokensChange {
  field: string;
  from: number | null;
  to: number;
  reason: string;
  limit_source?: string;
  context_window?: number;
  max_output_tokens?: number;
  est_input_tokens?: number;
}
export interface DecisionQuestion {
  id: string;
  type: string;
  labels?: string[];
  answer?: string;
  choice?: string;
  score?: number;
  noul?: number;
  confidence?: number;
  top_prob?: number;
}
export interface DecisionsMeta {
  backend: string;
  source: string;
  parent_id?: string;
  think?: boolean;
  state_bytes: number;
  forward_ms?: number;
  total_ms?: number;
  questions: DecisionQuestion[];
}
export interface PruneSummary {
  mode?: string;
  profile?: string;
  applied?: boolean;
  epoch_ran?: boolean;
  candidates?: number;
  dropped?: number;
  new_drops?: number;
  est_tokens_before?: number;
  est_tokens_after?: number;
  saved_tokens?: number;
  est_cost_before?: number;
  est_cost_after?: number;
  cache_invalidating?: boolean;
  selector_ms?: number;
  selector_error?: string;
  warning?: string;
  emergency?: boolean;
}

export interface TrafficRecord extends RequestRecord {
  upstream?: string;
  key_id?: string;
  client?: { id?: string; name?: string; version?: string; kind?: string; key_name?: string };
  provider?: string;
  auth_mode?: string;
  stream?: boolean;
  ttfb_ms?: number;
  est_tokens?: number;
  by_kind?: Record<string, number>;
  usage?: Usage;
  route_reason?: string;
  stages?: Record<string, unknown>;
  stage_errors?: Record<string, string>;
  decisions?: DecisionsMeta;
  attempts?: Attempt[];
  retried?: boolean;
  recovered?: boolean;
  fallback_route?: string;
  primary_route?: string;
  error_class?: string;
  max_tokens_guard?: MaxTokensChange;
}

// The whole logged request: the record's members, then headers, x-ray, stage details, bodies.
export interface XrayBlock {
  key: string;
  kind: string;
  role?: string;
  msg: number;
  index: number;
  name?: string;
  labels?: string[];
  tool_use_id?: string;
  is_error?: boolean;
  chars: number;
  tokens: number;
  preview?: string;
  cached?: boolean;
}
export interface Xray {
  model?: string;
  stream?: boolean;
  max_tokens?: number;
  messages?: number;
  blocks?: XrayBlock[];
  tokens?: number;
  by_kind?: Record<string, number>;
}
export interface PruneBlock {
  key: string;
  id: string;
  ir_key: string;
  tool_use_id?: string;
  kind: string;
  role?: string;
  name?: string;
  what?: string;
  msg: number;
  is_error?: boolean;
  tokens: number;
  after: number;
  decision: string;
  reason: string;
  protected?: string;
  score?: number;
  preview?: string;
}
export interface PruneDetail extends PruneSummary {
  preset?: string;
  threshold?: number;
  epoch?: number;
  goal?: string;
  recent_activity?: string;
  protocol?: string;
  blocks?: PruneBlock[];
}
export interface Detail extends TrafficRecord {
  request_headers?: Record<string, string> | null;
  xray?: Xray;
  stage_details?: Record<string, unknown>;
  sent_body?: string;
  request_body?: string;
  response_body?: string;
}

export function pruneSummary(r: TrafficRecord): PruneSummary | null {
  const p = r.stages?.prune;
  return p && typeof p === "object" && !Array.isArray(p) ? (p as PruneSummary) : null;
}
