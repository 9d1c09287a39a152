import { useState } from "react";
import { api } from "../api";
import { control } from "../apis/control";
import { createKey, listKeys, revokeKey, stats, updateKey, type GatewayKey, type KeyLimits } from "../apis/integrations";
import { useT } from "../i18n";
import { useLoad, useSave } from "../load";
import { useGateway } from "../state";
import { Empty, Gate, PageHead, SaveButton } from "../ui";
import { CopyButton } from "./CopyButton";
import { Table } from "../table";

interface Draft {
  name: string;
  rpm: string;
  tokens: string;
  aliases: string[];
  routes: string[];
}
const blank: Draft = { name: "", rpm: "", tokens: "", aliases: [], routes: [] };

function draftOf(k: GatewayKey): Draft {
  return {
    name: k.name,
    rpm: k.rpm ? String(k.rpm) : "",
    tokens: k.tokens_per_day ? String(k.tokens_per_day) : "",
    aliases: k.aliases ?? [],
    routes: k.routes ?? [],
  };
}

// A limit field: empty means no limit (0); anything else must be a whole number of at least 0.
function limit(s: string): number | null {
  if (!s.trim()) return 0;
  const n = Number(s);
  return Number.isInteger(n) && n >= 0 ? n : null;
}

function limitsOf(d: Draft): KeyLimits | null {
  const rpm = limit(d.rpm);
  const tokens = limit(d.tokens);
  if (rpm === null || tokens === null) return null;
  return { aliases: d.aliases, routes: d.routes, rpm, tokens_per_day: tokens };
}

export function Keys() {
  const { t, num, compact, usd } = useT();
  const g = useGateway();
  const keys = useLoad(listKeys, []);
  const recent = useLoad(stats, [], 2000);
  const aliasList = useLoad(control.aliases, []);
  const [secret, setSecret] = useState<{ key: string; note?: string } | null>(null);
  const [creating, setCreating] = useState<Draft>(blank);
  const [editing, setEditing] = useState<{ id: string; d: Draft } | null>(null);
  const createSave = useSave();
  const editSave = useSave();
  const [rowError, setRowError] = useState("");
  const [requireError, setRequireError] = useState("");

  const aliasNames = (aliasList.data ?? []).map((a) => a.name);
  const routeNames = (g.config?.routes ?? []).map((r) => r.name);

  const create = async () => {
    const limits = limitsOf(creating);
    if (!limits) return;
    let got: { key: string; note?: string } | null = null;
    const ok = await createSave.run(async () => {
      got = await createKey(creating.name.trim(), limits);
    });
    if (ok && got) {
      // Only this page's memory ever holds the secret, until the user dismisses it.
      setSecret(got);
      setCreating(blank);
      keys.reload();
      g.reloadConfig();
    }
  };
  const saveEdit = async () => {
    if (!editing) return;
    const limits = limitsOf(editing.d);
    if (!limits) return;
    if (await editSave.run(() => updateKey(editing.id, editing.d.name.trim(), limits))) {
      setEditing(null);
      keys.reload();
    }
  };
  const revoke = async (k: GatewayKey) => {
    if (!window.confirm(t("keys.confirmRevoke", { name: k.name }))) return;
    setRowError("");
    try {
      await revokeKey(k.id);
      keys.reload();
      g.reloadConfig();
    } catch (err) {
      setRowError((err as Error).message);
    }
  };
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
      <PageHead title={t("keys.title")} />
      <p className="muted">{t("keys.intro")}</p>
      {secret && (
        <div className="card secret" role="status">
          <p>{secret.note || t("keys.secretOnce")}</p>
          <div className="code-line">
            <code className="mono" data-testid="new-key-secret">
              {secret.key}
            </code>
            <CopyButton text={secret.key} />
          </div>
          <button className="btn" onClick={() => setSecret(null)}>
            {t("keys.dismiss")}
          </button>
        </div>
      )}
      <div className="card">
        <label className="check">
          <input type="checkbox" checked={!!g.config?.require_keys} disabled={!!g.config?.exposed} onChange={(e) => toggleRequire(e.target.checked)} />
          <span>{t("keys.requireKeys")}</span>
        </label>
        <p className="muted small">{g.config?.exposed ? t("keys.requireExposed") : t("keys.requireHint")}</p>
        {requireError && (
          <p className="error small" role="alert">
            {requireError}
          </p>
        )}
      </div>
      <div className="card">
        <div className="card-title">{t("keys.newKey")}</div>
        <KeyForm d={creating} onChange={setCreating} aliases={aliasNames} routes={routeNames} />
        <SaveButton save={createSave} label={t("keys.create")} disabled={!creating.name.trim() || !limitsOf(creating)} onClick={create} />
      </div>
      {rowError && <p className="error">{rowError}</p>}
      <Gate load={keys}>
        {(list) =>
          list.length === 0 ? (
            <Empty title={t("keys.emptyTitle")} text={t("keys.emptyText")} />
          ) : (
            <Table
              wrap="card table-wrap"
              className="static"
              rows={list}
              rowKey={(k) => k.id}
              rowClassName={(k) => (k.revoked ? "muted" : "")}
              rowOverride={(k) =>
                editing?.id === k.id ? (
                  <tr key={k.id} className="editing">
                    <td colSpan={7}>
                      <KeyForm d={editing.d} onChange={(d) => setEditing({ id: k.id, d })} aliases={aliasNames} routes={routeNames} />
                      <span className="row tight">
                        <SaveButton save={editSave} disabled={!editing.d.name.trim() || !limitsOf(editing.d)} onClick={saveEdit} />
                        <button
                          className="btn"
                          onClick={() => {
                            editSave.clear();
                            setEditing(null);
                          }}
                        >
                          {t("keys.cancel")}
                        </button>
                      </span>
                    </td>
                  </tr>
                ) : undefined
              }
              columns={[
                {
                  header: t("keys.name"),
                  cell: (k) => (
                    <>
                      {k.name}
                      {k.last_used && <div className="muted small">{t("keys.lastUsed", { time: new Date(k.last_used).toLocaleString() })}</div>}
                    </>
                  ),
                },
                { header: t("keys.hint"), cellClassName: "mono", cell: (k) => k.hint },
                { header: t("keys.limits"), cellClassName: "small", cell: (k) => <LimitText k={k} /> },
                {
                  header: t("keys.today"),
                  className: "num",
                  cellClassName: "mono",
                  cell: (k) => (
                    <>
                      {compact(k.today_tokens)}
                      {k.tokens_per_day ? ` / ${compact(k.tokens_per_day)}` : ""}
                    </>
                  ),
                },
                {
                  header: t("keys.total"),
                  className: "num",
                  cellClassName: "mono",
                  title: (k) => t("keys.totalTitle", { input: num(k.usage.input_tokens), output: num(k.usage.output_tokens) }),
                  cell: (k) => (
                    <>
                      {t("keys.requests", { count: k.usage.requests })}
                      <div className="muted small">{usd(k.usage.est_cost_usd)}</div>
                    </>
                  ),
                },
                {
                  header: t("keys.recent"),
                  className: "num",
                  cellClassName: "mono",
                  cell: (k) => {
                    const r = recent.data?.by_key[k.name];
                    return (
                      <>
                        {r ? t("keys.requests", { count: r.requests }) : "—"}
                        {r && r.errors > 0 && <div className="error small">{t("keys.errors", { count: r.errors })}</div>}
                      </>
                    );
                  },
                },
                {
                  cellClassName: "num",
                  cell: (k) =>
                    k.revoked ? (
                      <span className="badge">{t("keys.revoked")}</span>
                    ) : (
                      <span className="row tight end">
                        <button
                          className="btn small"
                          onClick={() => {
                            editSave.clear();
                            setEditing({ id: k.id, d: draftOf(k) });
                          }}
                        >
                          {t("keys.edit")}
                        </button>
                        <button className="btn small danger" onClick={() => revoke(k)}>
                          {t("keys.revoke")}
                        </button>
                      </span>
                    ),
                },
              ]}
            />
          )
        }
      </Gate>
      <p className="muted small">{t("keys.recentHint")}</p>
    </section>
  );
}

