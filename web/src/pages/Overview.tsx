import { useMemo, useState } from "react";
import { gatewayAddress } from "../api";
import { agents, recallStats, type AgentStatus } from "../apis/integrations";
import { control } from "../apis/control";
import { insights, resilienceStats, type InsightGroup } from "../apis/overview";
import { topGroups, trafficBuckets, windowOutrun, type ChartRecord } from "../apis/insights";
import { USD_FLOOR } from "../format";
import { useT } from "../i18n";
import { clientName, knownText } from "../i18n/known";
import { useLoad } from "../load";
import { getWindow, type Window } from "../prefs";
import { fragment } from "../router";
import { useGateway } from "../state";
import { Gate, PageHead, RecentCap, Stat, TimeChart, WindowPicker } from "../ui";
import { CopyButton } from "./CopyButton";

const PREF = "zuvo.overview.window";

export function Overview() {
  const { t } = useT();
  const g = useGateway();
  const [win, setWin] = useState<Window>(() => getWindow(PREF, "24h"));
  const ins = useLoad(() => insights(win), [win], 2000);
  const empty = g.requests.length === 0 && ins.data?.totals.requests === 0;

  return (
    <section className="page">
      <PageHead title={t("overview.title")}>{!empty && <WindowPicker value={win} onChange={setWin} prefKey={PREF} />}</PageHead>
      {g.requestsError && <p className="error">{g.requestsError}</p>}
      {empty ? <Onboarding /> : <Gate load={ins}>{(d) => <Summary d={d} win={win} />}</Gate>}
    </section>
  );
}

function Onboarding() {
  const { t } = useT();
  const g = useGateway();
  const list = useLoad(() => agents(""), []);
  const address = gatewayAddress(g.config, window.location.origin);
  const claude = `ANTHROPIC_BASE_URL=${address} claude`;
  const openai = `OPENAI_BASE_URL=${address}/v1 python my_app.py`;
  return (
    <div className="onboarding page-stack">
      <div className="empty">
        <h2>{t("overview.emptyTitle")}</h2>
        <p>{t("overview.emptyText", { address })}</p>
      </div>
      <div className="grid2">
        <div className="card">
          <div className="card-title">{t("overview.startTitle")}</div>
          <ol className="steps">
            <li>
              {t("overview.stepAgent")}
              <div className="code-line">
                <code className="mono">{claude}</code>
                <CopyButton text={claude} />
              </div>
            </li>
            <li>
              {t("overview.stepApp")}
              <div className="code-line">
                <code className="mono">{openai}</code>
                <CopyButton text={openai} />
              </div>
              <a href={fragment("integrations", "apps")}>{t("overview.appsLink")}</a>
            </li>
            <li>{t("overview.stepWatch")}</li>
          </ol>
        </div>
        <div className="card">
          <div className="card-title">{t("overview.agentsTitle")}</div>
          <Gate load={list}>
            {(items) => (
              <ul className="plain agent-states">
                {items.map((a) => (
                  <AgentLine key={a.name} a={a} />
                ))}
              </ul>
            )}
          </Gate>
          <a href={fragment("integrations")}>{t("overview.emptyAgents")}</a>
        </div>
      </div>
    </div>
  );
}

function AgentLine({ a }: { a: AgentStatus }) {
  const { t } = useT();
  const st = a.effective ? "active" : a.configured ? "overridden" : "off";
  return (
    <li>
      <strong>{a.title}</strong> <span className={"badge" + (st === "active" ? " ok" : st === "overridden" ? " warn" : "")}>{t("agents.state_" + st)}</span>{" "}
      <span className="muted small">{a.installed ? a.version || t("overview.installed") : t("agents.notInstalled")}</span>
    </li>
  );
}

