// Edit mode: each node opens the settings it stands for and saves them through their own route.
import { useState, type ReactNode } from "react";
import { control, providerFor, type Alias, type ResilienceView, type RouteInfo, type Rule, type RulesDoc, type SelectorTestResult } from "../../apis/control";
import { decisionsApi, decisionsInput, type DecisionSettings, type DecisionSettingsInput } from "../../apis/decisions";
import { saveRecallSettings, type RecallSettings } from "../../apis/integrations";
import { savingsApi, type PruneConfig, type PruneSettings } from "../../apis/savings";
import { Check, Field, isJsonObject, JsonField, NumberInput, Select, TextInput, type Json, type JsonObject } from "../../forms";
import { useT } from "../../i18n";
import { useDraft, useSave, type Loaded } from "../../load";
import { fragment } from "../../router";
import { useGateway } from "../../state";
import { Gate, SaveButton } from "../../ui";
import { AliasTable } from "../control/Aliases";
import { PolicyForm } from "../control/Resilience";
import { editingRoute, RouteEditor } from "../control/Routes";
import { RuleTest } from "../control/Rules";
import type { FlowData } from "./data";
import { nodeTitle } from "./Details";
import { NODE } from "./graph";

// The object with `k` set to `v`, or without `k` when `v` is undefined.
function withKey(o: JsonObject, k: string, v: Json | undefined): JsonObject {
  const out: JsonObject = { ...o };
  if (v === undefined) delete out[k];
  else out[k] = v;
  return out;
}

