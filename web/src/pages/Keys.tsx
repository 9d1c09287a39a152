import { useEffect, useState } from "react";
import { api, type KeyView } from "../api";
import { useT } from "../i18n";
import { useGateway } from "../state";

export function Keys() {
  const { t, num } = useT();
  const g = useGateway();
  const [keys, setKeys] = useState<KeyView[] | null>(null);
  const [error, setError] = useState("");
  const [name, setName] = useState("");
  const [secret, setSecret] = useState("");
  const [saveError, setSaveError] = useState("");
  const [tick, setTick] = useState(0);

  useEffect(() => {
    let live = true;
    api.keys().then(
      (k) => {
        if (!live) return;
        setKeys(k ?? []);
        setError("");
      },
      (e: Error) => live && setError(e.message),
    );
    return () => {
      live = false;
    };
  }, [tick]);

  const create = async (e: React.FormEvent) => {
    e.preventDefault();
    setSaveError("");
    try {
      const c = await api.createKey(name.trim());
      // Only this page's memory ever holds the secret, until the user dismisses it.
      setSecret(c.key);
      setName("");
      setTick((n) => n + 1);
      g.reloadConfig();
    } catch (err) {
      setSaveError((err as Error).message);
    }
  };
  const revoke = async (k: KeyView) => {
    if (!window.confirm(t("keys.confirmRevoke", { name: k.name }))) return;
    try {
      await api.revokeKey(k.id);
      setTick((n) => n + 1);
    } catch (err) {
      setSaveError((err as Error).message);
    }
  };
  const [requireError, setRequireError] = useState("");
  const toggleRequire = async (on: boolean) => {
    setRequireError("");
    try {
      await api.setRequireKeys(on);
      g.reloadConfig();
    } catch (err) {
      setRequireError((err as Error).message);
    }
  };

  return (
    <section className="page">
      <h1 className="page-title">{t("keys.title")}</h1>
      <form className="row" onSubmit={create}>
        <input className="input" placeholder={t("keys.name")} value={name} onChange={(e) => setName(e.target.value)} aria-label={t("keys.name")} />
        <button className="btn primary" type="submit" disabled={!name.trim()}>
          {t("keys.create")}
        </button>
        {saveError && <span className="error">{saveError}</span>}
      </form>
      {secret && (
        <div className="card secret" role="status">
          <p>{t("keys.secretOnce")}</p>
          <code className="mono" data-testid="new-key-secret">{secret}</code>
          <button className="btn" onClick={() => setSecret("")}>
            {t("keys.dismiss")}
          </button>
        </div>
      )}
      <label className="row">
        <input type="checkbox" checked={!!g.config?.require_keys} disabled={!!g.config?.exposed} onChange={(e) => toggleRequire(e.target.checked)} />
        <span>{t("keys.requireKeys")}</span>
        {requireError && <span className="error">{requireError}</span>}
      </label>
      {error ? (
        <div className="empty">
          <p className="error">{error}</p>
          <button className="btn" onClick={() => setTick((n) => n + 1)}>
            {t("app.retry")}
          </button>
        </div>
      ) : !keys ? (
        <p className="muted">{t("app.loading")}</p>
      ) : keys.length === 0 ? (
        <div className="empty">
          <h2>{t("keys.emptyTitle")}</h2>
          <p>{t("keys.emptyText")}</p>
        </div>
      ) : (
        <div className="card table-wrap">
          <table className="table">
            <thead>
              <tr>
                <th>{t("keys.name")}</th>
                <th>{t("keys.hint")}</th>
                <th className="num">{t("keys.usage")}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {keys.map((k) => (
                <tr key={k.id} className={k.revoked ? "muted" : ""}>
                  <td>{k.name}</td>
                  <td className="mono">{k.hint}</td>
                  <td className="num mono">{num(Number(k.usage?.requests ?? 0))}</td>
                  <td className="num">
                    {k.revoked ? (
                      <span className="badge">{t("keys.revoked")}</span>
                    ) : (
                      <button className="btn small danger" onClick={() => revoke(k)}>
                        {t("keys.revoke")}
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}
