import { decisionsApi, SOURCES, type DecisionItem, type DecisionStats, type Group, type Source } from "../../apis/decisions";
import { gatewayAddress } from "../../api";
import { useT } from "../../i18n";
import { useLoad } from "../../load";
import { fragment, type Place } from "../../router";
import { useGateway } from "../../state";
import { barStep, windowSpan } from "../../chart";
import { Bars, Empty, Gate, Stat, TimeChart } from "../../ui";
import { byRequests, DecisionsHead, ms, rate, shortTime, subHref, useDecisionFilter, type FilterState } from "./common";
import { FilterChips } from "./FilterChips";
import { answerOf, timeline } from "./logic";
import { Table } from "../../table";

export function DecisionsOverview({ place }: { place: Place }) {
  const { t } = useT();
  const state = useDecisionFilter(place);
  const f = state.filter;
  const key = JSON.stringify(f);
  const load = useLoad(() => Promise.all([decisionsApi.stats(f), decisionsApi.list(f, 500), decisionsApi.statsAllSources(f)]), [key], 2000);
  return (
    <section className="page">
      <DecisionsHead title={t("decisions.overviewTitle")} state={state} />
      <FilterChips state={state} />
      <Gate load={load}>
        {([stats, list, all]) => (
          <>
            <BySource all={all} state={state} />
            <Body stats={stats} items={list.items} total={list.total} state={state} place={place} />
          </>
        )}
      </Gate>
    </section>
  );
}

function Body({ stats, items, total, state, place }: { stats: DecisionStats; items: DecisionItem[]; total: number; state: FilterState; place: Place }) {
  const { t, num, compact, pct, usd } = useT();
  const g = useGateway();
  const f = state.filter;
  const s = stats.total;
  if (s.requests === 0) return <NoCalls source={f.source} address={gatewayAddress(g.config, window.location.origin)} />;
  const now = Date.now();
  const span = windowSpan(
    f.window,
    now,
    items.map((it) => Date.parse(it.time)),
  );
  // Slots of a length that fits the window, as the other time charts use.
  const step = barStep(span.to - span.from);
  const slots = Math.max(1, Math.round((span.to - span.from) / step));
  const series = timeline(items, f.window, now, slots);
  const questions = Object.entries(stats.questions).sort((a, b) => b[1].count - a[1].count);
  return (
    <>
      <div className="stats">
        <Stat label={t("decisions.calls")} value={num(s.requests)} />
        <Stat label={t("decisions.errors")} value={num(s.errors)} hint={rate(pct, s.error_rate)} />
        <Stat label={t("decisions.latency")} value={ms(s.p50_ms)} hint={t("decisions.p95", { v: ms(s.p95_ms) })} />
        <Stat label={t("decisions.forward")} value={ms(s.forward_p50_ms)} hint={t("decisions.p95", { v: ms(s.forward_p95_ms) })} />
        <Stat
          label={t("decisions.tokens")}
          value={compact(s.input_tokens + s.output_tokens)}
          hint={t("decisions.inOut", { in: compact(s.input_tokens), out: compact(s.output_tokens) })}
        />
        <Stat label={t("decisions.cost")} value={usd(s.est_cost_usd)} />
      </div>
      <div className="card">
        <div className="card-title">
          {t("decisions.overTime")}
          {total > items.length && <span className="muted small"> · {t("decisions.latestOf", { shown: items.length, total })}</span>}
        </div>
        <TimeChart
          data={{ start: span.from, step: (span.to - span.from) / slots, points: series }}
          label={t("decisions.overTime")}
          series={[
            { name: t("decisions.ok"), color: "var(--accent)" },
            { name: t("decisions.failed"), color: "var(--bad)" },
          ]}
        />
      </div>
      <div className="grid2">
        <GroupTable title={t("decisions.byBackend")} groups={stats.by_backend} onPick={(k) => state.setExtra({ backend: k })} />
        <GroupTable title={t("decisions.byModel")} groups={stats.by_model} onPick={(k) => state.setExtra({ model: k === "(none)" ? "" : k })} />
      </div>
      <div className="grid2">
        <div className="card table-wrap">
          <div className="card-title pad">{t("decisions.questions")}</div>
          {questions.length === 0 ? (
            <p className="muted pad">{t("decisions.noQuestions")}</p>
          ) : (
            <Table
              className="dec-static"
              rows={questions}
              rowKey={([id]) => id}
              columns={[
                {
                  header: t("decisions.question"),
                  cellClassName: "mono",
                  cell: ([id]) => <a href={fragment("decisions", "audit", "", { ...Object.fromEntries(place.query), question: id })}>{id}</a>,
                },
                { header: t("decisions.count"), className: "num", cell: ([, q]) => num(q.count) },
                {
                  header: t("decisions.topAnswers"),
                  cellClassName: "dec-answers-cell",
                  cell: ([, q]) =>
                    Object.entries(q.answers)
                      .sort((a, b) => b[1] - a[1])
                      .slice(0, 3)
                      .map(([a, n]) => (
                        <span key={a} className="badge">
                          {a} · {num(n)}
                        </span>
                      )),
                },
                { header: t("decisions.meanConfidence"), className: "num", cell: ([, q]) => rate(pct, q.mean_confidence) },
              ]}
            />
          )}
        </div>
        <div className="card">
          <div className="card-title">{t("decisions.confidence")}</div>
          <Bars
            values={stats.confidence_histogram}
            label={t("decisions.confidence")}
            title={(v, i) => `${i / 10}–${(i + 1) / 10}: ${v}`}
            below={
              <div className="dec-axis small muted">
                <span>0</span>
                <span>0.5</span>
                <span>1</span>
              </div>
            }
          />
        </div>
      </div>
      {f.source !== "client" && (
        <p className="muted small">
          {t("decisions.internalCounters", { logged: stats.internal.logged, dropped: stats.internal.dropped, failed: stats.internal.failed })}
        </p>
      )}
      <div className="card table-wrap">
        <div className="card-title pad row dec-title-row">
          <span>{t("decisions.recent")}</span>
          <span className="spacer" />
          <a className="small" href={subHref(place, "audit")}>
            {t("decisions.openAudit")} →
          </a>
        </div>
        <RecentTable items={items.slice(0, 8)} />
      </div>
    </>
  );
}

