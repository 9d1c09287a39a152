// Agents, recall, apps and keys: the Connect area's calls.
import { ApiError, request } from "../api";

const enc = encodeURIComponent;

export interface AgentSource {
  scope: string;
  path: string;
  exists: boolean;
  set: boolean;
  base_url?: string;
  gateway: boolean;
  error?: string;
}
export interface AgentAuth {
  mode: string;
  label: string;
  source?: string;
  keeps_subscription: boolean;
  note?: string;
}
export interface AgentStatus {
  name: string;
  title: string;
  installed: boolean;
  binary?: string;
  version?: string;
  config_path: string;
  config_exists: boolean;
  configured: boolean;
  effective: boolean;
  effective_source?: string;
  current?: string;
  sources?: AgentSource[];
  auth?: AgentAuth;
  changes?: string;
  try_command?: string;
  setup_command?: string;
  undo_command?: string;
  warnings?: string[];
  notes?: string[];
  error?: string;
}
export interface AgentResult {
  ok: boolean;
  message?: string;
  error?: string;
  agents: AgentStatus[];
}

export const agents = (project: string) => request<AgentStatus[]>("GET", "/api/agents" + (project ? "?project=" + enc(project) : ""));

// Setup and undo answer with the agents' state even when they refuse (409): such an answer
// counts, so the cards stay current and the refusal text is shown. Anything else fails with the
// body's error or the status number.
export async function changeAgent(name: string, undo: boolean, project: string): Promise<AgentResult> {
  let body: unknown;
  let status = 200;
  try {
    body = await request("POST", `/api/agents/${enc(name)}/${undo ? "undo" : "setup"}`, { confirm: true, project });
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    ({ body, status } = e);
  }
  const obj = body && typeof body === "object" && !Array.isArray(body) ? (body as Record<string, unknown>) : null;
  if (obj && Array.isArray(obj.agents)) return obj as unknown as AgentResult;
  const err = obj && typeof obj.error === "string" && obj.error ? obj.error : String(status);
  throw new ApiError(err, status, body);
}

export interface RecallSettings {
  enabled: boolean;
  max_bytes: number;
  mcp_path: string;
  tool: string;
}
export interface RecallStats {
  total: number;
  ok: number;
  errors: number;
  by_error: Record<string, number>;
  tokens_restored: number;
  conversations: number;
  last?: string;
  top_keys: { key: string; tool?: string; count: number }[];
  top_tools: { tool: string; count: number }[];
}
export interface RecallEvent {
  time: string;
  conversation_id?: string;
  req: string;
  key: string;
  block_key?: string;
  tool_use_id?: string;
  tool?: string;
  kind?: string;
  tokens: number;
  bytes: number;
  truncated?: boolean;
  ok: boolean;
  error?: string;
  message?: string;
  client?: string;
}

export const recallSettings = () => request<RecallSettings>("GET", "/api/recall/settings");
export const saveRecallSettings = (s: { enabled: boolean; max_bytes: number }) => request<RecallSettings>("PUT", "/api/recall/settings", s);
export const recallStats = () => request<RecallStats>("GET", "/api/recall/stats");
export const recallEvents = (limit: number) => request<RecallEvent[]>("GET", `/api/recall/events?limit=${limit}`);

export interface KeyLimits {
  aliases: string[];
  routes: string[];
  rpm: number;
  tokens_per_day: number;
}
export interface KeyUsage {
  requests: number;
  errors: number;
  input_tokens: number;
  output_tokens: number;
  cache_read_input_tokens: number;
  cache_creation_input_tokens: number;
  est_cost_usd: number;
}
export interface GatewayKey {
  id: string;
  name: string;
  hint: string;
  created?: string;
  revoked?: string;
  last_used?: string;
  aliases: string[];
  routes: string[];
  rpm: number;
  tokens_per_day: number;
  usage: KeyUsage;
  today_tokens: number;
}
export interface Totals {
  requests: number;
  errors: number;
  est_tokens: number;
  input_tokens: number;
  output_tokens: number;
  cache_read_input_tokens: number;
  cache_creation_input_tokens: number;
  est_cost_usd: number;
}
export interface StatsView {
  by_key: Record<string, Totals>;
  by_route: Record<string, Totals>;
  total: Totals;
}

export const listKeys = () => request<GatewayKey[]>("GET", "/api/keys");
export const createKey = (name: string, limits: KeyLimits) =>
  request<{ key: string; view: GatewayKey; note?: string }>("POST", "/api/keys", { name, ...limits });
export const updateKey = (id: string, name: string, limits: KeyLimits) => request<GatewayKey>("PUT", `/api/keys/${enc(id)}`, { name, ...limits });
export const revokeKey = (id: string) => request("POST", `/api/keys/${enc(id)}/revoke`);
export const stats = () => request<StatsView>("GET", "/api/stats");
