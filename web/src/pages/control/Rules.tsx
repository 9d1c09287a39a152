import { useState, type ReactNode } from "react";
import { control, type Rule, type RulesDoc, type RuleTemplate, type RuleTestResult, type RuleWhen } from "../../apis/control";
import { Check, Field, NumberInput, ResultBox, Segmented } from "../../forms";
import { useT } from "../../i18n";
import { routeReason, templateText } from "../../i18n/known";
import { useDraft, useLoad, useSave } from "../../load";
import { useGateway } from "../../state";
import { Empty, Gate, PageHead, SaveButton } from "../../ui";
import { DecisionFields } from "./DecisionFields";
import {
  cleanWhen,
  conditionTexts,
  fromTemplate,
  moveRule,
  newRule,
  parseRuleJSON,
  putRule,
  removeRule,
  ruleKind,
  ruleTargets,
  triParse,
  triValue,
  type RuleKind,
} from "./rules";

type Editing = { index: number; rule: Rule } | null;

export function Rules() {
  const { t } = useT();
  const load = useLoad(() => Promise.all([control.rules(), control.templates(), control.routes()]), []);
  return (
    <section className="page">
      <PageHead title={t("rules.title")} />
      <p className="muted ctl-lead">{t("rules.text")}</p>
      <Gate load={load}>
        {([stored, templates, routeList]) => (
          <RulesForm stored={stored} templates={templates} routes={routeList.map((r) => r.name)} onSaved={(d) => load.set([d, templates, routeList])} />
        )}
      </Gate>
    </section>
  );
}

