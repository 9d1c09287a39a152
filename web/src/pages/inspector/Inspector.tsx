// One logged request: its facts and, one tab each, what it said, carried and went through.
import { useState, type ReactNode } from "react";
import { ApiError, failed } from "../../api";
import { requestDetail } from "../../apis/traffic";
import { useT } from "../../i18n";
import { useLoad } from "../../load";
import { getPref, setPref } from "../../prefs";
import { fragment } from "../../router";
import { useGateway } from "../../state";
import { failureOf } from "../../traffic/readable";
import { clientName, routeReason } from "../../i18n/known";
import type { Detail, TrafficRecord } from "../../traffic/record";
import { LoadError } from "../../ui";
import { Attempts } from "./Attempts";
import { Conversation } from "./Conversation";
import { DecisionsTab } from "./Decisions";
import { Raw } from "./Raw";
import { Stages } from "./Stages";
import { XrayTab } from "./Xray";

const TABS = ["conversation", "xray", "raw", "stages", "decisions", "attempts"] as const;
export type Tab = (typeof TABS)[number];
const WIDE = "zuvo.inspector.wide";

interface Purged {
  purged_at?: string;
  reason?: string;
}
interface Loaded {
  d?: Detail;
  purged?: Purged;
}

function fmtTime(s?: string): string {
  if (!s) return "";
  const d = new Date(s);
  return Number.isNaN(d.getTime()) ? s : d.toLocaleString();
}

export function Inspector({ id }: { id: string }) {
  const { t } = useT();
  const g = useGateway();
  // A purged request is an answer of its own, not a failure: it gets its marker, not a retry.
  const load = useLoad(
    () =>
      requestDetail(id).then(
        (d): Loaded => ({ d }),
        (e: unknown): Loaded => {
          if (e instanceof ApiError && e.purged) return { purged: e.body as Purged };
          throw e;
        },
      ),
    [id],
  );
  const [tab, setTab] = useState<Tab>("conversation");
  const [wide, setWide] = useState(() => getPref(WIDE) === "1");
  const summary = (g.requests as TrafficRecord[]).find((r) => r.id === id);
  const detail = load.data?.d;
  const purged = load.data?.purged;

  const toggleWide = () => {
    setPref(WIDE, wide ? null : "1");
    setWide(!wide);
  };

  let body: ReactNode;
  if (detail) body = <TabBody tab={tab} d={detail} show={setTab} />;
  else if (purged) {
    const pb = purged;
    body = (
      <div className="card purged" role="status">
        <p>
          <span className="badge warn">{t("inspector.purgedBadge")}</span> {t("inspector.purged")}
        </p>
        {(pb.purged_at || pb.reason) && (
          <p className="muted small">
            {pb.purged_at && t("inspector.purgedAt", { time: fmtTime(pb.purged_at) })} {pb.reason}
          </p>
        )}
        <a href={fragment("settings", "storage")}>{t("inspector.storageLink")} →</a>
      </div>
    );
  } else if (load.error) body = <LoadError error={load.error} retry={load.reload} />;
  else body = <p className="muted">{t("app.loading")}</p>;

  const rec: TrafficRecord | undefined = detail ?? summary;
  return (
    <section className={"page inspector" + (wide ? " wide" : "")}>
      <div className="page-head">
        <h1 className="page-title">
          {t("inspector.title")} <span className="mono muted">{id}</span>
        </h1>
        <div className="row">
          <button className="btn" onClick={toggleWide} aria-pressed={wide}>
            {wide ? t("inspector.narrow") : t("inspector.wide")}
          </button>
          <a href={fragment("traffic")}>← {t("inspector.back")}</a>
        </div>
      </div>
      {rec && <Facts r={rec} />}
      {detail && (
        <div className="tabs" role="tablist">
          {TABS.map((k) => (
            <button key={k} role="tab" aria-selected={tab === k} className={"tab" + (tab === k ? " active" : "")} onClick={() => setTab(k)}>
              {t("inspector.tab_" + k)}
            </button>
          ))}
        </div>
      )}
      {body}
    </section>
  );
}

