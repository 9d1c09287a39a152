// How the flow page turns request records into a graph: which lane a record runs in, which
// nodes and edges it passes, and the requests, tokens and saved tokens each one carried. Pure, so
// the page only draws what this gives.
import type { RequestRecord } from "../../api";
import type { RecallEvent } from "../../apis/integrations";
import type { Translator } from "../../i18n";
import { pruneOf, type PruneFacts } from "../../apis/insights";
import { windowSpan as spanOf } from "../../chart";
import type { Window } from "../../prefs";

export type Metric = "requests" | "tokens" | "saved";
export const METRICS: Metric[] = ["requests", "tokens", "saved"];
export type Lane = "proxy" | "decision";
export type NodeKind = "clients" | "router" | "pruning" | "saved" | "recall" | "recovery" | "route" | "callers" | "backend";

// The fields of a record the graph reads beyond the shared summary type.
export interface FlowRecord extends RequestRecord {
  est_tokens?: number;
  usage?: { input_tokens?: number; output_tokens?: number; cache_read_input_tokens?: number; cache_creation_input_tokens?: number };
  stages?: Record<string, unknown>;
  decisions?: { backend?: string; source?: string } | null;
  attempts?: unknown[];
  retried?: boolean;
  recovered?: boolean;
  fallback_route?: string;
  primary_route?: string;
  error_class?: string;
  max_tokens_guard?: unknown;
}

export interface Totals {
  requests: number;
  tokens: number;
  saved: number;
  errors: number;
  // Of `tokens`, those estimated from request bodies: the calls whose upstream reported no usage.
  estimated: number;
}

export interface NodeStats extends Totals {
  id: string;
  kind: NodeKind;
  lane: Lane;
  name: string; // a route's or backend's name; empty for the fixed stages
  // Stage figures shown under the main value.
  pruned: number;
  shadow: number;
  retried: number;
  recovered: number;
  fallbacks: number;
  failed: number;
  restored: number;
  recallErrors: number;
}

export interface EdgeStats extends Totals {
  id: string;
  source: string;
  target: string;
  lane: Lane;
  recent: number; // requests in the pulse span before the cursor
}

export interface FlowGraph {
  nodes: NodeStats[];
  edges: EdgeStats[];
  totals: Record<Lane, Totals>;
}

export const NODE = {
  clients: "clients",
  router: "router",
  pruning: "pruning",
  saved: "saved",
  recall: "recall",
  recovery: "recovery",
  callers: "callers",
  route: (name: string) => "route:" + name,
  backend: (name: string) => "backend:" + name,
};

export function edgeId(source: string, target: string): string {
  return `e:${source}>${target}`;
}

// The time span a window covers, ending now: "all" reaches back to the oldest record (at least
// an hour), the others their length.
export function windowSpan(win: Window, now: number, records: { time?: string }[]): { from: number; to: number } {
  return spanOf(win, now, records.map(recordTime));
}

export function recordTime(r: { time?: string }): number | null {
  if (!r.time) return null;
  const t = Date.parse(r.time);
  return Number.isNaN(t) ? null : t;
}

// A decision call is one in the decision protocol, or one that carries decision facts.
export function isDecision(r: FlowRecord): boolean {
  return r.protocol === "quillmark" || !!r.decisions || /^\/v1\/(quillmark|decisions)\b/.test(r.path ?? "");
}

// A record's tokens: in and out (cache reads and writes included) as the upstream billed them,
// else the gateway's estimate of the request body.
export function recordTokens(r: FlowRecord): number {
  return billedTokens(r) || (r.est_tokens ?? 0);
}

function billedTokens(r: FlowRecord): number {
  const u = r.usage;
  return u ? (u.input_tokens ?? 0) + (u.output_tokens ?? 0) + (u.cache_read_input_tokens ?? 0) + (u.cache_creation_input_tokens ?? 0) : 0;
}

export type { PruneFacts } from "../../apis/insights";

// The pruning summary of a record.
export function pruneFacts(r: FlowRecord): PruneFacts {
  return pruneOf(r);
}

