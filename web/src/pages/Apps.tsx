import { useMemo, useState } from "react";
import { gatewayAddress } from "../api";
import { control } from "../apis/control";
import { KEY_PLACEHOLDER, snippet, SNIPPETS, type SnippetKind } from "../apis/snippets";
import { useT } from "../i18n";
import { useLoad } from "../load";
import { fragment } from "../router";
import { useGateway } from "../state";
import { PageHead } from "../ui";
import { CopyButton } from "./CopyButton";

const FALLBACK_MODEL = "claude-sonnet-4-5";

export function Apps() {
  const { t } = useT();
  const g = useGateway();
  const list = useLoad(control.aliases, []);
  const [kind, setKind] = useState<SnippetKind>("python");
  // Held in this component only: never stored, never sent anywhere.
  const [key, setKey] = useState("");
  const [model, setModel] = useState("");
  const address = gatewayAddress(g.config, window.location.origin);

  const models = useMemo(() => {
    const out: { value: string; label: string }[] = (list.data ?? []).map((a) => ({
      value: a.name,
      label: `${a.name} → ${a.route}${a.model ? " · " + a.model : ""}`,
    }));
    // Without an alias the model name goes to the active route as it is.
    if (!out.some((o) => o.value === FALLBACK_MODEL)) {
      out.push({ value: FALLBACK_MODEL, label: t("apps.plainModel", { model: FALLBACK_MODEL, route: g.config?.active_route ?? "" }) });
    }
    return out;
  }, [list.data, g.config, t]);
  const chosen = model || models[0]?.value || FALLBACK_MODEL;
  const code = snippet(kind, { address, key, model: chosen });

  return (
    <section className="page">
      <PageHead title={t("apps.title")} />
      <p className="muted">{t("apps.intro", { address })}</p>
      <form className="card" onSubmit={(e) => e.preventDefault()} autoComplete="off">
        <div className="form-grid">
          <label className="field">
            <span>{t("apps.key")}</span>
            <input
              className="input mono"
              type="password"
              autoComplete="off"
              spellCheck={false}
              placeholder={KEY_PLACEHOLDER}
              value={key}
              onChange={(e) => setKey(e.target.value)}
            />
            <span className="muted small">
              {t("apps.keyHint")} <a href={fragment("integrations", "keys")}>{t("apps.keysLink")}</a>
            </span>
          </label>
          <label className="field">
            <span>{t("apps.model")}</span>
            <select className="select" value={chosen} onChange={(e) => setModel(e.target.value)}>
              {models.map((m) => (
                <option key={m.value} value={m.value}>
                  {m.label}
                </option>
              ))}
            </select>
            <span className="muted small">
              {(list.data ?? []).length === 0 ? t("apps.noAliases") : t("apps.modelHint")} <a href={fragment("routes", "aliases")}>{t("apps.aliasesLink")}</a>
            </span>
          </label>
        </div>
      </form>
      <div className="card">
        <div className="row">
          <div className="segmented" role="group" aria-label={t("apps.language")}>
            {SNIPPETS.map((k) => (
              <button key={k} aria-pressed={kind === k} className={kind === k ? "active" : ""} onClick={() => setKind(k)}>
                {t("apps.kind_" + k)}
              </button>
            ))}
          </div>
          <span className="spacer" />
          <CopyButton text={code} />
        </div>
        <pre className="code snippet" data-testid="snippet">
          {code}
        </pre>
        <p className="muted small">{t("apps.hint_" + kind)}</p>
      </div>
    </section>
  );
}
