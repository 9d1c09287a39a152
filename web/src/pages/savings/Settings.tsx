import { useState } from "react";
import { savingsApi, type PruneConfig, type PruneSettings, type Preset } from "../../apis/savings";
import { useT } from "../../i18n";
import { useDraft, useLoad, useSave } from "../../load";
import { Gate, PageHead, SaveButton, useFittingPlaceholder } from "../../ui";
import { listOf, listPlaceholders, numberOf, setMember } from "./logic";

const NUMBERS = ["keep_last_n_turns", "min_block_tokens", "keep_threshold", "epoch_tokens", "floor_tokens", "goal_turns", "selector_timeout_ms"] as const;
type NumberKey = (typeof NUMBERS)[number];
const PRESET_BOOLS = ["keep_errors", "keep_edits", "drop_superseded_reads", "always_keep_user_text"] as const;
const SCOPE = ["prune_tools", "prune_system", "prune_conversation_text"] as const;

export function SavingsSettings() {
  const { t } = useT();
  const load = useLoad(() => savingsApi.config(), []);
  return (
    <section className="page">
      <PageHead title={t("savings.settingsTitle")} />
      <Gate load={load}>{(cfg) => <Editor cfg={cfg} onSaved={load.set} />}</Gate>
    </section>
  );
}

// The built-in presets' descriptions in the page's language; another preset keeps the server's.
function presetText(t: (k: string) => string, p: Preset): string {
  const k = `savings.presetDesc_${p.name}`;
  const v = t(k);
  return v === k ? p.description : v;
}

function textsOf(s: PruneSettings): Record<NumberKey, string> {
  return Object.fromEntries(NUMBERS.map((k) => [k, s[k] === undefined ? "" : String(s[k])])) as Record<NumberKey, string>;
}

// What the form edits: the stored section, and the number and list fields as typed.
interface Form {
  settings: PruneSettings;
  nums: Record<NumberKey, string>;
  lists: Record<"edit_tools" | "read_tools", string>;
}

function formOf(c: PruneConfig): Form {
  const s = c.settings ?? {};
  return { settings: s, nums: textsOf(s), lists: { edit_tools: (s.edit_tools ?? []).join(", "), read_tools: (s.read_tools ?? []).join(", ") } };
}

