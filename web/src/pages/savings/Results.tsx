import { useState } from "react";
import { savingsApi, isRecallCase, type Feedback, type ModeTotals, type PruneConfig, type PruneStats, type ReplayReport } from "../../apis/savings";
import { useT } from "../../i18n";
import { useLoad, useSave } from "../../load";
import { getWindow, type Window } from "../../prefs";
import { fragment } from "../../router";
import { Empty, Gate, PageHead, RecentCap, Stat, TimeChart, WindowPicker } from "../../ui";
import { trafficBuckets, windowOutrun, type ChartRecord, type InsightSelector } from "../../apis/insights";
import { useGateway } from "../../state";
import { banner } from "./logic";
import { Table } from "../../table";

const WINDOW_PREF = "zuvo.savings.window";

export function SavingsResults() {
  const { t, usd, compact } = useT();
  const g = useGateway();
  const [win, setWin] = useState<Window>(() => getWindow(WINDOW_PREF, "24h"));
  const summary = useLoad(() => Promise.all([savingsApi.config(), savingsApi.stats()]), [], 2000);
  const insights = useLoad(() => savingsApi.insights(win), [win], 2000);
  return (
    <section className="page">
      <PageHead title={t("savings.title")}>
        <WindowPicker value={win} onChange={setWin} prefKey={WINDOW_PREF} />
      </PageHead>
      <Gate load={summary}>{([cfg, stats]) => <Summary cfg={cfg} stats={stats} selector={insights.data?.selector} />}</Gate>
      <div className="card">
        <div className="card-title">{t("savings.overTime", { window: win })}</div>
        <Gate load={insights}>
          {(ins) => (
            <>
              <div className="sav-totals small">
                <span>
                  <span className="swatch" style={{ background: "var(--ok)" }} />
                  {t("savings.enforcedTotal", { tokens: ins.totals.saved_tokens, usd: usd(ins.totals.saved_usd) })}
                </span>
                <span>
                  <span className="swatch" style={{ background: "var(--warn)" }} />
                  {t("savings.shadowTotal", { tokens: ins.totals.shadow_saved_tokens, usd: usd(ins.totals.shadow_saved_usd) })}
                </span>
                <span className="muted">{t("savings.prunedOf", { pruned: ins.totals.pruned_requests, total: ins.totals.requests })}</span>
              </div>
              <RecentCap logged={windowOutrun(ins)} />
              <div className="sav-chart">
                {/* The totals above name the colours: one legend. */}
                <TimeChart
                  data={trafficBuckets(g.requests as ChartRecord[], win, Math.max(Date.now(), Date.parse(ins.to) || 0)).saved}
                  label={t("savings.overTime", { window: win })}
                  format={compact}
                  legend={false}
                  series={[
                    { name: t("savings.enforce"), color: "var(--ok)" },
                    { name: t("savings.shadow"), color: "var(--warn)" },
                  ]}
                />
                {ins.totals.saved_tokens + ins.totals.shadow_saved_tokens === 0 && <p className="sav-chart-empty muted small">{t("savings.nothingSaved")}</p>}
              </div>
            </>
          )}
        </Gate>
      </div>
      <FeedbackCard />
    </section>
  );
}

function Summary({ cfg, stats, selector }: { cfg: PruneConfig; stats: PruneStats; selector?: InsightSelector }) {
  const { t, num, compact } = useT();
  // The newest selector error of the chosen window, and when it came.
  const lastError = selector?.last_error
    ? t("savings.lastSelectorError", { error: selector.last_error, when: selector.last_error_at ? new Date(selector.last_error_at).toLocaleString() : "—" })
    : undefined;
  const b = banner(cfg);
  return (
    <>
      {b && (
        <div className={"card sav-banner " + b} role="status">
          <strong>{t(b === "off" ? "savings.offTitle" : "savings.shadowTitle")}</strong>{" "}
          <span>{t(b === "off" ? "savings.offText" : "savings.shadowText")}</span> <a href={fragment("savings", "settings")}>{t("savings.openSettings")} →</a>
        </div>
      )}
      <div className="grid2">
        <ModeCard title={t("savings.enforce")} hint={t("savings.enforceHint")} m={stats.enforce} />
        <ModeCard title={t("savings.shadow")} hint={t("savings.shadowHint")} m={stats.shadow} />
      </div>
      <div className="stats">
        <Stat label={t("savings.window")} value={num(stats.window)} hint={t("savings.windowHint", { count: stats.requests })} />
        <Stat label={t("savings.epochs")} value={num(stats.epochs)} hint={t("savings.avgSelector", { ms: stats.avg_selector_ms })} />
        <Stat label={t("savings.selectorErrors")} value={num(stats.selector_errors)} hint={lastError} />
        <Stat label={t("savings.feedback")} value={compact(stats.feedback)} hint={t("savings.fromRecall", { count: stats.recall_feedback })} />
      </div>
    </>
  );
}

function ModeCard({ title, hint, m }: { title: string; hint: string; m: ModeTotals }) {
  const { t, num, compact, usd } = useT();
  return (
    <div className="card sav-mode">
      <div className="card-title">
        {title} <span className="muted small">· {hint}</span>
      </div>
      <dl className="sav-figures">
        <div>
          <dt>{t("savings.savedTokens")}</dt>
          <dd>{compact(m.saved_tokens)}</dd>
        </div>
        <div>
          <dt>{t("savings.savedUsd")}</dt>
          <dd>{usd(m.saved_usd)}</dd>
        </div>
        <div>
          <dt>{t("savings.pruned")}</dt>
          <dd>
            {num(m.pruned)} <span className="muted small">/ {num(m.requests)}</span>
          </dd>
        </div>
        <div>
          <dt>{t("savings.cacheInvalidations")}</dt>
          <dd>{num(m.cache_invalidations)}</dd>
        </div>
      </dl>
    </div>
  );
}

