import { useEffect, useMemo, useRef, useState } from "react";
import { failed, gatewayAddress } from "../api";
import { useT } from "../i18n";
import { fragment, navigate, type Place } from "../router";
import { useGateway } from "../state";
import { anyFilter, matches, protocolOf, RESOLUTIONS, step, valuesOf, withFilter } from "../traffic/filter";
import { failureLine, failureOf, pruneEffect } from "../traffic/readable";
import { clientName, knownText } from "../i18n/known";
import type { TrafficRecord } from "../traffic/record";
import { useFittingPlaceholder, useNarrow } from "../ui";
import { Inspector } from "./inspector/Inspector";
import { Table } from "../table";

// Cards a phone shows at first and adds per "show more": a screenful or so, since every card
// is tall and a full list of them is a page of many thousand pixels.
export const PHONE_CARDS = 50;

export function clock(s?: string): string {
  if (!s) return "";
  const d = new Date(s);
  return Number.isNaN(d.getTime()) ? s : d.toLocaleTimeString();
}

export function Traffic({ place }: { place: Place }) {
  if (place.param) return <Inspector id={place.param} />;
  return <TrafficList query={place.query} />;
}

function isTyping(el: EventTarget | null): boolean {
  const tag = (el as HTMLElement | null)?.tagName;
  return tag === "INPUT" || tag === "SELECT" || tag === "TEXTAREA";
}

