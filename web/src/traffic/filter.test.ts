import { describe, expect, it } from "vitest";
import { matches, step, valuesOf, withFilter } from "./filter";
import type { TrafficRecord } from "./record";

const records: Record<string, TrafficRecord> = {
  ok: {
    id: "r-ok",
    route: "claude-sub",
    model: "claude-sonnet-4-5",
    client_model: "claude-sonnet-4-5",
    client: { id: "claude-code", name: "Claude Code" },
    status: 200,
    path: "/v1/messages",
    conversation_id: "h-1",
    key_name: "ci",
    key_id: "key_1",
  },
  failedRetried: {
    id: "r-fail",
    route: "groq",
    protocol: "openai-chat",
    model: "llama-3",
    client_model: "fast",
    alias: "fast",
    client: { id: "openai-python", name: "OpenAI Python" },
    status: 502,
    error: "upstream refused",
    retried: true,
    recovered: false,
    attempts: [{ n: 1, route: "groq", status: 502, duration_ms: 3 }],
  },
  recoveredFallback: {
    id: "r-rec",
    route: "openrouter",
    model: "anthropic/claude-sonnet-4.5",
    client_model: "claude-sonnet-4-5",
    status: 200,
    retried: true,
    recovered: true,
    fallback_route: "openrouter",
    primary_route: "claude-sub",
  },
  errorText: { id: "r-err200", route: "claude-sub", status: 200, error: "stream cut" },
  prunedGuarded: {
    id: "r-pruned",
    route: "claude-sub",
    status: 200,
    conversation_id: "h-2",
    stages: { prune: { mode: "enforce", applied: true, dropped: 3 } },
    max_tokens_guard: { field: "max_tokens", from: null, to: 8192, reason: "filled_missing" },
  },
  shadowOnly: { id: "r-shadow", route: "claude-sub", status: 200, stages: { prune: { mode: "shadow", dropped: 0 } } },
  emergency: { id: "r-emerg", route: "claude-sub", status: 200, stages: { prune_emergency: { dropped: 2 } } },
  noClient: { id: "r-anon", route: "claude-sub", status: 0, path: "/v1/messages" },
};

const all = Object.keys(records);
const cases: [string, string, string[]][] = [
  ["no filter", "", all],
  ["route", "route=groq", ["failedRetried"]],
  ["model matches upstream model", "model=llama-3", ["failedRetried"]],
  ["model matches the client's model", "model=claude-sonnet-4-5", ["ok", "recoveredFallback"]],
  ["model matches the alias", "model=fast", ["failedRetried"]],
  ["client by id", "client=claude-code", ["ok"]],
  ["client by name", "client=OpenAI%20Python", ["failedRetried"]],
  ["client unknown", "client=unknown", ["recoveredFallback", "errorText", "prunedGuarded", "shadowOnly", "emergency", "noClient"]],
  ["protocol defaults to anthropic", "protocol=anthropic-messages", all.filter((k) => k !== "failedRetried")],
  ["protocol openai", "protocol=openai-chat", ["failedRetried"]],
  ["key by name", "key=ci", ["ok"]],
  ["key by id", "key=key_1", ["ok"]],
  ["conversation", "conv=h-2", ["prunedGuarded"]],
  ["status all", "status=", all],
  ["errors: status or error text", "status=errors", ["failedRetried", "errorText"]],
  ["pruned: dropped blocks, emergency too", "status=pruned", ["prunedGuarded", "emergency"]],
  ["recovered", "res=recovered", ["recoveredFallback"]],
  ["failed after retry", "res=failed", ["failedRetried"]],
  ["retried", "res=retried", ["failedRetried", "recoveredFallback"]],
  ["fallback", "res=fallback", ["recoveredFallback"]],
  ["guard", "res=guard", ["prunedGuarded"]],
  ["text in id", "q=r-rec", ["recoveredFallback"]],
  ["text in error, any case", "q=REFUSED", ["failedRetried"]],
  ["text in client name", "q=claude%20code", ["ok"]],
  ["text in path", "q=/v1/messages", ["ok", "noClient"]],
  ["text in conversation id", "q=h-2", ["prunedGuarded"]],
  ["text in alias", "q=fast", ["failedRetried"]],
  ["text in key name", "q=ci", ["ok"]],
  ["blank text is no filter", "q=%20%20", all],
  ["filters combine", "route=claude-sub&status=errors", ["errorText"]],
  ["combined to nothing", "route=groq&res=recovered", []],
];

describe("traffic filters", () => {
  it.each(cases)("%s (%s)", (_name, query, want) => {
    const q = new URLSearchParams(query);
    const got = all.filter((k) => matches(records[k]!, q));
    expect(got).toEqual(want);
  });
});

describe("filter helpers", () => {
  it("sets and clears one filter, keeping the others", () => {
    const q = new URLSearchParams("route=a&status=errors");
    expect(withFilter(q, "q", "x").toString()).toBe("route=a&status=errors&q=x");
    expect(withFilter(q, "route", "").toString()).toBe("status=errors");
    expect(q.toString()).toBe("route=a&status=errors");
  });
  it("lists values by frequency, then by name", () => {
    expect(valuesOf(Object.values(records), (r) => r.route)).toEqual(["claude-sub", "groq", "openrouter"]);
  });
  it.each([
    [-1, 5, 1, 0],
    [0, 5, -1, 0],
    [3, 5, 1, 4],
    [4, 5, 1, 4],
    [2, 0, 1, -1],
  ] as const)("step from %i in %i rows by %i gives %i", (sel, n, by, want) => {
    expect(step(sel, n, by)).toBe(want);
  });
});