export function failedRecord(r: FlowRecord): boolean {
  return (r.status ?? 0) >= 400 || !!r.error;
}

// The decision node a decision call enters from: pruning and routing ask through the gateway,
// every other caller is one of the clients' own calls.
export function decisionEntry(r: FlowRecord): string {
  const src = r.decisions?.source ?? "";
  if (src === "prune") return NODE.pruning;
  if (src === "router") return NODE.router;
  return NODE.callers;
}

export function decisionBackend(r: FlowRecord): string {
  return r.decisions?.backend || "economy";
}

// The nodes and edges one record passes, in order.
export function recordPath(r: FlowRecord): { nodes: string[]; edges: string[] } {
  if (isDecision(r)) {
    const from = decisionEntry(r);
    const to = NODE.backend(decisionBackend(r));
    return { nodes: [from, to], edges: [edgeId(from, to)] };
  }
  const nodes = [NODE.clients, NODE.router];
  const p = pruneFacts(r);
  if (p.ran) nodes.push(NODE.pruning);
  nodes.push(NODE.recovery, NODE.route(r.route || "?"));
  const edges: string[] = [];
  for (let i = 1; i < nodes.length; i++) edges.push(edgeId(nodes[i - 1], nodes[i]));
  if (p.saved > 0) {
    nodes.push(NODE.saved);
    edges.push(edgeId(NODE.pruning, NODE.saved));
  }
  return { nodes, edges };
}

export interface BuildInput {
  records: FlowRecord[];
  recall: RecallEvent[];
  routes: string[]; // configured routes, shown even without traffic
  backends: string[]; // decision backends from the decision settings
  from: number;
  cursor: number; // records after it are not counted yet (replay, pause, scrub)
  pulse: number; // an edge is busy when a request passed it within this many ms before the cursor
}

function zero(): Totals {
  return { requests: 0, tokens: 0, saved: 0, errors: 0, estimated: 0 };
}

function makeNode(id: string, kind: NodeKind, lane: Lane, name = ""): NodeStats {
  return { id, kind, lane, name, ...zero(), pruned: 0, shadow: 0, retried: 0, recovered: 0, fallbacks: 0, failed: 0, restored: 0, recallErrors: 0 };
}