function TrafficList({ query }: { query: URLSearchParams }) {
  const { t, num, usd } = useT();
  const g = useGateway();
  const [searchRef, searchPlaceholder] = useFittingPlaceholder([t("traffic.search"), t("traffic.searchShort")]);
  const all = g.requests as TrafficRecord[];
  const [paused, setPaused] = useState<TrafficRecord[] | null>(null);
  const [selID, setSelID] = useState("");
  const source = paused ?? all;
  const qs = query.toString();
  // Keyed by the filter's text: the parsed query is a new object on every render.
  const rows = useMemo(() => {
    const q = new URLSearchParams(qs);
    return source.filter((r) => matches(r, q));
  }, [source, qs]);
  const newCount = useMemo(() => {
    if (!paused) return 0;
    const seen = new Set(paused.map((r) => r.id));
    return all.filter((r) => !seen.has(r.id)).length;
  }, [paused, all]);
  const bodyRef = useRef<HTMLTableSectionElement>(null);
  const narrow = useNarrow();
  const [cards, setCards] = useState(PHONE_CARDS);
  const shown = narrow ? rows.slice(0, cards) : rows;
  const sel = shown.findIndex((r) => r.id === selID);

  const setFilter = (k: string, v: string) => navigate(fragment("traffic", "", "", withFilter(query, k, v)), true);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isTyping(e.target) || e.metaKey || e.ctrlKey || e.altKey) return;
      let by: 1 | -1 | 0 = 0;
      if (e.key === "ArrowDown" || e.key === "j") by = 1;
      else if (e.key === "ArrowUp" || e.key === "k") by = -1;
      if (by) {
        e.preventDefault();
        const i = step(sel, shown.length, by);
        if (i >= 0) setSelID(shown[i]!.id);
      } else if (e.key === "Enter" && sel >= 0) {
        navigate(fragment("traffic", shown[sel]!.id));
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [shown, sel]);

  useEffect(() => {
    if (sel < 0) return;
    const tr = bodyRef.current?.children[sel] as HTMLElement | undefined;
    tr?.scrollIntoView?.({ block: "nearest" });
  }, [sel]);

  const menu = (name: string, label: string, values: string[], show: (v: string) => string = (v) => v) => {
    const cur = query.get(name) ?? "";
    const opts = cur && !values.includes(cur) ? [cur, ...values] : values;
    return (
      <select className="select" aria-label={label} value={cur} onChange={(e) => setFilter(name, e.target.value)}>
        <option value="">
          {label}: {t("traffic.any")}
        </option>
        {opts.map((v) => (
          <option key={v} value={v}>
            {show(v)}
          </option>
        ))}
      </select>
    );
  };
  const status = query.get("status") ?? "";
  const conv = query.get("conv") ?? "";

  return (
    <section className="page traffic-page">
      <div className="page-head">
        <h1 className="page-title">{t("traffic.title")}</h1>
        <div className="row">
          <span className="muted small" aria-live="polite">
            {t("traffic.shown", { count: rows.length, total: source.length })}
          </span>
          <button className={"btn" + (paused ? " primary" : "")} onClick={() => setPaused(paused ? null : all)} aria-pressed={!!paused}>
            {paused ? t("traffic.resume") : t("traffic.pause")}
          </button>
          {paused && (
            <span className="badge" data-testid="paused-new">
              {t("traffic.newWhilePaused", { count: newCount })}
            </span>
          )}
        </div>
      </div>
      <div className="card traffic-filters">
        <input
          className="input traffic-search"
          type="search"
          ref={searchRef}
          placeholder={searchPlaceholder}
          aria-label={t("traffic.search")}
          value={query.get("q") ?? ""}
          onChange={(e) => setFilter("q", e.target.value)}
        />
        <div className="segmented" role="group" aria-label={t("traffic.status")}>
          {["", "errors", "pruned"].map((s) => (
            <button key={s} className={status === s ? "active" : ""} aria-pressed={status === s} onClick={() => setFilter("status", s)}>
              {t("traffic.status_" + (s || "all"))}
            </button>
          ))}
        </div>
        {menu(
          "route",
          t("traffic.route"),
          valuesOf(all, (r) => r.route),
        )}
        {menu(
          "model",
          t("traffic.model"),
          valuesOf(all, (r) => r.model || r.client_model),
        )}
        {menu(
          "client",
          t("traffic.client"),
          valuesOf(all, (r) => r.client?.name),
          (v) => knownText(t, "unknownClient", v),
        )}
        {menu("protocol", t("traffic.protocol"), valuesOf(all, protocolOf))}
        {menu(
          "key",
          t("traffic.key"),
          valuesOf(all, (r) => r.key_name),
        )}
        <select className="select" aria-label={t("traffic.recovery")} value={query.get("res") ?? ""} onChange={(e) => setFilter("res", e.target.value)}>
          <option value="">
            {t("traffic.recovery")}: {t("traffic.any")}
          </option>
          {RESOLUTIONS.map((r) => (
            <option key={r} value={r}>
              {t("traffic.res_" + r)}
            </option>
          ))}
        </select>
        {conv && (
          <span className="chip">
            {t("traffic.conversation")}: <span className="mono">{conv}</span>
            <button className="btn ghost small" aria-label={t("traffic.clearFilter")} onClick={() => setFilter("conv", "")}>
              ×
            </button>
          </span>
        )}
        {anyFilter(query) && (
          <a className="small" href={fragment("traffic")}>
            {t("traffic.clear")}
          </a>
        )}
      </div>
      {g.requestsError && <p className="error">{g.requestsError}</p>}
      {source.length === 0 ? (
        <div className="empty">
          <h2>{t("traffic.emptyTitle")}</h2>
          <p>{t("traffic.emptyText", { address: gatewayAddress(g.config, window.location.origin) })}</p>
          <a href={fragment("integrations")}>{t("traffic.emptyAgents")}</a>
        </div>
      ) : rows.length === 0 ? (
        <div className="empty">
          <p>{t("traffic.noMatch")}</p>
          <a href={fragment("traffic")}>{t("traffic.clear")}</a>
        </div>
      ) : (
        <Table
          wrap="card table-wrap traffic-table"
          rows={shown}
          rowKey={(r) => r.id}
          rowClassName={(r, i) => (i === sel ? "selected " : "") + (failed(r) ? "failed" : "")}
          rowProps={(_, i) => ({ "aria-selected": i === sel })}
          onRowClick={(r) => navigate(fragment("traffic", r.id))}
          bodyRef={bodyRef}
          bodyTestId="traffic-rows"
          columns={[
            { header: t("traffic.time"), cellClassName: "mono", cell: (r) => clock(r.time) },
            { header: t("traffic.status"), cell: (r) => <span className={"status " + (failed(r) ? "bad" : "ok")}>{r.status || "—"}</span> },
            { header: t("traffic.route"), cell: (r) => r.route },
            { header: t("traffic.model"), cellClassName: "mono ellipsis", cell: (r) => r.model || r.client_model || r.path },
            { header: t("traffic.client"), cellClassName: "ellipsis", cell: (r) => clientName(t, r.client) },
            {
              header: t("traffic.notes"),
              cellClassName: "traffic-notes",
              cell: (r) => (
                <div className="notes-cell">
                  <RowBadges r={r} />
                  <RowFailure r={r} />
                </div>
              ),
            },
            {
              header: t("traffic.tokens"),
              className: "num",
              cellClassName: "mono",
              cell: (r) => num((r.usage?.input_tokens ?? 0) + (r.usage?.output_tokens ?? 0)),
            },
            // Priced from the upstream's usage; a call that reported none has no cost to show.
            { header: t("traffic.cost"), className: "num", cellClassName: "mono", testId: "row-cost", cell: (r) => (r.usage ? usd(r.est_cost_usd ?? 0) : "—") },
            {
              header: t("traffic.duration"),
              className: "num",
              cellClassName: "mono",
              cell: (r) => (r.duration_ms !== undefined ? num(r.duration_ms) + " ms" : ""),
            },
          ]}
        />
      )}
      {shown.length < rows.length && (
        <button className="btn traffic-more" onClick={() => setCards((n) => n + PHONE_CARDS)}>
          {t("traffic.showMore", { count: Math.min(PHONE_CARDS, rows.length - shown.length) })}
        </button>
      )}
      <p className="muted small">{t("traffic.keysHint")}</p>
    </section>
  );
}