function RulesForm({ stored, templates, routes, onSaved }: { stored: RulesDoc; templates: RuleTemplate[]; routes: string[]; onSaved: (d: RulesDoc) => void }) {
  const { t } = useT();
  const [d, edit, saved, { dirty, discard }] = useDraft(stored, (s) => s);
  const [editing, setEditing] = useState<Editing>(null);
  const [template, setTemplate] = useState<RuleTemplate | null>(null);
  const save = useSave();
  const change = (p: Partial<RulesDoc>) => edit((x) => ({ ...x, ...p }));
  const setRules = (rules: Rule[]) => change({ rules });
  const submit = async () => {
    const body = { ...d, rules: d.rules.map((r) => ({ ...r, when: cleanWhen(r.when ?? {}) })) };
    // The answer is the stored document: it shows at once, without a reload.
    const ok = await save.run(async () => {
      const answer = await control.putRules(body);
      saved();
      onSaved(answer);
    });
    if (ok) setEditing(null);
  };
  const add = (k: RuleKind) => {
    setTemplate(null);
    setEditing({ index: -1, rule: newRule(k, d.rules, routes) });
  };
  return (
    <>
      <div className="card ctl-form">
        <Check label={t("rules.sticky")} checked={d.sticky} onChange={(v) => change({ sticky: v })} />
        <Field label={t("rules.ttl")} hint={t("rules.ttlHint")}>
          <NumberInput value={d.ttl_hours} min={0} step={1} onChange={(v) => change({ ttl_hours: v ?? 0 })} />
        </Field>
        <Check label={t("rules.backgroundBypass")} checked={d.background_bypass} onChange={(v) => change({ background_bypass: v })} />
      </div>

      <div className="row">
        <button className="btn" onClick={() => add("match")}>
          {t("rules.addMatch")}
        </button>
        <button className="btn" onClick={() => add("auto")}>
          {t("rules.addAuto")}
        </button>
        <button className="btn" onClick={() => add("decision")}>
          {t("rules.addDecision")}
        </button>
        <select
          className="select"
          aria-label={t("rules.fromTemplate")}
          value={template?.id ?? ""}
          onChange={(e) => {
            setEditing(null);
            setTemplate(templates.find((x) => x.id === e.target.value) ?? null);
          }}
        >
          <option value="">{t("rules.fromTemplate")}</option>
          {templates.map((x) => (
            <option key={x.id} value={x.id}>
              {templateText(t, x.id, "title", x.title)}
            </option>
          ))}
        </select>
      </div>

      {template && (
        <TemplateForm
          key={template.id}
          template={template}
          routes={routes}
          onCancel={() => setTemplate(null)}
          onUse={(targets) => {
            setTemplate(null);
            setEditing({ index: -1, rule: fromTemplate(template, targets, d.rules) });
          }}
        />
      )}

      {editing && (
        <RuleEditor
          key={editing.index + ":" + editing.rule.name}
          editing={editing}
          routes={routes}
          onCancel={() => setEditing(null)}
          onApply={(rule) => {
            setRules(putRule(d.rules, editing.index, rule));
            setEditing(null);
          }}
        />
      )}

      {d.rules.length === 0 ? (
        <Empty title={t("rules.emptyTitle")} text={t("rules.emptyText")} />
      ) : (
        <ol className="ctl-rules">
          {d.rules.map((r, i) => (
            <li key={i + ":" + r.name} className={"card ctl-rule" + (r.enabled ? "" : " off")}>
              <span className="ctl-rule-pos mono">{i + 1}</span>
              <input
                type="checkbox"
                checked={r.enabled}
                aria-label={t("rules.enabled")}
                onChange={(e) => setRules(putRule(d.rules, i, { ...r, enabled: e.target.checked }))}
              />
              <div className="ctl-rule-body">
                <div className="ctl-name">
                  <strong>{r.name || t("rules.unnamed")}</strong>
                  <span className="badge">{t("rules.kind." + ruleKind(r))}</span>
                  {r.override_sticky && <span className="badge warn">{t("rules.overridesSticky")}</span>}
                </div>
                <div className="small muted">
                  {conditionTexts(r.when ?? {}).join(" · ") || t("rules.always")} → <span className="mono">{ruleTargets(r).join(", ") || "—"}</span>
                </div>
              </div>
              <div className="ctl-actions">
                <button className="btn small" disabled={i === 0} onClick={() => setRules(moveRule(d.rules, i, i - 1))} aria-label={t("rules.up")}>
                  ↑
                </button>
                <button
                  className="btn small"
                  disabled={i === d.rules.length - 1}
                  onClick={() => setRules(moveRule(d.rules, i, i + 1))}
                  aria-label={t("rules.down")}
                >
                  ↓
                </button>
                <button className="btn small" onClick={() => setEditing({ index: i, rule: structuredClone(r) })}>
                  {t("rules.edit")}
                </button>
                <button
                  className="btn small danger"
                  onClick={() => {
                    if (window.confirm(t("rules.confirmDelete", { name: r.name }))) setRules(removeRule(d.rules, i));
                  }}
                >
                  {t("rules.delete")}
                </button>
              </div>
            </li>
          ))}
        </ol>
      )}

      <div className="row">
        <SaveButton save={save} onClick={submit} disabled={!dirty} label={t("rules.save")} />
        {dirty && (
          <>
            <button
              className="btn ghost"
              onClick={() => {
                discard();
                setEditing(null);
                save.clear();
              }}
            >
              {t("rules.discard")}
            </button>
            <span className="badge warn">{t("rules.unsaved")}</span>
          </>
        )}
      </div>
    </>
  );
}

function TemplateForm({
  template,
  routes,
  onUse,
  onCancel,
}: {
  template: RuleTemplate;
  routes: string[];
  onUse: (targets: Record<number, string>) => void;
  onCancel: () => void;
}) {
  const { t } = useT();
  const [targets, setTargets] = useState<Record<number, string>>({});
  return (
    <div className="card ctl-editor">
      <div className="card-title">{templateText(t, template.id, "title", template.title)}</div>
      <p className="muted small">{templateText(t, template.id, "description", template.description)}</p>
      <div className="ctl-form">
        {template.slots.map((s) => (
          <Field key={s.branch} label={s.label} hint={s.hint && templateText(t, template.id, `hint.${s.branch}`, s.hint)}>
            <select className="select" value={targets[s.branch] ?? ""} onChange={(e) => setTargets({ ...targets, [s.branch]: e.target.value })}>
              <option value="">{t("rules.chooseRoute")}</option>
              {routes.map((r) => (
                <option key={r} value={r}>
                  {r}
                </option>
              ))}
            </select>
          </Field>
        ))}
      </div>
      <div className="row">
        <button className="btn primary" onClick={() => onUse(targets)}>
          {t("rules.useTemplate")}
        </button>
        <button className="btn ghost" onClick={onCancel}>
          {t("rules.cancel")}
        </button>
      </div>
    </div>
  );
}

