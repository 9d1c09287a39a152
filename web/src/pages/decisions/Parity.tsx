import { decisionsApi, type DecisionItem, type DecisionSettings, type DecisionStats, type MirrorGroup } from "../../apis/decisions";
import { useT } from "../../i18n";
import { useLoad } from "../../load";
import { fragment, type Place } from "../../router";
import { Empty, Gate, Stat } from "../../ui";
import { DecisionsHead, ms, rate, shortTime, useDecisionFilter } from "./common";
import { FilterChips } from "./FilterChips";
import { disagreements } from "./logic";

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
            <table className="table dec-static">
              <thead>
                <tr>
                  <th>{t("decisions.question")}</th>
                  <th className="num">{t("decisions.compared")}</th>
                  <th className="num">{t("decisions.agreement")}</th>
                  <th>{""}</th>
                </tr>
              </thead>
              <tbody>
                {questions.map(([id, q]) => (
                  <tr key={id}>
                    <td className="mono">{id}</td>
                    <td className="num">{num(q.mirror.compared)}</td>
                    <td className="num">{rate(pct, q.mirror.agreement_rate)}</td>
                    <td className="dec-meter-cell">
                      <div className="meter">
                        <span style={{ width: `${(q.mirror.agreement_rate ?? 0) * 100}%` }} />
                      </div>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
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
          <table className="table dec-static">
            <thead>
              <tr>
                <th>{t("decisions.time")}</th>
                <th>{t("decisions.question")}</th>
                <th>{t("decisions.primaryAnswer")}</th>
                <th>{t("decisions.mirrorAnswer")}</th>
                <th>{t("decisions.mirror")}</th>
              </tr>
            </thead>
            <tbody>
              {diffs.slice(0, SHOWN).map((d, i) => (
                <tr key={d.request_id + "/" + d.question + "/" + i}>
                  <td>
                    <a href={fragment("traffic", d.request_id)}>{shortTime(d.time, locale)}</a>
                  </td>
                  <td className="mono">{d.question}</td>
                  <td>{d.primary}</td>
                  <td>{d.mirror}</td>
                  <td>{d.backend}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
    </>
  );
}

function MirrorTable({ groups }: { groups: Record<string, MirrorGroup> }) {
  const { t, num, pct } = useT();
  const rows = Object.entries(groups).sort((a, b) => b[1].calls - a[1].calls);
  return (
    <table className="table dec-static">
      <thead>
        <tr>
          <th>{t("decisions.backend")}</th>
          <th className="num">{t("decisions.mirrored")}</th>
          <th className="num">{t("decisions.errors")}</th>
          <th className="num">{t("decisions.agreement")}</th>
          <th className="num">p50</th>
          <th className="num">p95</th>
        </tr>
      </thead>
      <tbody>
        {rows.map(([k, g]) => (
          <tr key={k}>
            <td className="mono">{k}</td>
            <td className="num">{num(g.calls)}</td>
            <td className="num">{num(g.errors)}</td>
            <td className="num">{rate(pct, g.agreement_rate)}</td>
            <td className="num">
              {ms(g.primary_p50_ms)} / {ms(g.mirror_p50_ms)}
            </td>
            <td className="num">
              {ms(g.primary_p95_ms)} / {ms(g.mirror_p95_ms)}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
