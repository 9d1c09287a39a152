import type { Texts } from "../en";

export default {
  overview: {
    title: "Overview", requests: "Requests", failed: "Failed", ok: "Succeeded", tokensIn: "Input tokens",
    tokensOutHint: "{n} output · billed by the upstream", cost: "Estimated cost", savedHint: "{n} saved by pruning",
    latency: "Latency p50", latencyHint: "p95 {p95} ms · first byte {ttfb} ms",
    conversations: { one: "{count} conversation", other: "{count} conversations" },
    requestCount: { zero: "no requests", one: "{count} request", other: "{count} requests" },
    recentCap: "These figures count only the newest 500 requests the gateway keeps in memory; this window holds {count} requests.",
    requestsOverTime: "Requests over time", inputByKind: "Input tokens by kind", fresh: "Fresh input",
    cacheRead: "Cache read", cacheWrite: "Cache write", costs: "Estimated cost over time",
    byClient: "Clients", byKey: "Gateway keys", byRoute: "Routes", byModel: "Models", tokensCost: "{tokens} in · {cost}",
    noKeys: "No request used a gateway key in this window.", none: "Nothing in this window.",
    groupErrors: { one: "{count} failed", other: "{count} failed" },
    cache: "Cache use", cacheShare: "Input read from cache", cacheInvalidations: "Cache invalidations by pruning",
    recall: "Recall", recalls: "Restored / asked", tokensRestored: "Tokens restored", lastRecall: "Last recall",
    recovery: "Recovery · 30 days", retried: "Retried", recovered: "Recovered", failedAfterRetry: "Failed after retry",
    fallbacks: "Fallbacks", guard: "Output limit changes",
    storage: "Storage", diskUse: "Disk use", records: "Records", oldest: "Oldest record", retention: "Details / summaries kept",
    emptyTitle: "No traffic yet",
    emptyText: "Point a client at {address} and send a request. It will show up here and in Traffic at once.",
    startTitle: "How to start", stepAgent: "Run Claude Code through the gateway for one session, nothing changed:",
    stepApp: "Or point an OpenAI-compatible app at it:", appsLink: "Snippets for Python, Node and curl",
    stepWatch: "Watch the calls arrive live under Traffic.",
    agentsTitle: "Your coding agents", installed: "installed", emptyAgents: "Set up your coding agents under Integrations.",
  },
} satisfies Texts;
