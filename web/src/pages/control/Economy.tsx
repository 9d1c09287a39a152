import { useState } from "react";
import { control, type SelectorBody, type SelectorTestResult, type SelectorView } from "../../apis/control";
import { Check, Field, ResultBox } from "../../forms";
import { useT } from "../../i18n";
import { useDraft, useLoad, useSave } from "../../load";
import { useGateway } from "../../state";
import { Gate, PageHead, SaveButton } from "../../ui";

// The selector backend: the small model that answers decision questions (routing and pruning).
export function Economy() {
  const { t } = useT();
  const g = useGateway();
  const presets = useLoad(() => control.selectorPresets(), []);
  const current = (g.config as unknown as { selector?: SelectorView } | null)?.selector;

  return (
    <section className="page">
      <PageHead title={t("economy.title")} />
      <p className="muted ctl-lead">{t("economy.text")}</p>
      <Gate load={presets}>
        {(list) => (current ? <SelectorForm current={current} presets={list} /> : <p className="muted ctl-lead">{t("app.loading")}</p>)}
      </Gate>
    </section>
  );
}

function SelectorForm({ current, presets }: { current: SelectorView; presets: SelectorView[] }) {
  const { t } = useT();
  const g = useGateway();
  const [f, edit, saved] = useDraft(current, (c): SelectorBody => ({
    backend: c.backend,
    base_url: c.base_url ?? "",
    model: c.model ?? "",
    token_env: c.token_env ?? "",
    token: "",
  }));
  const [clear, setClear] = useState(false);
  const save = useSave();
  const test = useSave();
  const [result, setResult] = useState<SelectorTestResult | null>(null);
  const set = (p: Partial<SelectorBody>) => edit((x) => ({ ...x, ...p }));
  const sameEndpoint = f.backend === current.backend && f.base_url === (current.base_url ?? "");
  const dirty =
    f.backend !== current.backend ||
    f.base_url !== (current.base_url ?? "") ||
    f.model !== (current.model ?? "") ||
    f.token_env !== (current.token_env ?? "") ||
    !!f.token ||
    clear;

  const submit = async () => {
    const body: SelectorBody = { backend: f.backend, base_url: f.base_url.trim(), model: f.model.trim() };
    if (f.token_env?.trim()) body.token_env = f.token_env.trim();
    if (f.token?.trim()) body.token = f.token.trim();
    if (clear && !body.token) body.clear_token = true;
    if (await save.run(() => control.setSelector(body))) {
      // The stored selector comes back with the config; a test of the old one no longer holds.
      saved();
      setClear(false);
      setResult(null);
      test.clear();
      g.reloadConfig();
    }
  };
  const runTest = async () => {
    setResult(null);
    await test.run(async () => setResult(await control.testSelector()));
  };

  return (
    <>
      <div className="ctl-preset-grid">
        {presets.map((p) => (
          <button
            key={p.backend}
            className={"btn ctl-preset" + (f.backend === p.backend ? " selected" : "")}
            aria-pressed={f.backend === p.backend}
            onClick={() => {
              edit(() => ({ backend: p.backend, base_url: p.base_url ?? "", model: p.model ?? "", token_env: p.token_env ?? "", token: "" }));
              setClear(false);
            }}
          >
            <strong>{t("economy.preset." + p.backend)}</strong>
            <span className="muted small mono">{p.base_url || t("economy.defaultEndpoint")}</span>
            <span className="muted small">{t("economy.presetText." + p.backend)}</span>
          </button>
        ))}
      </div>
      <div className="card">
        <div className="ctl-form">
          <Field label={t("economy.backend")}>
            <select className="select" value={f.backend} onChange={(e) => set({ backend: e.target.value })}>
              {presets.map((p) => (
                <option key={p.backend} value={p.backend}>
                  {p.backend}
                </option>
              ))}
              {!presets.some((p) => p.backend === f.backend) && <option value={f.backend}>{f.backend}</option>}
            </select>
          </Field>
          <Field label={t("economy.baseURL")} hint={t("economy.baseURLHint")} wide>
            <input className="input mono" value={f.base_url} onChange={(e) => set({ base_url: e.target.value })} spellCheck={false} />
          </Field>
          <Field label={t("economy.model")}>
            <input className="input mono" value={f.model} onChange={(e) => set({ model: e.target.value })} spellCheck={false} />
          </Field>
          <Field label={t("economy.tokenEnv")} hint={t("economy.tokenEnvHint")}>
            <input className="input mono" value={f.token_env ?? ""} onChange={(e) => set({ token_env: e.target.value })} spellCheck={false} />
          </Field>
          <Field
            label={t("economy.token")}
            hint={current.has_token && sameEndpoint && !clear ? t("economy.tokenKept") : current.has_token ? t("economy.tokenDropped") : t("economy.tokenHint")}
          >
            <input
              className="input mono"
              type="password"
              autoComplete="new-password"
              value={f.token ?? ""}
              placeholder={current.has_token ? "••••••••" : ""}
              onChange={(e) => set({ token: e.target.value })}
            />
          </Field>
          {current.has_token && <Check label={t("economy.clearToken")} checked={clear} onChange={setClear} />}
        </div>
        <div className="row">
          <SaveButton save={save} onClick={submit} disabled={!dirty} />
          <SaveButton save={test} onClick={runTest} label={t("economy.test")} disabled={dirty} />
          {dirty && <span className="muted small">{t("economy.saveBeforeTest")}</span>}
        </div>
      </div>
      {result && (
        <ResultBox ok={result.ok} title={result.ok ? t("economy.testOk") : t("economy.testFailed")}>
          {result.error && <p className="error small">{result.error}</p>}
          {result.result && <pre className="code">{JSON.stringify(result.result, null, 2)}</pre>}
        </ResultBox>
      )}
    </>
  );
}
