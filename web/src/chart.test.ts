import { describe, expect, it } from "vitest";
import { trafficBuckets } from "./apis/insights";
import { alignDown, barStep, bucketize, DAY, HOUR, MINUTE, tickLabel, timeTicks, valueTicks, windowSpan } from "./chart";
import { formatUsd } from "./format";
import type { Window } from "./prefs";

const now = Date.parse("2026-03-10T12:34:56Z");

describe("bars per window", () => {
  it.each<[Window, number, number]>([
    // window, bar length, bars: fine enough that a few minutes of traffic is more than one bar
    ["1h", MINUTE, 61],
    ["6h", 5 * MINUTE, 73],
    ["24h", 15 * MINUTE, 97],
    ["7d", 2 * HOUR, 85],
  ])("%s gives bars of %d ms, %d of them", (win, step, bars) => {
    const { from, to } = windowSpan(win, now, []);
    expect(barStep(to - from)).toBe(step);
    expect(
      bucketize(
        [],
        () => null,
        () => [],
        1,
        from,
        to,
        step,
      ).points,
    ).toHaveLength(bars);
  });

  it("all reaches back to the oldest record, at least an hour", () => {
    expect(windowSpan("all", now, [])).toEqual({ from: now - HOUR, to: now });
    expect(windowSpan("all", now, [now - 5 * MINUTE, null, NaN])).toEqual({ from: now - HOUR, to: now });
    const old = now - 100 * DAY;
    const span = windowSpan("all", now, [now, old]);
    expect(span.from).toBe(old);
    expect(barStep(span.to - span.from)).toBe(2 * DAY);
  });

  it("a span beyond every step uses the longest", () => {
    expect(barStep(1000 * 365 * DAY)).toBe(30 * DAY);
  });
});

describe("bucketing", () => {
  it("starts on a whole step of the local clock and leaves out what lies outside", () => {
    const from = Date.parse("2026-03-10T10:07:00Z");
    const to = Date.parse("2026-03-10T11:00:00Z");
    const items = [
      ["2026-03-10T10:07:00Z", 1], // the first moment counts
      ["2026-03-10T10:14:59Z", 2], // same 15-minute bar as 10:00 (local offset 0)
      ["2026-03-10T10:15:00Z", 4],
      ["2026-03-10T11:00:00Z", 8], // the last moment counts, in the bar it opens
      ["2026-03-10T10:06:59Z", 100], // before the window
      ["2026-03-10T11:00:01Z", 100], // after it
      ["not a time", 100],
    ] as const;
    const b = bucketize(
      items,
      (x) => (Number.isNaN(Date.parse(x[0])) ? null : Date.parse(x[0])),
      (x) => [x[1]],
      1,
      from,
      to,
      15 * MINUTE,
    );
    expect(new Date(b.start).toISOString()).toBe("2026-03-10T10:00:00.000Z");
    expect(b.points).toEqual([[3], [4], [0], [0], [8]]);
  });

  it("follows the viewer's clock: an offset of +5:30 puts bars on its whole hours", () => {
    const offset = 5.5 * HOUR;
    const t = Date.parse("2026-03-10T10:45:00Z"); // 16:15 local
    expect(new Date(alignDown(t, HOUR, offset)).toISOString()).toBe("2026-03-10T10:30:00.000Z");
  });

  it("splits records into succeeded and failed, tokens by kind, cost, and saved versus shadow", () => {
    const at = (m: number) => new Date(now - m * MINUTE).toISOString();
    const records = [
      {
        time: at(0),
        status: 200,
        usage: { input_tokens: 10, cache_read_input_tokens: 20, cache_creation_input_tokens: 5, output_tokens: 99 },
        est_cost_usd: 0.5,
      },
      { time: at(0.5), status: 200, error: "client went away", est_cost_usd: 0.25 },
      { time: at(0.9), status: 529 },
      { time: at(30), status: 200, stages: { prune: { mode: "enforce", saved_tokens: 40 } } },
      // Enforce with a warning and not applied was only decided, as in shadow mode.
      { time: at(30), status: 200, stages: { prune: { mode: "enforce", warning: "selector timed out", saved_tokens: 7 } } },
      { time: at(30), status: 200, stages: { prune: JSON.stringify({ mode: "shadow", applied: true, saved_tokens: 3 }) } },
      { time: at(30), status: 200, stages: { prune: "{not json" } },
    ];
    const b = trafficBuckets(records, "1h", now, 0);
    const last = b.requests.points.length - 1;
    expect(b.requests.points[last]).toEqual([1, 2]);
    expect(b.input.points[last]).toEqual([10, 20, 5]);
    expect(b.cost.points[last]).toEqual([0.75]);
    const mid = Math.floor((now - 30 * MINUTE - b.saved.start) / b.saved.step);
    expect(b.saved.points[mid]).toEqual([43, 7]);
    expect(b.requests.points[mid]).toEqual([4, 0]);
    const total = b.requests.points.reduce((s, p) => s + p[0] + p[1], 0);
    expect(total).toBe(records.length);
  });
});

