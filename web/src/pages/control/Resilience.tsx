import { useState } from "react";
import { control, type CatalogStatus, type LimitsView, type Policy, type ResilienceSettings, type ResilienceView } from "../../apis/control";
import { when } from "../../format";
import { Check, Field, NumberInput } from "../../forms";
import { useT } from "../../i18n";
import { useDraft, useLoad, useSave } from "../../load";
import { useGateway } from "../../state";
import { Gate, PageHead, SaveButton } from "../../ui";

type Global = Policy & { openrouter_catalog?: boolean; catalog_ttl_hours?: number };

function globalOf(s: ResilienceSettings): Global {
  const { models: _m, routes: _r, aliases: _a, ...rest } = s;
  return structuredClone(rest);
}

export function Resilience() {
  const { t } = useT();
  const load = useLoad(() => control.resilience(), []);
  return (
    <section className="page">
      <PageHead title={t("resilience.title")} />
      <p className="muted ctl-lead">{t("resilience.text")}</p>
      <Gate load={load}>
        {(view) => (
          <>
            <div className="card">
              <div className="card-title">{t("resilience.policy")}</div>
              <PolicyForm view={view} onSaved={load.reload} />
            </div>
            <ModelLimits view={view} onSaved={load.reload} />
            <LimitsLookup />
            <Catalog status={view.catalog} asOf={view.builtin_as_of} onRefreshed={load.reload} />
          </>
        )}
      </Gate>
    </section>
  );
}

// The policy every call gets, here and in the flow's recovery node.
export function PolicyForm({ view, onSaved }: { view: ResilienceView; onSaved: () => void }) {
  const { t } = useT();
  const [p, edit, saved] = useDraft(view, (v) => globalOf(v.settings));
  const save = useSave();
  const d = view.defaults;
  const set = (x: Partial<Global>) => edit((o) => ({ ...o, ...x }));
  const bo = p.backoff ?? {};
  const gu = p.max_tokens_guard ?? {};
  const em = p.emergency_prune ?? {};
  const dirty = JSON.stringify(p) !== JSON.stringify(globalOf(view.settings));
  return (
    <>
      <div className="ctl-form">
        <Check label={t("resilience.enabled")} checked={!!p.enabled} onChange={(v) => set({ enabled: v })} />
        <Field label={t("resilience.maxAttempts")} hint={t("resilience.maxAttemptsHint")}>
          <NumberInput value={p.max_attempts} min={1} max={10} step={1} placeholder={String(d.max_attempts)} onChange={(v) => set({ max_attempts: v })} />
        </Field>
        <Field label={t("resilience.timeBudget")}>
          <NumberInput
            value={p.time_budget_ms}
            min={0}
            max={600000}
            step={1000}
            placeholder={String(d.time_budget_ms)}
            onChange={(v) => set({ time_budget_ms: v })}
          />
        </Field>
        <Check label={t("resilience.ignoreProvider")} checked={!!p.ignore_provider} onChange={(v) => set({ ignore_provider: v })} />
      </div>
      <h3 className="ctl-h3">{t("resilience.backoff")}</h3>
      <div className="ctl-form">
        <Field label={t("resilience.baseMs")}>
          <NumberInput value={bo.base_ms} min={0} max={60000} step={100} onChange={(v) => set({ backoff: { ...bo, base_ms: v } })} />
        </Field>
        <Field label={t("resilience.maxMs")}>
          <NumberInput value={bo.max_ms} min={0} max={120000} step={100} onChange={(v) => set({ backoff: { ...bo, max_ms: v } })} />
        </Field>
        <Field label={t("resilience.jitter")}>
          <NumberInput value={bo.jitter} min={0} max={1} step={0.05} onChange={(v) => set({ backoff: { ...bo, jitter: v } })} />
        </Field>
        <Field label={t("resilience.retries")}>
          <NumberInput value={bo.retries} min={0} max={5} step={1} onChange={(v) => set({ backoff: { ...bo, retries: v } })} />
        </Field>
      </div>
      <h3 className="ctl-h3">{t("resilience.guard")}</h3>
      <div className="ctl-form">
        <Check label={t("resilience.guardEnabled")} checked={!!gu.enabled} onChange={(v) => set({ max_tokens_guard: { ...gu, enabled: v } })} />
        <Field label={t("resilience.fillMissing")}>
          <select className="select" value={gu.fill_missing ?? "auto"} onChange={(e) => set({ max_tokens_guard: { ...gu, fill_missing: e.target.value } })}>
            <option value="auto">{t("resilience.fill.auto")}</option>
            <option value="always">{t("resilience.fill.always")}</option>
            <option value="never">{t("resilience.fill.never")}</option>
          </select>
        </Field>
        <Field label={t("resilience.defaultMaxTokens")}>
          <NumberInput value={gu.default_max_tokens} min={1} step={1} onChange={(v) => set({ max_tokens_guard: { ...gu, default_max_tokens: v } })} />
        </Field>
        <Check label={t("resilience.clamp")} checked={!!gu.clamp} onChange={(v) => set({ max_tokens_guard: { ...gu, clamp: v } })} />
        <Field label={t("resilience.safetyMargin")}>
          <NumberInput value={gu.safety_margin_tokens} min={0} step={1} onChange={(v) => set({ max_tokens_guard: { ...gu, safety_margin_tokens: v } })} />
        </Field>
      </div>
      <h3 className="ctl-h3">{t("resilience.emergency")}</h3>
      <div className="ctl-form">
        <Check label={t("resilience.emergencyEnabled")} checked={!!em.enabled} onChange={(v) => set({ emergency_prune: { ...em, enabled: v } })} />
        <Field label={t("resilience.keepThreshold")} hint={t("resilience.keepThresholdHint")}>
          <NumberInput value={em.keep_threshold} min={0} max={1} step={0.05} onChange={(v) => set({ emergency_prune: { ...em, keep_threshold: v } })} />
        </Field>
      </div>
      <h3 className="ctl-h3">{t("resilience.catalog")}</h3>
      <div className="ctl-form">
        <Check label={t("resilience.openrouterCatalog")} checked={!!p.openrouter_catalog} onChange={(v) => set({ openrouter_catalog: v })} />
        <Field label={t("resilience.catalogTTL")}>
          <NumberInput value={p.catalog_ttl_hours} min={1} max={720} step={1} onChange={(v) => set({ catalog_ttl_hours: v })} />
        </Field>
      </div>
      <div className="row">
        <SaveButton
          save={save}
          disabled={!dirty}
          onClick={async () => (await save.run(() => control.patchResilience(p as Record<string, unknown>))) && (saved(), onSaved())}
        />
        <button className="btn ghost" disabled={save.busy} onClick={() => edit(() => globalOf(view.defaults))}>
          {t("resilience.defaults")}
        </button>
      </div>
    </>
  );
}