function Summary({ d, win }: { d: import("../apis/overview").Insights; win: Window }) {
  const { t, num, compact, pct, usd } = useT();
  const g = useGateway();
  // The bars come from the records held live; the insights' `to` is when the figures were taken.
  const bars = useMemo(() => trafficBuckets(g.requests as ChartRecord[], win, Math.max(Date.now(), Date.parse(d.to) || 0)), [g.requests, win, d.to]);
  const tot = d.totals;
  const inputAll = tot.input_tokens + tot.cache_read_input_tokens + tot.cache_creation_input_tokens;
  const series = {
    requests: [
      { name: t("overview.ok"), color: "var(--accent)" },
      { name: t("overview.failed"), color: "var(--bad)" },
    ],
    input: [
      { name: t("overview.fresh"), color: "var(--accent)" },
      { name: t("overview.cacheRead"), color: "var(--ok)" },
      { name: t("overview.cacheWrite"), color: "var(--warn)" },
    ],
  };
  return (
    <>
      <div className="stats">
        <Stat label={t("overview.requests")} value={num(tot.requests)} hint={t("overview.conversations", { count: tot.conversations })} />
        <Stat label={t("overview.failed")} value={num(tot.errors)} hint={tot.requests ? pct(tot.errors / tot.requests) : undefined} />
        <Stat label={t("overview.tokensIn")} value={compact(inputAll)} hint={t("overview.tokensOutHint", { n: compact(tot.output_tokens) })} />
        <Stat label={t("overview.cost")} value={usd(tot.est_cost_usd)} hint={tot.saved_usd ? t("overview.savedHint", { n: usd(tot.saved_usd) }) : undefined} />
        <Stat
          label={t("overview.latency")}
          value={`${num(d.latency.p50_ms)} ms`}
          hint={t("overview.latencyHint", { p95: num(d.latency.p95_ms), ttfb: num(d.latency.ttfb_p50_ms) })}
        />
      </div>
      <RecentCap logged={windowOutrun(d)} />
      <div className="card">
        <div className="card-title">
          {t("overview.requestsOverTime")} <span className="muted small">· {t("overview.requestCount", { count: tot.requests })}</span>
        </div>
        <TimeChart label={t("overview.requestsOverTime")} series={series.requests} data={bars.requests} />
      </div>
      <div className="grid2">
        <div className="card">
          <div className="card-title">{t("overview.inputByKind")}</div>
          <TimeChart label={t("overview.inputByKind")} series={series.input} data={bars.input} format={compact} />
        </div>
        <div className="card">
          <div className="card-title">
            {t("overview.costs")} <span className="muted small">· {usd(tot.est_cost_usd)}</span>
          </div>
          <TimeChart
            label={t("overview.costs")}
            series={[{ name: t("overview.cost"), color: "var(--accent)" }]}
            data={bars.cost}
            format={usd}
            minStep={USD_FLOOR}
          />
        </div>
      </div>
      <div className="grid4">
        <Groups title={t("overview.byClient")} rows={d.by_client} link={(k) => fragment("traffic", "", "", { client: k })} metric="requests" />
        <Groups
          title={t("overview.byKey")}
          rows={d.by_key}
          link={(k) => fragment("traffic", "", "", { key: k })}
          metric="requests"
          empty={t("overview.noKeys")}
        />
        <Groups title={t("overview.byRoute")} rows={d.by_route} link={(k) => fragment("traffic", "", "", { route: k })} metric="usage" />
        <Groups title={t("overview.byModel")} rows={d.by_model} link={(k) => fragment("traffic", "", "", { model: k })} metric="usage" />
      </div>
      <div className="grid-pairs">
        <div className="card">
          <div className="card-title">{t("overview.cache")}</div>
          <dl className="kv">
            <dt>{t("overview.cacheShare")}</dt>
            <dd>{inputAll ? pct(tot.cache_read_input_tokens / inputAll) : "—"}</dd>
            <dt>{t("overview.cacheRead")}</dt>
            <dd className="mono">{compact(tot.cache_read_input_tokens)}</dd>
            <dt>{t("overview.cacheWrite")}</dt>
            <dd className="mono">{compact(tot.cache_creation_input_tokens)}</dd>
            <dt>{t("overview.cacheInvalidations")}</dt>
            <dd className="mono">{num(tot.cache_invalidations)}</dd>
          </dl>
        </div>
        <RecallCard />
        <RecoveryCard />
        <StorageCard />
      </div>
    </>
  );
}