describe("axis ticks", () => {
  it.each([
    // peak, ticks
    [0, [0, 1]],
    [1, [0, 1]],
    [3, [0, 1, 2, 3]],
    [7, [0, 2, 4, 6, 8]],
    [46, [0, 10, 20, 30, 40, 50]],
    [1234, [0, 500, 1000, 1500]],
  ])("counts up to %d read %j", (peak, want) => {
    expect(valueTicks(peak)).toEqual(want);
  });

  it("a cost axis stops at its smallest written amount and does not drift", () => {
    expect(valueTicks(0.00002, 5, 0.0001)).toEqual([0, 0.0001]);
    expect(valueTicks(0.3, 5, 0.0001)).toEqual([0, 0.1, 0.2, 0.3]);
  });

  it("time ticks fall on whole steps inside the span, at most the number asked for", () => {
    const from = Date.parse("2026-03-09T12:34:56Z");
    const to = from + DAY;
    const { step, ticks } = timeTicks(from, to, 6, 0);
    expect(step).toBe(6 * HOUR);
    expect(ticks.map((t) => new Date(t).toISOString().slice(11, 16))).toEqual(["18:00", "00:00", "06:00", "12:00"]);
    for (const [a, b, n] of [
      [now - HOUR, now, 6],
      [now - 6 * HOUR, now, 6],
      [now - 7 * DAY, now, 6],
      [now - 400 * DAY, now, 4],
    ]) {
      const r = timeTicks(a, b, n, 0);
      expect(r.ticks.length).toBeGreaterThanOrEqual(2);
      expect(r.ticks.length).toBeLessThanOrEqual(n);
      for (const t of r.ticks) {
        expect(t).toBeGreaterThanOrEqual(a);
        expect(t).toBeLessThanOrEqual(b);
        expect(t % r.step).toBe(0);
      }
    }
  });

  it("labels the clock, and the date at midnight or for day steps", () => {
    const noon = Date.parse("2026-03-10T12:00:00Z");
    const midnight = Date.parse("2026-03-10T00:00:00Z");
    expect(tickLabel(noon, HOUR, "en", 0)).toMatch(/12:00/);
    expect(tickLabel(midnight, HOUR, "en", 0)).toMatch(/Mar/);
    expect(tickLabel(noon, DAY, "en", 0)).toMatch(/Mar/);
  });
});

describe("costs", () => {
  it.each([
    ["en", 0, "$0.00"],
    ["en", 12.345, "$12.35"],
    ["en", 1234.5, "$1,234.50"],
    ["en", 0.5, "$0.5000"],
    ["en", 0.00012, "$0.0001"],
    ["en", 0.00001, "< $0.0001"],
    ["en", -0.00001, "> -$0.0001"],
    ["en", Number.NaN, "$0.00"],
    ["es", 0.0123, "0,0123 $"],
    ["pt-BR", 2.5, "$ 2,50"],
  ])("%s %d reads %s", (locale, v, want) => {
    expect(formatUsd(v as number, locale as string).replace(/\u00a0/g, " ")).toBe(want);
  });
});
