// The question, choices and branches of a decision rule.
import type { Branch, Rule, Target } from "../../apis/control";
import { Field, NumberInput } from "../../forms";
import { useT } from "../../i18n";
import { choiceLabels, questionType, renameChoice, withQuestionType, type QuestionType } from "./rules";

// `next` offers "next rule", which only the else target may be.
export function TargetPicker({
  value,
  routes,
  onChange,
  label,
  next,
}: {
  value: Target | undefined;
  routes: string[];
  onChange: (t: Target) => void;
  label: string;
  next?: boolean;
}) {
  const { t } = useT();
  const v = value ?? {};
  const sel = v.alias ? "alias:" + v.alias : v.route ? "route:" + v.route : v.next_rule ? "next" : "";
  return (
    <div className="row ctl-tight">
      <select
        className="select"
        aria-label={label}
        value={sel}
        onChange={(e) => {
          const s = e.target.value;
          if (s === "next") onChange({ next_rule: true });
          else if (s.startsWith("route:")) onChange({ route: s.slice(6), model: v.model });
          else if (s.startsWith("alias:")) onChange({ alias: s.slice(6) });
          else onChange({});
        }}
      >
        <option value="">{t("rules.chooseRoute")}</option>
        {(next || v.next_rule) && <option value="next">{t("rules.nextRule")}</option>}
        {v.alias && <option value={"alias:" + v.alias}>alias {v.alias}</option>}
        {v.route && !routes.includes(v.route) && <option value={"route:" + v.route}>{v.route}</option>}
        {routes.map((r) => (
          <option key={r} value={"route:" + r}>
            {r}
          </option>
        ))}
      </select>
      {v.route && (
        <input
          className="input mono"
          aria-label={t("rules.model")}
          placeholder={t("rules.modelOptional")}
          value={v.model ?? ""}
          onChange={(e) => onChange({ ...v, model: e.target.value || undefined })}
        />
      )}
    </div>
  );
}

const SCORE_OPS = [">=", "<=", "==", "between"];
const NOUL_OPS = [">=", "<"];

function BranchCondition({ rule, b, onChange }: { rule: Rule; b: Branch; onChange: (w: Branch["when"]) => void }) {
  const { t } = useT();
  const type = questionType(rule);
  if (type === "choice") {
    const labels = choiceLabels(rule);
    const value = b.when.equals ?? "";
    return (
      <select className="select" aria-label={t("rules.branchWhen")} value={value} onChange={(e) => onChange({ equals: e.target.value })}>
        {!labels.includes(value) && <option value={value}>{b.when.in ? b.when.in.join(" | ") : value || "—"}</option>}
        {labels.map((l) => (
          <option key={l} value={l}>
            = {l}
          </option>
        ))}
      </select>
    );
  }
  const ops = type === "score" ? SCORE_OPS : NOUL_OPS;
  const max = type === "score" ? Math.max(0, ((rule.question?.criteria as string[] | undefined)?.length ?? 1) - 1) : 1;
  const step = type === "score" ? 1 : 0.05;
  return (
    <div className="row ctl-tight ctl-cond">
      <select
        className="select"
        aria-label={t("rules.branchWhen")}
        value={b.when.op ?? ops[0]}
        onChange={(e) => onChange(e.target.value === "between" ? { op: "between", min: 0, max } : { op: e.target.value, value: b.when.value ?? 0 })}
      >
        {ops.map((o) => (
          <option key={o} value={o}>
            {o}
          </option>
        ))}
      </select>
      {b.when.op === "between" ? (
        <>
          <NumberInput label="min" value={b.when.min} min={0} max={max} step={step} onChange={(v) => onChange({ ...b.when, min: v })} />
          <NumberInput label="max" value={b.when.max} min={0} max={max} step={step} onChange={(v) => onChange({ ...b.when, max: v })} />
        </>
      ) : (
        <NumberInput label={t("rules.value")} value={b.when.value} min={0} max={max} step={step} onChange={(v) => onChange({ ...b.when, value: v })} />
      )}
    </div>
  );
}

