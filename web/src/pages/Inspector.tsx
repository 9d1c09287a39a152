import { useMemo, useState, type ReactNode } from "react";
import { ApiError, failed } from "../api";
import { decisionsApi } from "../apis/decisions";
import { pruneFeedback, requestDetail, type Verdict } from "../apis/traffic";
import { useT } from "../i18n";
import { useLoad } from "../load";
import { getPref, setPref } from "../prefs";
import { fragment } from "../router";
import { useGateway } from "../state";
import { pretty, requestTurns, responseTurn, type Part, type Turn } from "../traffic/conversation";
import { blockTokens, dropMarks, enforced, failureOf, fold, type DropMark, type Failure, type Folded } from "../traffic/readable";
import { clientName, routeReason } from "../i18n/known";
import type { DecisionQuestion, Detail, PruneBlock, PruneDetail, TrafficRecord } from "../traffic/record";
import { LoadError } from "../ui";

const TABS = ["conversation", "xray", "raw", "stages", "decisions", "attempts"] as const;
type Tab = (typeof TABS)[number];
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
          {fmtTime(r.time)} · <span className="mono">{r.method} {r.path}</span>
        </dd>
        <dt>{t("traffic.status")}</dt>
        <dd>
          <StatusFacts r={r} />
        </dd>
        <dt>{t("traffic.route")}</dt>
        <dd>
          {r.route} {r.upstream && <span className="muted mono">{r.upstream}</span>} {r.route_reason && <span className="muted small">· {routeReason(t, r.route_reason)}</span>}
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

// The four roles in the reader's language; any other role as the body names it.
const ROLES = ["user", "assistant", "system", "tool"];
const roleName = (t: (k: string) => string, role: string) => (ROLES.includes(role) ? t("fold.role_" + role) : role);

// The part's id for folding: its block key, else its place.
const partID = (turn: number, j: number, p: Part) => p.key ?? `${turn}.${j}`;

