import { useState } from "react";
import { control, type Override, type ResilienceView, type RouteInfo } from "../../apis/control";
import { Check, Field, NumberInput, Segmented } from "../../forms";
import { useT } from "../../i18n";
import { useLoad, useSave } from "../../load";
import { fragment } from "../../router";
import { useGateway } from "../../state";
import { Table, type Column } from "../../table";
import { Empty, Gate, PageHead, SaveButton } from "../../ui";
import {
  fallbackCandidates,
  formFromPreset,
  formFromRoute,
  headersKept,
  ROUTE_PRESETS,
  routeBody,
  routeFormProblem,
  withActiveRoute,
  type RouteForm,
  type RoutePreset,
} from "./presets";

// `listed`: the edited route as listed (none for a new one).
export type Editing = { mode: "new" | "edit"; form: RouteForm; hadKey: boolean; storedURL: string; listed?: RouteInfo } | null;

// An existing route in the route form.
export function editingRoute(r: RouteInfo): NonNullable<Editing> {
  return { mode: "edit", form: formFromRoute(r), hadKey: r.has_key, storedURL: r.base_url, listed: r };
}

export function Routes() {
  const { t } = useT();
  const g = useGateway();
  const routes = useLoad(() => control.routes(), []);
  const res = useLoad(() => control.resilience(), []);
  const [list, setList] = useState<RouteInfo[] | null>(null);
  const [editing, setEditing] = useState<Editing>(null);
  const [picking, setPicking] = useState(false);
  const [recovery, setRecovery] = useState<string>("");
  const [rowError, setRowError] = useState<{ name: string; text: string } | null>(null);
  const current = withActiveRoute(list ?? routes.data ?? [], g.config?.active_route);

  const updated = (next: RouteInfo[]) => {
    setList(next);
    g.reloadConfig();
    res.reload();
  };
  const remove = async (r: RouteInfo) => {
    if (!window.confirm(t("routes.confirmDelete", { name: r.name }))) return;
    setRowError(null);
    try {
      updated(await control.deleteRoute(r.name));
    } catch (e) {
      setRowError({ name: r.name, text: (e as Error).message });
    }
  };
  const pick = (p: RoutePreset) => {
    setPicking(false);
    setEditing({
      mode: "new",
      form: formFromPreset(
        p,
        current.map((r) => r.name),
      ),
      hadKey: false,
      storedURL: "",
    });
  };

  return (
    <section className="page">
      <PageHead title={t("routes.title")}>
        <button className="btn primary" onClick={() => setPicking((p) => !p)} aria-expanded={picking}>
          {t("routes.add")}
        </button>
      </PageHead>
      {picking && <PresetPicker onPick={pick} onCancel={() => setPicking(false)} />}
      {editing && (
        <RouteEditor
          key={editing.mode + editing.form.name}
          editing={editing}
          onCancel={() => setEditing(null)}
          onSaved={(next) => {
            setEditing(null);
            updated(next);
          }}
        />
      )}
      <Gate load={routes}>
        {() =>
          current.length === 0 ? (
            <Empty title={t("routes.emptyTitle")} text={t("routes.emptyText")} />
          ) : (
            <>
              <RouteTable
                routes={current}
                res={res.data}
                rowError={rowError}
                onEdit={(r) => setEditing(editingRoute(r))}
                onRecovery={(r) => setRecovery((x) => (x === r.name ? "" : r.name))}
                onDelete={remove}
              />
              {recovery && res.data && (
                <RecoveryEditor
                  key={recovery}
                  route={recovery}
                  view={res.data}
                  routes={fallbackCandidates(current, recovery)}
                  onClose={() => setRecovery("")}
                  onSaved={() => res.reload()}
                />
              )}
              {res.error && <p className="error small">{res.error}</p>}
              <OpenAIDefault routes={current} onSaved={updated} />
            </>
          )
        }
      </Gate>
    </section>
  );
}

