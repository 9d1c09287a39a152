import { describe, expect, it } from "vitest";
import type { Rule, RuleTemplate } from "../../apis/control";
import {
  choiceLabels,
  cleanWhen,
  conditionTexts,
  fromTemplate,
  moveRule,
  newRule,
  parseRuleJSON,
  putRule,
  removeRule,
  renameChoice,
  ruleTargets,
  splitTarget,
  uniqueName,
  withQuestionType,
} from "./rules";

const r = (name: string, extra: Partial<Rule> = {}): Rule => ({ name, enabled: true, route: "a", when: {}, ...extra });
const names = (l: Rule[]) => l.map((x) => x.name);

describe("rule list editing", () => {
  const list = [r("one"), r("two"), r("three")];

  it.each([
    [0, 1, ["two", "one", "three"]],
    [2, 0, ["three", "one", "two"]],
    [0, -1, ["one", "two", "three"]],
    [2, 5, ["one", "two", "three"]],
    [1, 2, ["one", "three", "two"]],
    [7, 0, ["one", "two", "three"]],
  ])("moves %i to %i", (from, to, want) => {
    expect(names(moveRule(list, from, to))).toEqual(want);
    expect(names(list)).toEqual(["one", "two", "three"]); // never in place
  });

  it("removes, replaces and appends", () => {
    expect(names(removeRule(list, 1))).toEqual(["one", "three"]);
    expect(names(putRule(list, 1, r("TWO")))).toEqual(["one", "TWO", "three"]);
    expect(names(putRule(list, -1, r("four")))).toEqual(["one", "two", "three", "four"]);
  });

  it("names new rules so they do not clash", () => {
    expect(uniqueName(list, "rule")).toBe("rule");
    expect(uniqueName([r("rule"), r("rule 2")], "rule")).toBe("rule 3");
    expect(uniqueName([r("rule")], "rule", 0)).toBe("rule"); // the rule being edited does not count
    expect(newRule("match", [r("rule")], ["fast", "smart"])).toMatchObject({ name: "rule 2", route: "fast", enabled: true });
    expect(newRule("auto", [], ["fast", "smart", "local"]).candidates).toEqual(["fast", "smart"]);
    const d = newRule("decision", [], ["fast"]);
    expect(d.kind).toBe("decision");
    expect(ruleTargets(d)).toEqual(["fast", "next rule"]);
  });

  it("fills a template's slots, the else slot included", () => {
    const t: RuleTemplate = {
      id: "sensitive-local",
      title: "",
      description: "",
      rule: {
        name: "sensitive data",
        enabled: true,
        kind: "decision",
        when: {},
        branches: [
          { label: "sensitive", when: { op: ">=", value: 0.7 }, then: {} },
          { label: "not sensitive", when: { op: "<", value: 0.7 }, then: {} },
        ],
        else: {},
      },
      slots: [
        { branch: 0, label: "sensitive", hint: "" },
        { branch: 1, label: "not sensitive", hint: "" },
        { branch: -1, label: "else", hint: "" },
      ],
    };
    const got = fromTemplate(t, { 0: "local", 1: "openrouter:anthropic/claude:beta", [-1]: "local" }, [r("sensitive data")]);
    expect(got.name).toBe("sensitive data 2");
    expect(got.branches?.map((b) => b.then)).toEqual([{ route: "local" }, { route: "openrouter", model: "anthropic/claude:beta" }]);
    expect(got.else).toEqual({ route: "local" });
    expect(t.rule.branches?.[0].then).toEqual({}); // the template itself stays as it was
  });

  it("splits route:model at the first colon", () => {
    expect(splitTarget("r")).toEqual({ route: "r" });
    expect(splitTarget("r:m:x")).toEqual({ route: "r", model: "m:x" });
    expect(splitTarget("r:")).toEqual({ route: "r" });
  });

  it("drops empty conditions and describes the rest", () => {
    expect(cleanWhen({ model: "", protocol: "openai", min_context_tokens: 0, has_tools: false, headers: [], background: undefined })).toEqual({
      protocol: "openai",
      has_tools: false,
    });
    expect(conditionTexts({ model: "sonnet", has_tools: true, has_images: false, max_context_tokens: 1000 })).toEqual([
      "model ~ sonnet",
      "≤ 1000 tokens",
      "tools",
      "!images",
    ]);
  });

  it.each([
    ['{"name":"x","route":"a"}', { rule: { name: "x", route: "a", when: {}, enabled: false } }],
    ["[1]", { error: "a rule is a JSON object" }],
    ['{"route":"a"}', { error: "name must be a string" }],
  ])("reads typed JSON %s", (text, want) => {
    expect(parseRuleJSON(text)).toEqual(want);
  });

  it("reports a JSON syntax error", () => {
    expect(parseRuleJSON("{").error).toBeTruthy();
  });
});

describe("decision questions", () => {
  const base: Rule = {
    name: "d",
    enabled: true,
    kind: "decision",
    when: {},
    question: { type: "choice", instructions: "What is it?", criteria: { code: "source code", chat: "talk" } },
    branches: [
      { label: "code", when: { equals: "code" }, then: { route: "strong" } },
      { label: "other", when: { in: ["chat", "code"] }, then: { route: "cheap" } },
    ],
  };

  it("switches the question kind, keeping the instructions and the targets", () => {
    const s = withQuestionType(base, "score");
    expect(s.question).toEqual({ type: "score", instructions: "What is it?", criteria: ["low", "high"] });
    expect(s.branches?.map((b) => [b.when, b.then])).toEqual([
      [{ op: ">=", value: 1 }, { route: "strong" }],
      [{ op: "<=", value: 0 }, { route: "cheap" }],
    ]);
    const n = withQuestionType(s, "noul");
    expect(n.question).toEqual({ type: "noul", instructions: "What is it?" });
    expect(n.branches?.map((b) => b.when.op)).toEqual([">=", "<"]);
    expect(withQuestionType(base, "choice")).toBe(base);
  });

  it("renames a choice label in the criteria and every branch", () => {
    const r = renameChoice(base, "code", "coding");
    expect(choiceLabels(r)).toEqual(["coding", "chat"]);
    expect(r.branches?.map((b) => [b.label, b.when])).toEqual([
      ["coding", { equals: "coding" }],
      ["other", { in: ["chat", "coding"] }],
    ]);
    expect(renameChoice(base, "code", "chat")).toBe(base); // a label already taken is refused
  });
});
