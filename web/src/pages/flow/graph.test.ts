import { describe, expect, it } from "vitest";
import { buildGraph, canvasHeight, edgeId, edgeWidth, isDecision, layout, LAYOUT, NODE, pruneFacts, recordPath, windowSpan, type FlowRecord } from "./graph";
import { labelOffset, labelPlace } from "./LabelledEdge";
import { CONTROLS_ROW, firstZoom, LEAST_ZOOM, OVERVIEW_BELOW, READABLE_ZOOM, readableViewport, SMALLEST_TEXT } from "./graph";

const NOW = Date.parse("2026-12-16T12:00:00Z");
const at = (minAgo: number) => new Date(NOW - minAgo * 60_000).toISOString();

function rec(id: string, minAgo: number, extra: Partial<FlowRecord> = {}): FlowRecord {
  return { id, time: at(minAgo), route: "main", status: 200, usage: { input_tokens: 100, output_tokens: 20 }, ...extra };
}

const enforce = (saved: number) => ({ prune: { mode: "enforce", applied: true, dropped: 2, saved_tokens: saved } });
const shadow = (saved: number) => ({ prune: { mode: "shadow", applied: false, dropped: 3, saved_tokens: saved } });

function build(records: FlowRecord[], more: Partial<Parameters<typeof buildGraph>[0]> = {}) {
  return buildGraph({ records, recall: [], routes: ["main"], backends: ["economy"], from: NOW - 3600_000, cursor: NOW, pulse: 60_000, ...more });
}
const node = (g: ReturnType<typeof build>, id: string) => g.nodes.find((n) => n.id === id)!;
const edge = (g: ReturnType<typeof build>, s: string, t: string) => g.edges.find((e) => e.id === edgeId(s, t));

describe("records to lanes and paths", () => {
  it.each([
    ["anthropic call", rec("a", 1), false],
    ["quillmark protocol", rec("b", 1, { protocol: "quillmark" }), true],
    ["decision facts", rec("c", 1, { decisions: { backend: "qox", source: "prune" } }), true],
    ["decisions path", rec("d", 1, { path: "/v1/decisions" }), true],
  ])("%s", (_, r, decision) => expect(isDecision(r)).toBe(decision));

  it("runs a pruned call through pruning to its route, with its saving on the side", () => {
    expect(recordPath(rec("a", 1, { stages: enforce(50), route: "alt" }))).toEqual({
      nodes: [NODE.clients, NODE.router, NODE.pruning, NODE.recovery, "route:alt", NODE.saved],
      edges: [
        edgeId("clients", "router"),
        edgeId("router", "pruning"),
        edgeId("pruning", "recovery"),
        edgeId("recovery", "route:alt"),
        edgeId("pruning", "saved"),
      ],
    });
  });

  it("lets a call without pruning bypass it", () => {
    expect(recordPath(rec("a", 1)).edges).toContain(edgeId("router", "recovery"));
  });

  it.each([
    ["prune", NODE.pruning],
    ["router", NODE.router],
    ["client", NODE.callers],
    ["", NODE.callers],
  ])("a decision call from %s enters at its caller", (source, entry) => {
    expect(recordPath(rec("d", 1, { protocol: "quillmark", decisions: { backend: "qox", source } })).edges).toEqual([edgeId(entry, "backend:qox")]);
  });
});

describe("pruning summaries", () => {
  it.each([
    ["applied", { prune: { applied: true, mode: "shadow", saved_tokens: 10 } }, 10, 0],
    ["enforce without warning", { prune: { mode: "enforce", saved_tokens: 10 } }, 10, 0],
    ["enforce with a warning", { prune: { mode: "enforce", warning: "w", saved_tokens: 10 } }, 0, 10],
    ["shadow", { prune: { mode: "shadow", saved_tokens: 7 } }, 0, 7],
    ["summary as raw text", { prune: '{"applied":true,"saved_tokens":4}' }, 4, 0],
    ["undecodable", { prune: "{nope" }, 0, 0],
    ["non-number saving", { prune: { applied: true, saved_tokens: "many" } }, 0, 0],
  ])("%s", (_, stages, saved, shadowSaved) => {
    const p = pruneFacts(rec("a", 1, { stages }));
    expect([p.saved, p.shadow]).toEqual([saved, shadowSaved]);
  });
});