function RouteTable({
  routes,
  res,
  rowError,
  onEdit,
  onRecovery,
  onDelete,
}: {
  routes: RouteInfo[];
  res?: ResilienceView;
  rowError: { name: string; text: string } | null;
  onEdit: (r: RouteInfo) => void;
  onRecovery: (r: RouteInfo) => void;
  onDelete: (r: RouteInfo) => void;
}) {
  const { t } = useT();
  const columns: Column<RouteInfo>[] = [
    {
      header: t("routes.name"),
      cell: (r) => (
        <>
          <div className="ctl-name">
            <strong>{r.name}</strong>
            {r.active && <span className="badge">{t("routes.active")}</span>}
            {r.openai_default && <span className="badge">{t("routes.openaiDefault")}</span>}
          </div>
          <div className="muted small mono ctl-ellipsis" title={r.base_url}>
            {r.base_url}
            {r.model ? ` · ${r.model}` : ""}
          </div>
          {r.description && <div className="muted small">{r.description}</div>}
          {rowError?.name === r.name && rowError.text && (
            <div className="error small" role="alert">
              {rowError.text}
            </div>
          )}
        </>
      ),
    },
    { header: t("routes.kind"), cell: (r) => r.kind },
    {
      header: t("routes.auth"),
      cell: (r) => (
        <>
          {r.auth === "passthrough" ? (
            <span className="badge">{t("routes.passthrough")}</span>
          ) : r.has_key ? (
            <span className="badge ok">{t("routes.keySet")}</span>
          ) : (
            <span className="badge warn" title={r.api_key_env ? t("routes.envMissing", { env: r.api_key_env }) : undefined}>
              {t("routes.keyMissing")}
            </span>
          )}
          {r.api_key_env && <div className="muted small mono">${r.api_key_env}</div>}
        </>
      ),
    },
    { header: t("routes.provider"), cell: (r) => r.provider },
    {
      header: t("routes.protocols"),
      cellClassName: "small",
      cell: (r) =>
        r.protocols.map((p) => (
          <div key={p} className="mono">
            {p}
          </div>
        )),
    },
    {
      header: t("routes.recovery"),
      cellClassName: "small",
      cell: (r) => {
        const eff = res?.effective.routes[r.name];
        return (
          <>
            {res?.settings.routes?.[r.name] ? <span className="badge">{t("routes.overridden")}</span> : <span className="muted">{t("routes.inherits")}</span>}
            {eff && (
              <div className="muted small">
                {t("routes.attempts", { count: eff.max_attempts ?? 0 })}
                {eff.fallbacks && eff.fallbacks.length > 0 ? ` → ${eff.fallbacks.join(", ")}` : ""}
              </div>
            )}
          </>
        );
      },
    },
    {
      cell: (r) => (
        <div className="ctl-actions">
          <button className="btn small" onClick={() => onEdit(r)}>
            {t("routes.edit")}
          </button>
          <button className="btn small" onClick={() => onRecovery(r)}>
            {t("routes.recovery")}
          </button>
          <button
            className="btn small danger"
            onClick={() => onDelete(r)}
            disabled={r.active || r.openai_default}
            title={r.used_by.length ? t("routes.usedBy", { list: r.used_by.join(", ") }) : undefined}
          >
            {t("routes.delete")}
          </button>
        </div>
      ),
    },
  ];
  return <Table wrap="card table-wrap" className="ctl-table" rows={routes} rowKey={(r) => r.name} rowClassName={() => "ctl-static"} columns={columns} />;
}

function PresetPicker({ onPick, onCancel }: { onPick: (p: RoutePreset) => void; onCancel: () => void }) {
  const { t } = useT();
  return (
    <div className="card">
      <div className="card-title">{t("routes.pickPreset")}</div>
      {(["anthropic", "openai"] as const).map((grp) => (
        <div key={grp} className="ctl-presets">
          <div className="muted small">{t("routes.group." + grp)}</div>
          <div className="ctl-preset-grid">
            {ROUTE_PRESETS.filter((p) => p.group === grp).map((p) => (
              <button key={p.id} className="btn ctl-preset" onClick={() => onPick(p)} data-preset={p.id}>
                <strong>{p.label}</strong>
                <span className="muted small">{p.auth === "passthrough" ? t("routes.passthrough") : p.api_key_env}</span>
              </button>
            ))}
          </div>
        </div>
      ))}
      <button className="btn ghost" onClick={onCancel}>
        {t("routes.cancel")}
      </button>
    </div>
  );
}

