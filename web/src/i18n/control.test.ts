import { describe, expect, it } from "vitest";
import en from "./en/control";
import es from "./es/control";
import pt from "./pt-BR/control";
import enFlow from "./en/flow";
import esFlow from "./es/flow";
import ptFlow from "./pt-BR/flow";

// Every page text of the routes, routing and settings pages exists in all three languages,
// with the same placeholders and, for counts, plural forms.
describe("control texts", () => {
  const holes = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  for (const [name, other] of [
    ["es", es],
    ["pt-BR", pt],
  ] as const) {
    it(`${name} is complete`, () => {
      const o = other as Record<string, Record<string, unknown>>;
      for (const [group, keys] of Object.entries(en)) {
        for (const [k, v] of Object.entries(keys)) {
          const got = o[group]?.[k];
          expect(got, `${group}.${k}`).toBeDefined();
          if (typeof v === "string") {
            expect(typeof got, `${group}.${k}`).toBe("string");
            expect(holes(got as string), `${group}.${k}`).toEqual(holes(v));
          } else {
            expect(typeof got, `${group}.${k}`).toBe("object");
            expect(holes((got as { other: string }).other), `${group}.${k}`).toEqual(holes(v.other));
          }
        }
        expect(Object.keys(o[group] ?? {}).sort(), group).toEqual(Object.keys(keys).sort());
      }
    });
  }

  // The background switch lets a background request leave its conversation's pin and go by the
  // rules (decision rules never run for background requests): both of its labels say so.
  it.each([
    ["en", en, enFlow, /pin/, /skip/],
    ["es", es, esFlow, /fijación/, /omiten|saltan/],
    ["pt-BR", pt, ptFlow, /fixação/, /pulam|ignoram as regras/],
  ] as const)("%s: the background switch is named for the pin it lets go", (_, control, flow, pin, wrong) => {
    for (const label of [control.rules.backgroundBypass, flow.flow["f.backgroundBypass"]]) {
      expect(label).toMatch(pin);
      expect(label).not.toMatch(wrong);
    }
  });
});