function LimitText({ k }: { k: GatewayKey }) {
  const { t, num } = useT();
  const parts: string[] = [];
  if (k.rpm) parts.push(t("keys.rpmShort", { n: num(k.rpm) }));
  if (k.tokens_per_day) parts.push(t("keys.tokensShort", { n: num(k.tokens_per_day) }));
  if (k.aliases?.length) parts.push(t("keys.aliasesShort", { list: k.aliases.join(", ") }));
  if (k.routes?.length) parts.push(t("keys.routesShort", { list: k.routes.join(", ") }));
  return <>{parts.length ? parts.join(" · ") : <span className="muted">{t("keys.noLimits")}</span>}</>;
}

function KeyForm({ d, onChange, aliases, routes }: { d: Draft; onChange: (d: Draft) => void; aliases: string[]; routes: string[] }) {
  const { t } = useT();
  const set = (p: Partial<Draft>) => onChange({ ...d, ...p });
  const toggle = (list: string[], v: string) => (list.includes(v) ? list.filter((x) => x !== v) : [...list, v]);
  const bad = (s: string) => limit(s) === null;
  return (
    <>
      <div className="form-grid">
        <label className="field">
          <span>{t("keys.name")}</span>
          <input className="input" value={d.name} onChange={(e) => set({ name: e.target.value })} />
        </label>
        <label className="field">
          <span>{t("keys.rpm")}</span>
          <input className="input" inputMode="numeric" placeholder={t("keys.unlimited")} value={d.rpm} onChange={(e) => set({ rpm: e.target.value })} />
          {bad(d.rpm) && <span className="error small">{t("keys.wholeNumber")}</span>}
        </label>
        <label className="field">
          <span>{t("keys.tokensPerDay")}</span>
          <input className="input" inputMode="numeric" placeholder={t("keys.unlimited")} value={d.tokens} onChange={(e) => set({ tokens: e.target.value })} />
          {bad(d.tokens) && <span className="error small">{t("keys.wholeNumber")}</span>}
        </label>
      </div>
      <div className="form-grid">
        <fieldset className="field choices">
          <legend>{t("keys.routesLabel")}</legend>
          {[...new Set([...routes, ...d.routes])].map((r) => (
            <label key={r} className="check">
              <input type="checkbox" checked={d.routes.includes(r)} onChange={() => set({ routes: toggle(d.routes, r) })} />
              <span>{r}</span>
            </label>
          ))}
          <span className="muted small">{t("keys.anyWhenNone")}</span>
        </fieldset>
        <fieldset className="field choices">
          <legend>{t("keys.aliasesLabel")}</legend>
          {aliases.length + d.aliases.length === 0 && <span className="muted small">{t("keys.noAliases")}</span>}
          {[...new Set([...aliases, ...d.aliases])].map((a) => (
            <label key={a} className="check">
              <input type="checkbox" checked={d.aliases.includes(a)} onChange={() => set({ aliases: toggle(d.aliases, a) })} />
              <span>{a}</span>
            </label>
          ))}
          {aliases.length + d.aliases.length > 0 && <span className="muted small">{t("keys.anyWhenNone")}</span>}
        </fieldset>
      </div>
    </>
  );
}
