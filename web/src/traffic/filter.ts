// The traffic list's filters, kept in the fragment's query so a filtered view can be linked.
import { failed } from "../api";
import { pruneSummary, type TrafficRecord } from "./record";

export const FILTERS = ["route", "model", "client", "protocol", "key", "conv", "status", "res", "q"] as const;
export type FilterName = (typeof FILTERS)[number];
export const STATUSES = ["errors", "pruned"] as const;
export const RESOLUTIONS = ["recovered", "failed", "retried", "fallback", "guard"] as const;

export function protocolOf(r: TrafficRecord): string {
  return r.protocol || "anthropic-messages";
}

// Pruned: pruning dropped blocks from what was sent (or, in an emergency, from a retry).
export function pruned(r: TrafficRecord): boolean {
  const p = pruneSummary(r);
  if (p && (p.dropped ?? 0) > 0) return true;
  const e = r.stages?.prune_emergency as { dropped?: number } | undefined;
  return !!e && typeof e === "object" && (e.dropped ?? 0) > 0;
}

// How recovery dealt with a request: retried at all, retried and ended well, retried and still
// failed, served by a fallback route, or had its output limit changed by the guard.
export function resolution(r: TrafficRecord, res: string): boolean {
  switch (res) {
    case "recovered":
      return !!r.recovered;
    case "failed":
      return !!r.retried && !r.recovered;
    case "retried":
      return !!r.retried;
    case "fallback":
      return !!r.fallback_route;
    case "guard":
      return !!r.max_tokens_guard;
    default:
      return true;
  }
}

// The free text is searched in these fields, case-insensitively.
function haystack(r: TrafficRecord): string {
  return [r.id, r.route, r.model, r.client_model, r.alias, r.key_name, r.client?.name, r.path, r.conversation_id, r.error]
    .filter(Boolean)
    .join("\n")
    .toLowerCase();
}

export function matches(r: TrafficRecord, q: URLSearchParams): boolean {
  const want = (k: FilterName) => q.get(k) ?? "";
  const route = want("route");
  if (route && r.route !== route) return false;
  const model = want("model");
  if (model && r.model !== model && r.client_model !== model && r.alias !== model) return false;
  const client = want("client");
  // Links from the overview name a client by its id; the list's own menu by its name.
  if (client && r.client?.id !== client && r.client?.name !== client && !(client === "unknown" && !r.client?.id)) return false;
  const protocol = want("protocol");
  if (protocol && protocolOf(r) !== protocol) return false;
  const key = want("key");
  if (key && r.key_name !== key && r.key_id !== key) return false;
  const conv = want("conv");
  if (conv && r.conversation_id !== conv) return false;
  const status = want("status");
  if (status === "errors" && !failed(r)) return false;
  if (status === "pruned" && !pruned(r)) return false;
  const res = want("res");
  if (res && !resolution(r, res)) return false;
  const text = want("q").trim().toLowerCase();
  if (text && !haystack(r).includes(text)) return false;
  return true;
}

export function anyFilter(q: URLSearchParams): boolean {
  return FILTERS.some((f) => q.get(f));
}

// The query with one filter set (or removed when empty), keeping the others in their order.
export function withFilter(q: URLSearchParams, name: string, value: string): URLSearchParams {
  const out = new URLSearchParams(q);
  if (value) out.set(name, value);
  else out.delete(name);
  return out;
}

// The distinct values of a field, most frequent first, for the filter menus.
export function valuesOf(list: TrafficRecord[], get: (r: TrafficRecord) => string | undefined): string[] {
  const counts = new Map<string, number>();
  for (const r of list) {
    const v = get(r);
    if (v) counts.set(v, (counts.get(v) ?? 0) + 1);
  }
  return [...counts.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).map((e) => e[0]);
}

// Moves a selection by one step within n rows; -1 (nothing selected) starts at the top.
export function step(sel: number, n: number, by: 1 | -1): number {
  if (n === 0) return -1;
  if (sel < 0) return 0;
  return Math.min(n - 1, Math.max(0, sel + by));
}
