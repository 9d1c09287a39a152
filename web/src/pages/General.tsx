import { useContext } from "react";
import { api, gatewayAddress } from "../api";
import { Segmented } from "../forms";
import { I18nContext, useT, type Locale } from "../i18n";
import { useSave } from "../load";
import { fragment } from "../router";
import { useGateway } from "../state";
import { useTheme } from "../theme";
import { PageHead } from "../ui";

export function General() {
  const { t, locale } = useT();
  const { setLocale } = useContext(I18nContext);
  const g = useGateway();
  const [theme, setTheme] = useTheme();
  const out = useSave();
  const signOut = async () => {
    if (await out.run(() => api.logout())) window.location.reload();
  };
  const cfg = g.config;
  return (
    <section className="page">
      <PageHead title={t("general.title")} />
      <div className="card">
        <div className="card-title">{t("general.look")}</div>
        <dl className="kv ctl-kv">
          <dt>{t("general.theme")}</dt>
          <dd>
            <Segmented
              label={t("general.theme")}
              value={theme}
              options={[
                ["system", t("shell.themeSystem")],
                ["light", t("shell.themeLight")],
                ["dark", t("shell.themeDark")],
              ]}
              onChange={setTheme}
            />
          </dd>
          <dt>{t("general.language")}</dt>
          <dd>
            <Segmented<Locale>
              label={t("general.language")}
              value={locale}
              options={[
                ["en", "English"],
                ["es", "Español"],
                ["pt-BR", "Português (Brasil)"],
              ]}
              onChange={setLocale}
            />
          </dd>
        </dl>
      </div>
      <div className="card">
        <div className="card-title">{t("general.gateway")}</div>
        {g.configError && <p className="error small">{g.configError}</p>}
        <dl className="kv ctl-kv">
          <dt>{t("general.listen")}</dt>
          <dd className="mono">
            {cfg?.listen ?? "—"} {cfg?.exposed && <span className="badge warn">{t("shell.network")}</span>}
          </dd>
          <dt>{t("general.version")}</dt>
          <dd className="mono">{cfg?.version || "—"}</dd>
          <dt>{t("general.configPath")}</dt>
          <dd className="mono">{cfg?.config_path ?? "—"}</dd>
          <dt>{t("general.dashboard")}</dt>
          <dd className="mono">{cfg ? gatewayAddress(cfg, window.location.origin) + "/ui/" : "—"}</dd>
          <dt>{t("general.logBodies")}</dt>
          <dd>
            {cfg ? (cfg.log_bodies ? t("general.bodiesOn") : t("general.bodiesOff")) : "—"}{" "}
            <a className="small" href={fragment("settings", "storage")}>
              {t("general.storageLink")}
            </a>
          </dd>
        </dl>
      </div>
      <div className="card">
        <div className="card-title">{t("general.session")}</div>
        {/* Only an exposed gateway asks for the admin token, so only there is a session to end. */}
        <p className="muted small">{cfg?.exposed ? t("general.signOutText") : t("general.signOutLocal")}</p>
        {cfg?.exposed && (
          <div className="row">
            <span className="save">
              <button className="btn" onClick={signOut} disabled={out.busy}>
                {t("general.signOut")}
              </button>
              {out.error && (
                <span className="error small" role="alert">
                  {out.error}
                </span>
              )}
            </span>
          </div>
        )}
      </div>
    </section>
  );
}
