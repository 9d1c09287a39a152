import { Background, Controls, ReactFlow, useReactFlow, useStore, useStoreApi, type Edge, type Node } from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import "./flow/flow.css";
import { useCallback, useEffect, useEffectEvent, useLayoutEffect, useMemo, useRef, useState } from "react";
import { gatewayAddress } from "../api";
import { barStep, bucketize, localOffset } from "../chart";
import { control } from "../apis/control";
import { decisionsApi } from "../apis/decisions";
import { insights as loadInsights, windowOutrun } from "../apis/insights";
import { listKeys, recallEvents as loadRecallEvents, recallSettings } from "../apis/integrations";
import { savingsApi } from "../apis/savings";
import { useT } from "../i18n";
import { useLoad, type Loaded } from "../load";
import { getWindow, type Window } from "../prefs";
import { fragment, navigate, type Place } from "../router";
import { useGateway } from "../state";
import { LoadError, PageHead, RecentCap, Stat, WindowPicker } from "../ui";
import { Details, RecordCard } from "./flow/Details";
import { NodeEditor } from "./flow/editors";
import {
  buildGraph,
  canvasHeight,
  edgeWidth,
  firstZoom,
  lanePeaks,
  layout,
  metricValue,
  METRICS,
  NODE,
  pruneFacts,
  pulseSpan,
  readableViewport,
  recordPath,
  recordTime,
  replayStep,
  tokensHint as tokensHintOf,
  windowSpan,
  type EdgeStats,
  type FlowRecord,
  type Metric,
  type NodeStats,
} from "./flow/graph";
import { edgeTypes } from "./flow/LabelledEdge";
import { formatMetric, nodeTypes, type Badge, type GatewayNode, type LaneNode } from "./flow/nodes";
import type { FlowData } from "./flow/data";

type Play = "live" | "paused" | "replay";

// Which sides an edge leaves and enters by, so the lanes read left to right and the side trips
// (the bypass of pruning, the saved tokens, the decision calls) stay clear of the main line.
// The edges that fan out to the stacked routes and backends carry their labels by their targets.
function sides(e: EdgeStats): Pick<Edge, "sourceHandle" | "targetHandle"> & { shape: "bezier" | "step"; labelAt: "middle" | "target" } {
  if (e.source === NODE.router && e.target === NODE.recovery) return { sourceHandle: "b", targetHandle: "bt", shape: "step", labelAt: "middle" };
  if (e.target === NODE.saved) return { sourceHandle: "t", targetHandle: "bt", shape: "bezier", labelAt: "middle" };
  if (e.lane === "decision" && e.source !== NODE.callers) return { sourceHandle: "b", targetHandle: "l", shape: "bezier", labelAt: "middle" };
  const fan = e.source === NODE.recovery || e.source === NODE.callers;
  return { sourceHandle: "r", targetHandle: "l", shape: "bezier", labelAt: fan ? "target" : "middle" };
}

// Opens the graph at a readable zoom once its nodes are measured, and again when the set of
// nodes or the canvas size changes; pans are the reader's own until then. The nodes are
// controlled without change handlers, so measurement is read from the store's own lookup.
function ReadableView({ signature, onReady }: { signature: string; onReady: () => void }) {
  const rf = useReactFlow();
  const store = useStoreApi();
  const measured = useStore((s) => {
    if (s.nodeLookup.size === 0) return false;
    for (const n of s.nodeLookup.values()) if (!n.internals.handleBounds || !n.measured.width) return false;
    return true;
  });
  const width = useStore((s) => s.width);
  const height = useStore((s) => s.height);
  const first = useRef(true);
  const ready = useEffectEvent(onReady);
  useEffect(() => {
    if (!measured || !width || !height) return;
    let x0 = Infinity,
      y0 = Infinity,
      x1 = -Infinity,
      y1 = -Infinity;
    for (const n of store.getState().nodeLookup.values()) {
      const p = n.internals.positionAbsolute;
      x0 = Math.min(x0, p.x);
      y0 = Math.min(y0, p.y);
      x1 = Math.max(x1, p.x + (n.measured.width ?? 0));
      y1 = Math.max(y1, p.y + (n.measured.height ?? 0));
    }
    void rf.setViewport(readableViewport({ x: x0, y: y0, width: x1 - x0, height: y1 - y0 }, width, height), { duration: first.current ? 0 : 200 });
    first.current = false;
    ready();
  }, [signature, measured, width, height, rf, store]);
  return null;
}