// Why a red row is red, on one line; the whole text on hover and in the inspector.
function RowFailure({ r }: { r: TrafficRecord }) {
  const { t } = useT();
  const f = failureOf(r);
  if (!f) return null;
  const line = failureLine(f) || (f.status ? t("failure.status", { status: String(f.status) }) : t("failure.noStatus"));
  return (
    <span className="row-failure" title={f.message || undefined} data-testid="row-failure">
      {line}
    </span>
  );
}

function RowBadges({ r }: { r: TrafficRecord }) {
  const { t, num } = useT();
  const b: [string, string, string, string?][] = [];
  const f = failureOf(r);
  if (f?.cut) b.push(["cut", " bad", t("failure.badgeStream")]);
  const p = pruneEffect(r);
  if (p) {
    const vars = { count: p.dropped, saved: num(p.saved), before: num(p.before) };
    const what =
      p.state === "would"
        ? `${t("prunewords.wouldDrop", vars)} · ${t("prunewords.wouldSave", vars)}`
        : `${t("prunewords.dropped", vars)} · ${t("prunewords.saved", vars)}`;
    b.push(p.state === "would" ? ["would", " shadow", t("prunewords.badgeWould"), what] : ["pruned", "", t("traffic.badge_pruned"), what]);
  }
  if (r.recovered) b.push(["recovered", "", t("traffic.badge_recovered")]);
  else if (r.retried) b.push(["failed", " warn", t("traffic.badge_failed")]);
  if (r.fallback_route) b.push(["fallback", "", t("traffic.badge_fallback")]);
  if (r.max_tokens_guard) b.push(["guard", "", t("traffic.badge_guard")]);
  if (r.key_name) b.push(["key:" + r.key_name, "", r.key_name]);
  if (b.length === 0) return null;
  return (
    <span className="badges">
      {b.map(([k, cls, label, title]) => (
        <span key={k} className={"badge" + cls} title={title}>
          {label}
        </span>
      ))}
    </span>
  );
}
