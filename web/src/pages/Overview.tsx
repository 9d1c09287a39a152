import { useState } from "react";
import { failed, gatewayAddress, type RequestRecord } from "../api";
import { useT } from "../i18n";
import { getWindow, setPref, WINDOWS, type Window } from "../prefs";
import { fragment } from "../router";
import { useGateway } from "../state";

const HOURS: Record<Window, number> = { "1h": 1, "6h": 6, "24h": 24, "7d": 168, all: Infinity };

export function inWindow(list: RequestRecord[], w: Window, now: number): RequestRecord[] {
  if (w === "all") return list;
  const from = now - HOURS[w] * 3600_000;
  return list.filter((r) => !r.time || Date.parse(r.time) >= from);
}

// Counts per time bucket, oldest first, for the bar chart.
export function buckets(list: RequestRecord[], w: Window, now: number, n = 24): number[] {
  const times = list.map((r) => (r.time ? Date.parse(r.time) : now)).filter((x) => !Number.isNaN(x));
  const span = w === "all" ? Math.max(3600_000, now - Math.min(now, ...times)) : HOURS[w] * 3600_000;
  const out = new Array<number>(n).fill(0);
  for (const tm of times) {
    const i = Math.floor(((tm - (now - span)) / span) * n);
    if (i >= 0 && i < n) out[i]++;
    else if (i >= n) out[n - 1]++;
  }
  return out;
}

function top(list: RequestRecord[], by: (r: RequestRecord) => string | undefined): [string, number][] {
  const m = new Map<string, number>();
  for (const r of list) {
    const k = by(r);
    if (k) m.set(k, (m.get(k) ?? 0) + 1);
  }
  return [...m.entries()].sort((a, b) => b[1] - a[1]).slice(0, 6);
}

export function Overview() {
  const { t, num, compact } = useT();
  const g = useGateway();
  const [win, setWin] = useState<Window>(() => getWindow("zuvo.overview.window", "24h"));
  const now = Date.now();
  const list = inWindow(g.requests, win, now);
  const address = gatewayAddress(g.config, window.location.origin);

  const header = (
    <div className="page-head">
      <h1 className="page-title">{t("overview.title")}</h1>
      <div className="segmented" role="group" aria-label={t("overview.window")}>
        {WINDOWS.map((w) => (
          <button
            key={w}
            className={w === win ? "active" : ""}
            aria-pressed={w === win}
            onClick={() => {
              setWin(w);
              setPref("zuvo.overview.window", w);
            }}
          >
            {w}
          </button>
        ))}
      </div>
    </div>
  );

  if (g.requestsError) {
    return (
      <section className="page">
        {header}
        <p className="error">{g.requestsError}</p>
      </section>
    );
  }
  if (g.requests.length === 0) {
    return (
      <section className="page">
        {header}
        <div className="empty onboarding">
          <h2>{t("overview.emptyTitle")}</h2>
          <p>{t("overview.emptyText", { address })}</p>
          <pre className="code">{`ANTHROPIC_BASE_URL=${address} claude`}</pre>
          <p>
            <a href={fragment("integrations")}>{t("overview.emptyAgents")}</a>
          </p>
        </div>
      </section>
    );
  }

  const tokensIn = list.reduce((s, r) => s + (r.usage?.input_tokens ?? 0), 0);
  const tokensOut = list.reduce((s, r) => s + (r.usage?.output_tokens ?? 0), 0);
  const cost = list.reduce((s, r) => s + (r.est_cost_usd ?? 0), 0);
  const bars = buckets(list, win, now);
  const peak = Math.max(1, ...bars);

  return (
    <section className="page">
      {header}
      <div className="stats">
        <Stat label={t("overview.requests")} value={num(list.length)} />
        <Stat label={t("overview.failed")} value={num(list.filter(failed).length)} />
        <Stat label={t("overview.tokensIn")} value={compact(tokensIn)} />
        <Stat label={t("overview.tokensOut")} value={compact(tokensOut)} />
        <Stat label={t("overview.cost")} value={"$" + cost.toFixed(2)} />
      </div>
      <div className="card">
        <div className="card-title">
          {t("overview.requests")} · <span className="muted">{t("overview.requestCount", { count: list.length })}</span>
        </div>
        <div className="bars" role="img" aria-label={t("overview.requests")}>
          {bars.map((b, i) => (
            <div key={i} className="bar" style={{ height: `${(b / peak) * 100}%` }} title={String(b)} />
          ))}
        </div>
      </div>
      <div className="grid2">
        <TopList title={t("overview.byRoute")} rows={top(list, (r) => r.route)} link={(k) => fragment("traffic", "", "", { route: k })} />
        <TopList title={t("overview.byClient")} rows={top(list, (r) => r.client?.name)} link={(k) => fragment("traffic", "", "", { client: k })} />
      </div>
    </section>
  );
}

function Stat({ label, value }: { label: string; value: string }) {
  return (
    <div className="card stat">
      <div className="muted small">{label}</div>
      <div className="stat-value">{value}</div>
    </div>
  );
}

function TopList({ title, rows, link }: { title: string; rows: [string, number][]; link: (k: string) => string }) {
  const { num } = useT();
  const peak = Math.max(1, ...rows.map((r) => r[1]));
  return (
    <div className="card">
      <div className="card-title">{title}</div>
      {rows.length === 0 ? (
        <p className="muted small">—</p>
      ) : (
        <ul className="toplist">
          {rows.map(([k, n]) => (
            <li key={k}>
              <a href={link(k)}>{k}</a>
              <span className="meter">
                <span style={{ width: `${(n / peak) * 100}%` }} />
              </span>
              <span className="mono">{num(n)}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
