import { useEffect, useEffectEvent, useState } from "react";
import { decisionsApi, FILTER_KEYS, type DecisionItem, type FilterKey, type ItemQuestion } from "../../apis/decisions";
import { useT } from "../../i18n";
import { useLoad } from "../../load";
import { fragment, type Place } from "../../router";
import { Empty, Gate } from "../../ui";
import { DecisionsHead, ms, shortTime, useDecisionFilter, type FilterState } from "./common";
import { FilterChips } from "./FilterChips";
import { answerOf } from "./logic";
import { OutcomeControl } from "./Outcome";
import { Table } from "../../table";

export const PAGE_SIZE = 50;

export function DecisionsAudit({ place }: { place: Place }) {
  const { t, num } = useT();
  const state = useDecisionFilter(place);
  const f = state.filter;
  const key = JSON.stringify(f);
  // The cursors of the pages seen so far; the first page has none.
  const [pages, setPages] = useState<string[]>([""]);
  const [at, setAt] = useState(0);
  useEffect(() => {
    setPages([""]);
    setAt(0);
  }, [key]);
  const cursor = pages[at] ?? "";
  // Only the first page follows new traffic; later pages stay where the user paged to.
  const load = useLoad(() => decisionsApi.list(f, PAGE_SIZE, cursor || undefined), [key, cursor], at === 0 ? 2000 : undefined);
  const next = load.data?.next_cursor;
  return (
    <section className="page">
      <DecisionsHead title={t("decisions.auditTitle")} state={state} />
      <FilterForm state={state} />
      <FilterChips state={state} />
      <Gate load={load}>
        {(list) => (
          <>
            <div className="row dec-pager">
              <span className="muted small">
                {list.total === 0
                  ? t("decisions.noneMatch")
                  : t("decisions.range", { from: at * PAGE_SIZE + 1, to: at * PAGE_SIZE + list.items.length, total: num(list.total) })}
              </span>
              <span className="spacer" />
              <button className="btn small" disabled={at === 0} onClick={() => setAt(at - 1)}>
                ← {t("decisions.newer")}
              </button>
              <button
                className="btn small"
                disabled={!next}
                onClick={() => {
                  if (!next) return;
                  setPages((p) => [...p.slice(0, at + 1), next]);
                  setAt(at + 1);
                }}
              >
                {t("decisions.older")} →
              </button>
            </div>
            {list.total === 0 ? <Empty title={t("decisions.noneMatch")} text={t("decisions.noneMatchText")} /> : <AuditTable items={list.items} />}
          </>
        )}
      </Gate>
    </section>
  );
}

const TEXT_KEYS: FilterKey[] = ["question", "answer", "model", "backend", "client", "key"];

function FilterForm({ state }: { state: FilterState }) {
  const { t } = useT();
  const extra = state.filter.extra ?? {};
  const [draft, setDraft] = useState<Partial<Record<FilterKey, string>>>(extra);
  // The applied filter is a new object on every render: its text says when it changed.
  const key = JSON.stringify(extra);
  const reset = useEffectEvent(() => setDraft(extra));
  useEffect(() => reset(), [key]);
  const set = (k: FilterKey, v: string) => setDraft((d) => ({ ...d, [k]: v }));
  const below = draft.below ?? "";
  const belowNum = Number(below.trim().replace(",", "."));
  const belowBad = below.trim() !== "" && !(belowNum >= 0 && belowNum <= 1);
  return (
    <form
      className="card dec-filters"
      onSubmit={(e) => {
        e.preventDefault();
        const next = Object.fromEntries(FILTER_KEYS.map((k) => [k, (draft[k] ?? "").trim()]));
        if (next.below) next.below = next.below.replace(",", ".");
        state.setExtra(next);
      }}
    >
      {TEXT_KEYS.map((k) => (
        <label key={k} className="field">
          <span>{t(`decisions.f_${k}`)}</span>
          <input className="input" value={draft[k] ?? ""} onChange={(e) => set(k, e.target.value)} />
        </label>
      ))}
      <label className="field">
        <span>{t("decisions.f_status")}</span>
        <select className="select" value={draft.status ?? ""} onChange={(e) => set("status", e.target.value)}>
          <option value="">{t("decisions.any")}</option>
          <option value="ok">{t("decisions.ok")}</option>
          <option value="error">{t("decisions.failed")}</option>
        </select>
      </label>
      <label className="field">
        <span>{t("decisions.f_outcome")}</span>
        <select className="select" value={draft.outcome ?? ""} onChange={(e) => set("outcome", e.target.value)}>
          <option value="">{t("decisions.any")}</option>
          <option value="with">{t("decisions.withOutcome")}</option>
          <option value="without">{t("decisions.withoutOutcome")}</option>
        </select>
      </label>
      <label className="field">
        <span>{t("decisions.f_below")}</span>
        <input className="input" inputMode="decimal" placeholder="0.6" value={below} onChange={(e) => set("below", e.target.value)} aria-invalid={belowBad} />
      </label>
      <div className="dec-filter-actions">
        <button className="btn primary" type="submit" disabled={belowBad}>
          {t("decisions.apply")}
        </button>
        {belowBad && <span className="error small">{t("decisions.belowError")}</span>}
      </div>
    </form>
  );
}