// The graph over the records between `from` and `cursor`. A record without a time counts as
// current.
export function buildGraph(inp: BuildInput): FlowGraph {
  const nodes = new Map<string, NodeStats>();
  const edges = new Map<string, EdgeStats>();
  const add = (n: NodeStats) => {
    if (!nodes.has(n.id)) nodes.set(n.id, n);
    return nodes.get(n.id)!;
  };
  add(makeNode(NODE.clients, "clients", "proxy"));
  add(makeNode(NODE.router, "router", "proxy"));
  add(makeNode(NODE.pruning, "pruning", "proxy"));
  add(makeNode(NODE.saved, "saved", "proxy"));
  add(makeNode(NODE.recall, "recall", "proxy"));
  add(makeNode(NODE.recovery, "recovery", "proxy"));
  for (const r of inp.routes) add(makeNode(NODE.route(r), "route", "proxy", r));
  add(makeNode(NODE.callers, "callers", "decision"));
  for (const b of inp.backends.length ? inp.backends : ["economy"]) add(makeNode(NODE.backend(b), "backend", "decision", b));

  const edge = (source: string, target: string, lane: Lane) => {
    const id = edgeId(source, target);
    let e = edges.get(id);
    if (!e) {
      e = { id, source, target, lane, ...zero(), recent: 0 };
      edges.set(id, e);
    }
    return e;
  };
  // The fixed stages are always joined, so the graph reads the same with no traffic.
  edge(NODE.clients, NODE.router, "proxy");
  edge(NODE.router, NODE.pruning, "proxy");
  edge(NODE.pruning, NODE.recovery, "proxy");
  edge(NODE.pruning, NODE.saved, "proxy");
  edge(NODE.saved, NODE.recall, "proxy");
  for (const r of inp.routes) edge(NODE.recovery, NODE.route(r), "proxy");
  for (const b of inp.backends.length ? inp.backends : ["economy"]) edge(NODE.callers, NODE.backend(b), "decision");

  const totals: Record<Lane, Totals> = { proxy: zero(), decision: zero() };
  const count = (t: Totals, tokens: number, saved: number, bad: boolean, estimated: boolean) => {
    t.requests++;
    t.tokens += tokens;
    if (estimated) t.estimated += tokens;
    t.saved += saved;
    if (bad) t.errors++;
  };

  for (const r of inp.records) {
    const t = recordTime(r) ?? inp.cursor;
    if (t < inp.from || t > inp.cursor) continue;
    const tokens = recordTokens(r);
    const estimated = billedTokens(r) === 0;
    const bad = failedRecord(r);
    const busy = t > inp.cursor - inp.pulse;
    const path = recordPath(r);
    const lane: Lane = isDecision(r) ? "decision" : "proxy";
    const p = lane === "proxy" ? pruneFacts(r) : { ran: false, dropped: 0, saved: 0, shadow: 0 };
    count(totals[lane], tokens, p.saved, bad, estimated);
    if (p.shadow > 0) nodes.get(NODE.saved)!.shadow += p.shadow;
    for (const id of path.nodes) {
      let n = nodes.get(id);
      if (!n) {
        if (id.startsWith("route:")) n = add(makeNode(id, "route", "proxy", id.slice(6)));
        else if (id.startsWith("backend:")) n = add(makeNode(id, "backend", "decision", id.slice(8)));
        else continue;
      }
      // A decision call that pruning or routing made counts on its edge, not on the proxy stage.
      if (n.lane !== lane) continue;
      // The saved node carries only the saving; every other node the whole record.
      if (id === NODE.saved) {
        n.requests++;
        n.tokens += p.saved;
        n.saved += p.saved;
        continue;
      }
      count(n, tokens, p.saved, bad, estimated);
      if (id === NODE.pruning && lane === "proxy") {
        if (p.dropped > 0) n.pruned++;
        n.shadow += p.shadow;
      }
      if (id === NODE.recovery) {
        if (r.retried) n.retried++;
        if (r.recovered) n.recovered++;
        if (r.fallback_route) n.fallbacks++;
        if (bad) n.failed++;
      }
    }
    for (const id of path.edges) {
      const e = edges.get(id) ?? edge(id.slice(2, id.indexOf(">")), id.slice(id.indexOf(">") + 1), lane);
      if (id === edgeId(NODE.pruning, NODE.saved)) {
        e.requests++;
        e.tokens += p.saved;
        e.saved += p.saved;
      } else count(e, tokens, p.saved, bad, estimated);
      if (busy) e.recent++;
    }
  }

  // Recall restores what pruning left out: its events count on the recall node and on the way
  // back from the saved tokens.
  const recall = nodes.get(NODE.recall)!;
  const back = edges.get(edgeId(NODE.saved, NODE.recall))!;
  for (const ev of inp.recall) {
    const t = recordTime(ev) ?? inp.cursor;
    if (t < inp.from || t > inp.cursor) continue;
    recall.requests++;
    back.requests++;
    recall.tokens += ev.tokens ?? 0;
    back.tokens += ev.tokens ?? 0;
    if (ev.ok) recall.restored += ev.tokens ?? 0;
    else {
      recall.recallErrors++;
      recall.errors++;
      back.errors++;
    }
    if (t > inp.cursor - inp.pulse) back.recent++;
  }

  return { nodes: [...nodes.values()], edges: [...edges.values()], totals };
}

// What the tokens figure counts: what the upstream billed and what was estimated for calls
// without a bill, each as its own figure, so the total never reads as billed.
export function tokensHint(tr: Pick<Translator, "t" | "compact">, tokens: number, estimated: number): string {
  if (estimated === 0) return tr.t("flow.stat.tokensBilled");
  if (estimated === tokens) return tr.t("flow.stat.tokensEstimated");
  return tr.t("flow.stat.tokensMixed", { billed: tr.compact(tokens - estimated), n: tr.compact(estimated) });
}