describe("buildGraph", () => {
  const records = [
    rec("p1", 1, { stages: enforce(40) }),
    rec("p2", 30, { stages: shadow(25) }),
    rec("plain", 10, { status: 502, retried: true, fallback_route: "alt", route: "alt" }),
    rec("old", 90),
    rec("d1", 5, { protocol: "quillmark", decisions: { backend: "economy", source: "prune" }, usage: { input_tokens: 8, output_tokens: 2 } }),
    rec("d2", 5, { protocol: "quillmark", decisions: { backend: "qox", source: "client" }, usage: undefined, est_tokens: 30 }),
  ];
  const g = build(records);

  it("counts requests, tokens and savings per lane, leaving out records before the window", () => {
    expect(g.totals.proxy).toEqual({ requests: 3, tokens: 360, saved: 40, errors: 1, estimated: 0 });
    // d2 reported no usage: its tokens are the estimate of its body, and counted as such.
    expect(g.totals.decision).toEqual({ requests: 2, tokens: 40, saved: 0, errors: 0, estimated: 30 });
  });

  it("counts a call without usage, or with all-zero usage, by its estimate", () => {
    const est = build([
      rec("a", 1, { usage: undefined, est_tokens: 500 }),
      rec("b", 1, { usage: { input_tokens: 0, output_tokens: 0 }, est_tokens: 70 }),
      rec("c", 1),
    ]);
    expect(est.totals.proxy).toMatchObject({ tokens: 690, estimated: 570 });
    expect(edge(est, "clients", "router")).toMatchObject({ tokens: 690, estimated: 570 });
  });

  it("weighs each edge by what passed it", () => {
    expect(edge(g, "clients", "router")?.requests).toBe(3);
    expect(edge(g, "router", "pruning")?.requests).toBe(2);
    expect(edge(g, "router", "recovery")?.requests).toBe(1);
    expect(edge(g, "pruning", "saved")).toMatchObject({ requests: 1, tokens: 40, saved: 40 });
    expect(edge(g, "recovery", "route:alt")).toMatchObject({ requests: 1, errors: 1 });
    expect(edge(g, "pruning", "backend:economy")?.tokens).toBe(10);
    expect(edge(g, "callers", "backend:qox")?.tokens).toBe(30);
  });

  it("keeps stage figures on the stage nodes", () => {
    expect(node(g, NODE.pruning)).toMatchObject({ requests: 2, pruned: 2, shadow: 25 });
    expect(node(g, NODE.saved)).toMatchObject({ requests: 1, saved: 40, shadow: 25 });
    expect(node(g, NODE.recovery)).toMatchObject({ retried: 1, fallbacks: 1, failed: 1 });
    // the decision calls pruning made count on their edge only
    expect(node(g, "route:alt").lane).toBe("proxy");
    expect(node(g, "backend:qox").lane).toBe("decision");
  });

  it("keeps configured routes and backends without traffic, and the fixed stages joined", () => {
    const empty = build([], { routes: ["a", "b"], backends: ["economy", "qox"] });
    expect(empty.nodes.map((n) => n.id)).toEqual(expect.arrayContaining(["route:a", "route:b", "backend:economy", "backend:qox", NODE.callers]));
    expect(empty.edges.every((e) => e.requests === 0)).toBe(true);
    expect(empty.edges.map((e) => e.id)).toEqual(
      expect.arrayContaining([edgeId("clients", "router"), edgeId("recovery", "route:b"), edgeId("callers", "backend:qox")]),
    );
  });

  it("counts only what came before the cursor, and marks edges busy within the pulse", () => {
    const replay = build(records, { cursor: NOW - 20 * 60_000, pulse: 15 * 60_000 });
    expect(replay.totals.proxy.requests).toBe(1); // p2 at 30 minutes ago
    expect(edge(replay, "clients", "router")?.recent).toBe(1);
    const live = build(records, { pulse: 2 * 60_000 });
    expect(edge(live, "clients", "router")?.recent).toBe(1); // only p1
    expect(edge(live, "router", "recovery")?.recent).toBe(0);
  });

  it("counts recall events on the recall node and its way back from the saved tokens", () => {
    const withRecall = build([], {
      recall: [
        { time: at(2), req: "r", key: "m1.b0", tokens: 300, bytes: 1200, ok: true },
        { time: at(3), req: "r", key: "m2.b0", tokens: 0, bytes: 0, ok: false, error: "not found" },
        { time: at(120), req: "r", key: "m3.b0", tokens: 50, bytes: 200, ok: true },
      ],
    });
    expect(node(withRecall, NODE.recall)).toMatchObject({ requests: 2, restored: 300, recallErrors: 1 });
    expect(edge(withRecall, "saved", "recall")).toMatchObject({ requests: 2, tokens: 300 });
  });
});

