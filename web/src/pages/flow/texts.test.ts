import { describe, expect, it } from "vitest";
import en from "../../i18n/en/flow";
import es from "../../i18n/es/flow";
import pt from "../../i18n/pt-BR/flow";

// Every flow text exists in every language, with plural forms where English has them.
describe("flow texts", () => {
  const shape = (g: Record<string, unknown>) => Object.entries(g).map(([k, v]) => `${k}:${typeof v}`).sort();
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
});