function FeedbackCard() {
  const { t, locale } = useT();
  const load = useLoad(() => savingsApi.feedback(), []);
  const del = useSave();
  const replay = useSave();
  const [report, setReport] = useState<ReplayReport | null>(null);
  const remove = (f: Feedback) => {
    if (!window.confirm(t("savings.confirmDelete"))) return;
    del.run(async () => {
      await savingsApi.deleteFeedback(f.id);
      load.reload();
    });
  };
  const runReplay = () =>
    replay.run(async () => {
      setReport(await savingsApi.replay());
    });
  return (
    <div className="card table-wrap">
      <div className="card-title pad row dec-title-row">
        <span>{t("savings.feedbackTitle")}</span>
        <span className="spacer" />
        {del.error && <span className="error small">{del.error}</span>}
        <span className="save">
          <button className="btn" onClick={runReplay} disabled={replay.busy || !load.data?.length}>
            {replay.busy ? t("savings.replaying") : t("savings.replay")}
          </button>
          {replay.error && (
            <span className="error small" role="alert">
              {replay.error}
            </span>
          )}
        </span>
      </div>
      {report && <Replay report={report} onClose={() => setReport(null)} />}
      <Gate load={load}>
        {(list) =>
          list.length === 0 ? (
            <div className="pad">
              <Empty title={t("savings.noFeedbackTitle")} text={t("savings.noFeedbackText")}>
                <a href={fragment("traffic", "", "", { status: "pruned" })}>{t("savings.openPruned")} →</a>
              </Empty>
            </div>
          ) : (
            <Table
              className="dec-static"
              rows={list}
              rowKey={(f) => f.id}
              columns={[
                { header: t("savings.time"), cell: (f) => <a href={fragment("traffic", f.request_id)}>{new Date(f.time).toLocaleString(locale)}</a> },
                {
                  header: t("savings.verdict"),
                  cell: (f) => (
                    <span className={"badge " + (f.verdict === "should_keep" ? "dec-good" : "warn")}>
                      {t(f.verdict === "should_keep" ? "savings.shouldKeep" : "savings.shouldDrop")}
                    </span>
                  ),
                },
                {
                  header: t("savings.block"),
                  cellClassName: "sav-block",
                  title: (f) => f.preview,
                  cell: (f) => (
                    <>
                      <span className="mono">{f.kind}</span>
                      {f.name ? ` · ${f.name}` : ""}
                      {f.what ? <span className="muted"> · {f.what}</span> : null}
                    </>
                  ),
                },
                { header: t("savings.tokens"), className: "num", cell: (f) => f.tokens },
                {
                  header: t("savings.decidedThen"),
                  cell: (f) => (
                    <>
                      {f.decision} <span className="muted small">({f.reason})</span>
                    </>
                  ),
                },
                {
                  header: t("savings.note"),
                  cellClassName: "muted small",
                  cell: (f) => (isRecallCase(f) ? <span className="badge">{t("savings.recall")}</span> : f.note),
                },
                {
                  cellClassName: "num",
                  cell: (f) =>
                    !isRecallCase(f) && (
                      <button className="btn ghost small danger" onClick={() => remove(f)} disabled={del.busy}>
                        {t("savings.delete")}
                      </button>
                    ),
                },
              ]}
            />
          )
        }
      </Gate>
    </div>
  );
}

function Replay({ report, onClose }: { report: ReplayReport; onClose: () => void }) {
  const { t, num } = useT();
  return (
    <div className="sav-replay pad">
      <div className="row dec-title-row">
        <strong>{t("savings.replayResult")}</strong>
        <span className="badge dec-good">{t("savings.agree", { count: report.agree })}</span>
        <span className="badge warn">{t("savings.disagree", { count: report.disagree })}</span>
        <span className="badge">{t("savings.fixed", { count: report.fixed })}</span>
        <span className="badge dec-badge-bad">{t("savings.broken", { count: report.broken })}</span>
        {report.errors > 0 && <span className="badge dec-badge-bad">{t("savings.replayErrors", { count: report.errors })}</span>}
        <span className="muted small">{t("savings.selectorTime", { ms: num(report.selector_ms) })}</span>
        <span className="spacer" />
        <button className="btn ghost small" onClick={onClose}>
          ×
        </button>
      </div>
      <Table
        className="dec-static"
        rows={report.cases}
        rowKey={(c, i) => c.id + "/" + i}
        columns={[
          { header: t("savings.verdict"), cell: (c) => t(c.verdict === "should_keep" ? "savings.shouldKeep" : "savings.shouldDrop") },
          { header: t("savings.decidedThen"), cell: (c) => c.then },
          {
            header: t("savings.decidedNow"),
            cell: (c) => (
              <>
                {c.decision} <span className="muted small">({c.reason})</span>
              </>
            ),
          },
          { header: t("savings.score"), className: "num", cell: (c) => (c.score === undefined ? "—" : c.score.toFixed(2)) },
          {
            header: t("savings.result"),
            cell: (c) =>
              c.error ? (
                <span className="error small">{c.error}</span>
              ) : (
                <span className={"badge " + (c.agrees ? "dec-good" : "dec-badge-bad")}>
                  {c.agrees
                    ? c.then_agreed
                      ? t("savings.stillRight")
                      : t("savings.nowFixed")
                    : c.then_agreed
                      ? t("savings.nowBroken")
                      : t("savings.stillWrong")}
                </span>
              ),
          },
        ]}
      />
    </div>
  );
}
