import { describe, expect, it } from "vitest";
import { blockTokens, dropMarks, failureLine, failureOf, fold, pruneEffect } from "./readable";
import type { Detail, TrafficRecord } from "./record";

const rec = (r: Partial<TrafficRecord>): TrafficRecord => ({ id: "r1", ...r });

describe("why a request failed", () => {
  const cutBody =
    'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hal"}}\n\n' +
    'event: error\ndata: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}\n\n';
  it.each([
    ["a success", rec({ status: 200 }), undefined, null],
    ["an upstream 400 with its error", rec({ status: 400, error: "mock: bad block" }), undefined, { status: 400, message: "mock: bad block", cut: false }],
    [
      "a stream cut after it began keeps its 200 but is failed and cut",
      rec({ status: 200, stream: true, error: "Overloaded", error_class: "overloaded" }),
      undefined,
      { status: 200, message: "Overloaded", cls: "overloaded", cut: true },
    ],
    [
      "a failed status without an error text takes the last attempt's message",
      rec({ status: 529, attempts: [{ n: 1, route: "a", status: 529, class: "overloaded", message: "Overloaded", duration_ms: 1 }] }),
      undefined,
      { status: 529, message: "Overloaded", cls: "overloaded", cut: false },
    ],
    [
      "else the error the logged answer carries",
      rec({ status: 500 }),
      JSON.stringify({ type: "error", error: { type: "api_error", message: "boom" } }),
      { status: 500, message: "boom", cut: false },
    ],
    ["an error event in the logged stream counts too", rec({ status: 502, stream: true }), cutBody, { status: 502, message: "Overloaded", cut: false }],
    ["a record with neither a failed status nor an error is no failure", rec({ status: 0, error: "", stream: true }), undefined, null],
  ])("%s", (_n, r, body, want) => {
    const got = failureOf(r, body);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });

  it("puts a long or multi-line failure on one short line", () => {
    const f = failureOf(rec({ status: 400, error: "first line\nsecond line" }))!;
    expect(failureLine(f)).toBe("first line");
    const long = failureOf(rec({ status: 400, error: "x".repeat(300) }))!;
    expect(failureLine(long, 20)).toBe("x".repeat(19) + "…");
    expect(failureLine({ status: 529, message: "", cls: "overloaded", cut: false })).toBe("overloaded");
  });
});

describe("what pruning did", () => {
  const withPrune = (p: object, e?: object) => rec({ stages: { prune: p, ...(e ? { prune_emergency: e } : {}) } });
  it.each([
    [
      "shadow mode only says what it would do",
      withPrune({ mode: "shadow", applied: false, dropped: 2, saved_tokens: 900, est_tokens_before: 4000 }),
      { state: "would", dropped: 2, saved: 900 },
    ],
    ["enforce mode that rewrote the body pruned", withPrune({ mode: "enforce", applied: true, dropped: 1, saved_tokens: 10 }), { state: "pruned", dropped: 1 }],
    [
      "enforce mode that fell back to shadow (a warning) removed nothing",
      withPrune({ mode: "enforce", applied: false, warning: "bodies off", dropped: 3 }),
      { state: "would", dropped: 3 },
    ],
    [
      "an emergency prune's drops are real even in shadow mode",
      withPrune({ mode: "shadow", dropped: 0 }, { mode: "shadow", emergency: true, dropped: 4, saved_tokens: 70 }),
      { state: "pruned", dropped: 4, emergency: true },
    ],
    ["nothing dropped is nothing to say", withPrune({ mode: "enforce", applied: false, dropped: 0 }), null],
    ["no prune stage", rec({}), null],
  ])("%s", (_n, r, want) => {
    const got = pruneEffect(r);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });

  it("marks the dropped blocks by their x-ray key, shadow ones as would-drop", () => {
    const block = (ir_key: string, decision: string) => ({
      key: "k" + ir_key,
      id: "i" + ir_key,
      ir_key,
      kind: "tool_result",
      msg: 2,
      tokens: 900,
      after: 20,
      decision,
      reason: "drop_superseded_reads",
    });
    const d = (mode: string, applied: boolean): Detail => ({
      id: "r1",
      stage_details: { prune: { mode, applied, dropped: 1, blocks: [block("m2.b0", "drop"), block("m4.b0", "keep")] } },
    });
    const shadow = dropMarks(d("shadow", false));
    expect([...shadow.keys()]).toEqual(["m2.b0"]);
    expect(shadow.get("m2.b0")).toMatchObject({ state: "would", tokens: 900, after: 20, reason: "drop_superseded_reads" });
    expect(dropMarks(d("enforce", true)).get("m2.b0")?.state).toBe("dropped");
  });

  it("sums the x-ray's tokens per message, the system prompt under -1 and tools left out", () => {
    const b = (key: string, msg: number, tokens: number) => ({ key, kind: "text", msg, index: 0, chars: 0, tokens });
    const t = blockTokens({ blocks: [b("sys.0", -1, 10), b("tool.0", -1, 500), b("m0.b0", 0, 3), b("m1.b0", 1, 40), b("m1.b1", 1, 2)] });
    expect([...t.byMsg.entries()]).toEqual([
      [-1, 10],
      [0, 3],
      [1, 42],
    ]);
    expect(t.byKey.get("tool.0")).toBe(500);
  });
});

describe("folding long blocks", () => {
  it.each([
    ["a short text stays whole", "one\ntwo\nthree", null],
    ["a text just over the line limit stays whole", Array(7).fill("l").join("\n"), null],
    [
      "many lines fold to the first five",
      Array.from({ length: 40 }, (_, i) => `line ${i}`).join("\n"),
      { head: Array.from({ length: 5 }, (_, i) => `line ${i}`).join("\n") + "…", lines: 40 },
    ],
    ["one very long line folds by characters", "word ".repeat(400), { lines: 1, chars: 2000 }],
  ])("%s", (_n, text, want) => {
    const got = fold(text);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });
  it("cuts a long line at a word near the limit", () => {
    const got = fold("word ".repeat(400))!;
    expect(got.head.length).toBeLessThanOrEqual(601);
    expect(got.head.endsWith("word…")).toBe(true);
  });
});