describe("layout and drawing", () => {
  it("puts the decision lane below the proxied calls however many routes there are", () => {
    for (const n of [1, 2, 8]) {
      const routes = Array.from({ length: n }, (_, i) => "r" + i);
      const g = build([], { routes, backends: ["economy", "qox"] });
      const { pos, lanes } = layout(g.nodes);
      const proxyBottom = lanes.proxy.y + lanes.proxy.height;
      expect(lanes.decision.y).toBeGreaterThan(proxyBottom);
      for (const r of routes) expect(pos.get("route:" + r)!.y).toBeLessThan(proxyBottom);
      expect(pos.get("backend:qox")!.y).toBeGreaterThan(lanes.decision.y);
      const ys = routes.map((r) => pos.get("route:" + r)!.y);
      expect(new Set(ys).size).toBe(n);
    }
  });

  // The canvas of a 1440 px wide screen once the details panel goes under it (beside the nav and
  // a 17 px scroll bar), of a tablet, and of a phone.
  it.each([
    ["a laptop", 1141, 1, "readable"],
    ["a laptop", 1141, 3, "readable"],
    ["a wide screen", 1800, 2, "readable"],
    ["a tablet", 700, 2, "readable"],
    ["a phone", 364, 2, "overview"],
  ])("%s %d px wide with %d routes: the canvas is as tall as the graph and the buttons' row, every node in view (%s)", (_, w, routes, kind) => {
    const g = build([], { routes: Array.from({ length: routes }, (_, i) => "r" + i), backends: ["economy"] });
    const { pos, bounds } = layout(g.nodes);
    const h = canvasHeight(bounds, w);
    const v = readableViewport(bounds, w, h);
    if (kind === "readable") expect(v.zoom * SMALLEST_TEXT).toBeGreaterThanOrEqual(11 - 1e-9);
    else expect(v.zoom).toBeCloseTo((w - 32) / bounds.width, 6);
    // No empty band: the graph's top and bottom margins are the view's padding, and the zoom
    // buttons' row lies under the graph.
    expect(bounds.y * v.zoom + v.y).toBeCloseTo(16, 0);
    expect(h - CONTROLS_ROW - ((bounds.y + bounds.height) * v.zoom + v.y)).toBeCloseTo(16, 0);
    const fitsX = kind === "overview" || w >= 1000;
    for (const [id, p] of pos) {
      const [x0, y0] = [p.x * v.zoom + v.x, p.y * v.zoom + v.y];
      const [x1, y1] = [x0 + LAYOUT.node.width * v.zoom, y0 + LAYOUT.node.height * v.zoom];
      expect(y0, id).toBeGreaterThanOrEqual(0);
      expect(y1, id).toBeLessThanOrEqual(h - CONTROLS_ROW);
      if (fitsX) {
        expect(x0, id).toBeGreaterThanOrEqual(0);
        expect(x1, id).toBeLessThanOrEqual(w);
      }
    }
  });

  it.each([
    [0, 10, 1.5],
    [10, 10, 8],
    [5, 0, 1.5],
  ])("edge width for %d of a peak of %d", (v, peak, w) => expect(edgeWidth(v, peak)).toBeCloseTo(w));

  it("windows end now; all reaches back to the oldest record", () => {
    expect(windowSpan("1h", NOW, [])).toEqual({ from: NOW - 3600_000, to: NOW });
    expect(windowSpan("all", NOW, [])).toEqual({ from: NOW - 3600_000, to: NOW });
    expect(windowSpan("all", NOW, [{ time: at(600) }, { time: "bad" }])).toEqual({ from: NOW - 600 * 60_000, to: NOW });
  });
});