// The route form, on this page and in the flow's route node.
export function RouteEditor({ editing, onCancel, onSaved }: { editing: NonNullable<Editing>; onCancel: () => void; onSaved: (r: RouteInfo[]) => void }) {
  const { t } = useT();
  const [f, setF] = useState<RouteForm>(editing.form);
  const save = useSave();
  const set = (p: Partial<RouteForm>) => setF((x) => ({ ...x, ...p }));
  const problem = routeFormProblem(f, editing.storedURL);
  // A renamed row is a new header: the stored value stays with the old name, which goes.
  const renameHeader = (i: number, name: string) => set({ headers: f.headers.map((x, j) => (j === i ? { name, value: x.value } : x)) });
  const isNew = editing.mode === "new";
  const keyKept = editing.hadKey && !f.api_key && !f.clear_key && f.base_url.trim().replace(/\/+$/, "") === editing.storedURL.replace(/\/+$/, "");

  const submit = async () => {
    let next: RouteInfo[] = [];
    const ok = await save.run(async () => {
      next = await control.putRoute(f.name.trim(), routeBody(f, editing.listed));
    });
    if (ok) onSaved(next);
  };

  return (
    <div className="card ctl-editor">
      <div className="card-title">{isNew ? t("routes.newRoute") : t("routes.editRoute", { name: f.name })}</div>
      <div className="ctl-form">
        <Field label={t("routes.name")} hint={t("routes.nameHint")}>
          <input className="input" value={f.name} disabled={!isNew} onChange={(e) => set({ name: e.target.value })} />
        </Field>
        <Field label={t("routes.kind")}>
          <select className="select" value={f.kind} onChange={(e) => set({ kind: e.target.value })}>
            <option value="anthropic">anthropic</option>
            <option value="openrouter">openrouter</option>
            <option value="openai">openai</option>
          </select>
        </Field>
        <Field label={t("routes.baseURL")} wide>
          <input className="input mono" value={f.base_url} onChange={(e) => set({ base_url: e.target.value })} spellCheck={false} />
        </Field>
        <Field label={t("routes.auth")} hint={f.auth === "passthrough" ? t("routes.passthroughHint") : t("routes.keyHint")}>
          <Segmented
            label={t("routes.auth")}
            value={f.auth}
            options={[
              ["passthrough", t("routes.passthrough")],
              ["key", t("routes.gatewayKey")],
            ]}
            onChange={(v) => set({ auth: v })}
          />
        </Field>
        {f.auth === "key" && (
          <>
            <Field label={t("routes.apiKey")} hint={keyKept ? t("routes.keyKept") : editing.hadKey ? t("routes.keyReplaced") : t("routes.apiKeyHint")}>
              <input
                className="input mono"
                type="password"
                autoComplete="new-password"
                value={f.api_key}
                placeholder={editing.hadKey ? "••••••••" : ""}
                onChange={(e) => set({ api_key: e.target.value })}
              />
            </Field>
            <Field label={t("routes.apiKeyEnv")} hint={t("routes.apiKeyEnvHint")}>
              <input className="input mono" value={f.api_key_env} onChange={(e) => set({ api_key_env: e.target.value })} spellCheck={false} />
            </Field>
            {editing.hadKey && <Check label={t("routes.clearKey")} checked={f.clear_key} onChange={(v) => set({ clear_key: v })} />}
          </>
        )}
        <Field label={t("routes.model")} hint={t("routes.modelHint")}>
          <input className="input mono" value={f.model} onChange={(e) => set({ model: e.target.value })} spellCheck={false} />
        </Field>
        <Field label={t("routes.description")} wide>
          <input className="input" value={f.description} onChange={(e) => set({ description: e.target.value })} />
        </Field>
        <div className="ctl-field wide">
          <span className="ctl-label">{t("routes.headers")}</span>
          {f.headers.map((h, i) => (
            <div className="row ctl-tight" key={i}>
              <input
                className="input mono"
                aria-label={t("routes.headerName")}
                placeholder={t("routes.headerName")}
                value={h.name}
                onChange={(e) => renameHeader(i, e.target.value)}
              />
              <input
                className="input mono"
                aria-label={t("routes.headerValue")}
                placeholder={
                  h.masked === undefined
                    ? t("routes.headerValue")
                    : t(headersKept(f, editing.storedURL) ? "routes.headerKept" : "routes.headerRetype", { masked: h.masked })
                }
                value={h.value}
                onChange={(e) => set({ headers: f.headers.map((x, j) => (j === i ? { ...x, value: e.target.value } : x)) })}
              />
              <button className="btn small" onClick={() => set({ headers: f.headers.filter((_, j) => j !== i) })} aria-label={t("routes.remove")}>
                ✕
              </button>
            </div>
          ))}
          <div>
            <button className="btn small" onClick={() => set({ headers: [...f.headers, { name: "", value: "" }] })}>
              {t("routes.addHeader")}
            </button>
          </div>
        </div>
      </div>
      <div className="row">
        <SaveButton save={save} onClick={submit} disabled={!!problem} label={isNew ? t("routes.create") : undefined} />
        <button className="btn ghost" onClick={onCancel}>
          {t("routes.cancel")}
        </button>
        {problem && <span className="muted small">{t(problem)}</span>}
      </div>
    </div>
  );
}