function Editor({ cfg, onSaved }: { cfg: PruneConfig; onSaved: (c: PruneConfig) => void }) {
  const { t } = useT();
  const [form, edit, saved] = useDraft(cfg, formOf);
  const { settings: draft, nums, lists } = form;
  const [done, setDone] = useState(false);
  const save = useSave();
  const patch = (f: (x: Form) => Form) => {
    edit(f);
    setDone(false);
  };
  const eff = cfg.effective;
  const presetName = draft.preset || eff.preset || "balanced";
  const preset: Preset | undefined = cfg.presets.find((p) => p.name === presetName) ?? cfg.presets.find((p) => p.name === "balanced");
  const set = (key: string, value: unknown) => patch((x) => ({ ...x, settings: setMember(x.settings, key, value) }));
  const enabled = draft.enabled ?? true;
  const mode = draft.mode || "shadow";

  const submit = () => {
    let body: PruneSettings = { ...draft };
    for (const k of NUMBERS) {
      const v = numberOf(nums[k]);
      if (v !== undefined && !Number.isFinite(v)) {
        save.run(() => Promise.reject(new Error(t("savings.notNumber", { name: t(`savings.k_${k}`) }))));
        return;
      }
      body = setMember(body, k, v);
    }
    body = setMember(body, "edit_tools", listOf(lists.edit_tools));
    body = setMember(body, "read_tools", listOf(lists.read_tools));
    save.run(async () => {
      const c = await savingsApi.saveConfig(body);
      saved();
      onSaved(c);
      setDone(true);
    });
  };

  const boolSelect = (k: (typeof PRESET_BOOLS)[number]) => {
    const v = draft[k];
    const from = preset ? preset[k] : eff[k];
    return (
      <label className="field" key={k}>
        <span>{t(`savings.k_${k}`)}</span>
        <select
          className="select"
          value={v === undefined ? "" : v ? "yes" : "no"}
          onChange={(e) => set(k, e.target.value === "" ? undefined : e.target.value === "yes")}
        >
          <option value="">{t("savings.fromPreset", { value: t(from ? "savings.yes" : "savings.no") })}</option>
          <option value="yes">{t("savings.yes")}</option>
          <option value="no">{t("savings.no")}</option>
        </select>
      </label>
    );
  };
  const numberField = (k: NumberKey, hint: string | number) => (
    <label className="field" key={k}>
      <span>{t(`savings.k_${k}`)}</span>
      <input
        className="input"
        inputMode="decimal"
        value={nums[k]}
        placeholder={String(hint)}
        onChange={(e) => patch((x) => ({ ...x, nums: { ...x.nums, [k]: e.target.value } }))}
      />
    </label>
  );
  const presetValue = (k: NumberKey): string | number => {
    if (preset && k in preset) return (preset as unknown as Record<string, number>)[k];
    return eff[k];
  };
  const priceOverrides = Object.keys(draft.prices ?? {}).length;

  return (
    <>
      <div className="card">
        <div className="card-title">{t("savings.pruning")}</div>
        <div className="row">
          <label className="dec-check">
            <input type="checkbox" checked={enabled} onChange={(e) => set("enabled", e.target.checked)} />
            <strong>{t("savings.enabled")}</strong>
          </label>
          <span className="spacer" />
          <div className="segmented" role="group" aria-label={t("savings.mode")}>
            {["shadow", "enforce"].map((m) => (
              <button key={m} className={m === mode ? "active" : ""} aria-pressed={m === mode} onClick={() => set("mode", m)}>
                {t(`savings.${m}`)}
              </button>
            ))}
          </div>
        </div>
        <p className="muted small">{t(mode === "enforce" ? "savings.enforceText" : "savings.shadowModeText")}</p>
      </div>

      <div className="card">
        <div className="card-title">{t("savings.preset")}</div>
        <div className="sav-presets">
          {cfg.presets.map((p) => (
            <button
              key={p.name}
              className={"sav-preset" + (p.name === presetName ? " active" : "")}
              aria-pressed={p.name === presetName}
              onClick={() => set("preset", p.name)}
            >
              <strong>{t(`savings.preset_${p.name}`)}</strong>
              <span className="muted small">{presetText(t, p)}</span>
              <span className="muted small mono">
                {t("savings.presetFigures", { threshold: p.keep_threshold, turns: p.keep_last_n_turns, min: p.min_block_tokens })}
              </span>
            </button>
          ))}
        </div>
        <p className="muted small">{t("savings.overridesText")}</p>
        <div className="dec-form-grid">
          {PRESET_BOOLS.map(boolSelect)}
          {(["keep_threshold", "keep_last_n_turns", "min_block_tokens", "epoch_tokens", "floor_tokens"] as const).map((k) => numberField(k, presetValue(k)))}
        </div>
      </div>

      <div className="card">
        <div className="card-title">{t("savings.selector")}</div>
        <div className="dec-form-grid">
          <label className="field">
            <span>{t("savings.k_profile")}</span>
            <select className="select" value={draft.profile ?? ""} onChange={(e) => set("profile", e.target.value)}>
              <option value="">{t("savings.profile_auto")}</option>
              <option value="agent">{t("savings.profile_agent")}</option>
              <option value="chat">{t("savings.profile_chat")}</option>
            </select>
          </label>
          {numberField("goal_turns", eff.goal_turns)}
          {numberField("selector_timeout_ms", eff.selector_timeout_ms)}
        </div>
        <label className="field">
          <span>{t("savings.k_criteria")}</span>
          <textarea
            className="input sav-criteria"
            rows={4}
            value={draft.criteria ?? ""}
            placeholder={draft.profile === "chat" ? cfg.chat_criteria : cfg.default_criteria}
            onChange={(e) => set("criteria", e.target.value)}
          />
        </label>
        <p className="muted small">{t("savings.criteriaText")}</p>
      </div>

      <div className="card">
        <div className="card-title">{t("savings.scope")}</div>
        <div className="sav-scope">
          {SCOPE.map((k) => (
            <label className="dec-check" key={k}>
              <input type="checkbox" checked={!!draft[k]} onChange={(e) => set(k, e.target.checked ? true : undefined)} />
              <span>{t(`savings.k_${k}`)}</span>
            </label>
          ))}
        </div>
        <div className="dec-form-grid">
          {(["edit_tools", "read_tools"] as const).map((k) => (
            <ListField
              key={k}
              label={t(`savings.k_${k}`)}
              value={lists[k]}
              effective={eff[k]}
              onChange={(v) => patch((x) => ({ ...x, lists: { ...x.lists, [k]: v } }))}
            />
          ))}
        </div>
        <p className="muted small">
          {t("savings.pricesText", { date: cfg.prices_as_of })} {priceOverrides > 0 && t("savings.priceOverrides", { count: priceOverrides })}
        </p>
      </div>

      <div className="row">
        <SaveButton save={save} onClick={submit} />
        {done && (
          <span className="muted small" role="status">
            {t("savings.saved")}
          </span>
        )}
      </div>
    </>
  );
}

// A list of tool names typed as text; empty, it shows the list in effect (as much as fits).
function ListField({ label, value, effective, onChange }: { label: string; value: string; effective: string[]; onChange: (v: string) => void }) {
  const [ref, placeholder] = useFittingPlaceholder(listPlaceholders(effective));
  return (
    <label className="field dec-wide">
      <span>{label}</span>
      <input ref={ref} className="input mono" value={value} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}