export function metricValue(t: Totals, m: Metric): number {
  return m === "requests" ? t.requests : m === "tokens" ? t.tokens : t.saved;
}

// An edge's stroke width from its share of the busiest edge in its lane: 1.5 px for none, up to
// 8 px for the busiest.
export function edgeWidth(value: number, peak: number): number {
  if (value <= 0 || peak <= 0) return 1.5;
  return 1.5 + 6.5 * Math.sqrt(Math.min(1, value / peak));
}

export function lanePeaks(edges: EdgeStats[], m: Metric): Record<Lane, number> {
  const out: Record<Lane, number> = { proxy: 0, decision: 0 };
  for (const e of edges) out[e.lane] = Math.max(out[e.lane], metricValue(e, m));
  return out;
}

export interface Point {
  x: number;
  y: number;
}

// Fixed positions: the proxied calls run left to right along the upper lane (clients, router,
// pruning, recovery, then the routes stacked), with saved tokens and recall above pruning; the
// decision calls run in the lower lane from their callers to the backends stacked on the right.
// Compact enough that the five columns fit a laptop's canvas at the readable zoom.
//   node     every node's box, in px at zoom 1 (flow.css .flow-node)
//   col      from one column's left edge to the next: a node and the room for an edge's label
//   row      from one stacked route or backend to the next
//   side     from the saved tokens' row down to the main row: room for the edge between them
//   label    from a lane's top to its first row: room for the lane's name
//   pad      a lane's margin around its nodes
//   bypass   below the main row: room for the edge that bypasses pruning
//   laneGap  between the two lanes
export const LAYOUT = { node: { width: 192, height: 116 }, col: 248, row: 128, side: 144, label: 36, pad: 12, bypass: 44, laneGap: 24 };

export interface LaneBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function layout(nodes: NodeStats[]): { pos: Map<string, Point>; lanes: Record<Lane, LaneBox>; bounds: LaneBox } {
  const pos = new Map<string, Point>();
  const { node, col, row, side, label, pad, bypass, laneGap } = LAYOUT;
  const routes = nodes.filter((n) => n.kind === "route");
  const backends = nodes.filter((n) => n.kind === "backend");
  // The routes stack around the main row; the lane's top is above the higher of them and the
  // saved tokens' row.
  const sideY = 0;
  const main = sideY + side;
  const routeTop = main - ((routes.length - 1) * row) / 2;
  const proxyTop = Math.min(sideY, routeTop) - label;
  pos.set(NODE.saved, { x: 2 * col, y: sideY });
  pos.set(NODE.recall, { x: 3 * col, y: sideY });
  pos.set(NODE.clients, { x: 0, y: main });
  pos.set(NODE.router, { x: col, y: main });
  pos.set(NODE.pruning, { x: 2 * col, y: main });
  pos.set(NODE.recovery, { x: 3 * col, y: main });
  routes.forEach((n, i) => pos.set(n.id, { x: 4 * col, y: routeTop + i * row }));
  const proxyBottom = Math.max(main + node.height + bypass, routeTop + (routes.length - 1) * row + node.height + pad);
  const decisionTop = proxyBottom + laneGap;
  const firstBackend = decisionTop + label;
  const stacked = Math.max(1, backends.length);
  backends.forEach((n, i) => pos.set(n.id, { x: 3 * col, y: firstBackend + i * row }));
  pos.set(NODE.callers, { x: col, y: firstBackend + ((stacked - 1) * row) / 2 });
  const decisionBottom = firstBackend + (stacked - 1) * row + node.height + pad;
  const x = -pad;
  const width = 4 * col + node.width + 2 * pad;
  return {
    pos,
    lanes: {
      proxy: { x, y: proxyTop, width, height: proxyBottom - proxyTop },
      decision: { x, y: decisionTop, width, height: decisionBottom - decisionTop },
    },
    bounds: { x, y: proxyTop, width, height: decisionBottom - proxyTop },
  };
}

