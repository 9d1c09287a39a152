import { useState } from "react";
import { decisionsApi, type Bin, type DecisionItem, type DecisionStats } from "../../apis/decisions";
import { useT } from "../../i18n";
import { useLoad } from "../../load";
import { fragment, type Place } from "../../router";
import { Empty, Gate, Stat } from "../../ui";
import { DecisionsHead, rate, shortTime, useDecisionFilter } from "./common";
import { FilterChips } from "./FilterChips";
import { answerOf, combineCalibration, type Calibration as Cal } from "./logic";
import { OutcomeControl } from "./Outcome";
import { Table } from "../../table";

export function DecisionsCalibration({ place }: { place: Place }) {
  const { t } = useT();
  const state = useDecisionFilter(place);
  const f = state.filter;
  const key = JSON.stringify(f);
  const load = useLoad(() => decisionsApi.stats(f), [key], 2000);
  // Calls still waiting for a ground truth, newest first; not reloaded by traffic, so the list
  // does not move under the pointer while marking.
  const todo = useLoad(() => decisionsApi.list({ ...f, extra: { ...f.extra, outcome: "without" } }, 10), [key]);
  return (
    <section className="page">
      <DecisionsHead title={t("decisions.calibrationTitle")} state={state} exports={false} />
      <FilterChips state={state} />
      <Gate load={load}>{(stats) => <Body stats={stats} />}</Gate>
      <div className="card table-wrap">
        <div className="card-title pad">{t("decisions.toMark")}</div>
        <p className="muted small pad">{t("decisions.toMarkText")}</p>
        <Gate load={todo}>{(list) => <ToMark items={list.items} anyCalls={(load.data?.total.requests ?? 0) > 0} onMarked={load.reload} />}</Gate>
      </div>
    </section>
  );
}

function Body({ stats }: { stats: DecisionStats }) {
  const { t, num, pct } = useT();
  const [pick, setPick] = useState("");
  const ids = Object.keys(stats.questions).sort();
  const q = pick ? stats.questions[pick] : undefined;
  const all = combineCalibration(Object.values(stats.questions));
  const cal: Cal = q ? { outcomes: q.outcomes, correct: q.correct, accuracy: q.accuracy, ece: q.ece, bins: q.bins } : all;
  if (all.outcomes === 0 && ids.length === 0) return <Empty title={t("decisions.noCalibrationTitle")} text={t("decisions.noCalibrationText")} />;
  return (
    <>
      <div className="stats">
        <Stat label={t("decisions.outcomes")} value={num(cal.outcomes)} />
        <Stat label={t("decisions.accuracy")} value={rate(pct, cal.accuracy)} hint={t("decisions.correctOf", { correct: cal.correct, total: cal.outcomes })} />
        <Stat label={t("decisions.ece")} value={cal.ece === null ? "—" : cal.ece.toFixed(3)} hint={t("decisions.eceHint")} />
      </div>
      <div className="grid2">
        <div className="card">
          <div className="card-title row dec-title-row">
            <span>{t("decisions.reliability")}</span>
            <span className="spacer" />
            <select className="select" value={pick} onChange={(e) => setPick(e.target.value)} aria-label={t("decisions.question")}>
              <option value="">{t("decisions.allQuestions")}</option>
              {ids.map((id) => (
                <option key={id} value={id}>
                  {id}
                </option>
              ))}
            </select>
          </div>
          <Reliability bins={cal.bins} />
        </div>
        <div className="card table-wrap">
          <div className="card-title pad">{t("decisions.byQuestion")}</div>
          <Table
            className="dec-static"
            rows={ids}
            rowKey={(id) => id}
            rowClassName={(id) => (id === pick ? "selected" : "")}
            onRowClick={(id) => setPick(id === pick ? "" : id)}
            columns={[
              { header: t("decisions.question"), cellClassName: "mono", cell: (id) => id },
              { header: t("decisions.count"), className: "num", cell: (id) => num(stats.questions[id].count) },
              { header: t("decisions.outcomes"), className: "num", cell: (id) => num(stats.questions[id].outcomes) },
              { header: t("decisions.meanConfidence"), className: "num", cell: (id) => rate(pct, stats.questions[id].mean_confidence) },
              { header: t("decisions.accuracy"), className: "num", cell: (id) => rate(pct, stats.questions[id].accuracy) },
              { header: "ECE", className: "num", cell: (id) => (stats.questions[id].ece === null ? "—" : stats.questions[id].ece.toFixed(3)) },
            ]}
          />
        </div>
      </div>
    </>
  );
}