function Conversation({ d, show }: { d: Detail; show: (t: Tab) => void }) {
  const { t } = useT();
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const [all, setAll] = useState(false);
  // Bodies can be megabytes: read them once per request, not on every fold or unfold.
  const view = useMemo(() => {
    const turns: Turn[] = requestTurns(d.protocol, d.request_body);
    const answer = responseTurn(d.response_body);
    const list: Turn[] = answer ? [...turns, { ...answer, role: "answer" }] : turns;
    return { list, failure: failureOf(d, d.response_body), marks: dropMarks(d), tokens: blockTokens(d.xray), folds: list.map((turn) => turn.parts.map((p) => fold(p.text))) };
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
  for (const m of marks.values()) m.state === "would" ? shadowCount++ : droppedCount++;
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

function ConvPart({ p, folded, mark, tokens, open, toggle }: { p: Part; folded: Folded | null; mark?: DropMark; tokens?: number; open: boolean; toggle: () => void }) {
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
  const title = f.cut
    ? t("failure.streamTitle")
    : f.status > 0
      ? t("failure.noAnswer", { status: String(f.status) })
      : t("failure.noAnswerNoStatus");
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

function XrayTab({ d }: { d: Detail }) {
  const { t, num } = useT();
  const x = d.xray;
  if (!x) return <p className="muted">{t("inspector.noXray")}</p>;
  const kinds = Object.entries(x.by_kind ?? {}).sort((a, b) => b[1] - a[1]);
  const peak = Math.max(1, ...kinds.map((k) => k[1]));
  return (
    <div className="page-stack">
      <div className="card">
        <div className="card-title">
          {t("inspector.xrayTotal", { tokens: num(x.tokens ?? 0), messages: num(x.messages ?? 0) })}
          {x.max_tokens ? <span className="muted"> · max_tokens {num(x.max_tokens)}</span> : null}
        </div>
        <ul className="toplist">
          {kinds.map(([k, n]) => (
            <li key={k}>
              <span>{k}</span>
              <span className="meter">
                <span style={{ width: `${(n / peak) * 100}%` }} />
              </span>
              <span className="mono">{num(n)}</span>
            </li>
          ))}
        </ul>
      </div>
      <div className="card table-wrap">
        <table className="table static">
          <thead>
            <tr>
              <th>{t("inspector.block")}</th>
              <th>{t("inspector.kind")}</th>
              <th>{t("inspector.role")}</th>
              <th className="num">{t("traffic.tokens")}</th>
              <th>{t("inspector.preview")}</th>
            </tr>
          </thead>
          <tbody>
            {(x.blocks ?? []).map((b) => (
              <tr key={b.key}>
                <td className="mono">{b.key}</td>
                <td>
                  {b.kind}
                  {b.name ? <span className="muted"> · {b.name}</span> : null}
                  {b.cached && <span className="badge">{t("fold.cachedBadge")}</span>}
                  {b.is_error && <span className="badge warn">{t("fold.errorBadge")}</span>}
                </td>
                <td>{b.role}</td>
                <td className="num mono">{num(b.tokens)}</td>
                <td className="preview">{b.preview}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}

function Raw({ d }: { d: Detail }) {
  const { t } = useT();
  const parts: [string, string | undefined][] = [
    [t("inspector.requestHeaders"), d.request_headers ? JSON.stringify(d.request_headers, null, 2) : undefined],
    [t("inspector.requestBody"), pretty(d.request_body)],
    [t("inspector.sentBody"), pretty(d.sent_body)],
    [t("inspector.responseBody"), pretty(d.response_body)],
  ];
  const shown = parts.filter((p) => p[1]);
  if (shown.length === 0) return <p className="muted">{t("inspector.noBodies")}</p>;
  return (
    <div className="page-stack">
      {shown.map(([label, text]) => (
        <details key={label} className="card" open>
          <summary className="card-title">{label}</summary>
          <pre className="code raw">{text}</pre>
        </details>
      ))}
    </div>
  );
}

function Stages({ d }: { d: Detail }) {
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
  const parts = [mode, real ? t("prunewords.dropped", vars) : t("prunewords.wouldDrop", vars), real ? t("prunewords.saved", vars) : t("prunewords.wouldSave", vars)];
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
                      {b.decision === "drop" ? (real ? t("prunewords.markDropped") : t("prunewords.markWould")) : b.decision === "keep" ? t("prunewords.markKept") : b.decision}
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

function DecisionsTab({ d }: { d: Detail }) {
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
          <div className="table-wrap">
            <table className="table static">
              <thead>
                <tr>
                  <th>{t("inspector.question")}</th>
                  <th>{t("inspector.kind")}</th>
                  <th>{t("inspector.answerCol")}</th>
                  <th>{t("inspector.outcome")}</th>
                </tr>
              </thead>
              <tbody>
                {m.questions.map((q) => (
                  <tr key={q.id}>
                    <td className="mono">{q.id}</td>
                    <td>{q.type}</td>
                    <td>
                      {q.choice ?? q.answer ?? ""}
                      {q.score !== undefined && <span className="mono"> {q.score.toFixed(2)}</span>}
                      {q.noul !== undefined && <span className="mono"> noul {q.noul.toFixed(2)}</span>}
                      {q.confidence !== undefined && <span className="muted small"> · {t("inspector.confidence")} {q.confidence.toFixed(2)}</span>}
                    </td>
                    <td>
                      <OutcomeInput id={d.id} q={q} />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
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

function Attempts({ d }: { d: Detail }) {
  const { t, num } = useT();
  const list = d.attempts ?? [];
  const guard = d.max_tokens_guard;
  if (list.length === 0 && !guard) return <p className="muted">{t("inspector.noAttempts")}</p>;
  return (
    <div className="page-stack">
      {(d.retried || d.fallback_route) && (
        <p>
          {d.recovered ? <span className="badge">{t("traffic.badge_recovered")}</span> : d.retried ? <span className="badge warn">{t("traffic.badge_failed")}</span> : null}{" "}
          {d.fallback_route && t("inspector.fallback", { from: d.primary_route ?? "", to: d.fallback_route })}
        </p>
      )}
      {guard && (
        <div className="card">
          <div className="card-title">{t("inspector.guard")}</div>
          <p className="mono small">
            {guard.field}: {guard.from ?? "—"} → {guard.to} ({guard.reason}
            {guard.limit_source ? `, ${guard.limit_source}` : ""})
          </p>
        </div>
      )}
      {list.length > 0 && (
        <div className="card table-wrap">
          <table className="table static">
            <thead>
              <tr>
                <th>#</th>
                <th>{t("traffic.route")}</th>
                <th>{t("traffic.model")}</th>
                <th>{t("traffic.status")}</th>
                <th>{t("inspector.class")}</th>
                <th>{t("inspector.action")}</th>
                <th className="num">{t("traffic.duration")}</th>
              </tr>
            </thead>
            <tbody>
              {list.map((a) => (
                <tr key={a.n}>
                  <td className="mono">{a.n}</td>
                  <td>
                    {a.route} {a.provider && <span className="muted small">{a.provider}</span>}
                  </td>
                  <td className="mono">{a.model}</td>
                  <td>
                    <span className={"status " + (a.status >= 400 || a.status === 0 ? "bad" : "ok")}>{a.status || "—"}</span>
                  </td>
                  <td>
                    {a.class && <span className="badge warn">{a.class}</span>} <span className="small muted preview">{a.message}</span>
                  </td>
                  <td>
                    {a.action} {a.action_detail && <span className="muted small">{a.action_detail}</span>}
                    {a.changes?.max_tokens && <span className="muted small"> · max_tokens → {a.changes.max_tokens.to}</span>}
                    {a.changes?.emergency_prune && <span className="muted small"> · −{t("fold.tokensPlain", { count: a.changes.emergency_prune.saved_tokens })}</span>}
                  </td>
                  <td className="num mono">
                    {num(a.duration_ms)} ms{a.wait_ms ? ` +${num(a.wait_ms)}` : ""}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}
