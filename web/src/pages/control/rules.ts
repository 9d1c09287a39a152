// Editing the ordered rule list: pure functions over plain rule values, so the page only
// keeps state and draws.
import type { Rule, RuleTemplate, RuleWhen, Target } from "../../apis/control";

export type RuleKind = "match" | "auto" | "decision";

export function ruleKind(r: Rule): RuleKind {
  return r.kind === "auto" || r.kind === "decision" ? r.kind : "match";
}

// Moves the rule at `from` to `to` (clamped); the others keep their order.
export function moveRule<T>(list: readonly T[], from: number, to: number): T[] {
  const out = [...list];
  if (from < 0 || from >= out.length) return out;
  const dest = Math.max(0, Math.min(out.length - 1, to));
  const [item] = out.splice(from, 1);
  out.splice(dest, 0, item);
  return out;
}

export function removeRule<T>(list: readonly T[], i: number): T[] {
  return list.filter((_, j) => j !== i);
}

// Puts `rule` at index `i`, or appends it when i is outside the list.
export function putRule<T>(list: readonly T[], i: number, rule: T): T[] {
  if (i < 0 || i >= list.length) return [...list, rule];
  const out = [...list];
  out[i] = rule;
  return out;
}

// `base`, or `base 2`, `base 3`… whichever no other rule has.
export function uniqueName(list: readonly Rule[], base: string, skip = -1): string {
  const taken = new Set(list.filter((_, i) => i !== skip).map((r) => r.name));
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base} ${n}`)) return `${base} ${n}`;
}

export function newRule(kind: RuleKind, list: readonly Rule[], routes: readonly string[]): Rule {
  const first = routes[0] ?? "";
  if (kind === "auto") {
    return { name: uniqueName(list, "auto"), enabled: true, kind: "auto", candidates: routes.slice(0, 2), when: {}, timeout_ms: 2000 };
  }
  if (kind === "decision") {
    return {
      name: uniqueName(list, "decision"),
      enabled: true,
      kind: "decision",
      when: {},
      timeout_ms: 2000,
      backend: "economy",
      question: { type: "choice", instructions: "", criteria: { yes: "", no: "" } },
      inputs: { facts: ["latest_user_text"] },
      // Only the else target may pass on to the next rule.
      branches: [{ label: "yes", when: { equals: "yes" }, then: { route: first } }],
      else: { next_rule: true },
    };
  }
  return { name: uniqueName(list, "rule"), enabled: true, route: first, when: {} };
}

// A template's rule with its slots filled: slot branch -1 is the rule's else target. Slots
// left without a route keep what the template has.
export function fromTemplate(t: RuleTemplate, targets: Record<number, string>, list: readonly Rule[]): Rule {
  const rule: Rule = structuredClone(t.rule);
  rule.name = uniqueName(list, rule.name);
  for (const slot of t.slots) {
    const route = targets[slot.branch]?.trim();
    if (!route) continue;
    const target: Target = route.includes(":") ? splitTarget(route) : { route };
    if (slot.branch < 0) rule.else = target;
    else if (rule.branches?.[slot.branch]) rule.branches[slot.branch] = { ...rule.branches[slot.branch], then: target };
  }
  return rule;
}

// "route:model" → {route, model}; the model may itself hold colons.
export function splitTarget(s: string): Target {
  const i = s.indexOf(":");
  if (i < 0) return { route: s.trim() };
  const route = s.slice(0, i).trim();
  const model = s.slice(i + 1).trim();
  return model ? { route, model } : { route };
}

export function targetText(t: Target | undefined): string {
  if (!t) return "";
  if (t.alias) return `alias ${t.alias}`;
  if (t.route) return t.model ? `${t.route}:${t.model}` : t.route;
  return t.next_rule ? "next rule" : "";
}

// Where a rule can send a request, for the list: its route, candidates or branch targets.
export function ruleTargets(r: Rule): string[] {
  const k = ruleKind(r);
  if (k === "match") return r.route ? [r.route] : [];
  if (k === "auto") return r.candidates ?? [];
  const out: string[] = [];
  for (const b of r.branches ?? []) {
    const t = targetText(b.then);
    if (t && !out.includes(t)) out.push(t);
  }
  const e = targetText(r.else);
  if (e && !out.includes(e)) out.push(e);
  return out;
}

// The conditions of a rule as short texts ("model ~ sonnet", "tools", "no images"…).
export function conditionTexts(w: RuleWhen): string[] {
  const out: string[] = [];
  if (w.model) out.push(`model ~ ${w.model}`);
  if (w.protocol) out.push(w.protocol);
  if (w.min_context_tokens) out.push(`≥ ${w.min_context_tokens} tokens`);
  if (w.max_context_tokens) out.push(`≤ ${w.max_context_tokens} tokens`);
  if (w.max_tokens_lte) out.push(`max_tokens ≤ ${w.max_tokens_lte}`);
  for (const k of ["has_tools", "has_images", "has_thinking", "background"] as const) {
    const v = w[k];
    if (v !== undefined) out.push((v ? "" : "!") + k.replace(/^has_/, ""));
  }
  for (const h of w.headers ?? []) out.push(`${h.name}${h.equals !== undefined ? ` = ${h.equals}` : h.contains !== undefined ? ` ∋ ${h.contains}` : ""}`);
  if (w.conversation) out.push(`conversation: ${w.conversation}`);
  return out;
}

// Drops the empty members of a condition so the stored rule stays as small as it was.
export function cleanWhen(w: RuleWhen): RuleWhen {
  const out: RuleWhen = {};
  for (const [k, v] of Object.entries(w) as [keyof RuleWhen, unknown][]) {
    if (v === undefined || v === "" || v === 0 || v === null) continue;
    if (Array.isArray(v) && v.length === 0) continue;
    (out as Record<string, unknown>)[k] = v;
  }
  return out;
}

// A tri-state condition (any / yes / no) for a select.
export function triValue(v: boolean | undefined): "" | "yes" | "no" {
  return v === undefined ? "" : v ? "yes" : "no";
}
export function triParse(s: string): boolean | undefined {
  return s === "yes" ? true : s === "no" ? false : undefined;
}

// Reads a rule typed as JSON; the error text names what is wrong.
export function parseRuleJSON(text: string): { rule?: Rule; error?: string } {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch (e) {
    return { error: (e as Error).message };
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) return { error: "a rule is a JSON object" };
  const r = v as Rule;
  if (typeof r.name !== "string") return { error: "name must be a string" };
  if (r.when === undefined) r.when = {};
  if (r.enabled === undefined) r.enabled = false;
  return { rule: r };
}

export type QuestionType = "choice" | "score" | "noul";

export function questionType(r: Rule): QuestionType {
  const t = r.question?.type;
  return t === "score" || t === "noul" ? t : "choice";
}

export function choiceLabels(r: Rule): string[] {
  const c = r.question?.criteria;
  return c && !Array.isArray(c) ? Object.keys(c) : [];
}

// A decision rule switched to another kind of question: the criteria and branch conditions
// start over in that kind's form, the branches' targets stay.
export function withQuestionType(r: Rule, type: QuestionType): Rule {
  if (questionType(r) === type && r.question) return r;
  const instructions = r.question?.instructions ?? "";
  const thens = (r.branches ?? []).map((b) => b.then);
  const then = (i: number): Target => thens[i] ?? {};
  if (type === "choice") {
    return {
      ...r,
      question: { type, instructions, criteria: { yes: "", no: "" } },
      branches: [
        { label: "yes", when: { equals: "yes" }, then: then(0) },
        { label: "no", when: { equals: "no" }, then: then(1) },
      ],
    };
  }
  if (type === "score") {
    return {
      ...r,
      question: { type, instructions, criteria: ["low", "high"] },
      branches: [
        { label: "high", when: { op: ">=", value: 1 }, then: then(0) },
        { label: "low", when: { op: "<=", value: 0 }, then: then(1) },
      ],
    };
  }
  const { criteria: _c, ...q } = r.question ?? { type, instructions };
  return {
    ...r,
    question: { ...q, type, instructions },
    branches: [
      { label: "yes", when: { op: ">=", value: 0.5 }, then: then(0) },
      { label: "no", when: { op: "<", value: 0.5 }, then: then(1) },
    ],
  };
}

// Renames a choice label everywhere it is used: the criteria and the branch conditions.
export function renameChoice(r: Rule, from: string, to: string): Rule {
  const c = r.question?.criteria;
  if (!r.question || !c || Array.isArray(c) || from === to || to in c) return r;
  const criteria: Record<string, string> = {};
  for (const [k, v] of Object.entries(c)) criteria[k === from ? to : k] = v;
  const branches = (r.branches ?? []).map((b) => ({
    ...b,
    label: b.label === from ? to : b.label,
    when: {
      ...b.when,
      ...(b.when.equals === from ? { equals: to } : {}),
      ...(b.when.in ? { in: b.when.in.map((x) => (x === from ? to : x)) } : {}),
    },
  }));
  return { ...r, question: { ...r.question, criteria }, branches };
}