// Accuracy against stated confidence per bin; the diagonal is perfect calibration.
function Reliability({ bins }: { bins: Bin[] }) {
  const { t, pct } = useT();
  const W = 320;
  const H = 220;
  const pad = 28;
  const x = (v: number) => pad + v * (W - pad - 8);
  const y = (v: number) => H - pad - v * (H - pad - 8);
  const peak = Math.max(1, ...bins.map((b) => b.n));
  return (
    <svg className="dec-reliability" viewBox={`0 0 ${W} ${H}`} role="img" aria-label={t("decisions.reliability")}>
      <line x1={x(0)} y1={y(0)} x2={x(1)} y2={y(0)} className="dec-axis-line" />
      <line x1={x(0)} y1={y(0)} x2={x(0)} y2={y(1)} className="dec-axis-line" />
      <line x1={x(0)} y1={y(0)} x2={x(1)} y2={y(1)} className="dec-diagonal" />
      {bins.map((b, i) =>
        b.n > 0 && b.accuracy !== undefined ? (
          <g key={i}>
            <rect
              x={x(b.lo) + 2}
              width={x(b.hi) - x(b.lo) - 4}
              y={y(b.accuracy)}
              height={y(0) - y(b.accuracy)}
              className="dec-bin"
              opacity={0.35 + 0.65 * (b.n / peak)}
            >
              <title>{`${b.lo.toFixed(1)}–${b.hi.toFixed(1)}: n=${b.n}, ${t("decisions.meanConfidence")} ${pct(b.mean_confidence ?? 0)}, ${t("decisions.accuracy")} ${pct(b.accuracy)}`}</title>
            </rect>
            <circle cx={x(b.mean_confidence ?? (b.lo + b.hi) / 2)} cy={y(b.accuracy)} r={3} className="dec-point" />
          </g>
        ) : null,
      )}
      {[0, 0.5, 1].map((v) => (
        <g key={v}>
          <text x={x(v)} y={H - 10} textAnchor="middle" className="dec-tick">
            {v}
          </text>
          <text x={pad - 6} y={y(v) + 4} textAnchor="end" className="dec-tick">
            {v}
          </text>
        </g>
      ))}
      <text x={W / 2 + pad / 2} y={H - 0} textAnchor="middle" className="dec-tick">
        {t("decisions.confidenceAxis")}
      </text>
    </svg>
  );
}

// Marked calls stay in place (with their new outcome) until the next visit.
function ToMark({ items, anyCalls, onMarked }: { items: DecisionItem[]; anyCalls: boolean; onMarked: () => void }) {
  const { t, locale } = useT();
  const [updated, setUpdated] = useState<Record<string, DecisionItem>>({});
  const rows = items.filter((it) => it.questions.length > 0).map((it) => updated[it.request_id] ?? it);
  const onSaved = (it: DecisionItem) => {
    setUpdated((u) => ({ ...u, [it.request_id]: it }));
    onMarked();
  };
  if (rows.length === 0) return <p className="muted pad">{t(anyCalls ? "decisions.allMarked" : "decisions.noCallsToMark")}</p>;
  return (
    <Table
      className="dec-static"
      rows={rows.flatMap((it) => it.questions.map((q, i) => ({ it, q, i })))}
      rowKey={({ it, q, i }) => it.request_id + "/" + q.id + "/" + i}
      columns={[
        { header: t("decisions.time"), cell: ({ it, i }) => (i === 0 ? <a href={fragment("traffic", it.request_id)}>{shortTime(it.time, locale)}</a> : null) },
        { header: t("decisions.question"), cellClassName: "mono", cell: ({ q }) => q.id },
        { header: t("decisions.answer"), cell: ({ q }) => answerOf(q) || "—" },
        { header: t("decisions.confidenceShort"), className: "num", cell: ({ q }) => (q.confidence === undefined ? "—" : q.confidence.toFixed(2)) },
        { header: t("decisions.outcome"), cell: ({ it, q }) => <OutcomeControl item={it} q={q} onSaved={onSaved} /> },
      ]}
    />
  );
}
