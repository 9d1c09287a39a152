import { describe, expect, it } from "vitest";
import { detectLocale, loadTexts, makeTranslator } from "./index";
import en from "./en";

describe("choosing the language", () => {
  it.each([
    [null, ["pt-PT", "en"], "pt-BR"],
    [null, ["es-MX"], "es"],
    [null, ["fr", "en-GB"], "en"],
    [null, ["fr", "de"], "en"],
    [null, [], "en"],
    ["fr", ["es"], "es"],
    ["pt-BR", ["en"], "pt-BR"],
    ["es", [], "es"],
  ])("stored %s, browser %j gives %s", (stored, langs, want) => {
    expect(detectLocale(stored, langs)).toBe(want);
  });
});

describe("texts", () => {
  it("fall back to English for a missing key", async () => {
    const tr = makeTranslator("es", await loadTexts("es"));
    expect(tr.t("nav.traffic")).toBe("Tráfico");
    const partial = makeTranslator("es", { nav: { traffic: "Tráfico" } });
    expect(partial.t("keys.requireKeys")).toBe(en.keys!.requireKeys);
    expect(tr.t("no.such")).toBe("no.such");
  });
  it("fill placeholders and keep unknown ones", () => {
    const tr = makeTranslator("en", en);
    expect(tr.t("shell.openaiDefault", { name: "groq" })).toBe("OpenAI calls: groq");
    expect(tr.t("shell.openaiDefault")).toBe("OpenAI calls: {name}");
  });
  it("choose plural forms by the language's rules, with an optional zero", async () => {
    const en1 = makeTranslator("en", en);
    expect(en1.t("overview.requestCount", { count: 0 })).toBe("no requests");
    expect(en1.t("overview.requestCount", { count: 1 })).toBe("1 request");
    expect(en1.t("overview.requestCount", { count: 1234 })).toBe("1,234 requests");
    // Without a zero form, zero takes the rule's form: "other" in English and Spanish.
    expect(en1.t("traffic.newWhilePaused", { count: 0 })).toBe("0 new requests");
    const pt = makeTranslator("pt-BR", await loadTexts("pt-BR"));
    expect(pt.t("traffic.newWhilePaused", { count: 0 })).toBe("0 requisição nova");
    expect(pt.t("traffic.newWhilePaused", { count: 2 })).toBe("2 requisições novas");
    expect(pt.t("overview.requestCount", { count: 1000 })).toBe("1.000 requisições");
  });
  it("format numbers for the language", async () => {
    const es = makeTranslator("es", await loadTexts("es"));
    expect(es.pct(0.25)).toBe("25\u00a0%");
    expect(makeTranslator("en", en).compact(12300)).toBe("12.3K");
  });
});
