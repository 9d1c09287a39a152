// The side panel in view mode: what passed a node or an edge, and the selected request.
import { useT } from "../../i18n";
import { fragment } from "../../router";
import {
  failedRecord,
  metricValue,
  pruneFacts,
  recordsThrough,
  recordTokens,
  type EdgeStats,
  type FlowGraph,
  type FlowRecord,
  type Metric,
  type NodeKind,
} from "./graph";

// The page that holds the settings and history a node stands for.
const PAGES: Record<NodeKind, [string, string]> = {
  clients: ["traffic", ""],
  router: ["routing", ""],
  pruning: ["savings", ""],
  saved: ["savings", ""],
  recall: ["integrations", "recall"],
  recovery: ["settings", "resilience"],
  route: ["routes", ""],
  callers: ["decisions", ""],
  backend: ["decisions", "settings"],
};

function time(s: string | undefined, locale: string): string {
  if (!s) return "";
  const d = new Date(s);
  return Number.isNaN(d.getTime()) ? s : d.toLocaleTimeString(locale);
}

export function nodeTitle(t: (k: string) => string, id: string): string {
  if (id.startsWith("route:")) return id.slice(6);
  if (id.startsWith("backend:")) return id.slice(8);
  return t(`flow.node.${id}`);
}

interface DetailsProps {
  nodeId: string;
  edge?: EdgeStats;
  graph: FlowGraph;
  records: FlowRecord[];
  from: number;
  cursor: number;
  metric: Metric;
  selected: string;
  onSelect: (id: string) => void;
  onClose: () => void;
  onEdit: () => void;
}

export function Details({ nodeId, edge, graph, records, from, cursor, metric, selected, onSelect, onClose, onEdit }: DetailsProps) {
  const { t, num, compact, locale } = useT();
  const node = nodeId ? graph.nodes.find((n) => n.id === nodeId) : undefined;
  if (nodeId && !node) {
    return (
      <div className="flow-details">
        <p className="muted">{t("flow.nodeMissing")}</p>
        <button className="btn small" onClick={onClose}>
          {t("flow.close")}
        </button>
      </div>
    );
  }
  const stats = node ?? edge!;
  const id = node ? node.id : edge!.id;
  const title = node ? nodeTitle(t, node.id) : `${nodeTitle(t, edge!.source)} → ${nodeTitle(t, edge!.target)}`;
  const latest = recordsThrough(records, id, from, cursor, 10);
  const page = node ? PAGES[node.kind] : undefined;
  return (
    <div className="flow-details">
      <div className="flow-panel-head">
        <h2>{title}</h2>
        <button className="btn ghost small" onClick={onClose} aria-label={t("flow.close")}>
          ✕
        </button>
      </div>
      <dl className="kv small">
        <dt>{t("flow.metrics.requests")}</dt>
        <dd className={metric === "requests" ? "strong" : ""}>{num(stats.requests)}</dd>
        <dt>{t("flow.metrics.tokens")}</dt>
        <dd className={metric === "tokens" ? "strong" : ""}>{compact(stats.tokens)}</dd>
        <dt>{t("flow.metrics.saved")}</dt>
        <dd className={metric === "saved" ? "strong" : ""}>{compact(stats.saved)}</dd>
        <dt>{t("flow.errors")}</dt>
        <dd>{num(stats.errors)}</dd>
        {node?.kind === "pruning" && (
          <>
            <dt>{t("flow.prunedRequests")}</dt>
            <dd>{num(node.pruned)}</dd>
          </>
        )}
        {(node?.kind === "pruning" || node?.kind === "saved") && (
          <>
            <dt>{t("flow.shadowSaved")}</dt>
            <dd>{compact(node.shadow)}</dd>
          </>
        )}
        {node?.kind === "recovery" && (
          <>
            <dt>{t("flow.retried")}</dt>
            <dd>{num(node.retried)}</dd>
            <dt>{t("flow.recovered")}</dt>
            <dd>{num(node.recovered)}</dd>
            <dt>{t("flow.fallbacks")}</dt>
            <dd>{num(node.fallbacks)}</dd>
          </>
        )}
        {node?.kind === "recall" && (
          <>
            <dt>{t("flow.restoredTokens")}</dt>
            <dd>{compact(node.restored)}</dd>
          </>
        )}
        {!node && edge && (
          <>
            <dt>{t("flow.share")}</dt>
            <dd>{t("flow.shareOf", { value: compact(metricValue(edge, metric)), total: compact(metricValue(graph.totals[edge.lane], metric)) })}</dd>
          </>
        )}
      </dl>
      <div className="row flow-details-actions">
        {node && node.kind !== "clients" && node.kind !== "callers" && (
          <button className="btn small primary" onClick={onEdit}>
            {t("flow.editSettings")}
          </button>
        )}
        {page && (
          <a className="btn small" href={fragment(page[0], page[1])}>
            {t("flow.openPage", { page: t(page[1] ? `sub.${page[0]}.${page[1]}` : `nav.${page[0]}`) })}
          </a>
        )}
      </div>
      {node?.kind !== "recall" && (
        <>
          <h3 className="flow-h3">{t("flow.latest")}</h3>
          {latest.length === 0 ? (
            <p className="muted small">{t("flow.noneYet")}</p>
          ) : (
            <ul className="flow-reqs">
              {latest.map((r) => (
                <li key={r.id}>
                  <button className={"flow-req" + (r.id === selected ? " selected" : "")} onClick={() => onSelect(r.id === selected ? "" : r.id)}>
                    <span className="mono muted">{time(r.time, locale)}</span>
                    <span className="flow-req-main">{r.model || r.client_model || r.path}</span>
                    <span className={"status " + (failedRecord(r) ? "bad" : "ok")}>{r.status || "—"}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </div>
  );
}

export function RecordCard({ record: r, onClose }: { record: FlowRecord; onClose: () => void }) {
  const { t, num, compact, locale } = useT();
  const p = pruneFacts(r);
  return (
    <div className="flow-record">
      <div className="flow-panel-head">
        <h2 className="mono">{r.id}</h2>
        <button className="btn ghost small" onClick={onClose} aria-label={t("flow.close")}>
          ✕
        </button>
      </div>
      <dl className="kv small">
        <dt>{t("traffic.time")}</dt>
        <dd>{time(r.time, locale)}</dd>
        <dt>{t("traffic.route")}</dt>
        <dd>{r.route || "—"}</dd>
        <dt>{t("traffic.model")}</dt>
        <dd>{r.model || r.client_model || "—"}</dd>
        <dt>{t("traffic.status")}</dt>
        <dd className={"status " + (failedRecord(r) ? "bad" : "ok")}>{r.status || "—"}</dd>
        <dt>{t("flow.metrics.tokens")}</dt>
        <dd>{compact(recordTokens(r))}</dd>
        {p.ran && (
          <>
            <dt>{t("flow.metrics.saved")}</dt>
            <dd>{p.saved ? compact(p.saved) : p.shadow ? t("flow.note.shadow", { n: compact(p.shadow) }) : "0"}</dd>
          </>
        )}
        {!!r.attempts?.length && (
          <>
            <dt>{t("flow.attempts")}</dt>
            <dd>{num(r.attempts.length)}</dd>
          </>
        )}
        {r.error && (
          <>
            <dt>{t("flow.errors")}</dt>
            <dd className="error">{r.error}</dd>
          </>
        )}
      </dl>
      <a className="btn small" href={fragment("traffic", r.id)}>
        {t("flow.openInTraffic")}
      </a>
    </div>
  );
}