type LimitRow = { key: number; model: string; context_window?: number; max_output_tokens?: number };
let rowKey = 1;

// Operator-set limits per upstream model name; entries removed here are sent as null.
function ModelLimits({ view, onSaved }: { view: ResilienceView; onSaved: () => void }) {
  const { t } = useT();
  const stored = view.settings.models ?? {};
  const [rows, edit, saved] = useDraft(view, (v): LimitRow[] => Object.entries(v.settings.models ?? {}).map(([model, l]) => ({ key: rowKey++, model, ...l })));
  const setRows = (r: LimitRow[]) => edit(() => r);
  const save = useSave();
  const submit = async () => {
    const models: Record<string, unknown> = {};
    for (const name of Object.keys(stored)) models[name] = null;
    for (const r of rows) if (r.model.trim()) models[r.model.trim()] = { context_window: r.context_window ?? 0, max_output_tokens: r.max_output_tokens ?? 0 };
    if (await save.run(() => control.patchResilience({ models }))) {
      saved();
      onSaved();
    }
  };
  const set = (i: number, p: Partial<LimitRow>) => setRows(rows.map((r, j) => (j === i ? { ...r, ...p } : r)));
  return (
    <div className="card">
      <div className="card-title">{t("resilience.models")}</div>
      <p className="muted small">{t("resilience.modelsText")}</p>
      {rows.map((r, i) => (
        <div className="row ctl-tight" key={r.key}>
          <input
            className="input mono ctl-grow"
            aria-label={t("resilience.model")}
            placeholder="anthropic/claude-sonnet-4.5"
            value={r.model}
            onChange={(e) => set(i, { model: e.target.value })}
          />
          <NumberInput
            label={t("resilience.contextWindow")}
            placeholder={t("resilience.contextWindow")}
            value={r.context_window}
            min={0}
            step={1000}
            onChange={(v) => set(i, { context_window: v })}
          />
          <NumberInput
            label={t("resilience.maxOutput")}
            placeholder={t("resilience.maxOutput")}
            value={r.max_output_tokens}
            min={0}
            step={1000}
            onChange={(v) => set(i, { max_output_tokens: v })}
          />
          <button className="btn small danger" onClick={() => setRows(rows.filter((_, j) => j !== i))}>
            {t("resilience.remove")}
          </button>
        </div>
      ))}
      {rows.length === 0 && <p className="muted small">{t("resilience.noModels")}</p>}
      <div className="row">
        <button className="btn" onClick={() => setRows([...rows, { key: rowKey++, model: "" }])}>
          {t("resilience.addModel")}
        </button>
        <SaveButton save={save} onClick={submit} />
      </div>
    </div>
  );
}