function Facts({ r }: { r: TrafficRecord }) {
  const { t, num, usd } = useT();
  const u = r.usage;
  return (
    <div className="card">
      <dl className="kv facts">
        <dt>{t("inspector.when")}</dt>
        <dd>
          {fmtTime(r.time)} ·{" "}
          <span className="mono">
            {r.method} {r.path}
          </span>
        </dd>
        <dt>{t("traffic.status")}</dt>
        <dd>
          <StatusFacts r={r} />
        </dd>
        <dt>{t("traffic.route")}</dt>
        <dd>
          {r.route} {r.upstream && <span className="muted mono">{r.upstream}</span>}{" "}
          {r.route_reason && <span className="muted small">· {routeReason(t, r.route_reason)}</span>}
        </dd>
        <dt>{t("traffic.model")}</dt>
        <dd className="mono">
          {r.client_model && r.client_model !== r.model ? `${r.client_model} → ${r.model ?? ""}` : r.model || r.client_model || "—"}
          {r.alias && <span className="badge">{t("inspector.alias", { name: r.alias })}</span>}
        </dd>
        <dt>{t("traffic.client")}</dt>
        <dd>
          {clientName(t, r.client)} {r.client?.version && <span className="muted">{r.client.version}</span>}
          {r.key_name && <span className="badge">{t("inspector.key", { name: r.key_name })}</span>}
        </dd>
        <dt>{t("traffic.tokens")}</dt>
        <dd className="mono">
          {t("inspector.tokenLine", {
            input: num(u?.input_tokens ?? 0),
            output: num(u?.output_tokens ?? 0),
            read: num(u?.cache_read_input_tokens ?? 0),
            write: num(u?.cache_creation_input_tokens ?? 0),
          })}
          {r.est_cost_usd ? ` · ${usd(r.est_cost_usd)}` : ""}
        </dd>
        <dt>{t("traffic.duration")}</dt>
        <dd className="mono">
          {num(r.duration_ms ?? 0)} ms · {t("inspector.ttfb")} {num(r.ttfb_ms ?? 0)} ms {r.stream ? `· ${t("fold.streamed")}` : ""}
        </dd>
        {r.conversation_id && (
          <>
            <dt>{t("traffic.conversation")}</dt>
            <dd>
              <a className="mono" href={fragment("traffic", "", "", { conv: r.conversation_id })}>
                {r.conversation_id}
              </a>
            </dd>
          </>
        )}
      </dl>
    </div>
  );
}

function TabBody({ tab, d, show }: { tab: Tab; d: Detail; show: (t: Tab) => void }) {
  switch (tab) {
    case "conversation":
      return <Conversation d={d} show={show} />;
    case "xray":
      return <XrayTab d={d} />;
    case "raw":
      return <Raw d={d} />;
    case "stages":
      return <Stages d={d} />;
    case "decisions":
      return <DecisionsTab d={d} />;
    case "attempts":
      return <Attempts d={d} />;
  }
}

// The status and, for a failed call, why it failed. A stream that failed after it began keeps
// its 2xx status, so it says so in words.
function StatusFacts({ r }: { r: TrafficRecord }) {
  const { t } = useT();
  const f = failureOf(r);
  return (
    <>
      <span className={"status " + (failed(r) ? "bad" : "ok")}>{r.status || "—"}</span>{" "}
      {f?.cut && <span className="badge bad">{t("failure.badgeStream")}</span>} {f?.cls && <span className="badge warn">{f.cls}</span>}{" "}
      {r.error && <span className="error small">{r.error}</span>}
      {f?.cut && <div className="muted small">{t("failure.streamFacts", { status: String(f.status) })}</div>}
    </>
  );
}
