import { describe, expect, it } from "vitest";
import { allSourcesQuery, decisionsInput, exportHref, filterQuery, sourceOf } from "./decisions";

describe("decision filter as a query", () => {
  it.each([
    [{ window: "7d", source: "client" }, {}, "since=7d&source=client"],
    [{ window: "all", source: "prune" }, {}, "source=prune"],
    [{ window: "1h", source: "router" }, { limit: 50 }, "since=1h&source=router&limit=50"],
    [
      { window: "24h", source: "client" },
      { limit: 50, cursor: "1700000000000000000_ab c" },
      "since=24h&source=client&limit=50&cursor=1700000000000000000_ab+c",
    ],
    // Extra conditions come in the API's order, trimmed; blank ones set nothing.
    [
      { window: "6h", source: "client", extra: { outcome: "without", question: " q1 ", model: "  ", below: "0.5" } },
      {},
      "since=6h&source=client&question=q1&outcome=without&below=0.5",
    ],
    [{ window: "6h", source: "client", extra: { answer: "a&b=c" } }, {}, "since=6h&source=client&answer=a%26b%3Dc"],
  ] as const)("%j %j", (f, page, want) => {
    expect(filterQuery(f, page)).toBe(want);
  });

  it("the export link keeps the filter without paging and names the format", () => {
    const f = { window: "7d", source: "client", extra: { status: "error" } } as const;
    expect(exportHref(f, "csv")).toBe("/api/decisions/export?since=7d&source=client&status=error&format=csv");
    expect(exportHref({ window: "all", source: "router" }, "jsonl")).toBe("/api/decisions/export?source=router&format=jsonl");
  });

  it("the breakdown by source drops only the source", () => {
    expect(allSourcesQuery({ window: "24h", source: "prune", extra: { model: "m" } })).toBe("since=24h&model=m");
  });

  it.each([
    ["prune", "prune"],
    ["router", "router"],
    [null, "client"],
    ["", "client"],
    ["gateway", "client"],
    ["Prune", "client"],
  ])("src %j looks at %s calls", (src, want) => {
    expect(sourceOf(src)).toBe(want);
  });
});

// The settings view as listed, turned into the body its save takes (which refuses unknown
// members and the values the gateway derives).
describe("the decision settings' save body", () => {
  it("decision settings leave out the implicit backend and the derived members", () => {
    const body = decisionsInput({
      backends: [
        { name: "economy", base_url: "http://127.0.0.1:8000", auth: "key", has_token: false, provider: "open-zuvo", implicit: true },
        { name: "qox", base_url: "https://api.example.test", auth: "key", token_env: "QOX_KEY", has_token: true, provider: "quenfold" },
        { name: "local", base_url: "http://127.0.0.1:9000", auth: "passthrough", has_token: false, provider: "open-zuvo" },
      ],
      default_backend: "qox",
      models: { "qox-*": "qox" },
      mirror: { backend: "local", sample_rate: 0.25 },
      log_internal: true,
    });
    expect(body).toEqual({
      backends: {
        qox: { base_url: "https://api.example.test", auth: "key", token_env: "QOX_KEY", provider: "quenfold" },
        local: { base_url: "http://127.0.0.1:9000", auth: "passthrough", token_env: "", provider: "open-zuvo" },
      },
      default_backend: "qox",
      models: { "qox-*": "qox" },
      mirror: { backend: "local", sample_rate: 0.25 },
      log_internal: true,
    });
    expect(JSON.stringify(body)).not.toContain("has_token");
  });
});