function Editor({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  const { t } = useT();
  return (
    <div className="flow-editor">
      <div className="flow-panel-head">
        <h2>{title}</h2>
        <button className="btn ghost small" onClick={onClose} aria-label={t("flow.close")}>
          ✕
        </button>
      </div>
      {children}
    </div>
  );
}

export function NodeEditor({ nodeId, data, onClose }: { nodeId: string; data: FlowData; onClose: () => void }) {
  const { t } = useT();
  const title = t("flow.settingsOf", { name: nodeTitle(t, nodeId) });
  let body: ReactNode;
  if (nodeId === NODE.router) body = <RouterEditor data={data} />;
  else if (nodeId === NODE.pruning || nodeId === NODE.saved) body = <PruneEditor load={data.prune} />;
  else if (nodeId === NODE.recall) body = <RecallEditor load={data.recall} />;
  else if (nodeId === NODE.recovery) body = <ResilienceEditor load={data.resilience} />;
  else if (nodeId.startsWith("route:")) body = <RouteNodeEditor name={nodeId.slice(6)} load={data.routes} />;
  else if (nodeId.startsWith("backend:")) body = <DecisionsEditor backend={nodeId.slice(8)} load={data.decisions} />;
  else if (nodeId === NODE.callers) body = <DecisionsEditor backend="" load={data.decisions} />;
  else if (nodeId === NODE.clients) body = <ClientsInfo data={data} />;
  else body = <p className="muted">{t("flow.nodeMissing")}</p>;
  return (
    <Editor title={title} onClose={onClose}>
      {body}
    </Editor>
  );
}

function SelectorTest() {
  const { t } = useT();
  const [busy, setBusy] = useState(false);
  const [res, setRes] = useState<SelectorTestResult | null>(null);
  const [error, setError] = useState("");
  return (
    <div className="flow-test">
      <button
        className="btn small"
        disabled={busy}
        onClick={async () => {
          setBusy(true);
          setError("");
          setRes(null);
          try {
            setRes(await control.testSelector());
          } catch (e) {
            setError((e as Error).message);
          } finally {
            setBusy(false);
          }
        }}
      >
        {busy ? t("flow.testing") : t("flow.testSelector")}
      </button>
      {error && <span className="error small">{error}</span>}
      {res && (res.ok ? <span className="badge tone-ok">{t("flow.selectorOk")}</span> : <span className="error small">{res.error}</span>)}
    </div>
  );
}

function PruneEditor({ load }: { load: Loaded<PruneConfig> }) {
  const { t } = useT();
  const save = useSave();
  const [draft, edit, saved] = useDraft(load.data, (c) => ({ ...(c.settings ?? {}) }) as JsonObject);
  const eff = (load.data?.effective ?? {}) as unknown as JsonObject;
  const val = (k: string) => (draft?.[k] !== undefined ? draft[k] : eff[k]);
  const set = (k: string, v: Json | undefined) => edit((d) => withKey(d, k, v));
  const n = (k: string) => (typeof draft?.[k] === "number" ? (draft[k] as number) : undefined);
  return (
    <Gate load={load}>
      {() =>
        draft && (
          <div className="flow-form">
            <Check label={t("flow.f.pruneEnabled")} checked={val("enabled") !== false} onChange={(v) => set("enabled", v)} />
            <div className="flow-grid">
              <Field label={t("flow.f.mode")}>
                <Select
                  value={String(val("mode") ?? "shadow")}
                  options={[
                    ["shadow", t("flow.f.shadow")],
                    ["enforce", t("flow.f.enforce")],
                  ]}
                  onChange={(v) => set("mode", v)}
                />
              </Field>
              <Field label={t("flow.f.preset")}>
                <Select
                  value={String(val("preset") ?? "")}
                  options={[
                    ["", "—"],
                    ["conservative", t("flow.f.conservative")],
                    ["balanced", t("flow.f.balanced")],
                    ["aggressive", t("flow.f.aggressive")],
                  ]}
                  onChange={(v) => set("preset", v || undefined)}
                />
              </Field>
              <Field label={t("flow.f.profile")}>
                <Select
                  value={String(val("profile") ?? "auto")}
                  options={[
                    ["auto", "auto"],
                    ["agent", "agent"],
                    ["chat", "chat"],
                  ]}
                  onChange={(v) => set("profile", v)}
                />
              </Field>
              <Field label={t("flow.f.keepThreshold")}>
                <NumberInput value={n("keep_threshold")} placeholder={String(eff.keep_threshold ?? "")} onChange={(v) => set("keep_threshold", v)} />
              </Field>
              <Field label={t("flow.f.epochTokens")}>
                <NumberInput value={n("epoch_tokens")} placeholder={String(eff.epoch_tokens ?? "")} step="1" onChange={(v) => set("epoch_tokens", v)} />
              </Field>
              <Field label={t("flow.f.floorTokens")}>
                <NumberInput value={n("floor_tokens")} placeholder={String(eff.floor_tokens ?? "")} step="1" onChange={(v) => set("floor_tokens", v)} />
              </Field>
            </div>
            <JsonField label={t("flow.f.storedJson")} value={draft} onChange={(v) => isJsonObject(v) && edit(() => v)} />
            <div className="row">
              <SaveButton
                save={save}
                onClick={() => save.run(() => savingsApi.saveConfig(draft as PruneSettings)).then((ok) => ok && (saved(), load.reload()))}
              />
              <SelectorTest />
            </div>
          </div>
        )
      }
    </Gate>
  );
}

function RecallEditor({ load }: { load: Loaded<RecallSettings> }) {
  const { t } = useT();
  const save = useSave();
  const [draft, edit, saved] = useDraft(load.data, (s) => ({ enabled: !!s.enabled, max_bytes: s.max_bytes }));
  return (
    <Gate load={load}>
      {(s) =>
        draft && (
          <div className="flow-form">
            <Check label={t("flow.f.recallEnabled")} checked={draft.enabled} onChange={(v) => edit((d) => ({ ...d, enabled: v }))} />
            <Field label={t("flow.f.maxBytes")}>
              <NumberInput value={draft.max_bytes} step="1" onChange={(v) => edit((d) => ({ ...d, max_bytes: v ?? 0 }))} />
            </Field>
            <p className="muted small">{t("flow.f.recallTool", { tool: s.tool ?? "", path: s.mcp_path ?? "" })}</p>
            <SaveButton save={save} onClick={() => save.run(() => saveRecallSettings(draft)).then((ok) => ok && (saved(), load.reload()))} />
          </div>
        )
      }
    </Gate>
  );
}

function ResilienceEditor({ load }: { load: Loaded<ResilienceView> }) {
  const { t } = useT();
  return (
    <Gate load={load}>
      {(view) => (
        <div>
          <PolicyForm view={view} onSaved={load.reload} />
          <a className="small" href={fragment("settings", "resilience")}>
            {t("flow.openPage", { page: t("sub.settings.resilience") })}
          </a>
        </div>
      )}
    </Gate>
  );
}

// The routes page's route form, on the route the node stands for; a save or a cancel starts it
// again from the route as then listed.
function RouteNodeEditor({ name, load }: { name: string; load: Loaded<RouteInfo[]> }) {
  const { t } = useT();
  const g = useGateway();
  const [round, setRound] = useState(0);
  const route = load.data?.find((r) => r.name === name);
  if (load.data && !route) return <p className="muted">{t("flow.routeMissing", { name })}</p>;
  return (
    <Gate load={load}>
      {() =>
        route && (
          <div className="flow-form">
            <RouteEditor
              key={name + ":" + round}
              editing={editingRoute(route)}
              onCancel={() => setRound((n) => n + 1)}
              onSaved={(next) => {
                load.set(next);
                g.reloadConfig();
                setRound((n) => n + 1);
              }}
            />
            <a className="small" href={fragment("routes")}>
              {t("flow.openPage", { page: t("nav.routes") })}
            </a>
          </div>
        )
      }
    </Gate>
  );
}

function DecisionsEditor({ backend, load }: { backend: string; load: Loaded<DecisionSettings> }) {
  const { t } = useT();
  const g = useGateway();
  const save = useSave();
  const [draft, edit, saved] = useDraft(load.data, decisionsInput);
  const [newName, setNewName] = useState("");
  const [newUrl, setNewUrl] = useState("");
  const view = load.data?.backends.find((b) => b.name === backend);
  const names = ["economy", ...Object.keys(draft?.backends ?? {})];
  const setB = (k: string, v: string) => edit((d) => ({ ...d, backends: { ...d.backends, [backend]: { ...d.backends[backend], [k]: v } } }));
  const doSave = (d: DecisionSettingsInput) => {
    const backends: DecisionSettingsInput["backends"] = {};
    for (const [name, b] of Object.entries(d.backends)) {
      backends[name] = {
        ...b,
        provider: providerFor(
          b,
          load.data?.backends.find((x) => x.name === name),
        ),
      };
    }
    return save
      .run(() => decisionsApi.saveSettings({ ...d, backends }))
      .then((ok) => {
        if (!ok) return;
        saved();
        load.reload();
        g.reloadConfig();
      });
  };
  return (
    <Gate load={load}>
      {() =>
        draft && (
          <div className="flow-form">
            {backend && backend !== "economy" && draft.backends[backend] && (
              <fieldset className="flow-fieldset">
                <legend>{t("flow.f.backend", { name: backend })}</legend>
                <Field label={t("flow.f.baseUrl")}>
                  <TextInput value={draft.backends[backend].base_url} mono onChange={(v) => setB("base_url", v)} />
                </Field>
                <div className="flow-grid">
                  <Field label={t("flow.f.auth")}>
                    <Select
                      value={draft.backends[backend].auth}
                      options={[
                        ["key", t("shell.key")],
                        ["passthrough", t("shell.passthrough")],
                      ]}
                      onChange={(v) => setB("auth", v)}
                    />
                  </Field>
                  <Field label={t("flow.f.provider")}>
                    <TextInput value={draft.backends[backend].provider ?? ""} onChange={(v) => setB("provider", v)} />
                  </Field>
                </div>
                {draft.backends[backend].auth !== "passthrough" && (
                  <div className="flow-grid">
                    <Field label={t("flow.f.tokenEnv")}>
                      <TextInput value={draft.backends[backend].token_env ?? ""} mono onChange={(v) => setB("token_env", v)} />
                    </Field>
                    <Field label={t("flow.f.token")}>
                      <TextInput
                        type="password"
                        value={draft.backends[backend].token ?? ""}
                        placeholder={view?.has_token ? t("flow.f.keyKept") : ""}
                        onChange={(v) => setB("token", v)}
                      />
                    </Field>
                  </div>
                )}
                <button
                  className="btn small danger"
                  onClick={() => {
                    if (!window.confirm(t("flow.f.removeBackendConfirm", { name: backend }))) return;
                    const next = { ...draft, backends: { ...draft.backends } };
                    delete next.backends[backend];
                    if (next.default_backend === backend) next.default_backend = "economy";
                    if (next.mirror?.backend === backend) next.mirror = null;
                    void doSave(next);
                  }}
                >
                  {t("flow.f.removeBackend")}
                </button>
              </fieldset>
            )}
            {backend === "economy" && (
              <div className="flow-fieldset">
                <p className="muted small">{t("flow.f.economyText", { url: view?.base_url || "—" })}</p>
                <div className="row">
                  <SelectorTest />
                  <a className="small" href={fragment("settings")}>
                    {t("flow.openPage", { page: t("sub.settings.") })}
                  </a>
                </div>
              </div>
            )}
            {backend && backend !== "economy" && !draft.backends[backend] && <p className="muted small">{t("flow.backendMissing", { name: backend })}</p>}
            <Field label={t("flow.f.defaultBackend")}>
              <Select value={draft.default_backend} options={names.map((n) => [n, n])} onChange={(v) => edit((d) => ({ ...d, default_backend: v }))} />
            </Field>
            <div className="flow-grid">
              <Field label={t("flow.f.mirror")}>
                <Select
                  value={draft.mirror?.backend ?? ""}
                  options={[["", t("flow.f.noMirror")], ...names.map((n): [string, string] => [n, n])]}
                  onChange={(v) =>
                    edit((d) => ({ ...d, mirror: v ? { backend: v, sample_rate: d.mirror?.sample_rate || 0.1, model: d.mirror?.model } : null }))
                  }
                />
              </Field>
              {draft.mirror && (
                <Field label={t("flow.f.sampleRate")}>
                  <NumberInput
                    value={draft.mirror.sample_rate}
                    step="0.01"
                    onChange={(v) => edit((d) => ({ ...d, mirror: d.mirror ? { ...d.mirror, sample_rate: v ?? 0 } : null }))}
                  />
                </Field>
              )}
            </div>
            <Check label={t("flow.f.logInternal")} checked={draft.log_internal} onChange={(v) => edit((d) => ({ ...d, log_internal: v }))} />
            <JsonField
              label={t("flow.f.models")}
              value={draft.models}
              rows={4}
              onChange={(v) => isJsonObject(v) && edit((d) => ({ ...d, models: v as Record<string, string> }))}
            />
            <SaveButton save={save} onClick={() => void doSave(draft)} />
            <fieldset className="flow-fieldset">
              <legend>{t("flow.f.addBackend")}</legend>
              <div className="flow-grid">
                <Field label={t("flow.f.name")}>
                  <TextInput value={newName} onChange={setNewName} />
                </Field>
                <Field label={t("flow.f.baseUrl")}>
                  <TextInput value={newUrl} mono onChange={setNewUrl} />
                </Field>
              </div>
              <button
                className="btn small"
                disabled={!newName.trim() || !newUrl.trim() || save.busy}
                onClick={() => {
                  const next = { ...draft, backends: { ...draft.backends, [newName.trim()]: { base_url: newUrl.trim(), auth: "key" } } };
                  void doSave(next).then(() => {
                    setNewName("");
                    setNewUrl("");
                  });
                }}
              >
                {t("flow.f.add")}
              </button>
            </fieldset>
          </div>
        )
      }
    </Gate>
  );
}

function RouterEditor({ data }: { data: FlowData }) {
  const { t } = useT();
  const [tab, setTab] = useState<"rules" | "aliases">("rules");
  return (
    <>
      <div className="segmented flow-tabs" role="group">
        <button className={tab === "rules" ? "active" : ""} aria-pressed={tab === "rules"} onClick={() => setTab("rules")}>
          {t("flow.f.rules")}
        </button>
        <button className={tab === "aliases" ? "active" : ""} aria-pressed={tab === "aliases"} onClick={() => setTab("aliases")}>
          {t("flow.f.aliases")}
        </button>
      </div>
      {tab === "rules" ? <RulesEditor load={data.rules} /> : <AliasesEditor load={data.aliases} routes={data.routes} />}
    </>
  );
}

function RulesEditor({ load }: { load: Loaded<RulesDoc> }) {
  const { t } = useT();
  const save = useSave();
  const [draft, edit, saved] = useDraft(load.data, (r) => ({ ...r, rules: [...(r.rules ?? [])] }));
  return (
    <Gate load={load}>
      {() =>
        draft && (
          <div className="flow-form">
            <Check label={t("flow.f.sticky")} checked={draft.sticky} onChange={(v) => edit((d) => ({ ...d, sticky: v }))} />
            <Check label={t("flow.f.backgroundBypass")} checked={draft.background_bypass} onChange={(v) => edit((d) => ({ ...d, background_bypass: v }))} />
            <Field label={t("flow.f.ttlHours")}>
              <NumberInput value={draft.ttl_hours} step="1" onChange={(v) => edit((d) => ({ ...d, ttl_hours: v ?? 0 }))} />
            </Field>
            {draft.rules.length > 0 && (
              <ul className="flow-rules">
                {draft.rules.map((r, i) => (
                  <li key={i}>
                    <Check
                      label={`${String(r.name || "#" + (i + 1))} · ${String(r.kind ?? "")}`}
                      checked={r.enabled === true}
                      onChange={(v) => edit((d) => ({ ...d, rules: d.rules.map((x, j) => (j === i ? { ...x, enabled: v } : x)) }))}
                    />
                  </li>
                ))}
              </ul>
            )}
            <JsonField
              label={t("flow.f.rulesJson", { count: draft.rules.length })}
              value={draft.rules as unknown as Json}
              rows={10}
              onChange={(v) => Array.isArray(v) && edit((d) => ({ ...d, rules: v as unknown as Rule[] }))}
            />
            <SaveButton save={save} onClick={() => save.run(() => control.putRules(draft)).then((ok) => ok && (saved(), load.reload()))} />
            <FlowRuleTest rules={draft.rules} />
          </div>
        )
      }
    </Gate>
  );
}

// The rules page's rule test, on one of the decision rules as edited here.
function FlowRuleTest({ rules }: { rules: Rule[] }) {
  const { t } = useT();
  const decisionRules = rules.map((r, i) => [r, i] as const).filter(([r]) => r.kind === "decision");
  const [pick, setPick] = useState(0);
  const rule = decisionRules.find(([, i]) => i === pick)?.[0] ?? decisionRules[0]?.[0];
  if (decisionRules.length === 0)
    return (
      <fieldset className="flow-fieldset">
        <legend>{t("flow.f.ruleTest")}</legend>
        <p className="muted small">{t("flow.f.noDecisionRules")}</p>
      </fieldset>
    );
  return (
    <RuleTest
      getRule={() => rule ?? null}
      pick={
        <Field label={t("flow.f.rule")}>
          <Select
            value={String(pick)}
            options={decisionRules.map(([r, i]) => [String(i), String(r.name || `#${i + 1}`)])}
            onChange={(v) => setPick(Number(v))}
          />
        </Field>
      }
    />
  );
}

// The aliases page's editor; its save's answer shows at once.
function AliasesEditor({ load, routes }: { load: Loaded<Alias[]>; routes: Loaded<RouteInfo[]> }) {
  return <Gate load={load}>{(stored) => <Gate load={routes}>{(list) => <AliasTable stored={stored} routes={list} onSaved={load.set} />}</Gate>}</Gate>;
}

function ClientsInfo({ data }: { data: FlowData }) {
  const { t, num } = useT();
  return (
    <Gate load={data.keys}>
      {(keys) => (
        <div className="flow-form">
          <p className="muted small">{t("flow.f.clientsText")}</p>
          {keys.length === 0 ? (
            <p className="muted small">{t("keys.emptyText")}</p>
          ) : (
            <ul className="flow-reqs">
              {keys.map((k) => (
                <li key={k.id} className="flow-key">
                  <span>{k.name}</span>
                  <span className="muted small">
                    {k.revoked ? t("keys.revoked") : t("flow.f.keyUsage", { count: k.usage?.requests ?? 0, n: num(k.today_tokens ?? 0) })}
                  </span>
                </li>
              ))}
            </ul>
          )}
          <a className="btn small" href={fragment("integrations", "keys")}>
            {t("flow.openPage", { page: t("sub.integrations.keys") })}
          </a>
        </div>
      )}
    </Gate>
  );
}
