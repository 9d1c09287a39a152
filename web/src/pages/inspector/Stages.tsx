// The stages tab: what each stage of the pipeline did, pruning block by block.
import { useState } from "react";
import { pruneFeedback, type Verdict } from "../../apis/traffic";
import { useT } from "../../i18n";
import { enforced } from "../../traffic/readable";
import type { Detail, PruneBlock, PruneDetail } from "../../traffic/record";

export function Stages({ d }: { d: Detail }) {
  const { t } = useT();
  const names = [...new Set([...Object.keys(d.stages ?? {}), ...Object.keys(d.stage_details ?? {}), ...Object.keys(d.stage_errors ?? {})])];
  if (names.length === 0) return <p className="muted">{t("inspector.noStages")}</p>;
  return (
    <div className="page-stack">
      {names.map((n) => {
        const detail = d.stage_details?.[n];
        const isPrune = (n === "prune" || n === "prune_emergency") && detail && typeof detail === "object";
        return (
          <div key={n} className="card">
            <div className="card-title">{n}</div>
            {d.stage_errors?.[n] && <p className="error">{d.stage_errors[n]}</p>}
            {isPrune ? <PruneStage id={d.id} p={detail as PruneDetail} /> : <pre className="code">{JSON.stringify(detail ?? d.stages?.[n], null, 2)}</pre>}
          </div>
        );
      })}
    </div>
  );
}

// "enforce mode · 3 blocks dropped · 900 of 4,000 tokens saved", or in shadow mode what would be.
function pruneLine(t: (k: string, v?: Record<string, string | number>) => string, num: (n: number) => string, p: PruneDetail): string {
  const count = p.dropped ?? 0;
  const vars = { count, saved: num(p.saved_tokens ?? 0), before: num(p.est_tokens_before ?? 0) };
  const real = enforced(p) || !!p.emergency;
  const mode = p.mode === "shadow" || p.mode === "enforce" ? t("prunewords.mode_" + p.mode) : (p.mode ?? "");
  const parts = [
    mode,
    real ? t("prunewords.dropped", vars) : t("prunewords.wouldDrop", vars),
    real ? t("prunewords.saved", vars) : t("prunewords.wouldSave", vars),
  ];
  if (!real && count > 0) parts.push(t("prunewords.nothingRemoved"));
  if (p.emergency) parts.push(t("prunewords.emergency"));
  return parts.filter(Boolean).join(" · ");
}

function PruneStage({ id, p }: { id: string; p: PruneDetail }) {
  const { t, num } = useT();
  const [sent, setSent] = useState<Record<string, string>>({});
  // Shadow mode only decided: its drops never left the request.
  const real = enforced(p) || !!p.emergency;
  const give = async (b: PruneBlock, v: Verdict) => {
    setSent((s) => ({ ...s, [b.key]: "…" }));
    try {
      await pruneFeedback(id, b.key, v);
      setSent((s) => ({ ...s, [b.key]: v }));
    } catch (e) {
      setSent((s) => ({ ...s, [b.key]: "error:" + (e as Error).message }));
    }
  };
  return (
    <>
      <p className="muted small" data-testid="prune-line">
        {pruneLine(t, num, p)}
        {p.applied ? ` · ${t("inspector.applied")}` : ""}
        {p.warning ? ` · ${p.warning}` : ""}
        {p.selector_error ? ` · ${p.selector_error}` : ""}
      </p>
      {p.goal && (
        <p className="small">
          <span className="muted">{t("inspector.goal")}</span> {p.goal}
        </p>
      )}
      <div className="table-wrap" data-testid="prune-blocks">
        <table className="table static prune-blocks">
          <thead>
            <tr>
              <th>{t("inspector.block")}</th>
              <th>{t("inspector.kind")}</th>
              <th className="num">{t("traffic.tokens")}</th>
              <th>{t("inspector.decision")}</th>
              <th>{t("inspector.preview")}</th>
              <th>{t("inspector.feedback")}</th>
            </tr>
          </thead>
          <tbody>
            {(p.blocks ?? []).map((b) => {
              const s = sent[b.key] ?? "";
              return (
                <tr key={b.id || b.key} className={b.decision === "drop" ? "dropped" : ""}>
                  <td className="mono">{b.key}</td>
                  <td>
                    {b.kind}
                    {b.name ? <span className="muted"> · {b.name}</span> : null}
                  </td>
                  <td className="num mono">
                    {num(b.tokens)}
                    {b.after !== b.tokens ? ` → ${num(b.after)}` : ""}
                  </td>
                  <td>
                    <span className={"badge" + (b.decision === "drop" ? (real ? " warn" : " shadow") : "")}>
                      {b.decision === "drop"
                        ? real
                          ? t("prunewords.markDropped")
                          : t("prunewords.markWould")
                        : b.decision === "keep"
                          ? t("prunewords.markKept")
                          : b.decision}
                    </span>{" "}
                    <span className="muted small">{b.protected ?? b.reason}</span>
                    {b.score !== undefined && <span className="muted small"> · {b.score.toFixed(2)}</span>}
                  </td>
                  <td className="preview" title={b.what ?? b.preview}>
                    {b.what ?? b.preview}
                  </td>
                  <td>
                    {b.protected ? (
                      <span className="muted small">—</span>
                    ) : s === "should_keep" || s === "should_drop" ? (
                      <span className="badge">{t("inspector.fb_" + s)}</span>
                    ) : (
                      <span className="row tight">
                        <button className="btn small" disabled={s === "…"} onClick={() => give(b, "should_keep")}>
                          {t("inspector.keep")}
                        </button>
                        <button className="btn small" disabled={s === "…"} onClick={() => give(b, "should_drop")}>
                          {t("inspector.drop")}
                        </button>
                        {s.startsWith("error:") && <span className="error small">{s.slice(6)}</span>}
                      </span>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    </>
  );
}
