import { describe, expect, it } from "vitest";
import enDecisions from "../../i18n/en/decisions";
import esDecisions from "../../i18n/es/decisions";
import ptDecisions from "../../i18n/pt-BR/decisions";
import enSavings from "../../i18n/en/savings";
import esSavings from "../../i18n/es/savings";
import ptSavings from "../../i18n/pt-BR/savings";
import { makeTranslator } from "../../i18n";
import en from "../../i18n/en";
import es from "../../i18n/es";
import pt from "../../i18n/pt-BR";

const placeholders = (v: unknown) => [...JSON.stringify(v).matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("decisions and savings texts", () => {
  const groups = [
    ["decisions", enDecisions.decisions, esDecisions.decisions, ptDecisions.decisions],
    ["savings", enSavings.savings, esSavings.savings, ptSavings.savings],
  ] as const;
  it.each(groups)("%s: every language has every key, with the same placeholders and plural shape", (_, base, ...others) => {
    for (const other of others) {
      expect(Object.keys(other).sort()).toEqual(Object.keys(base).sort());
      for (const [k, v] of Object.entries(base)) {
        const o = (other as Record<string, unknown>)[k];
        expect(typeof o, k).toBe(typeof v);
        expect(new Set(placeholders(o)), k).toEqual(new Set(placeholders(v)));
      }
    }
  });
  it("are reachable through each language's table, sub-page tabs included", () => {
    for (const [texts, locale] of [
      [es, "es"],
      [pt, "pt-BR"],
    ] as const) {
      const tr = makeTranslator(locale, texts);
      for (const k of ["sub.decisions.parity", "sub.savings.settings", "decisions.auditTitle", "savings.title"]) {
        expect(tr.t(k), `${locale} ${k}`).not.toBe(makeTranslator("en", en).t(k));
      }
    }
  });
});