export function DecisionFields({ rule, routes, onChange }: { rule: Rule; routes: string[]; onChange: (r: Rule) => void }) {
  const { t } = useT();
  const type = questionType(rule);
  const q = rule.question ?? { type, instructions: "" };
  const choices = !Array.isArray(q.criteria) && q.criteria ? q.criteria : {};
  const legend = Array.isArray(q.criteria) ? q.criteria : [];
  const branches = rule.branches ?? [];
  const setBranch = (i: number, p: Partial<Branch>) => onChange({ ...rule, branches: branches.map((x, j) => (j === i ? { ...x, ...p } : x)) });
  const setChoices = (c: Record<string, string>) => onChange({ ...rule, question: { ...q, criteria: c } });

  return (
    <>
      <div className="ctl-form">
        <Field label={t("rules.questionType")}>
          <select className="select" value={type} onChange={(e) => onChange(withQuestionType(rule, e.target.value as QuestionType))}>
            <option value="choice">{t("rules.q.choice")}</option>
            <option value="score">{t("rules.q.score")}</option>
            <option value="noul">{t("rules.q.noul")}</option>
          </select>
        </Field>
        <Field label={t("rules.instructions")} hint={t("rules.instructionsHint." + type)} wide>
          <textarea
            className="input ctl-textarea"
            value={q.instructions}
            onChange={(e) => onChange({ ...rule, question: { ...q, instructions: e.target.value } })}
          />
        </Field>
      </div>
      {type === "choice" && (
        <div className="ctl-field wide">
          <span className="ctl-label">{t("rules.choices")}</span>
          {Object.entries(choices).map(([label, text], i) => (
            <div className="row ctl-tight" key={i}>
              <input
                className="input mono ctl-label-input"
                aria-label={t("rules.choiceLabel")}
                value={label}
                onChange={(e) => e.target.value && onChange(renameChoice(rule, label, e.target.value))}
              />
              <input
                className="input"
                aria-label={t("rules.choiceText")}
                placeholder={t("rules.choiceText")}
                value={text}
                onChange={(e) => setChoices({ ...choices, [label]: e.target.value })}
              />
              <button
                className="btn small"
                aria-label={t("rules.remove")}
                onClick={() => {
                  const c = { ...choices };
                  delete c[label];
                  setChoices(c);
                }}
              >
                ✕
              </button>
            </div>
          ))}
          <div>
            <button
              className="btn small"
              onClick={() => {
                let n = Object.keys(choices).length + 1;
                while (`label${n}` in choices) n++;
                setChoices({ ...choices, [`label${n}`]: "" });
              }}
            >
              {t("rules.addChoice")}
            </button>
          </div>
        </div>
      )}
      {type === "score" && (
        <Field label={t("rules.legend")} hint={t("rules.legendHint")} wide>
          <textarea
            className="input ctl-textarea"
            value={legend.join("\n")}
            onChange={(e) => onChange({ ...rule, question: { ...q, criteria: e.target.value.split("\n") } })}
            onBlur={() => onChange({ ...rule, question: { ...q, criteria: legend.map((s) => s.trim()).filter(Boolean) } })}
          />
        </Field>
      )}
      <div className="ctl-field wide ctl-branches">
        <span className="ctl-label">{t("rules.branches")}</span>
        {branches.map((b, i) => (
          <div className="row ctl-tight ctl-branch" key={i}>
            <input
              className="input ctl-label-input"
              aria-label={t("rules.branchLabel")}
              placeholder={t("rules.branchLabel")}
              value={b.label ?? ""}
              onChange={(e) => setBranch(i, { label: e.target.value || undefined })}
            />
            <BranchCondition rule={rule} b={b} onChange={(when) => setBranch(i, { when })} />
            <span className="muted">→</span>
            <TargetPicker
              label={t("rules.branchTarget", { label: b.label ?? String(i + 1) })}
              value={b.then}
              routes={routes}
              onChange={(then) => setBranch(i, { then })}
            />
            <button className="btn small" aria-label={t("rules.remove")} onClick={() => onChange({ ...rule, branches: branches.filter((_, j) => j !== i) })}>
              ✕
            </button>
          </div>
        ))}
        <div className="row ctl-tight ctl-branch">
          <span className="badge warn">{t("rules.else")}</span>
          <TargetPicker next label={t("rules.else")} value={rule.else} routes={routes} onChange={(e) => onChange({ ...rule, else: e })} />
        </div>
        <div>
          <button
            className="btn small"
            onClick={() => {
              const when: Branch["when"] =
                type === "choice" ? { equals: choiceLabels(rule)[0] ?? "" } : type === "score" ? { op: ">=", value: 0 } : { op: ">=", value: 0.5 };
              onChange({ ...rule, branches: [...branches, { when, then: {} }] });
            }}
          >
            {t("rules.addBranch")}
          </button>
        </div>
      </div>
    </>
  );
}
