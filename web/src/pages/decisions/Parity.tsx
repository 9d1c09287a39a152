import { decisionsApi, type DecisionItem, type DecisionSettings, type DecisionStats, type MirrorGroup } from "../../apis/decisions";
import { useT } from "../../i18n";
import { useLoad } from "../../load";
import { fragment, type Place } from "../../router";
import { Empty, Gate, Stat } from "../../ui";
import { DecisionsHead, ms, rate, shortTime, useDecisionFilter } from "./common";
import { FilterChips } from "./FilterChips";
import { disagreements } from "./logic";
import { Table } from "../../table";

const SHOWN = 50;

export function DecisionsParity({ place }: { place: Place }) {
  const { t } = useT();
  const state = useDecisionFilter(place);
  const f = state.filter;
  const key = JSON.stringify(f);
  const load = useLoad(() => Promise.all([decisionsApi.stats(f), decisionsApi.list(f, 500), decisionsApi.settings()]), [key], 2000);
  return (
    <section className="page">
      <DecisionsHead title={t("decisions.parityTitle")} state={state} />
      <FilterChips state={state} />
      <Gate load={load}>{([stats, list, settings]) => <Body stats={stats} items={list.items} settings={settings} />}</Gate>
    </section>
  );
}

function Body({ stats, items, settings }: { stats: DecisionStats; items: DecisionItem[]; settings: DecisionSettings }) {
  const { t, num, pct, locale } = useT();
  const m = stats.mirror;
  const cfg = settings.mirror;
  const on = !!cfg && !!cfg.backend && cfg.sample_rate > 0;
  const setup = on ? (
    <p className="muted small">{t("decisions.mirrorOn", { backend: cfg!.backend, rate: pct(cfg!.sample_rate) })}</p>
  ) : (
    <p className="muted small">
      {t("decisions.mirrorOff")} <a href={fragment("decisions", "settings")}>{t("decisions.setUpMirror")}</a>
    </p>
  );
  if (m.calls === 0)
    return (
      <Empty title={t("decisions.noMirrorTitle")} text={on ? t("decisions.noMirrorYet") : t("decisions.noMirrorText")}>
        <a href={fragment("decisions", "settings")}>{t("decisions.setUpMirror")}</a>
      </Empty>
    );
  const diffs = disagreements(items);
  const questions = Object.entries(stats.questions)
    .filter(([, q]) => q.mirror.compared > 0)
    .sort((a, b) => (a[1].mirror.agreement_rate ?? 1) - (b[1].mirror.agreement_rate ?? 1));
  return (
    <>
      {setup}
      <div className="stats">
        <Stat label={t("decisions.mirrored")} value={num(m.calls)} hint={t("decisions.mirrorErrors", { count: m.errors })} />
        <Stat label={t("decisions.agreement")} value={rate(pct, m.agreement_rate)} hint={t("decisions.agreedOf", { agreed: m.agreed, compared: m.compared })} />
        <Stat label={t("decisions.latencyP50")} value={`${ms(m.primary_p50_ms)} / ${ms(m.mirror_p50_ms)}`} hint={t("decisions.primaryMirror")} />
        <Stat label={t("decisions.latencyP95")} value={`${ms(m.primary_p95_ms)} / ${ms(m.mirror_p95_ms)}`} hint={t("decisions.primaryMirror")} />
        <Stat label={t("decisions.skipped")} value={num(m.skipped)} hint={t("decisions.saveFailed", { count: m.save_failed })} />
      </div>
      <div className="grid2">
        <div className="card table-wrap">
          <div className="card-title pad">{t("decisions.byMirrorBackend")}</div>
          <MirrorTable groups={m.by_backend} />
        </div>
        <div className="card table-wrap">
          <div className="card-title pad">{t("decisions.byQuestion")}</div>
          {questions.length === 0 ? (
            <p className="muted pad">{t("decisions.nothingCompared")}</p>
          ) : (
            <Table
              className="dec-static"
              rows={questions}
              rowKey={([id]) => id}
              columns={[
                { header: t("decisions.question"), cellClassName: "mono", cell: ([id]) => id },
                { header: t("decisions.compared"), className: "num", cell: ([, q]) => num(q.mirror.compared) },
                { header: t("decisions.agreement"), className: "num", cell: ([, q]) => rate(pct, q.mirror.agreement_rate) },
                {
                  cellClassName: "dec-meter-cell",
                  cell: ([, q]) => (
                    <div className="meter">
                      <span style={{ width: `${(q.mirror.agreement_rate ?? 0) * 100}%` }} />
                    </div>
                  ),
                },
              ]}
            />
          )}
        </div>
      </div>
      <div className="card table-wrap">
        <div className="card-title pad">
          {t("decisions.disagreements")} <span className="muted small">· {num(diffs.length)}</span>
          {diffs.length > SHOWN && <span className="muted small"> · {t("decisions.showingLatest", { count: SHOWN })}</span>}
        </div>
        {diffs.length === 0 ? (
          <p className="muted pad">{t("decisions.noDisagreements")}</p>
        ) : (
          <Table
            className="dec-static"
            rows={diffs.slice(0, SHOWN)}
            rowKey={(d, i) => d.request_id + "/" + d.question + "/" + i}
            columns={[
              { header: t("decisions.time"), cell: (d) => <a href={fragment("traffic", d.request_id)}>{shortTime(d.time, locale)}</a> },
              { header: t("decisions.question"), cellClassName: "mono", cell: (d) => d.question },
              { header: t("decisions.primaryAnswer"), cell: (d) => d.primary },
              { header: t("decisions.mirrorAnswer"), cell: (d) => d.mirror },
              { header: t("decisions.mirror"), cell: (d) => d.backend },
            ]}
          />
        )}
      </div>
    </>
  );
}

function MirrorTable({ groups }: { groups: Record<string, MirrorGroup> }) {
  const { t, num, pct } = useT();
  const rows = Object.entries(groups).sort((a, b) => b[1].calls - a[1].calls);
  return (
    <Table
      className="dec-static"
      rows={rows}
      rowKey={([k]) => k}
      columns={[
        { header: t("decisions.backend"), cellClassName: "mono", cell: ([k]) => k },
        { header: t("decisions.mirrored"), className: "num", cell: ([, g]) => num(g.calls) },
        { header: t("decisions.errors"), className: "num", cell: ([, g]) => num(g.errors) },
        { header: t("decisions.agreement"), className: "num", cell: ([, g]) => rate(pct, g.agreement_rate) },
        {
          header: "p50",
          className: "num",
          cell: ([, g]) => (
            <>
              {ms(g.primary_p50_ms)} / {ms(g.mirror_p50_ms)}
            </>
          ),
        },
        {
          header: "p95",
          className: "num",
          cell: ([, g]) => (
            <>
              {ms(g.primary_p95_ms)} / {ms(g.mirror_p95_ms)}
            </>
          ),
        },
      ]}
    />
  );
}
