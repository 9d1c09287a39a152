import { useState } from "react";
import { decisionsApi, type DecisionItem, type ItemQuestion } from "../../apis/decisions";
import { useT } from "../../i18n";
import { outcomeOptions, outcomeText, sameOutcome, typedOutcome } from "./logic";

// Marks the ground truth of one question of one call; the answer is the call's updated item.
export function OutcomeControl({ item, q, onSaved }: { item: DecisionItem; q: ItemQuestion; onSaved: (it: DecisionItem) => void }) {
  const { t } = useT();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [text, setText] = useState("");
  const options = outcomeOptions(q);
  const has = q.outcome !== undefined && q.outcome !== null;
  const send = async (v: unknown) => {
    setBusy(true);
    setError("");
    try {
      onSaved(await decisionsApi.outcome(item.request_id, q.id, v));
      setText("");
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <span className="dec-outcome">
      {options.length > 0 ? (
        <span className="segmented" role="group" aria-label={t("decisions.markOutcome")}>
          {options.map((o, i) => (
            <button
              key={o.label + "/" + i}
              disabled={busy}
              className={sameOutcome(q.outcome, o.value) ? "active" : ""}
              aria-pressed={sameOutcome(q.outcome, o.value)}
              onClick={() => send(o.value)}
            >
              {q.type === "noul" ? t(`decisions.${o.label}`) : o.label}
            </button>
          ))}
        </span>
      ) : (
        <form
          className="dec-outcome-form"
          onSubmit={(e) => {
            e.preventDefault();
            const v = typedOutcome(q.type, text);
            if (v !== null) send(v);
          }}
        >
          <input
            className="input dec-outcome-input"
            value={text}
            placeholder={has ? outcomeText(q.outcome) : t(q.type === "score" ? "decisions.scorePlaceholder" : "decisions.outcomePlaceholder")}
            onChange={(e) => setText(e.target.value)}
            aria-label={t("decisions.markOutcome")}
          />
          <button className="btn small" type="submit" disabled={busy || !text.trim()}>
            {t("decisions.mark")}
          </button>
        </form>
      )}
      {has && (
        <button className="btn ghost small" disabled={busy} onClick={() => send(null)} title={t("decisions.clearOutcome")}>
          ×
        </button>
      )}
      {q.correct !== undefined && (
        <span className={"badge " + (q.correct ? "dec-good" : "dec-badge-bad")}>{q.correct ? t("decisions.correct") : t("decisions.wrong")}</span>
      )}
      {error && (
        <span className="error small" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}
