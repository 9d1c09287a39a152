import { useEffect, useEffectEvent, useRef, useState } from "react";
import { control, type DryRunResult } from "../../apis/control";
import { Check, ResultBox } from "../../forms";
import { useT } from "../../i18n";
import { routeReason } from "../../i18n/known";
import { useSave } from "../../load";
import { fragment, navigate, type Place } from "../../router";
import { useGateway } from "../../state";
import { PageHead, SaveButton, useFittingPlaceholder } from "../../ui";
import { Table } from "../../table";

export function DryRun({ place }: { place: Place }) {
  const { t } = useT();
  const g = useGateway();
  const fromQuery = place.query.get("id") ?? "";
  const [id, setId] = useState(fromQuery);
  const [ignore, setIgnore] = useState(place.query.get("ignore_sticky") === "1");
  const [result, setResult] = useState<DryRunResult | null>(null);
  const [idRef, idPlaceholder] = useFittingPlaceholder([t("dryRun.idPlaceholder"), t("dryRun.idPlaceholderShort")]);
  const save = useSave();
  const ran = useRef("");

  const run = async (rid = id, ig = ignore) => {
    const clean = rid.trim();
    if (!clean) return;
    setResult(null);
    await save.run(async () => setResult(await control.dryRun(clean, ig)));
    // The fragment keeps the request, so the result can be shared or reloaded.
    navigate(fragment("routing", "dry-run", "", { id: clean, ...(ig ? { ignore_sticky: "1" } : {}) }), true);
  };

  // A link from elsewhere (the inspector) names the request: run it once on arrival.
  const arrive = useEffectEvent((rid: string) => {
    ran.current = rid;
    setId(rid);
    void run(rid, ignore);
  });
  useEffect(() => {
    if (fromQuery && ran.current !== fromQuery) arrive(fromQuery);
  }, [fromQuery]);

  const go = () => {
    ran.current = id.trim();
    void run();
  };
  const recent = g.requests.slice(0, 50);
  return (
    <section className="page">
      <PageHead title={t("dryRun.title")} />
      <p className="muted ctl-lead">{t("dryRun.text")}</p>
      <div className="card">
        <div className="row">
          <input
            className="input mono ctl-grow"
            list="ctl-dry-run-ids"
            ref={idRef}
            value={id}
            placeholder={idPlaceholder}
            onChange={(e) => setId(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && go()}
            aria-label={t("dryRun.request")}
          />
          <datalist id="ctl-dry-run-ids">
            {recent.map((r) => (
              <option key={r.id} value={r.id}>
                {[r.model, r.route, r.client?.name].filter(Boolean).join(" · ")}
              </option>
            ))}
          </datalist>
          <Check label={t("dryRun.ignoreSticky")} checked={ignore} onChange={setIgnore} />
          <SaveButton save={save} onClick={go} label={t("dryRun.run")} disabled={!id.trim()} />
        </div>
        {recent.length === 0 ? (
          <p className="muted small">{t("dryRun.noRequests")}</p>
        ) : (
          <div className="ctl-recent">
            <span className="muted small">{t("dryRun.recent")}</span>
            {recent.slice(0, 8).map((r) => (
              <button
                key={r.id}
                className="btn small mono"
                onClick={() => {
                  setId(r.id);
                  ran.current = r.id;
                  void run(r.id, ignore);
                }}
                title={r.id}
              >
                {r.model || r.id.slice(-8)} · {r.route}
              </button>
            ))}
          </div>
        )}
      </div>
      {result && <Outcome r={result} />}
    </section>
  );
}

function Outcome({ r }: { r: DryRunResult }) {
  const { t } = useT();
  const same = r.effective_route === r.logged.route;
  return (
    <>
      <ResultBox ok={r.ok} title={t("dryRun.wouldGo", { route: r.effective_route + (r.decision.model ? ":" + r.decision.model : "") })}>
        <dl className="kv">
          <dt>{t("dryRun.reason")}</dt>
          <dd>{r.decision.reason ? routeReason(t, r.decision.reason) : "—"}</dd>
          <dt>{t("dryRun.source")}</dt>
          <dd>{r.source || "—"}</dd>
          <dt>{t("dryRun.sticky")}</dt>
          <dd>
            {r.sticky_action || "—"}
            {r.ignore_sticky && <span className="badge">{t("dryRun.ignored")}</span>}
            {r.sticky && <span className="muted small"> · {t("dryRun.pinnedTo", { route: r.sticky.route || "—" })}</span>}
          </dd>
          <dt>{t("dryRun.logged")}</dt>
          <dd>
            <span className="mono">{r.logged.route || "—"}</span>
            {r.logged.route_reason && <span className="muted small"> · {routeReason(t, r.logged.route_reason)}</span>}{" "}
            <span className={"badge" + (same ? "" : " warn")}>{same ? t("dryRun.same") : t("dryRun.changed")}</span>
          </dd>
          {typeof r.decision.error === "string" && r.decision.error && (
            <>
              <dt>{t("dryRun.error")}</dt>
              <dd className="error">{r.decision.error}</dd>
            </>
          )}
        </dl>
        {r.notes?.map((n) => (
          <p key={n} className="small muted">
            {n}
          </p>
        ))}
        <p className="small">
          <a href={fragment("traffic", r.request_id)}>{t("dryRun.openRequest")}</a>
        </p>
      </ResultBox>
      {r.trace.length > 0 && (
        <Table
          wrap="card table-wrap"
          className="ctl-table"
          rows={r.trace}
          rowKey={(x) => x.index}
          rowClassName={() => "ctl-static"}
          columns={[
            { header: "#", cellClassName: "mono", cell: (x) => x.index + 1 },
            { header: t("dryRun.rule"), cell: (x) => x.name },
            { header: t("dryRun.kind"), cell: (x) => x.kind },
            {
              header: t("dryRun.result"),
              cell: (x) => (
                <>
                  <span className="badge">{x.result}</span>
                  {x.route && <span className="mono small"> → {x.route}</span>}
                </>
              ),
            },
            { header: t("dryRun.reason"), cellClassName: "small ctl-wrap", cell: (x) => x.reason },
          ]}
        />
      )}
      {Object.keys(r.facts ?? {}).length > 0 && (
        <details className="card">
          <summary>{t("dryRun.facts")}</summary>
          <pre className="code">{JSON.stringify(r.facts, null, 2)}</pre>
        </details>
      )}
    </>
  );
}
