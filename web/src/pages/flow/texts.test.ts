import { describe, expect, it } from "vitest";
import en from "../../i18n/en/flow";
import es from "../../i18n/es/flow";
import pt from "../../i18n/pt-BR/flow";
import { makeTranslator } from "../../i18n";
import enAll from "../../i18n/en";
import esAll from "../../i18n/es";
import ptAll from "../../i18n/pt-BR";
import { tokensHint } from "./graph";

// Every flow text exists in every language, with plural forms where English has them.
describe("flow texts", () => {
  const shape = (g: Record<string, unknown>) =>
    Object.entries(g)
      .map(([k, v]) => `${k}:${typeof v}`)
      .sort();
  it.each([
    ["es", es],
    ["pt-BR", pt],
  ])("%s is complete", (_, texts) => {
    expect(shape(texts.flow)).toEqual(shape(en.flow));
  });
  it("keeps the placeholders of each English text", () => {
    const names = (v: unknown) => [...JSON.stringify(v).matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const [k, v] of Object.entries(en.flow)) {
      for (const other of [es.flow, pt.flow]) expect([k, ...new Set(names(other[k as keyof typeof other]))]).toEqual([k, ...new Set(names(v))]);
    }
  });

  // 47.5K tokens of which 38.8K were estimated: the billed part is its own figure.
  it.each([
    ["en", enAll, "8.7K billed by the upstream; 38.8K estimated from request bodies"],
    ["es", esAll, "8,7 mil facturados por el proveedor; 38,8 mil estimados a partir de los cuerpos de las solicitudes"],
    ["pt-BR", ptAll, "8,7 mil cobrados pelo provedor; 38,8 mil estimados a partir dos corpos das requisições"],
  ] as const)("%s: the tokens figure says how much was billed and how much estimated", (locale, texts, want) => {
    // Compact numbers keep a no-break space before the unit.
    expect(tokensHint(makeTranslator(locale, texts), 47_500, 38_800).replace(/\u00a0/g, " ")).toBe(want);
  });
  it("says billed or estimated alone when the figure is only one of them", () => {
    const tr = makeTranslator("en", enAll);
    expect(tokensHint(tr, 900, 0)).toBe("in and out, billed by the upstream");
    expect(tokensHint(tr, 900, 900)).toBe("estimated from the request bodies");
  });
});