describe("first view", () => {
  const graph = { x: -40, y: 0, width: 1400, height: 760 };
  const room = (h: number) => h - CONTROLS_ROW;
  it.each([
    // name, canvas, expected zoom, whether each axis is centred
    ["a canvas the graph fits at full size", [2000, 1200], 1.25, true, true],
    ["a canvas that fits it about full size", [1500, 800], Math.min((1500 - 32) / 1400, (800 - CONTROLS_ROW - 32) / 760), true, true],
    ["a laptop beside the panel", [790, 560], READABLE_ZOOM, false, false],
    ["a tablet", [740, 560], READABLE_ZOOM, false, false],
    // Too narrow to show even half the graph readable: the whole graph, fitted.
    ["a phone", [340, 480], (340 - 32) / 1400, true, true],
  ] as const)("%s", (_, [w, h], zoom, centreX, centreY) => {
    const v = readableViewport(graph, w, h);
    expect(v.zoom).toBeCloseTo(zoom, 6);
    if (zoom >= READABLE_ZOOM) expect(v.zoom * SMALLEST_TEXT).toBeGreaterThanOrEqual(11 - 1e-9);
    const left = graph.x * v.zoom + v.x;
    const right = (graph.x + graph.width) * v.zoom + v.x;
    const top = graph.y * v.zoom + v.y;
    const fitsX = graph.width * v.zoom <= w - 32;
    if (fitsX && centreX) expect(left).toBeCloseTo(w - right, 6);
    if (centreY) expect(top).toBeCloseTo(room(h) - (graph.y + graph.height) * v.zoom - v.y, 6);
    // Where it does not fit, the calls' entry (the graph's left and top) is in view.
    if (!fitsX) expect(left).toBeCloseTo(16, 6);
    if (graph.height * v.zoom > room(h) - 32) expect(top).toBeCloseTo(16, 6);
  });

  it.each([
    // canvas width, the first zoom
    ["fits the graph readable", 1400, (1400 - 32) / 1400],
    ["shows most of it readable", 1000, READABLE_ZOOM],
    ["shows just over half of it readable", 700, READABLE_ZOOM],
    ["would show under half of it readable", 600, (600 - 32) / 1400],
  ] as const)("a canvas that %s (%d px) opens at zoom %f", (_, w, zoom) => {
    const shown = (w - 32) / READABLE_ZOOM / graph.width;
    expect(shown < OVERVIEW_BELOW).toBe(w === 600);
    expect(firstZoom(graph, w)).toBeCloseTo(zoom, 6);
  });

  it.each([
    // canvas width and height, while the page is still laid out
    [0, 0],
    [20, 600],
    [1000, 10],
  ])("a canvas of %d by %d px opens at a zoom above zero, at a place", (w, h) => {
    expect(firstZoom(graph, w)).toBeGreaterThanOrEqual(LEAST_ZOOM);
    const v = readableViewport(graph, w, h);
    expect(v.zoom).toBeGreaterThanOrEqual(LEAST_ZOOM);
    expect(Number.isFinite(v.x) && Number.isFinite(v.y)).toBe(true);
  });

  it("puts an edge's label above a level edge and beside an upright one", () => {
    expect(labelOffset(0, 0, 100, 20)).toContain("-100%");
    expect(labelOffset(0, 0, 5, 120)).toMatch(/^translate\(6px/);
  });

  it("puts a fanned-out edge's label just before its target, outside the line's bend", () => {
    const down = { sourceX: 0, sourceY: 0, targetX: 56, targetY: 64 };
    expect(labelPlace("target", down, [28, 32])).toEqual({ x: 56, y: 64, offset: "translate(calc(-100% - 6px), 3px)" });
    expect(labelPlace("target", { ...down, targetY: -64 }, [28, -32]).offset).toBe("translate(calc(-100% - 6px), calc(-100% - 3px))");
    expect(labelPlace("target", { ...down, targetY: 0 }, [28, 0]).offset).toBe("translate(calc(-100% - 6px), calc(-100% - 3px))");
    expect(labelPlace("middle", down, [28, 32])).toMatchObject({ x: 28, y: 32 });
  });
});