function Tri({ label, value, onChange }: { label: string; value: boolean | undefined; onChange: (v: boolean | undefined) => void }) {
  const { t } = useT();
  return (
    <Field label={label}>
      <select className="select" value={triValue(value)} onChange={(e) => onChange(triParse(e.target.value))}>
        <option value="">{t("rules.any")}</option>
        <option value="yes">{t("rules.yes")}</option>
        <option value="no">{t("rules.no")}</option>
      </select>
    </Field>
  );
}

function RuleEditor({
  editing,
  routes,
  onApply,
  onCancel,
}: {
  editing: NonNullable<Editing>;
  routes: string[];
  onApply: (r: Rule) => void;
  onCancel: () => void;
}) {
  const { t } = useT();
  const [rule, setRule] = useState<Rule>(editing.rule);
  const [mode, setMode] = useState<"form" | "json">("form");
  const [json, setJson] = useState("");
  const [jsonError, setJsonError] = useState("");
  const set = (p: Partial<Rule>) => setRule((r) => ({ ...r, ...p }));
  const setWhen = (p: Partial<RuleWhen>) => setRule((r) => ({ ...r, when: { ...r.when, ...p } }));
  const kind = ruleKind(rule);
  const w = rule.when ?? {};

  const toJSON = () => {
    setJson(JSON.stringify({ ...rule, when: cleanWhen(rule.when ?? {}) }, null, 2));
    setJsonError("");
    setMode("json");
  };
  const fromJSON = (): Rule | null => {
    const p = parseRuleJSON(json);
    if (!p.rule) {
      setJsonError(p.error ?? "");
      return null;
    }
    setJsonError("");
    return p.rule;
  };
  const current = (): Rule | null => (mode === "json" ? fromJSON() : rule);

  return (
    <div className="card ctl-editor">
      <div className="page-head">
        <div className="card-title">{editing.index < 0 ? t("rules.newRule") : t("rules.editRule", { name: editing.rule.name })}</div>
        <Segmented
          label={t("rules.editorMode")}
          value={mode}
          options={[
            ["form", t("rules.form")],
            ["json", "JSON"],
          ]}
          onChange={(m) => {
            if (m === "json") toJSON();
            else {
              const r = fromJSON();
              if (r) {
                setRule(r);
                setMode("form");
              }
            }
          }}
        />
      </div>
      {mode === "json" ? (
        <>
          <textarea className="input mono ctl-json" value={json} onChange={(e) => setJson(e.target.value)} spellCheck={false} aria-label="JSON" />
          {jsonError && <p className="error small">{jsonError}</p>}
        </>
      ) : (
        <>
          <div className="ctl-form">
            <Field label={t("rules.name")}>
              <input className="input" value={rule.name} onChange={(e) => set({ name: e.target.value })} />
            </Field>
            <Field label={t("rules.kindLabel")}>
              <select
                className="select"
                value={kind}
                onChange={(e) => {
                  const k = e.target.value as RuleKind;
                  const fresh = newRule(k, [], routes);
                  setRule({ ...fresh, name: rule.name, enabled: rule.enabled, when: rule.when });
                }}
              >
                <option value="match">{t("rules.kind.match")}</option>
                <option value="auto">{t("rules.kind.auto")}</option>
                <option value="decision">{t("rules.kind.decision")}</option>
              </select>
            </Field>
            <Check label={t("rules.enabled")} checked={rule.enabled} onChange={(v) => set({ enabled: v })} />
            <Check label={t("rules.overrideSticky")} checked={!!rule.override_sticky} onChange={(v) => set({ override_sticky: v || undefined })} />
          </div>

          <h3 className="ctl-h3">{t("rules.conditions")}</h3>
          <div className="ctl-form">
            <Field label={t("rules.modelPattern")} hint={t("rules.modelPatternHint")}>
              <input className="input mono" value={w.model ?? ""} onChange={(e) => setWhen({ model: e.target.value || undefined })} spellCheck={false} />
            </Field>
            <Field label={t("rules.protocol")}>
              <select className="select" value={w.protocol ?? ""} onChange={(e) => setWhen({ protocol: e.target.value || undefined })}>
                <option value="">{t("rules.any")}</option>
                <option value="anthropic-messages">anthropic-messages</option>
                <option value="openai">openai</option>
                <option value="openai-chat">openai-chat</option>
                <option value="openai-responses">openai-responses</option>
              </select>
            </Field>
            <Field label={t("rules.minContext")}>
              <NumberInput value={w.min_context_tokens} min={0} step={1000} onChange={(v) => setWhen({ min_context_tokens: v })} />
            </Field>
            <Field label={t("rules.maxContext")}>
              <NumberInput value={w.max_context_tokens} min={0} step={1000} onChange={(v) => setWhen({ max_context_tokens: v })} />
            </Field>
            <Field label={t("rules.maxTokensLte")}>
              <NumberInput value={w.max_tokens_lte} min={0} step={1} onChange={(v) => setWhen({ max_tokens_lte: v })} />
            </Field>
            <Tri label={t("rules.hasTools")} value={w.has_tools} onChange={(v) => setWhen({ has_tools: v })} />
            <Tri label={t("rules.hasImages")} value={w.has_images} onChange={(v) => setWhen({ has_images: v })} />
            <Tri label={t("rules.hasThinking")} value={w.has_thinking} onChange={(v) => setWhen({ has_thinking: v })} />
            <Tri label={t("rules.background")} value={w.background} onChange={(v) => setWhen({ background: v })} />
          </div>

          <h3 className="ctl-h3">{kind === "decision" ? t("rules.askModel") : t("rules.target")}</h3>
          {kind === "match" && (
            <Field label={t("rules.route")}>
              <select className="select" value={rule.route ?? ""} onChange={(e) => set({ route: e.target.value })}>
                {!routes.includes(rule.route ?? "") && <option value={rule.route ?? ""}>{rule.route || "—"}</option>}
                {routes.map((r) => (
                  <option key={r} value={r}>
                    {r}
                  </option>
                ))}
              </select>
            </Field>
          )}
          {kind === "auto" && (
            <div className="ctl-form">
              <div className="ctl-field wide">
                <span className="ctl-label">{t("rules.candidates")}</span>
                <div className="row ctl-tight">
                  {routes.map((r) => (
                    <Check
                      key={r}
                      label={r}
                      checked={(rule.candidates ?? []).includes(r)}
                      onChange={(on) => set({ candidates: on ? [...(rule.candidates ?? []), r] : (rule.candidates ?? []).filter((x) => x !== r) })}
                    />
                  ))}
                </div>
              </div>
              <Field label={t("rules.timeout")}>
                <NumberInput value={rule.timeout_ms} min={0} max={10000} step={100} onChange={(v) => set({ timeout_ms: v })} />
              </Field>
            </div>
          )}
          {kind === "decision" && (
            <>
              <DecisionFields rule={rule} routes={routes} onChange={setRule} />
              <div className="ctl-form">
                <Field label={t("rules.evaluate")}>
                  <select className="select" value={rule.evaluate ?? "conversation_start"} onChange={(e) => set({ evaluate: e.target.value })}>
                    <option value="conversation_start">{t("rules.evaluateStart")}</option>
                    <option value="every_request">{t("rules.evaluateEvery")}</option>
                    <option value="when_context_over">{t("rules.evaluateOver")}</option>
                  </select>
                </Field>
                {rule.evaluate === "when_context_over" && (
                  <Field label={t("rules.contextOver")}>
                    <NumberInput value={rule.context_over_tokens} min={0} step={1000} onChange={(v) => set({ context_over_tokens: v })} />
                  </Field>
                )}
                <Field label={t("rules.timeout")}>
                  <NumberInput value={rule.timeout_ms} min={0} max={10000} step={100} onChange={(v) => set({ timeout_ms: v })} />
                </Field>
                <Field label={t("rules.minConfidence")}>
                  <NumberInput value={rule.min_confidence} min={0} max={1} step={0.05} onChange={(v) => set({ min_confidence: v })} />
                </Field>
              </div>
            </>
          )}
        </>
      )}
      <div className="row">
        <button
          className="btn primary"
          onClick={() => {
            const r = current();
            if (r) onApply({ ...r, when: cleanWhen(r.when ?? {}) });
          }}
          disabled={!rule.name.trim() && mode === "form"}
        >
          {editing.index < 0 ? t("rules.addToList") : t("rules.apply")}
        </button>
        <button className="btn ghost" onClick={onCancel}>
          {t("rules.cancel")}
        </button>
        <span className="muted small">{t("rules.applyHint")}</span>
      </div>
      {(mode === "json" || kind === "decision") && <RuleTest getRule={current} />}
    </div>
  );
}

