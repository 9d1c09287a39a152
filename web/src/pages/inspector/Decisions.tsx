// The decisions tab: the decision calls this request made, and their outcomes to mark.
import { useState, type ReactNode } from "react";
import { decisionsApi } from "../../apis/decisions";
import { useT } from "../../i18n";
import { fragment } from "../../router";
import { useGateway } from "../../state";
import type { DecisionQuestion, Detail, TrafficRecord } from "../../traffic/record";
import { Table } from "../../table";

export function DecisionsTab({ d }: { d: Detail }) {
  const { t } = useT();
  const g = useGateway();
  const children = (g.requests as TrafficRecord[]).filter((r) => r.decisions?.parent_id === d.id);
  const m = d.decisions;
  if (!m && children.length === 0) return <p className="muted">{t("inspector.noDecisions")}</p>;
  return (
    <div className="page-stack">
      {m && (
        <div className="card">
          <div className="card-title">
            {t("inspector.decisionCall", { backend: m.backend, source: m.source })}
            {m.parent_id && (
              <>
                {" · "}
                <a href={fragment("traffic", m.parent_id)}>{t("inspector.parent")}</a>
              </>
            )}
          </div>
          <Table
            wrap="table-wrap"
            className="static"
            rows={m.questions}
            rowKey={(q) => q.id}
            columns={[
              { header: t("inspector.question"), cellClassName: "mono", cell: (q) => q.id },
              { header: t("inspector.kind"), cell: (q) => q.type },
              {
                header: t("inspector.answerCol"),
                cell: (q) => (
                  <>
                    {q.choice ?? q.answer ?? ""}
                    {q.score !== undefined && <span className="mono"> {q.score.toFixed(2)}</span>}
                    {q.noul !== undefined && <span className="mono"> noul {q.noul.toFixed(2)}</span>}
                    {q.confidence !== undefined && (
                      <span className="muted small">
                        {" "}
                        · {t("inspector.confidence")} {q.confidence.toFixed(2)}
                      </span>
                    )}
                  </>
                ),
              },
              { header: t("inspector.outcome"), cell: (q) => <OutcomeInput id={d.id} q={q} /> },
            ]}
          />
        </div>
      )}
      {children.length > 0 && (
        <div className="card">
          <div className="card-title">{t("inspector.childCalls", { count: children.length })}</div>
          <ul className="plain">
            {children.map((c) => (
              <li key={c.id}>
                <a className="mono" href={fragment("traffic", c.id)}>
                  {c.id}
                </a>{" "}
                <span className="muted small">
                  {c.decisions?.source} · {c.decisions?.backend} · {c.decisions?.questions.map((q) => q.choice ?? q.answer ?? q.id).join(", ")}
                </span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

// The outcome a question can take, by its type: true or false for noul, a label for choice, a
// label or number for score.
function OutcomeInput({ id, q }: { id: string; q: DecisionQuestion }) {
  const { t } = useT();
  const [value, setValue] = useState("");
  const [state, setState] = useState<{ busy?: boolean; error?: string; correct?: boolean; saved?: boolean }>({});
  const send = async (outcome: unknown) => {
    setState({ busy: true });
    try {
      const item = await decisionsApi.outcome(id, q.id, outcome);
      const got = item.questions?.find((x) => x.id === q.id);
      setState({ saved: outcome !== null, correct: got?.correct });
    } catch (e) {
      setState({ error: (e as Error).message });
    }
  };
  const parsed = (): unknown => {
    if (q.type === "score") {
      const n = Number(value);
      return value.trim() !== "" && !Number.isNaN(n) ? n : value;
    }
    return value;
  };
  let input: ReactNode;
  if (q.type === "noul") {
    input = (
      <>
        <button className="btn small" disabled={state.busy} onClick={() => send(true)}>
          {t("inspector.true")}
        </button>
        <button className="btn small" disabled={state.busy} onClick={() => send(false)}>
          {t("inspector.false")}
        </button>
      </>
    );
  } else {
    input = (
      <>
        {q.labels && q.labels.length > 0 ? (
          <select className="select small" aria-label={t("inspector.outcome")} value={value} onChange={(e) => setValue(e.target.value)}>
            <option value="">—</option>
            {q.labels.map((l) => (
              <option key={l} value={l}>
                {l}
              </option>
            ))}
          </select>
        ) : (
          <input className="input small" aria-label={t("inspector.outcome")} value={value} onChange={(e) => setValue(e.target.value)} />
        )}
        <button className="btn small" disabled={state.busy || !value} onClick={() => send(parsed())}>
          {t("inspector.record")}
        </button>
      </>
    );
  }
  return (
    <span className="row tight">
      {input}
      <button className="btn small ghost" disabled={state.busy} onClick={() => send(null)} title={t("inspector.clearOutcome")}>
        ×
      </button>
      {state.saved && (
        <span className={"badge" + (state.correct === false ? " warn" : "")}>
          {state.correct === undefined ? t("inspector.saved") : state.correct ? t("inspector.correct") : t("inspector.wrong")}
        </span>
      )}
      {state.error && <span className="error small">{state.error}</span>}
    </span>
  );
}
