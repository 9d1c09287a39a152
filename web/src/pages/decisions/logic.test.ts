import { describe, expect, it } from "vitest";
import type { Bin, DecisionItem, QuestionStats } from "../../apis/decisions";
import { combineCalibration, disagreements, outcomeOptions, sameOutcome, timeline, typedOutcome } from "./logic";

function bins(filled: Record<number, [number, number, number]>): Bin[] {
  return Array.from({ length: 10 }, (_, i) => {
    const b: Bin = { lo: i / 10, hi: (i + 1) / 10, n: 0 };
    if (filled[i]) [b.n, b.mean_confidence, b.accuracy] = filled[i];
    return b;
  });
}
function qs(outcomes: number, correct: number, b: Bin[]): QuestionStats {
  return {
    count: outcomes,
    types: {},
    answers: {},
    confidence_histogram: [],
    mean_confidence: null,
    outcomes,
    correct,
    accuracy: null,
    ece: null,
    bins: b,
    mirror: { compared: 0, agreed: 0, agreement_rate: null },
  };
}

describe("calibration across questions", () => {
  it("matches one question's own figures", () => {
    // Two answers at 0.9, one right: accuracy 0.5, error 0.4.
    const c = combineCalibration([qs(2, 1, bins({ 9: [2, 0.9, 0.5] }))]);
    expect(c.accuracy).toBe(0.5);
    expect(c.ece).toBeCloseTo(0.4, 10);
    expect(c.bins[9]).toMatchObject({ n: 2, mean_confidence: 0.9, accuracy: 0.5 });
    expect(c.bins[0]).toEqual({ lo: 0, hi: 0.1, n: 0 });
  });
  it("weights shared bins by their counts", () => {
    const c = combineCalibration([qs(3, 3, bins({ 8: [3, 0.8, 1] })), qs(1, 0, bins({ 8: [1, 0.84, 0], 2: [0, 0, 0] }))]);
    expect(c.outcomes).toBe(4);
    expect(c.correct).toBe(3);
    expect(c.bins[8].n).toBe(4);
    expect(c.bins[8].mean_confidence).toBeCloseTo(0.81, 10);
    expect(c.bins[8].accuracy).toBeCloseTo(0.75, 10);
    expect(c.ece).toBeCloseTo(0.06, 10);
  });
  it("sums the gap of each bin by its share", () => {
    const c = combineCalibration([qs(4, 2, bins({ 2: [2, 0.25, 0], 9: [2, 0.95, 1] }))]);
    expect(c.ece).toBeCloseTo(0.5 * 0.25 + 0.5 * 0.05, 10);
  });
  it("has no accuracy or error without outcomes", () => {
    const c = combineCalibration([qs(0, 0, bins({}))]);
    expect(c.accuracy).toBeNull();
    expect(c.ece).toBeNull();
    expect(combineCalibration([]).bins).toHaveLength(10);
  });
});

const item = (id: string, time: string, status = 200, mirror?: DecisionItem["mirror"]): DecisionItem =>
  ({
    request_id: id,
    time,
    source: "client",
    backend: "a",
    status,
    duration_ms: 1,
    ttfb_ms: 1,
    state_bytes: 0,
    est_cost_usd: 0,
    questions: [],
    mirror,
  }) as DecisionItem;

describe("mirror disagreements", () => {
  it("lists only the compared answers that differ, in item order", () => {
    const m = (qs: [string, string, string, boolean][]) =>
      ({ backend: "b", questions: qs.map(([id, answer, primary_answer, agree]) => ({ id, answer, primary_answer, agree })) }) as DecisionItem["mirror"];
    const got = disagreements([
      item(
        "r2",
        "2026-01-01T00:00:02Z",
        200,
        m([
          ["q1", "yes", "yes", true],
          ["q2", "Yes", "yes", false],
        ]),
      ),
      item("r1", "2026-01-01T00:00:01Z"),
      item("r0", "2026-01-01T00:00:00Z", 200, m([["q1", "no", "yes", false]])),
    ]);
    expect(got.map((d) => [d.request_id, d.question, d.primary, d.mirror, d.backend])).toEqual([
      ["r2", "q2", "yes", "Yes", "b"],
      ["r0", "q1", "yes", "no", "b"],
    ]);
  });
});

describe("calls over time", () => {
  const now = Date.parse("2026-01-02T00:00:00Z");
  it("puts calls in slots of the window, failures apart, older ones left out", () => {
    const got = timeline(
      [
        item("a", "2026-01-01T23:59:00Z"),
        item("b", "2026-01-01T23:59:30Z", 500),
        item("c", "2026-01-01T23:00:10Z"),
        item("d", "2026-01-01T22:00:00Z"),
        { time: "2026-01-01T23:30:00Z", status: 200, error: "client went away" },
        { time: "not a time", status: 200 },
      ],
      "1h",
      now,
      4,
    );
    expect(got).toEqual([
      [1, 0],
      [0, 0],
      [0, 1],
      [1, 1],
    ]);
  });
  it("spans from the oldest call for all", () => {
    const got = timeline([item("a", "2025-12-31T00:00:00Z"), item("b", "2026-01-01T23:59:59Z")], "all", now, 2);
    expect(got).toEqual([
      [1, 0],
      [1, 0],
    ]);
  });
});

describe("marking outcomes", () => {
  it.each([
    [{ type: "noul" }, [true, false]],
    [{ type: "choice", labels: ["Red", "Blue"] }, ["Red", "Blue"]],
    [{ type: "score", labels: ["low", "mid", "high"] }, ["low", "mid", "high"]],
    [{ type: "choice" }, []],
    [{ type: "score" }, []],
  ])("%j offers %j", (q, want) => {
    expect(outcomeOptions(q).map((o) => o.value)).toEqual(want);
  });
  it.each([
    ["score", "2", 2],
    ["score", " 1.5 ", 1.5],
    ["score", "mid", "mid"],
    ["choice", "12", "12"],
    ["choice", "  ", null],
  ])("%s typed %j sends %j", (type, text, want) => {
    expect(typedOutcome(type, text)).toBe(want);
  });
  it("shows the recorded outcome as chosen", () => {
    expect(sameOutcome(true, true)).toBe(true);
    expect(sameOutcome("Red", "Red")).toBe(true);
    expect(sameOutcome("true", true)).toBe(false);
    expect(sameOutcome(undefined, false)).toBe(false);
  });
});
