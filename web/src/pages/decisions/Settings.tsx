import { useEffect, useState } from "react";
import { decisionsApi, type DecisionSettings } from "../../apis/decisions";
import { useT } from "../../i18n";
import { useDraft, useLoad, useSave } from "../../load";
import { fragment } from "../../router";
import { Gate, PageHead, SaveButton } from "../../ui";
import { formFrom, formInput, losesToken, type BackendRow, type SettingsForm } from "./settingsForm";

export function DecisionsSettings() {
  const { t } = useT();
  const load = useLoad(() => decisionsApi.settings(), []);
  return (
    <section className="page">
      <PageHead title={t("decisions.settingsTitle")} />
      <Gate load={load}>{(v) => <Editor view={v} onSaved={load.set} />}</Gate>
    </section>
  );
}

const blankBackend = (): BackendRow => ({ name: "", base_url: "", auth: "key", token: "", token_env: "", provider: "", has_token: false, clear_token: false });

function Editor({ view, onSaved }: { view: DecisionSettings; onSaved: (v: DecisionSettings) => void }) {
  const { t } = useT();
  const [form, edit, saved] = useDraft(view, formFrom);
  const [done, setDone] = useState(false);
  const save = useSave();
  useEffect(() => {
    if (!done) return;
    const id = window.setTimeout(() => setDone(false), 2500);
    return () => window.clearTimeout(id);
  }, [done]);
  const economy = view.backends.find((b) => b.implicit);
  const names = ["economy", ...form.backends.map((b) => b.name.trim()).filter(Boolean)];
  const patch = (p: Partial<SettingsForm>) => {
    edit((f) => ({ ...f, ...p }));
    setDone(false);
  };
  const patchBackend = (i: number, p: Partial<BackendRow>) => patch({ backends: form.backends.map((b, j) => (j === i ? { ...b, ...p } : b)) });

  const submit = () => {
    const r = formInput(form);
    if ("problem" in r) {
      save.run(() => Promise.reject(new Error(t(r.problem, { name: r.name ?? "" }))));
      return;
    }
    save.run(async () => {
      const v = await decisionsApi.saveSettings(r.input);
      saved();
      onSaved(v);
      setDone(true);
    });
  };

  return (
    <>
      {view.error && (
        <div className="card dec-banner warn" role="alert">
          <strong>{t("decisions.brokenSection")}</strong> <span className="mono">{view.error}</span>
        </div>
      )}
      <div className="card">
        <div className="card-title">{t("decisions.backends")}</div>
        <p className="muted small">{t("decisions.backendsText")}</p>
        <div className="dec-backends">
          {economy && (
            <div className="dec-backend implicit">
              <div className="dec-backend-head">
                <strong>economy</strong> <span className="badge">{t("decisions.implicit")}</span>
                <span className="spacer" />
                <a className="small" href={fragment("settings")}>
                  {t("decisions.editEconomy")} →
                </a>
              </div>
              <div className="muted small mono">{economy.base_url || t("decisions.noEconomyUrl")}</div>
              <div className="muted small">
                {economy.provider} · {economy.has_token ? t("decisions.hasToken") : t("decisions.noToken")}
                {economy.token_env ? ` · ${economy.token_env}` : ""}
              </div>
            </div>
          )}
          {form.backends.map((b, i) => (
            <BackendEditor
              key={i}
              b={b}
              onChange={(p) => patchBackend(i, p)}
              onRemove={() => {
                if (b.name && !window.confirm(t("decisions.confirmRemove", { name: b.name }))) return;
                patch({ backends: form.backends.filter((_, j) => j !== i) });
              }}
            />
          ))}
        </div>
        <button className="btn" onClick={() => patch({ backends: [...form.backends, blankBackend()] })}>
          + {t("decisions.addBackend")}
        </button>
      </div>

      <div className="card">
        <div className="card-title">{t("decisions.routingTitle")}</div>
        <label className="field dec-inline">
          <span>{t("decisions.defaultBackend")}</span>
          <select className="select" value={form.default_backend} onChange={(e) => patch({ default_backend: e.target.value })}>
            {names.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
        <p className="muted small">{t("decisions.modelsText")}</p>
        <div className="dec-models">
          {form.models.map((m, i) => (
            <div className="dec-model-row" key={i}>
              <input
                className="input mono"
                placeholder="gpt-4o*"
                value={m.key}
                aria-label={t("decisions.modelKey")}
                onChange={(e) => patch({ models: form.models.map((x, j) => (j === i ? { ...x, key: e.target.value } : x)) })}
              />
              <span className="muted">→</span>
              <select
                className="select"
                value={m.backend}
                aria-label={t("decisions.backend")}
                onChange={(e) => patch({ models: form.models.map((x, j) => (j === i ? { ...x, backend: e.target.value } : x)) })}
              >
                {!names.includes(m.backend) && <option value={m.backend}>{m.backend || "—"}</option>}
                {names.map((n) => (
                  <option key={n} value={n}>
                    {n}
                  </option>
                ))}
              </select>
              <button className="btn ghost small" onClick={() => patch({ models: form.models.filter((_, j) => j !== i) })} aria-label={t("decisions.remove")}>
                ×
              </button>
            </div>
          ))}
        </div>
        <button className="btn" onClick={() => patch({ models: [...form.models, { key: "", backend: names[0] }] })}>
          + {t("decisions.addModel")}
        </button>
      </div>

      <div className="card">
        <div className="card-title">{t("decisions.mirror")}</div>
        <p className="muted small">{t("decisions.mirrorText")}</p>
        <div className="dec-form-grid">
          <label className="field">
            <span>{t("decisions.mirrorBackend")}</span>
            <select className="select" value={form.mirror_backend} onChange={(e) => patch({ mirror_backend: e.target.value })}>
              <option value="">{t("decisions.noMirror")}</option>
              {!names.includes(form.mirror_backend) && form.mirror_backend && <option value={form.mirror_backend}>{form.mirror_backend}</option>}
              {names.map((n) => {
                const pass = form.backends.find((b) => b.name.trim() === n)?.auth === "passthrough";
                return (
                  <option key={n} value={n}>
                    {n}
                    {pass ? ` (${t("decisions.passthrough")})` : ""}
                  </option>
                );
              })}
            </select>
          </label>
          <label className="field">
            <span>{t("decisions.sampleRate")}</span>
            <input className="input" inputMode="decimal" value={form.mirror_rate} onChange={(e) => patch({ mirror_rate: e.target.value })} />
          </label>
          <label className="field">
            <span>{t("decisions.mirrorModel")}</span>
            <input
              className="input mono"
              placeholder={t("decisions.mirrorModelHint")}
              value={form.mirror_model}
              onChange={(e) => patch({ mirror_model: e.target.value })}
            />
          </label>
        </div>
      </div>

      <div className="card">
        <label className="dec-check">
          <input type="checkbox" checked={form.log_internal} onChange={(e) => patch({ log_internal: e.target.checked })} />
          <span>
            <strong>{t("decisions.logInternal")}</strong>
            <br />
            <span className="muted small">{t("decisions.logInternalText")}</span>
          </span>
        </label>
      </div>

      <div className="row">
        <SaveButton save={save} onClick={submit} />
        {done && (
          <span className="muted small" role="status">
            {t("decisions.saved")}
          </span>
        )}
      </div>
    </>
  );
}

function BackendEditor({ b, onChange, onRemove }: { b: BackendRow; onChange: (p: Partial<BackendRow>) => void; onRemove: () => void }) {
  const { t } = useT();
  const pass = b.auth === "passthrough";
  return (
    // A form of its own, so the token field sits in one; Enter submits nothing.
    <form className="dec-backend" onSubmit={(e) => e.preventDefault()}>
      <div className="dec-form-grid">
        <label className="field">
          <span>{t("decisions.name")}</span>
          <input className="input mono" value={b.name} placeholder="local" onChange={(e) => onChange({ name: e.target.value })} />
        </label>
        <label className="field dec-wide">
          <span>{t("decisions.baseUrl")}</span>
          <input className="input mono" value={b.base_url} placeholder="http://127.0.0.1:8080" onChange={(e) => onChange({ base_url: e.target.value })} />
        </label>
        <label className="field">
          <span>{t("decisions.auth")}</span>
          <select className="select" value={b.auth} onChange={(e) => onChange({ auth: e.target.value })}>
            <option value="key">{t("decisions.authKey")}</option>
            <option value="passthrough">{t("decisions.passthrough")}</option>
          </select>
        </label>
        {!pass && (
          <>
            <label className="field">
              <span>{t("decisions.token")}</span>
              <input
                className="input"
                type="password"
                autoComplete="new-password"
                value={b.token}
                placeholder={b.has_token && !b.clear_token ? t("decisions.tokenKept") : ""}
                onChange={(e) => onChange({ token: e.target.value })}
              />
            </label>
            <label className="field">
              <span>{t("decisions.tokenEnv")}</span>
              <input className="input mono" value={b.token_env} placeholder="DECISIONS_TOKEN" onChange={(e) => onChange({ token_env: e.target.value })} />
            </label>
          </>
        )}
        <label className="field">
          <span>{t("decisions.provider")}</span>
          <input className="input mono" value={b.provider} placeholder={t("decisions.providerHint")} onChange={(e) => onChange({ provider: e.target.value })} />
        </label>
      </div>
      {losesToken(b) && (
        <span className="small dec-warn" role="status">
          {t("decisions.renameToken", { name: b.orig_name ?? "" })}
        </span>
      )}
      <div className="dec-backend-foot">
        {pass ? (
          <span className="muted small">{t("decisions.passthroughText")}</span>
        ) : (
          b.has_token && (
            <label className="dec-check small">
              <input type="checkbox" checked={b.clear_token} onChange={(e) => onChange({ clear_token: e.target.checked })} />
              <span>{t("decisions.clearToken")}</span>
            </label>
          )
        )}
        <span className="spacer" />
        <button type="button" className="btn danger small" onClick={onRemove}>
          {t("decisions.remove")}
        </button>
      </div>
    </form>
  );
}