function clockText(ms: number, locale: string, long: boolean): string {
  const d = new Date(ms);
  return long ? d.toLocaleString(locale, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" }) : d.toLocaleTimeString(locale);
}

export default function FlowPage({ place }: { place: Place }) {
  const { t, num, compact, locale } = useT();
  const g = useGateway();
  const q = place.query;
  const edit = q.get("mode") === "edit";
  const nodeSel = q.get("node") ?? "";
  const sel = q.get("sel") ?? "";
  const setQuery = (changes: Record<string, string | null>, replace = true) => {
    const next = new URLSearchParams(q);
    for (const [k, v] of Object.entries(changes)) {
      if (v === null || v === "") next.delete(k);
      else next.set(k, v);
    }
    navigate(fragment("flow", "", "", next), replace);
  };

  const [win, setWin] = useState<Window>(() => getWindow("zuvo.flow.window", "24h"));
  const [metric, setMetric] = useState<Metric>("requests");

  const data: FlowData = {
    decisions: useLoad(decisionsApi.settings, []),
    keys: useLoad(listKeys, []),
    prune: useLoad(savingsApi.config, []),
    recall: useLoad(recallSettings, []),
    recallEvents: useLoad(() => loadRecallEvents(1000), [], 10_000),
    resilience: useLoad(control.resilience, []),
    aliases: useLoad(control.aliases, []),
    routes: useLoad(control.routes, []),
    rules: useLoad(control.rules, [], 30_000),
  };
  const insights = useLoad(() => loadInsights(win), [win], 2000);

  // The clock moves with new traffic and every few seconds, so "live" keeps sliding.
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => setNow(Date.now()), [g.changes]);
  useEffect(() => {
    const id = window.setInterval(() => setNow(Date.now()), 5000);
    return () => window.clearInterval(id);
  }, []);

  const records = g.requests as FlowRecord[];
  const span = useMemo(() => windowSpan(win, now, records), [win, now, records]);
  // The scrub track's bars: the window's traffic in bars that fit it, by the chosen metric.
  const spark = useMemo(() => {
    const value = (r: FlowRecord) => {
      if (metric === "requests") return [1];
      if (metric === "saved") return [pruneFacts(r).saved];
      const u = r.usage ?? {};
      return [(u.input_tokens ?? 0) + (u.output_tokens ?? 0) + (u.cache_read_input_tokens ?? 0) + (u.cache_creation_input_tokens ?? 0)];
    };
    return bucketize(records, recordTime, value, 1, span.from, span.to, barStep(span.to - span.from), localOffset(span.to)).points.map((p) => p[0]);
  }, [records, metric, span.from, span.to]);
  const [play, setPlay] = useState<Play>("live");
  const [cursor, setCursor] = useState(0);
  const at = play === "live" ? span.to : Math.min(Math.max(cursor, span.from), span.to);
  const step = replayStep(span.from, span.to);

  useEffect(() => {
    if (play !== "replay") return;
    const id = window.setInterval(() => setCursor((c) => c + step), 100);
    return () => window.clearInterval(id);
  }, [play, step]);
  useEffect(() => {
    if (play === "replay" && cursor >= span.to) setPlay("live");
  }, [play, cursor, span.to]);

  const routeNames = useMemo(() => {
    const names = (data.routes.data ?? []).map((r) => r.name);
    for (const r of g.config?.routes ?? []) if (!names.includes(r.name)) names.push(r.name);
    return names;
  }, [data.routes.data, g.config]);
  const backendNames = useMemo(() => (data.decisions.data?.backends ?? []).map((b) => b.name), [data.decisions.data]);

  const graph = useMemo(
    () =>
      buildGraph({
        records,
        recall: data.recallEvents.data ?? [],
        routes: routeNames,
        backends: backendNames,
        from: span.from,
        cursor: at,
        pulse: pulseSpan(span.from, span.to, play === "live"),
      }),
    [records, data.recallEvents.data, routeNames, backendNames, span.from, span.to, at, play],
  );

  const selRecord = sel && !sel.startsWith("e:") ? records.find((r) => r.id === sel) : undefined;
  const selEdge = sel.startsWith("e:") ? graph.edges.find((e) => e.id === sel) : undefined;
  const onPath = useMemo(() => (selRecord ? recordPath(selRecord) : null), [selRecord]);

  const badgesFor = useCallback(
    (n: NodeStats): Badge[] => {
      const out: Badge[] = [];
      if (n.kind === "pruning") {
        const eff = data.prune.data?.effective;
        const mode = String(eff?.mode ?? "");
        const modeText = mode === "shadow" || mode === "enforce" ? t(`flow.badge.${mode}`) : mode;
        if (eff) out.push(eff.enabled === false ? { text: t("flow.badge.off"), tone: "off" } : { text: modeText, tone: mode === "enforce" ? "ok" : "warn" });
      } else if (n.kind === "recall") {
        const r = data.recall.data;
        if (r) out.push(r.enabled ? { text: t("flow.badge.on"), tone: "ok" } : { text: t("flow.badge.off"), tone: "off" });
      } else if (n.kind === "recovery") {
        const s = data.resilience.data?.settings;
        if (s) out.push(s.enabled === false ? { text: t("flow.badge.off"), tone: "off" } : { text: t("flow.badge.on"), tone: "ok" });
      } else if (n.kind === "route") {
        if (g.config?.active_route === n.name) out.push({ text: t("flow.badge.active"), tone: "ok" });
        if (g.config?.default_openai_route === n.name) out.push({ text: t("flow.badge.openai") });
      } else if (n.kind === "backend") {
        const d = data.decisions.data;
        if (d && (d.default_backend || "economy") === n.name) out.push({ text: t("flow.badge.default"), tone: "ok" });
        if (d?.mirror?.backend === n.name) out.push({ text: t("flow.badge.mirror") });
      } else if (n.kind === "router") {
        const r = data.rules.data;
        if (r?.sticky) out.push({ text: t("flow.badge.sticky") });
      }
      return out;
    },
    [t, data.prune.data, data.recall.data, data.resilience.data, data.decisions.data, data.rules.data, g.config],
  );

  const noteFor = useCallback(
    (n: NodeStats): string => {
      switch (n.kind) {
        case "clients":
        case "callers":
        case "route":
        case "backend":
          return n.errors ? t("flow.note.errors", { count: n.errors }) : "";
        case "router": {
          const rules = data.rules.data?.rules?.length ?? 0;
          return t("flow.note.rules", { count: rules }) + " · " + t("flow.note.aliases", { count: data.aliases.data?.length ?? 0 });
        }
        case "pruning":
          return t("flow.note.pruned", { count: n.pruned });
        case "saved":
          return n.shadow ? t("flow.note.shadow", { n: compact(n.shadow) }) : "";
        case "recall":
          return n.recallErrors ? t("flow.note.errors", { count: n.recallErrors }) : t("flow.note.restored", { n: compact(n.restored) });
        case "recovery": {
          const parts = [
            n.retried && t("flow.note.retried", { count: n.retried }),
            n.recovered && t("flow.note.recovered", { count: n.recovered }),
            n.fallbacks && t("flow.note.fallbacks", { count: n.fallbacks }),
          ].filter(Boolean);
          return parts.length ? parts.join(" · ") : t("flow.note.noRetries");
        }
      }
    },
    [t, compact, data.rules.data, data.aliases.data],
  );

  const { pos, lanes, bounds } = useMemo(() => layout(graph.nodes), [graph.nodes]);
  const rfNodes: Node[] = useMemo(() => {
    const laneNodes: LaneNode[] = (["proxy", "decision"] as const).map((l) => ({
      id: "lane:" + l,
      type: "lane",
      position: { x: lanes[l].x, y: lanes[l].y },
      data: { label: t(`flow.lane.${l}`), width: lanes[l].width, height: lanes[l].height },
      draggable: false,
      selectable: false,
      connectable: false,
      focusable: false,
      zIndex: -1,
    }));
    const gw: GatewayNode[] = graph.nodes.map((n) => ({
      id: n.id,
      type: "gateway",
      position: pos.get(n.id) ?? { x: 0, y: 0 },
      data: {
        stats: n,
        metric,
        note: noteFor(n),
        badges: badgesFor(n),
        selected: n.id === nodeSel,
        dim: !!onPath && !onPath.nodes.includes(n.id),
        edit,
      },
      draggable: false,
      connectable: false,
      ariaLabel: n.kind === "route" || n.kind === "backend" ? n.name : t(`flow.node.${n.kind}`),
    }));
    return [...laneNodes, ...gw];
  }, [graph, pos, lanes, metric, nodeSel, onPath, edit, t, noteFor, badgesFor]);

  const peaks = useMemo(() => lanePeaks(graph.edges, metric), [graph.edges, metric]);
  const rfEdges: Edge[] = useMemo(
    () =>
      graph.edges.map((e) => {
        const v = metricValue(e, metric);
        const cls = [
          "flow-edge",
          v > 0 ? "busy" : "idle",
          e.requests > 0 && e.errors === e.requests ? "failing" : "",
          e.id === sel ? "selected" : "",
          onPath && !onPath.edges.includes(e.id) ? "dim" : "",
          onPath?.edges.includes(e.id) ? "on-path" : "",
        ];
        const { shape, labelAt, ...handles } = sides(e);
        const className = cls.filter(Boolean).join(" ");
        return {
          id: e.id,
          source: e.source,
          target: e.target,
          ...handles,
          type: "labelled",
          data: { shape, labelAt, labelClass: className },
          className,
          animated: play !== "paused" && e.recent > 0,
          label: v > 0 ? formatMetric(metric, v, num, compact) : undefined,
          style: { strokeWidth: edgeWidth(v, peaks[e.lane]) },
          interactionWidth: 16,
          ariaLabel: `${e.source} → ${e.target}`,
        };
      }),
    [graph.edges, metric, sel, onPath, play, peaks, num, compact],
  );
  const signature = graph.nodes.map((n) => n.id).join("|");
  // The canvas is as tall as the graph at the zoom its width allows, so it opens with every node
  // in view and no empty band; only the width is measured.
  const canvasRef = useRef<HTMLDivElement>(null);
  const [canvasWidth, setCanvasWidth] = useState(0);
  useLayoutEffect(() => {
    const el = canvasRef.current;
    if (!el) return;
    const measure = () => setCanvasWidth(el.clientWidth);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const obs = new ResizeObserver(measure);
    obs.observe(el);
    return () => obs.disconnect();
  }, []);
  const height = canvasWidth ? canvasHeight(bounds, canvasWidth) : undefined;
  // The canvas shows a skeleton until the graph is measured and placed, not a blank box.
  const [ready, setReady] = useState(false);

  const failedLoads = (Object.entries(data) as [keyof FlowData, Loaded<unknown>][]).filter(([, l]) => l.error && l.data === undefined);
  const totals = graph.totals;
  // Say what the total counts: the upstream's bills, and the estimates for calls that had none.
  const tokens = totals.proxy.tokens + totals.decision.tokens;
  const estimated = totals.proxy.estimated + totals.decision.estimated;
  const tokensHint = tokensHintOf({ t, compact }, tokens, estimated);
  const bucketPeak = Math.max(1, ...spark);
  const long = span.to - span.from > 24 * 3600_000;
  const address = gatewayAddress(g.config, window.location.origin);

  return (
    <section className="page flow-page">
      <PageHead title={t("nav.flow")}>
        <div className="row">
          <div className="segmented" role="group" aria-label={t("flow.metric")}>
            {METRICS.map((m) => (
              <button key={m} className={m === metric ? "active" : ""} aria-pressed={m === metric} onClick={() => setMetric(m)}>
                {t(`flow.metrics.${m}`)}
              </button>
            ))}
          </div>
          <WindowPicker value={win} onChange={setWin} prefKey="zuvo.flow.window" />
          <div className="segmented" role="group" aria-label={t("flow.mode")}>
            <button className={!edit ? "active" : ""} aria-pressed={!edit} onClick={() => setQuery({ mode: null }, false)}>
              {t("flow.view")}
            </button>
            <button className={edit ? "active" : ""} aria-pressed={edit} onClick={() => setQuery({ mode: "edit" }, false)}>
              {t("flow.edit")}
            </button>
          </div>
        </div>
      </PageHead>

      <div className="stats">
        <Stat label={t("flow.stat.proxied")} value={num(totals.proxy.requests)} hint={t("flow.note.errors", { count: totals.proxy.errors })} />
        <Stat label={t("flow.stat.decisions")} value={num(totals.decision.requests)} hint={t("flow.note.errors", { count: totals.decision.errors })} />
        <Stat label={t("flow.stat.tokens")} value={compact(tokens)} hint={tokensHint} />
        <Stat
          label={t("flow.stat.saved")}
          value={compact(totals.proxy.saved)}
          hint={insights.data ? t("flow.note.shadow", { n: compact(insights.data.totals.shadow_saved_tokens) }) : undefined}
        />
      </div>
      <RecentCap logged={insights.data ? windowOutrun(insights.data) : null} />

      <div className="card flow-timeline">
        <div className="flow-play" role="group" aria-label={t("flow.playback")}>
          <button className={"btn small" + (play === "live" ? " primary" : "")} aria-pressed={play === "live"} onClick={() => setPlay("live")}>
            <span className="flow-live-dot" data-live={g.live && play === "live"} /> {t("flow.follow")}
          </button>
          <button
            className="btn small"
            onClick={() => {
              if (play === "paused") setPlay("replay");
              else {
                setCursor(at);
                setPlay("paused");
              }
            }}
          >
            {play === "paused" ? t("flow.resume") : t("flow.pause")}
          </button>
          <button
            className={"btn small" + (play === "replay" ? " primary" : "")}
            onClick={() => {
              setCursor(span.from);
              setPlay("replay");
            }}
          >
            {t("flow.replay")}
          </button>
        </div>
        <div className="flow-scrub">
          <div className="flow-spark" aria-hidden="true">
            {spark.map((v, i) => (
              <span key={i} style={{ height: `${(v / bucketPeak) * 100}%` }} />
            ))}
          </div>
          <input
            type="range"
            className="flow-range"
            aria-label={t("flow.scrub")}
            min={span.from}
            max={span.to}
            step={Math.max(1000, Math.round((span.to - span.from) / 500))}
            value={at}
            onChange={(e) => {
              setCursor(Number(e.target.value));
              setPlay("paused");
            }}
          />
        </div>
        <div className="flow-at mono" aria-live="polite">
          {play === "live" ? t("flow.liveNow") : clockText(at, locale, long)}
        </div>
      </div>

      {failedLoads.map(([k, l]) => (
        <LoadError key={k} error={`${t(`flow.load.${k}`)}: ${l.error}`} retry={l.reload} />
      ))}
      {records.length === 0 && <p className="muted small flow-empty">{t("flow.emptyText", { address })}</p>}

      <div className="flow-body" style={height ? ({ "--flow-height": `${height}px` } as React.CSSProperties) : undefined}>
        <div className="card flow-canvas" data-ready={ready} ref={canvasRef}>
          {!ready && <div className="skeleton flow-skeleton" aria-hidden="true" />}
          <ReactFlow
            nodes={rfNodes}
            edges={rfEdges}
            nodeTypes={nodeTypes}
            edgeTypes={edgeTypes}
            minZoom={Math.min(0.3, canvasWidth ? firstZoom(bounds, canvasWidth) : 0.3)}
            maxZoom={1.75}
            nodesDraggable={false}
            nodesConnectable={false}
            elementsSelectable={false}
            proOptions={{ hideAttribution: true }}
            onNodeClick={(_, n) => {
              if (n.type !== "gateway") return;
              setQuery({ node: n.id === nodeSel && !edit ? null : n.id }, false);
            }}
            onEdgeClick={(_, e) => setQuery({ sel: e.id === sel ? null : e.id })}
            onPaneClick={() => sel && setQuery({ sel: null })}
          >
            <Background gap={24} size={1} />
            <Controls showInteractive={false} orientation="horizontal" />
            <ReadableView signature={signature} onReady={() => setReady(true)} />
          </ReactFlow>
        </div>
        <aside className="card flow-panel" aria-label={t("flow.panel")}>
          {selRecord && <RecordCard record={selRecord} onClose={() => setQuery({ sel: null })} />}
          {sel && !selRecord && !selEdge && !sel.startsWith("e:") && (
            <p className="muted small">
              {t("flow.selMissing")} <a href={fragment("traffic", sel)}>{t("flow.openInTraffic")}</a>
            </p>
          )}
          {edit && nodeSel ? (
            <NodeEditor key={nodeSel} nodeId={nodeSel} data={data} onClose={() => setQuery({ node: null }, false)} />
          ) : nodeSel || selEdge ? (
            <Details
              nodeId={nodeSel}
              edge={selEdge}
              graph={graph}
              records={records}
              from={span.from}
              cursor={at}
              metric={metric}
              selected={sel}
              onSelect={(id) => setQuery({ sel: id })}
              onClose={() => setQuery(nodeSel ? { node: null } : { sel: null }, !nodeSel)}
              onEdit={() => setQuery({ mode: "edit" }, false)}
            />
          ) : (
            !selRecord && <p className="muted">{edit ? t("flow.hintEdit") : t("flow.hint")}</p>
          )}
        </aside>
      </div>
    </section>
  );
}
