// The traffic inspector's calls: the logged request and feedback on pruned blocks (decision
// outcomes go through the decisions client).
import { request } from "../api";
import type { Detail } from "../traffic/record";

const enc = encodeURIComponent;

export const requestDetail = (id: string) => request<Detail>("GET", `/api/requests/${enc(id)}`);

export type Verdict = "should_keep" | "should_drop";
export const pruneFeedback = (requestID: string, key: string, verdict: Verdict) =>
  request<{ id: string }>("POST", "/api/prune/feedback", { request_id: requestID, key, verdict });
