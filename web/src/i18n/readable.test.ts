import { describe, expect, it } from "vitest";
import en from "./en/readable";
import es from "./es/readable";
import pt from "./pt-BR/readable";
import { makeTranslator } from "./index";
import enAll from "./en";
import esAll from "./es";
import ptAll from "./pt-BR";

// The traffic pages' failure, pruning and folding texts and the gateway's translated fixed texts:
// every key in all three languages, the same placeholders, plural forms where English has them.
describe("readable texts", () => {
  const holes = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  for (const [name, other] of [
    ["es", es],
    ["pt-BR", pt],
  ] as const) {
    it(`${name} has exactly the English keys`, () => {
      const o = other as Record<string, Record<string, unknown>>;
      for (const [group, keys] of Object.entries(en)) {
        expect(Object.keys(o[group] ?? {}).sort(), group).toEqual(Object.keys(keys).sort());
        for (const [k, v] of Object.entries(keys)) {
          const got = o[group]![k];
          if (typeof v === "string") {
            expect(typeof got, `${group}.${k}`).toBe("string");
            expect(holes(got as string), `${group}.${k}`).toEqual(holes(v));
          } else {
            expect(typeof got, `${group}.${k}`).toBe("object");
            for (const form of Object.keys(v))
              expect(holes((got as Record<string, string>)[form] ?? ""), `${group}.${k}.${form}`).toEqual(holes((v as Record<string, string>)[form]!));
          }
        }
      }
    });
  }

  it.each([
    ["en", enAll, 1, "1 block dropped", "would drop 1 block"],
    ["en", enAll, 3, "3 blocks dropped", "would drop 3 blocks"],
    ["es", esAll, 1, "1 bloque descartado", "descartaría 1 bloque"],
    ["es", esAll, 2, "2 bloques descartados", "descartaría 2 bloques"],
    ["pt-BR", ptAll, 1, "1 bloco descartado", "descartaria 1 bloco"],
    ["pt-BR", ptAll, 5, "5 blocos descartados", "descartaria 5 blocos"],
  ] as const)("%s: %i block(s) are counted in the right form", (locale, texts, count, dropped, would) => {
    const tr = makeTranslator(locale, texts);
    expect(tr.t("prunewords.dropped", { count })).toBe(dropped);
    expect(tr.t("prunewords.wouldDrop", { count })).toBe(would);
  });
});