// Every source's share of the decision calls in the window; a click looks at that source.
function BySource({ all, state }: { all: DecisionStats; state: FilterState }) {
  const { t, num } = useT();
  const rows = byRequests(all.by_source);
  if (rows.length === 0) return null;
  const peak = Math.max(1, ...rows.map(([, g]) => g.requests));
  return (
    <div className="card">
      <div className="card-title">{t("decisions.bySource")}</div>
      <ul className="toplist">
        {rows.map(([src, g]) => {
          const known = (SOURCES as readonly string[]).includes(src);
          const label = known ? t(`decisions.src_${src}`) : src;
          return (
            <li key={src} className={src === state.filter.source ? "dec-current" : ""}>
              {known ? (
                <a
                  href="#"
                  onClick={(e) => {
                    e.preventDefault();
                    state.setSource(src as Source);
                  }}
                >
                  {label}
                </a>
              ) : (
                <span className="muted">{label}</span>
              )}
              <div className="meter">
                <span style={{ width: `${(g.requests / peak) * 100}%` }} />
              </div>
              <span className="mono">{num(g.requests)}</span>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function RecentTable({ items }: { items: DecisionItem[] }) {
  const { t, locale } = useT();
  return (
    <Table
      className="dec-static"
      rows={items}
      rowKey={(it) => it.request_id}
      columns={[
        {
          header: t("decisions.time"),
          cell: (it) => (
            <>
              <a href={fragment("traffic", it.request_id)}>{shortTime(it.time, locale)}</a>
              {it.parent_id && (
                <a className="small dec-parent" href={fragment("traffic", it.parent_id)} title={t("decisions.parent")}>
                  ↳ {t("decisions.parentShort")}
                </a>
              )}
            </>
          ),
        },
        { header: t("decisions.backend"), cell: (it) => it.backend },
        { header: t("decisions.model"), cellClassName: "mono", cell: (it) => it.model || it.client_model || "—" },
        {
          header: t("decisions.answers"),
          cellClassName: "dec-answers-cell",
          title: (it) => it.error,
          cell: (it) => (
            <>
              {it.questions.slice(0, 3).map((q, i) => (
                <span key={q.id + "/" + i} className="badge">
                  {q.id}: {answerOf(q) || "—"}
                </span>
              ))}
              {it.questions.length > 3 && <span className="muted small">+{it.questions.length - 3}</span>}
            </>
          ),
        },
        {
          header: t("decisions.status"),
          className: "num",
          cell: (it) => <span className={"status " + (it.status >= 400 || !!it.error ? "bad" : "ok")}>{it.status || "—"}</span>,
        },
        { header: t("decisions.duration"), className: "num", cell: (it) => `${it.duration_ms} ms` },
      ]}
    />
  );
}

function GroupTable({ title, groups, onPick }: { title: string; groups: Record<string, Group>; onPick: (k: string) => void }) {
  const { t, num, pct, usd } = useT();
  const rows = byRequests(groups);
  return (
    <div className="card table-wrap">
      <div className="card-title pad">{title}</div>
      <Table
        rows={rows}
        rowKey={([k]) => k}
        onRowClick={([k]) => onPick(k)}
        rowTitle={([k]) => t("decisions.filterBy", { name: k })}
        columns={[
          { header: t("decisions.name"), cellClassName: "mono", cell: ([k]) => k },
          { header: t("decisions.calls"), className: "num", cell: ([, gr]) => num(gr.requests) },
          { header: t("decisions.errorRate"), className: "num", cell: ([, gr]) => pct(gr.error_rate) },
          { header: "p50", className: "num", cell: ([, gr]) => ms(gr.p50_ms) },
          { header: "p95", className: "num", cell: ([, gr]) => ms(gr.p95_ms) },
          { header: t("decisions.cost"), className: "num", cell: ([, gr]) => usd(gr.est_cost_usd) },
        ]}
      />
    </div>
  );
}

export function NoCalls({ source, address }: { source: string; address: string }) {
  const { t } = useT();
  if (source === "client")
    return (
      <Empty title={t("decisions.emptyTitle")} text={t("decisions.emptyClient", { address })}>
        <pre className="code">{`curl ${address}/v1/quillmark -H 'content-type: application/json' -d '{"questions":[...]}'`}</pre>
        <a href={fragment("decisions", "settings")}>{t("decisions.emptySettings")}</a>
      </Empty>
    );
  return (
    <Empty title={t("decisions.emptyTitle")} text={t("decisions.emptyInternal")}>
      <a href={fragment("decisions", "settings")}>{t("decisions.emptySettings")}</a>
    </Empty>
  );
}
