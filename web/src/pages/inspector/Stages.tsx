// The stages tab: what each stage of the pipeline did, pruning block by block.
import { useState } from "react";
import { pruneFeedback, type Verdict } from "../../apis/traffic";
import { useT } from "../../i18n";
import { enforced } from "../../traffic/readable";
import type { Detail, PruneBlock, PruneDetail } from "../../traffic/record";
import { Table } from "../../table";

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
  // The reader says keep or drop, once per block; a protected block takes no say.
  const feedback = (b: PruneBlock) => {
    const s = sent[b.key] ?? "";
    if (b.protected) return <span className="muted small">—</span>;
    if (s === "should_keep" || s === "should_drop") return <span className="badge">{t("inspector.fb_" + s)}</span>;
    return (
      <span className="row tight">
        <button className="btn small" disabled={s === "…"} onClick={() => give(b, "should_keep")}>
          {t("inspector.keep")}
        </button>
        <button className="btn small" disabled={s === "…"} onClick={() => give(b, "should_drop")}>
          {t("inspector.drop")}
        </button>
        {s.startsWith("error:") && <span className="error small">{s.slice(6)}</span>}
      </span>
    );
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
        <Table
          className="static prune-blocks"
          rows={p.blocks ?? []}
          rowKey={(b) => b.id || b.key}
          rowClassName={(b) => (b.decision === "drop" ? "dropped" : "")}
          columns={[
            { header: t("inspector.block"), cellClassName: "mono", cell: (b) => b.key },
            {
              header: t("inspector.kind"),
              cell: (b) => (
                <>
                  {b.kind}
                  {b.name ? <span className="muted"> · {b.name}</span> : null}
                </>
              ),
            },
            {
              header: t("traffic.tokens"),
              className: "num",
              cellClassName: "mono",
              cell: (b) => (
                <>
                  {num(b.tokens)}
                  {b.after !== b.tokens ? ` → ${num(b.after)}` : ""}
                </>
              ),
            },
            {
              header: t("inspector.decision"),
              cell: (b) => (
                <>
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
                </>
              ),
            },
            { header: t("inspector.preview"), cellClassName: "preview", title: (b) => b.what ?? b.preview, cell: (b) => b.what ?? b.preview },
            { header: t("inspector.feedback"), cell: feedback },
          ]}
        />
      </div>
    </>
  );
}