function LimitsLookup() {
  const { t, num } = useT();
  const g = useGateway();
  const aliases = useLoad(() => control.aliases(), []);
  const [q, setQ] = useState({ model: "", route: "", alias: "" });
  const [result, setResult] = useState<LimitsView | null>(null);
  const look = useSave();
  const run = async () => {
    setResult(null);
    await look.run(async () => setResult(await control.limits(q)));
  };
  return (
    <div className="card">
      <div className="card-title">{t("resilience.lookup")}</div>
      <p className="muted small">{t("resilience.lookupText")}</p>
      <div className="row">
        <input
          className="input mono ctl-grow"
          aria-label={t("resilience.model")}
          placeholder={t("resilience.model")}
          value={q.model}
          onChange={(e) => setQ({ ...q, model: e.target.value })}
          onKeyDown={(e) => e.key === "Enter" && q.model.trim() && void run()}
        />
        <select className="select" aria-label={t("resilience.route")} value={q.route} onChange={(e) => setQ({ ...q, route: e.target.value })}>
          <option value="">{t("resilience.anyRoute")}</option>
          {(g.config?.routes ?? []).map((r) => (
            <option key={r.name} value={r.name}>
              {r.name}
            </option>
          ))}
        </select>
        <select className="select" aria-label={t("resilience.alias")} value={q.alias} onChange={(e) => setQ({ ...q, alias: e.target.value })}>
          <option value="">{t("resilience.noAlias")}</option>
          {(aliases.data ?? []).map((a) => (
            <option key={a.name} value={a.name}>
              {a.name}
            </option>
          ))}
        </select>
        <SaveButton save={look} onClick={() => void run()} label={t("resilience.lookUp")} disabled={!q.model.trim()} />
      </div>
      {result && (
        <dl className="kv">
          <dt>{t("resilience.contextWindow")}</dt>
          <dd className="mono">{result.limits.context_window ? num(result.limits.context_window) : t("resilience.unknown")}</dd>
          <dt>{t("resilience.maxOutput")}</dt>
          <dd className="mono">{result.limits.max_output_tokens ? num(result.limits.max_output_tokens) : t("resilience.unknown")}</dd>
          <dt>{t("resilience.source")}</dt>
          <dd>{result.limits.source ? t("resilience.src." + result.limits.source.replace(":", "_")) : "—"}</dd>
        </dl>
      )}
    </div>
  );
}

function Catalog({ status, asOf, onRefreshed }: { status: CatalogStatus; asOf: string; onRefreshed: () => void }) {
  const { t, num } = useT();
  const shown = status;
  const refresh = useSave();
  return (
    <div className="card">
      <div className="card-title">{t("resilience.catalogStatus")}</div>
      <dl className="kv">
        <dt>{t("resilience.catalogURL")}</dt>
        <dd className="mono">{shown.url ?? "—"}</dd>
        <dt>{t("resilience.catalogModels")}</dt>
        <dd className="mono">{num(Number(shown.models ?? 0))}</dd>
        <dt>{t("resilience.catalogLearned")}</dt>
        <dd className="mono">{num(Number(shown.learned ?? 0))}</dd>
        <dt>{t("resilience.catalogFetched")}</dt>
        <dd>
          {when(shown.fetched_at)} {shown.stale && <span className="badge warn">{t("resilience.stale")}</span>}
        </dd>
        <dt>{t("resilience.builtinAsOf")}</dt>
        <dd className="mono">{asOf}</dd>
        {shown.last_error && (
          <>
            <dt>{t("resilience.lastError")}</dt>
            <dd className="error small">{shown.last_error}</dd>
          </>
        )}
      </dl>
      <div className="row">
        <SaveButton
          save={refresh}
          label={t("resilience.refresh")}
          onClick={async () => {
            if (await refresh.run(() => control.refreshCatalog())) onRefreshed();
          }}
        />
      </div>
    </div>
  );
}
