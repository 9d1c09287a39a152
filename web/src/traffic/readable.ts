// What the traffic pages say about a request in plain words: why it failed, what pruning did
// (or, in shadow mode, would have done) to it, and how its long blocks are folded.
import { failed } from "../api";
import { bodyError } from "./conversation";
import { pruneSummary, type Detail, type PruneDetail, type PruneSummary, type TrafficRecord, type Xray } from "./record";

export interface Failure {
  status: number;
  // The failure as the upstream or the gateway worded it; empty when the record holds none.
  message: string;
  cls?: string;
  // A streamed answer that had begun (its 2xx status already sent) and then failed.
  cut: boolean;
}

// Why a failed request failed, or null for one that did not. The record's own error comes first,
// then the last attempt's message, then the error the logged answer carries.
export function failureOf(r: TrafficRecord, responseBody?: string): Failure | null {
  if (!failed(r)) return null;
  const status = r.status ?? 0;
  const last = r.attempts?.length ? r.attempts[r.attempts.length - 1] : undefined;
  const message = (r.error || (last?.class ? last.message : "") || bodyError(responseBody) || "").trim();
  return { status, message, cls: r.error_class || last?.class || undefined, cut: !!r.stream && status > 0 && status < 400 };
}

// The failure on one short line, for the list: the message's first line, cut at `max` characters.
export function failureLine(f: Failure, max = 140): string {
  const first = f.message.split(/\r?\n/, 1)[0] ?? "";
  const text = first || f.cls || "";
  return text.length > max ? text.slice(0, max - 1).trimEnd() + "…" : text;
}

// A saving counts as enforced when the body was rewritten, or when the mode is enforce and it
// did not fall back to shadow (a warning); otherwise nothing was removed: shadow. One rule for
// every page, the one the gateway's insights count by.
export function enforced(p: PruneSummary): boolean {
  return p.applied === true || (p.mode === "enforce" && !p.warning);
}

export interface PruneEffect {
  // "pruned": blocks left the forwarded request; "would": shadow mode, nothing was removed.
  state: "pruned" | "would";
  dropped: number;
  saved: number;
  before: number;
  emergency: boolean;
}

// What pruning did to a request, or null when it dropped nothing. An emergency prune rewrites the
// retried body whatever the mode, so its drops are real.
export function pruneEffect(r: TrafficRecord): PruneEffect | null {
  const e = r.stages?.prune_emergency as PruneSummary | undefined;
  if (e && typeof e === "object" && (e.dropped ?? 0) > 0) {
    return { state: "pruned", dropped: e.dropped ?? 0, saved: e.saved_tokens ?? 0, before: e.est_tokens_before ?? 0, emergency: true };
  }
  const p = pruneSummary(r);
  if (!p || (p.dropped ?? 0) <= 0) return null;
  return { state: enforced(p) ? "pruned" : "would", dropped: p.dropped ?? 0, saved: p.saved_tokens ?? 0, before: p.est_tokens_before ?? 0, emergency: false };
}

export interface DropMark {
  state: "dropped" | "would";
  tokens: number;
  after: number;
  reason: string;
}

function detailOf(d: Detail, stage: string): PruneDetail | null {
  const v = d.stage_details?.[stage];
  return v && typeof v === "object" && !Array.isArray(v) ? (v as PruneDetail) : null;
}

// The blocks pruning dropped (or would drop), by their x-ray key.
export function dropMarks(d: Detail): Map<string, DropMark> {
  const out = new Map<string, DropMark>();
  const add = (p: PruneDetail | null, state: DropMark["state"]) => {
    for (const b of p?.blocks ?? []) {
      if (b.decision !== "drop" || !b.ir_key || out.has(b.ir_key)) continue;
      out.set(b.ir_key, { state, tokens: b.tokens, after: b.after, reason: b.protected ?? b.reason ?? "" });
    }
  };
  add(detailOf(d, "prune_emergency"), "dropped");
  const p = detailOf(d, "prune");
  if (p) add(p, enforced(p) ? "dropped" : "would");
  return out;
}

// Estimated tokens by x-ray key, and by message index (-1 for the system prompt's pieces; tool
// definitions are not part of the conversation and are left out).
export function blockTokens(x: Xray | undefined): { byKey: Map<string, number>; byMsg: Map<number, number> } {
  const byKey = new Map<string, number>();
  const byMsg = new Map<number, number>();
  for (const b of x?.blocks ?? []) {
    byKey.set(b.key, b.tokens);
    if (b.msg < 0 && !b.key.startsWith("sys.")) continue;
    const m = b.msg < 0 ? -1 : b.msg;
    byMsg.set(m, (byMsg.get(m) ?? 0) + b.tokens);
  }
  return { byKey, byMsg };
}

// Long blocks are shown as their first lines until opened.
export const FOLD_LINES = 5;
export const FOLD_CHARS = 600;

export interface Folded {
  head: string;
  lines: number;
  chars: number;
}

// The start of a long text and its size, or null when it is short enough to show whole. A text
// only a little over the limits is shown whole: folding away two lines helps nobody.
export function fold(text: string, maxLines = FOLD_LINES, maxChars = FOLD_CHARS): Folded | null {
  // Counted without splitting: a tool result can be megabytes.
  let lines = 1;
  let headEnd = -1;
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) {
    if (lines === maxLines) headEnd = i;
    lines++;
  }
  if (lines <= maxLines + 2 && text.length <= maxChars * 1.5) return null;
  let head = headEnd >= 0 ? text.slice(0, headEnd) : text.slice(0, maxChars + 1);
  if (head.length > maxChars) {
    head = head.slice(0, maxChars);
    const space = head.lastIndexOf(" ");
    if (space > maxChars * 0.8) head = head.slice(0, space);
  }
  return { head: head.trimEnd() + "…", lines, chars: text.length };
}