// Asks the selector about one decision rule, on a logged request or a typed text; here in the
// rule editor, and in the flow's router node under `pick`, its choice of the rule.
export function RuleTest({ getRule, pick }: { getRule: () => Rule | null; pick?: ReactNode }) {
  const { t } = useT();
  const g = useGateway();
  const [input, setInput] = useState<"text" | "request">("text");
  const [text, setText] = useState("");
  const [id, setId] = useState("");
  const [protocol, setProtocol] = useState("");
  const [result, setResult] = useState<RuleTestResult | null>(null);
  const save = useSave();
  const run = async () => {
    const rule = getRule();
    if (!rule) return;
    setResult(null);
    await save.run(async () => {
      const body = input === "text" ? { rule, text, protocol: protocol || undefined } : { rule, request_id: id.trim() };
      setResult(await control.testRule(body));
    });
  };
  return (
    <div className="ctl-test">
      <h3 className="ctl-h3">{t("rules.test")}</h3>
      {pick}
      <div className="row ctl-tight">
        <Segmented
          label={t("rules.testInput")}
          value={input}
          options={[
            ["text", t("rules.testText")],
            ["request", t("rules.testRequest")],
          ]}
          onChange={setInput}
        />
        {input === "text" && (
          <select className="select" value={protocol} onChange={(e) => setProtocol(e.target.value)} aria-label={t("rules.protocol")}>
            <option value="">{t("rules.protocolAuto")}</option>
            <option value="anthropic-messages">anthropic-messages</option>
            <option value="openai-chat">openai-chat</option>
            <option value="openai-responses">openai-responses</option>
          </select>
        )}
      </div>
      {input === "text" ? (
        <textarea
          className="input ctl-textarea"
          value={text}
          placeholder={t("rules.testTextPlaceholder")}
          onChange={(e) => setText(e.target.value)}
          aria-label={t("rules.testText")}
        />
      ) : (
        <>
          <input
            className="input mono"
            list="ctl-rule-test-ids"
            value={id}
            placeholder={t("dryRun.idPlaceholder")}
            onChange={(e) => setId(e.target.value)}
            aria-label={t("rules.testRequest")}
          />
          <datalist id="ctl-rule-test-ids">
            {g.requests.slice(0, 50).map((r) => (
              <option key={r.id} value={r.id}>
                {[r.model, r.route].filter(Boolean).join(" · ")}
              </option>
            ))}
          </datalist>
        </>
      )}
      <div className="row">
        <SaveButton save={save} onClick={run} label={t("rules.runTest")} disabled={input === "text" ? !text.trim() : !id.trim()} />
      </div>
      {result && (
        <ResultBox
          ok={!!result.route}
          title={result.route ? t("rules.testRoute", { route: result.model ? `${result.route}:${result.model}` : result.route }) : t("rules.testNoRoute")}
        >
          <p className="small">{routeReason(t, result.reason)}</p>
          <p className="small muted">{result.conditions_ok ? t("rules.conditionsHold") : t("rules.conditionsFail")}</p>
          {result.notes?.map((n) => (
            <p key={n} className="small muted">
              {n}
            </p>
          ))}
        </ResultBox>
      )}
    </div>
  );
}