function AuditTable({ items }: { items: DecisionItem[] }) {
  const { t, locale } = useT();
  const [open, setOpen] = useState("");
  const [updated, setUpdated] = useState<Record<string, DecisionItem>>({});
  const toggle = (it: DecisionItem) => setOpen(open === it.request_id ? "" : it.request_id);
  return (
    <Table
      wrap="card table-wrap"
      rows={items.map((orig) => updated[orig.request_id] ?? orig)}
      rowKey={(it) => it.request_id}
      rowClassName={(it) => (open === it.request_id ? "selected" : "")}
      rowProps={(it) => ({
        tabIndex: 0,
        onKeyDown: (e) => {
          if (e.key !== "Enter" && e.key !== " ") return;
          e.preventDefault();
          toggle(it);
        },
        "aria-expanded": open === it.request_id,
      })}
      onRowClick={toggle}
      rowAfter={(it) =>
        open === it.request_id && (
          <tr className="dec-detail-row">
            <td colSpan={7}>
              <Detail it={it} onSaved={(n) => setUpdated((u) => ({ ...u, [n.request_id]: n }))} />
            </td>
          </tr>
        )
      }
      columns={[
        { header: t("decisions.time"), cell: (it) => shortTime(it.time, locale) },
        { header: t("decisions.source"), cell: (it) => <span className="badge">{it.source}</span> },
        { header: t("decisions.backend"), cell: (it) => it.backend },
        { header: t("decisions.model"), cellClassName: "mono", cell: (it) => it.model || it.client_model || "—" },
        {
          header: t("decisions.answers"),
          cellClassName: "dec-answers-cell",
          cell: (it) =>
            it.questions
              .filter((q) => q.matched)
              .slice(0, 3)
              .map((q, i) => (
                <span key={q.id + "/" + i} className={"badge" + (q.correct === false ? " dec-badge-bad" : q.correct ? " dec-good" : "")}>
                  {q.id}: {answerOf(q) || "—"}
                </span>
              )),
        },
        {
          header: t("decisions.status"),
          className: "num",
          cell: (it) => <span className={"status " + (it.status >= 400 || it.error ? "bad" : "ok")}>{it.status || "—"}</span>,
        },
        { header: t("decisions.duration"), className: "num", cell: (it) => `${it.duration_ms} ms` },
      ]}
    />
  );
}

function Detail({ it, onSaved }: { it: DecisionItem; onSaved: (it: DecisionItem) => void }) {
  const { t, compact, usd } = useT();
  const m = it.mirror;
  const mirrorOf = (id: string) => m?.questions.find((q) => q.id === id);
  return (
    <div className="dec-detail" onClick={(e) => e.stopPropagation()}>
      <dl className="kv small">
        <dt>{t("decisions.request")}</dt>
        <dd>
          <a className="mono" href={fragment("traffic", it.request_id)}>
            {it.request_id}
          </a>
        </dd>
        {it.parent_id && (
          <>
            <dt>{t("decisions.parent")}</dt>
            <dd>
              <a className="mono" href={fragment("traffic", it.parent_id)}>
                {it.parent_id}
              </a>
            </dd>
          </>
        )}
        {it.client && (
          <>
            <dt>{t("decisions.f_client")}</dt>
            <dd>{it.client.name || it.client.id}</dd>
          </>
        )}
        {(it.key_name || it.key_id) && (
          <>
            <dt>{t("decisions.f_key")}</dt>
            <dd>{it.key_name || it.key_id}</dd>
          </>
        )}
        <dt>{t("decisions.timing")}</dt>
        <dd>{t("decisions.timingText", { total: ms(it.duration_ms), forward: ms(it.forward_ms) })}</dd>
        <dt>{t("decisions.tokens")}</dt>
        <dd>
          {it.usage ? t("decisions.inOut", { in: compact(it.usage.input_tokens ?? 0), out: compact(it.usage.output_tokens ?? 0) }) : "—"} ·{" "}
          {usd(it.est_cost_usd)}
        </dd>
        {it.error && (
          <>
            <dt>{t("decisions.error")}</dt>
            <dd className="error">{it.error}</dd>
          </>
        )}
        {m && (
          <>
            <dt>{t("decisions.mirror")}</dt>
            <dd>
              {m.backend} · {m.model || "—"} ·{" "}
              {m.error ? <span className="error">{m.error}</span> : t("decisions.mirrorAgreed", { agreed: m.agreed, compared: m.compared })} ·{" "}
              {ms(m.duration_ms)}
            </dd>
          </>
        )}
      </dl>
      {it.questions.length === 0 ? (
        <p className="muted small">{t("decisions.noQuestionsInCall")}</p>
      ) : (
        <Table
          className="dec-static dec-questions"
          rows={it.questions}
          rowKey={(q, i) => q.id + "/" + i}
          rowClassName={(q) => (q.matched ? "" : "dec-unmatched")}
          columns={[
            { header: t("decisions.question"), cellClassName: "mono", cell: (q) => q.id },
            { header: t("decisions.type"), cell: (q) => q.type },
            { header: t("decisions.answer"), title: (q) => q.labels?.join(", "), cell: (q) => answerOf(q) || "—" },
            { header: t("decisions.confidenceShort"), className: "num", cell: (q) => (q.confidence === undefined ? "—" : q.confidence.toFixed(2)) },
            ...(m
              ? [
                  {
                    header: t("decisions.mirror"),
                    cell: (q: ItemQuestion) => {
                      const mq = mirrorOf(q.id);
                      return mq ? <span className={"badge" + (mq.agree ? " dec-good" : " dec-badge-bad")}>{mq.answer}</span> : "—";
                    },
                  },
                ]
              : []),
            { header: t("decisions.outcome"), cell: (q) => <OutcomeControl item={it} q={q} onSaved={onSaved} /> },
          ]}
        />
      )}
    </div>
  );
}
