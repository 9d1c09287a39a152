// The conversation tab: the request's turns and the answer, folded where long, with what pruning
// dropped marked; a failed call ends with why.
import { useMemo, useState } from "react";
import { useT } from "../../i18n";
import { requestTurns, responseTurn, type Part, type Turn } from "../../traffic/conversation";
import { blockTokens, dropMarks, failureOf, fold, type DropMark, type Failure, type Folded } from "../../traffic/readable";
import type { Detail } from "../../traffic/record";
import type { Tab } from "./Inspector";

// The four roles in the reader's language; any other role as the body names it.
const ROLES = ["user", "assistant", "system", "tool"];
const roleName = (t: (k: string) => string, role: string) => (ROLES.includes(role) ? t("fold.role_" + role) : role);

// The part's id for folding: its block key, else its place.
const partID = (turn: number, j: number, p: Part) => p.key ?? `${turn}.${j}`;

export function Conversation({ d, show }: { d: Detail; show: (t: Tab) => void }) {
  const { t } = useT();
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const [all, setAll] = useState(false);
  // Bodies can be megabytes: read them once per request, not on every fold or unfold.
  const view = useMemo(() => {
    const turns: Turn[] = requestTurns(d.protocol, d.request_body);
    const answer = responseTurn(d.response_body);
    const list: Turn[] = answer ? [...turns, { ...answer, role: "answer" }] : turns;
    return {
      list,
      failure: failureOf(d, d.response_body),
      marks: dropMarks(d),
      tokens: blockTokens(d.xray),
      folds: list.map((turn) => turn.parts.map((p) => fold(p.text))),
    };
  }, [d]);
  const { list, failure, marks, tokens, folds } = view;
  if (list.length === 0 && !failure) return <p className="muted">{t("inspector.noBodies")}</p>;
  const anyLong = folds.some((f) => f.some(Boolean));
  const isOpen = (id: string) => open[id] ?? all;
  const toggle = (id: string) => setOpen((o) => ({ ...o, [id]: !isOpen(id) }));
  const setEvery = (v: boolean) => {
    setAll(v);
    setOpen({});
  };
  let shadowCount = 0;
  let droppedCount = 0;
  for (const m of marks.values()) {
    if (m.state === "would") shadowCount++;
    else droppedCount++;
  }
  return (
    <div className="turns">
      {(anyLong || shadowCount + droppedCount > 0) && (
        <div className="conv-bar">
          <span className="muted small">
            {droppedCount > 0 && t("prunewords.convDropped", { count: droppedCount })} {shadowCount > 0 && t("prunewords.convWould", { count: shadowCount })}
          </span>
          {anyLong && (
            <button className="btn small" onClick={() => setEvery(!all)} aria-pressed={all}>
              {all ? t("fold.foldAll") : t("fold.expandAll")}
            </button>
          )}
        </div>
      )}
      {list.map((turn, i) => {
        const answerTurn = turn.role === "answer";
        const partial = answerTurn && !!failure?.cut;
        const n = answerTurn ? (d.usage?.output_tokens ?? 0) : turn.msg !== undefined ? (tokens.byMsg.get(turn.msg) ?? 0) : 0;
        return (
          <div key={i} className={"turn turn-" + turn.role + (partial ? " turn-partial" : "")} data-testid={partial ? "partial-answer" : undefined}>
            <div className="turn-head">
              <span className="turn-role small muted">{answerTurn ? t("inspector.answer") : roleName(t, turn.role)}</span>
              {partial && <span className="badge bad">{t("failure.partial")}</span>}
              {n > 0 && <span className="muted small mono">{answerTurn ? t("fold.outTokens", { count: n }) : t("fold.tokens", { count: n })}</span>}
            </div>
            {turn.parts.map((p, j) => (
              <ConvPart
                key={j}
                p={p}
                folded={folds[i]![j] ?? null}
                mark={p.key ? marks.get(p.key) : undefined}
                tokens={p.key && turn.parts.length > 1 ? tokens.byKey.get(p.key) : undefined}
                open={isOpen(partID(i, j, p))}
                toggle={() => toggle(partID(i, j, p))}
              />
            ))}
          </div>
        );
      })}
      {failure && <FailureTurn f={failure} hasAttempts={(d.attempts?.length ?? 0) > 0} show={show} />}
    </div>
  );
}

function ConvPart({
  p,
  folded,
  mark,
  tokens,
  open,
  toggle,
}: {
  p: Part;
  folded: Folded | null;
  mark?: DropMark;
  tokens?: number;
  open: boolean;
  toggle: () => void;
}) {
  const { t, num } = useT();
  // A short tool call reads best on its badge's line: `Read {"file_path":"src/a.ts"}`.
  const inline = p.kind === "tool_use" && !mark && p.text.length <= 120 && !p.text.includes("\n");
  const cls = "part part-" + p.kind + (p.error ? " part-error" : "") + (mark ? (mark.state === "would" ? " part-would" : " part-dropped") : "");
  return (
    <div className={cls} data-block={p.key}>
      {(p.kind !== "text" || mark) && (
        <div className="part-head">
          {p.kind !== "text" && (
            <span className="badge">
              {p.kind}
              {p.name ? ` · ${p.name}` : ""}
            </span>
          )}
          {mark && (
            <span
              className={"badge " + (mark.state === "would" ? "shadow" : "warn")}
              title={t("prunewords.markTitle", { tokens: num(mark.tokens), after: num(mark.after), reason: mark.reason })}
            >
              {mark.state === "would" ? t("prunewords.markWould") : t("prunewords.markDropped")}
            </span>
          )}
          {inline && <code className="mono part-inline">{p.text}</code>}
          {tokens ? <span className="muted small mono">{t("fold.tokens", { count: tokens })}</span> : null}
        </div>
      )}
      {!inline && <pre className={"part-text" + (folded && !open ? " folded" : "")}>{folded && !open ? folded.head : p.text}</pre>}
      {folded && (
        <button className="btn ghost small fold-toggle" onClick={toggle} aria-expanded={open}>
          {open ? t("fold.showLess") : folded.lines > 1 ? t("fold.showLines", { count: folded.lines }) : t("fold.showChars", { count: folded.chars })}
        </button>
      )}
    </div>
  );
}

// Where the conversation ends for a failed call: no answer, or an answer cut off mid-stream.
function FailureTurn({ f, hasAttempts, show }: { f: Failure; hasAttempts: boolean; show: (t: Tab) => void }) {
  const { t } = useT();
  const title = f.cut ? t("failure.streamTitle") : f.status > 0 ? t("failure.noAnswer", { status: String(f.status) }) : t("failure.noAnswerNoStatus");
  return (
    <div className="turn turn-failure" role="status" data-testid="conversation-failure">
      <div className="turn-head">
        <span className="turn-title">{title}</span>
        {f.cls && <span className="badge warn">{f.cls}</span>}
      </div>
      <pre className="part-text">{f.message || t("failure.noMessage")}</pre>
      {hasAttempts && (
        <button className="btn small" onClick={() => show("attempts")}>
          {t("failure.seeAttempts")} →
        </button>
      )}
    </div>
  );
}