// A card of groups: by request count, or by usage (their input tokens and estimated cost).
function Groups({
  title,
  rows,
  link,
  metric,
  empty,
}: {
  title: string;
  rows: InsightGroup[];
  link: (k: string) => string;
  metric: "requests" | "usage";
  empty?: string;
}) {
  const { t, num, compact, usd } = useT();
  const top = topGroups(rows, metric);
  // Usage meters follow cost, or tokens where nothing in the card has a cost.
  const byCost = top.some((g) => g.est_cost_usd > 0);
  const val = (g: InsightGroup) => (metric === "requests" ? g.requests : byCost ? g.est_cost_usd : g.tokens);
  const peak = Math.max(Number.MIN_VALUE, ...top.map(val));
  return (
    <div className="card">
      <div className="card-title">{title}</div>
      {top.length === 0 ? (
        <p className="muted small">{empty ?? t("overview.none")}</p>
      ) : (
        <ul className="toplist">
          {top.map((g) => (
            <li key={g.name} className={metric === "usage" ? "usage" : undefined}>
              <a href={link(g.name)} title={g.errors ? t("overview.groupErrors", { count: g.errors }) : undefined}>
                {g.label ? knownText(t, "unknownClient", g.label) : g.name === "unknown" ? clientName(t, { id: "unknown" }) : g.name}
              </a>
              <span className="meter">
                <span style={{ width: `${(val(g) / peak) * 100}%` }} />
              </span>
              <span className="mono">
                {metric === "usage" ? t("overview.tokensCost", { tokens: compact(g.tokens), cost: usd(g.est_cost_usd) }) : num(g.requests)}
              </span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function RecallCard() {
  const { t, num } = useT();
  const s = useLoad(recallStats, [], 5000);
  return (
    <div className="card">
      <div className="card-title">
        <a href={fragment("integrations", "recall")}>{t("overview.recall")}</a>
      </div>
      <Gate load={s}>
        {(r) => (
          <dl className="kv">
            <dt>{t("overview.recalls")}</dt>
            <dd className="mono">
              {num(r.ok)} / {num(r.total)}
            </dd>
            <dt>{t("overview.tokensRestored")}</dt>
            <dd className="mono">{num(r.tokens_restored)}</dd>
            <dt>{t("overview.lastRecall")}</dt>
            <dd>{r.last ? new Date(r.last).toLocaleString() : "—"}</dd>
          </dl>
        )}
      </Gate>
    </div>
  );
}

function RecoveryCard() {
  const { t, num, pct } = useT();
  const s = useLoad(() => resilienceStats(30), [], 2000);
  return (
    <div className="card">
      <div className="card-title">{t("overview.recovery")}</div>
      <Gate load={s}>
        {(r) => (
          <dl className="kv">
            <dt>{t("overview.retried")}</dt>
            <dd>
              <a className="mono" href={fragment("traffic", "", "", { res: "retried" })}>
                {num(r.retried)}
              </a>
            </dd>
            <dt>{t("overview.recovered")}</dt>
            <dd>
              <a className="mono" href={fragment("traffic", "", "", { res: "recovered" })}>
                {num(r.recovered)}
              </a>{" "}
              {r.retried > 0 && <span className="muted small">({pct(r.recovery_rate)})</span>}
            </dd>
            <dt>{t("overview.failedAfterRetry")}</dt>
            <dd>
              <a className="mono" href={fragment("traffic", "", "", { res: "failed" })}>
                {num(r.failed_after_retry)}
              </a>
            </dd>
            <dt>{t("overview.fallbacks")}</dt>
            <dd className="mono">{num(r.fallbacks)}</dd>
            <dt>{t("overview.guard")}</dt>
            <dd className="mono">{num(r.guard.filled_missing + r.guard.above_max_output + r.guard.exceeds_context_window)}</dd>
          </dl>
        )}
      </Gate>
    </div>
  );
}

function StorageCard() {
  const { t, num, bytes } = useT();
  const s = useLoad(control.storage, [], 30000);
  return (
    <div className="card">
      <div className="card-title">
        <a href={fragment("settings", "storage")}>{t("overview.storage")}</a>
      </div>
      <Gate load={s}>
        {(v) => (
          <dl className="kv">
            <dt>{t("overview.diskUse")}</dt>
            <dd className="mono">
              {bytes(v.bytes.total)}
              {v.settings.max_total_bytes ? ` / ${bytes(v.settings.max_total_bytes)}` : ""}
            </dd>
            <dt>{t("overview.records")}</dt>
            <dd className="mono">{num(v.counts.records)}</dd>
            <dt>{t("overview.oldest")}</dt>
            <dd>{v.oldest_record ? new Date(v.oldest_record).toLocaleDateString() : "—"}</dd>
            <dt>{t("overview.retention")}</dt>
            <dd className="mono">
              {v.settings.detail_max_age} / {v.settings.summary_max_age}
            </dd>
          </dl>
        )}
      </Gate>
    </div>
  );
}
