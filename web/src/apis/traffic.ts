// The traffic inspector's calls: the logged request, feedback on pruned blocks, decision outcomes.
import { request } from "../api";
import type { Detail } from "../traffic/record";

const enc = encodeURIComponent;

export const requestDetail = (id: string) => request<Detail>("GET", `/api/requests/${enc(id)}`);

export type Verdict = "should_keep" | "should_drop";
export const pruneFeedback = (requestID: string, key: string, verdict: Verdict) =>
  request<{ id: string }>("POST", "/api/prune/feedback", { request_id: requestID, key, verdict });

export interface OutcomeItem {
  questions?: { id: string; outcome?: unknown; correct?: boolean }[];
}
// A null outcome clears the recorded one.
export const decisionOutcome = (id: string, question: string, outcome: unknown) =>
  request<OutcomeItem>("POST", `/api/decisions/${enc(id)}/outcome`, { question, outcome });
