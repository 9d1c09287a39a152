import { describe, expect, it } from "vitest";
import { topGroups, windowOutrun, type InsightGroup } from "./insights";

describe("insights", () => {
  it.each([
    ["holds more than the summary counts", 500, 554, 554],
    ["holds what the summary counts", 500, 500, null],
    ["says nothing (every request counted)", 12, undefined, null],
  ] as const)("a window that %s", (_, requests, logged, want) => {
    const totals = { requests } as Parameters<typeof windowOutrun>[0]["totals"];
    expect(windowOutrun({ totals, logged_requests: logged })).toBe(want);
  });

  const g = (name: string, requests: number, tokens: number, est_cost_usd: number): InsightGroup => ({ name, requests, errors: 0, tokens, est_cost_usd });
  const rows = [g("busy-free", 9, 100, 0), g("dear", 2, 10, 0.5), g("cheap", 3, 5000, 0.01), g("free-big", 1, 9000, 0)];

  it("lists groups by requests, or by cost then tokens for their usage", () => {
    expect(topGroups(rows, "requests").map((r) => r.name)).toEqual(["busy-free", "cheap", "dear", "free-big"]);
    expect(topGroups(rows, "usage").map((r) => r.name)).toEqual(["dear", "cheap", "free-big", "busy-free"]);
    expect(topGroups(rows, "usage", 2)).toHaveLength(2);
  });
});