// The per-route override of the recovery policy: only the members set here change; the rest
// comes from the global settings.
function RecoveryEditor({
  route,
  view,
  routes,
  onClose,
  onSaved,
}: {
  route: string;
  view: ResilienceView;
  routes: string[];
  onClose: () => void;
  onSaved: () => void;
}) {
  const { t } = useT();
  const stored = view.settings.routes?.[route];
  const [o, setO] = useState<Override>(() => structuredClone(stored ?? {}));
  const [fallbacks, setFallbacks] = useState((stored?.fallbacks ?? []).join(", "));
  const save = useSave();
  const eff = view.effective.routes[route];
  const patch = (value: Override | null) => save.run(() => control.patchResilience({ routes: { [route]: value } })).then((ok) => ok && onSaved());

  const submit = () => {
    const next: Override = { ...o };
    const list = fallbacks
      .split(",")
      .map((s) => s.trim())
      .filter(Boolean);
    if (list.length) next.fallbacks = list;
    else delete next.fallbacks;
    for (const k of ["max_attempts", "time_budget_ms", "context_window", "max_output_tokens"] as const) if (next[k] === undefined) delete next[k];
    if (next.enabled === undefined) delete next.enabled;
    // An override entry replaces the stored one as a whole, so an emptied one is removed.
    patch(Object.keys(next).length ? next : null);
  };

  return (
    <div className="card ctl-editor">
      <div className="card-title">{t("routes.recoveryFor", { name: route })}</div>
      <p className="muted small">{t("routes.recoveryText")}</p>
      <div className="ctl-form">
        <Field label={t("routes.recoveryEnabled")}>
          <select
            className="select"
            value={o.enabled === undefined ? "" : o.enabled ? "on" : "off"}
            onChange={(e) => setO({ ...o, enabled: e.target.value === "" ? undefined : e.target.value === "on" })}
          >
            <option value="">{t("routes.inheritValue", { value: String(view.settings.enabled ?? true) })}</option>
            <option value="on">{t("routes.on")}</option>
            <option value="off">{t("routes.off")}</option>
          </select>
        </Field>
        <Field label={t("routes.maxAttempts")}>
          <NumberInput
            value={o.max_attempts}
            min={1}
            max={10}
            step={1}
            placeholder={String(view.settings.max_attempts ?? "")}
            onChange={(v) => setO({ ...o, max_attempts: v })}
          />
        </Field>
        <Field label={t("routes.timeBudget")}>
          <NumberInput
            value={o.time_budget_ms}
            min={0}
            step={1000}
            placeholder={String(view.settings.time_budget_ms ?? "")}
            onChange={(v) => setO({ ...o, time_budget_ms: v })}
          />
        </Field>
        <Field label={t("routes.fallbacks")} hint={t("routes.fallbacksHint", { list: routes.join(", ") })} wide>
          <input className="input mono" value={fallbacks} onChange={(e) => setFallbacks(e.target.value)} spellCheck={false} />
        </Field>
        <Field label={t("routes.contextWindow")}>
          <NumberInput value={o.context_window} min={0} step={1} onChange={(v) => setO({ ...o, context_window: v })} />
        </Field>
        <Field label={t("routes.maxOutput")}>
          <NumberInput value={o.max_output_tokens} min={0} step={1} onChange={(v) => setO({ ...o, max_output_tokens: v })} />
        </Field>
      </div>
      {eff && (
        <p className="muted small">
          {t("routes.effective", {
            attempts: eff.max_attempts ?? 0,
            budget: eff.time_budget_ms ?? 0,
            fallbacks: eff.fallbacks?.length ? eff.fallbacks.join(", ") : "—",
          })}
        </p>
      )}
      <div className="row">
        <SaveButton save={save} onClick={submit} />
        {stored && (
          <button
            className="btn danger"
            disabled={save.busy}
            onClick={() => {
              if (window.confirm(t("routes.confirmClearOverride", { name: route }))) patch(null);
            }}
          >
            {t("routes.clearOverride")}
          </button>
        )}
        <button className="btn ghost" onClick={onClose}>
          {t("routes.close")}
        </button>
      </div>
    </div>
  );
}

function OpenAIDefault({ routes, onSaved }: { routes: RouteInfo[]; onSaved: (r: RouteInfo[]) => void }) {
  const { t } = useT();
  const current = routes.find((r) => r.openai_default)?.name ?? "";
  const [value, setValue] = useState(current);
  const save = useSave();
  const openai = routes.filter((r) => r.protocols.includes("openai-chat"));
  return (
    <div className="card">
      <div className="card-title">{t("routes.openaiTitle")}</div>
      <p className="muted small">{t("routes.openaiText")}</p>
      <div className="row">
        <select className="select" value={value} onChange={(e) => setValue(e.target.value)} aria-label={t("routes.openaiTitle")}>
          <option value="">{t("routes.openaiNone")}</option>
          {openai.map((r) => (
            <option key={r.name} value={r.name}>
              {r.name}
            </option>
          ))}
        </select>
        <SaveButton
          save={save}
          disabled={value === current}
          onClick={async () => {
            let next: RouteInfo[] = [];
            if (await save.run(async () => (next = await control.setOpenAIDefault(value)))) onSaved(next);
          }}
        />
      </div>
      {openai.length === 0 && (
        <p className="muted small">
          {t("routes.openaiNoRoutes")} <a href={fragment("routes")}>{t("routes.add")}</a>
        </p>
      )}
    </div>
  );
}
