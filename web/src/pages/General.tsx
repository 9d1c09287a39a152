import { useState } from "react";
import { api, gatewayAddress } from "../api";
import { useT } from "../i18n";
import { useGateway } from "../state";

export function General() {
  const { t } = useT();
  const g = useGateway();
  const [error, setError] = useState("");
  const signOut = async () => {
    try {
      await api.logout();
      window.location.reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <section className="page">
      <h1 className="page-title">{t("sub.settings.general")}</h1>
      <dl className="card kv">
        <dt>Listen</dt>
        <dd className="mono">{g.config?.listen}</dd>
        <dt>Config</dt>
        <dd className="mono">{g.config?.config_path}</dd>
        <dt>Dashboard</dt>
        <dd className="mono">{gatewayAddress(g.config, window.location.origin)}/ui/</dd>
        <dt>log_bodies</dt>
        <dd>{String(g.config?.log_bodies ?? "")}</dd>
      </dl>
      {g.config?.exposed && (
        <div className="row">
          <button className="btn" onClick={signOut}>
            {t("general.signOut")}
          </button>
          {error && <span className="error">{error}</span>}
        </div>
      )}
    </section>
  );
}