// The records in the window up to the cursor, newest first, that passed a node or an edge.
export function recordsThrough(records: FlowRecord[], id: string, from: number, cursor: number, limit: number): FlowRecord[] {
  const out: FlowRecord[] = [];
  for (const r of records) {
    const t = recordTime(r) ?? cursor;
    if (t < from || t > cursor) continue;
    const p = recordPath(r);
    if (p.nodes.includes(id) || p.edges.includes(id)) {
      out.push(r);
      if (out.length >= limit) break;
    }
  }
  return out;
}

// Replay moves the cursor through the window in about this many steps.
export const REPLAY_STEPS = 200;

export function replayStep(from: number, to: number): number {
  return Math.max(1000, (to - from) / REPLAY_STEPS);
}

// The span before the cursor in which an edge counts as busy: a minute when following live,
// else a thirtieth of the window.
export function pulseSpan(from: number, to: number, live: boolean): number {
  return live ? 60_000 : Math.max(60_000, (to - from) / 30);
}

// Smallest text on a node or edge label, in px at zoom 1 (flow.css); the view never opens so far
// out that it reads below 11 px on screen.
export const SMALLEST_TEXT = 12;
export const READABLE_ZOOM = 11 / SMALLEST_TEXT;

export interface Viewport {
  x: number;
  y: number;
  zoom: number;
}

// The zoom buttons' row along the canvas's bottom edge, under the graph, in px on screen
// (flow.css .react-flow__controls): the buttons' height and their margin from the edge.
export const CONTROLS = { height: 26, margin: 6 };
export const CONTROLS_ROW = CONTROLS.height + CONTROLS.margin;

// A canvas on which the readable zoom would show less than this share of the graph's width (a
// phone) opens on the whole graph, fitted: every stage and route and where the calls go at a
// glance, each node opening its figures in the panel below and the buttons zooming in from there.
// Wider canvases never open below the readable zoom and start at the graph's left edge.
export const OVERVIEW_BELOW = 0.5;

// The least zoom a view opens at. A canvas no larger than its margins (a page still being laid
// out) would otherwise get a zoom of zero or below, from which the zoom's animated moves compute
// no position at all (NaN).
export const LEAST_ZOOM = 0.05;

type Box = { x: number; y: number; width: number; height: number };

// The first view's zoom: as large as fits the canvas (its height less the buttons' row, when
// given), never above `max`, and never below the readable zoom unless the canvas is so narrow
// that only the whole graph, fitted, makes sense.
export function firstZoom(bounds: Pick<Box, "width" | "height">, width: number, height?: number, pad = 16, max = 1.25): number {
  const fitX = (width - 2 * pad) / Math.max(1, bounds.width);
  const fit = Math.max(LEAST_ZOOM, height === undefined ? fitX : Math.min(fitX, (height - CONTROLS_ROW - 2 * pad) / Math.max(1, bounds.height)));
  if (fit >= READABLE_ZOOM) return Math.min(max, fit);
  return fitX / READABLE_ZOOM < OVERVIEW_BELOW ? fit : READABLE_ZOOM;
}

// The first view of the graph at firstZoom, above the buttons' row. An axis that fits is
// centred; one that does not starts at the graph's left or top edge, where the calls enter, and
// the rest is a pan away.
export function readableViewport(bounds: Box, width: number, height: number, pad = 16, max = 1.25): Viewport {
  const zoom = firstZoom(bounds, width, height, pad, max);
  const axis = (start: number, size: number, room: number) => (size * zoom <= room - 2 * pad ? (room - size * zoom) / 2 - start * zoom : pad - start * zoom);
  return { x: axis(bounds.x, bounds.width, width), y: axis(bounds.y, bounds.height, height - CONTROLS_ROW), zoom };
}

// The canvas height the graph needs at a canvas width: the graph's height at the zoom its width
// allows (firstZoom's, the height never the narrower side), with the same margin, and the
// buttons' row under it.
export function canvasHeight(bounds: Pick<Box, "width" | "height">, width: number, pad = 16, max = 1.25): number {
  return Math.ceil(bounds.height * firstZoom(bounds, width, undefined, pad, max) + 2 * pad + CONTROLS_ROW);
}
