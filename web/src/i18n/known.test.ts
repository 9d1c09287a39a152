import { describe, expect, it } from "vitest";
import { clientName, knownAny, knownText, routeReason, scopeName, templateText } from "./known";
import { makeTranslator, loadTexts } from "./index";
import en from "./en";

describe("the gateway's fixed texts", () => {
  it("are translated when they arrive as the gateway words them, and kept as they came otherwise", async () => {
    const { t } = makeTranslator("es", await loadTexts("es"));
    expect(clientName(t, { id: "unknown", name: "Unknown client" })).toBe("Cliente desconocido");
    expect(clientName(t, { id: "claude-code", name: "Claude Code" })).toBe("Claude Code");
    expect(clientName(t, undefined)).toBe("—");
    expect(knownText(t, "unknownClient", "Unknown Client!")).toBe("Unknown Client!");
    expect(routeReason(t, "no rule matched: active route")).toBe("ninguna regla coincidió: ruta activa");
    expect(routeReason(t, "no rule matched: active route; fallback from mock to backup")).toBe(
      "ninguna regla coincidió: ruta activa; respaldo de mock a backup",
    );
    expect(routeReason(t, "sticky: conversation started on 'fast:haiku' (rule 'cheap')")).toBe("fija: la conversación empezó en 'fast:haiku' (regla 'cheap')");
    // A rule's own wording names the user's headers and values: left alone.
    expect(routeReason(t, "rule 'x' matched: header x-team = a")).toBe("rule 'x' matched: header x-team = a");
  });

  it("translate a rule template by its id only while its English text is the known one", async () => {
    const { t } = makeTranslator("pt-BR", await loadTexts("pt-BR"));
    expect(templateText(t, "complexity", "title", "Route by complexity")).toBe("Rotear por complexidade");
    expect(templateText(t, "complexity", "title", "Route by complexity (v2)")).toBe("Route by complexity (v2)");
    expect(templateText(t, "brand-new", "title", "Something new")).toBe("Something new");
  });

  it("in English are the gateway's own words", () => {
    const { t } = makeTranslator("en", en);
    expect(routeReason(t, "no rule matched: active route")).toBe("no rule matched: active route");
    expect(clientName(t, { id: "unknown", name: "Unknown client" })).toBe("Unknown client");
  });
});

describe("agent card texts", () => {
  it("translate labels, notes and changes the gateway words the same way always", async () => {
    const { t } = makeTranslator("es", await loadTexts("es"));
    expect(knownAny(t, "agent.label.", "Subscription login")).toBe("Sesión de suscripción");
    expect(scopeName(t, "project-local")).toBe("proyecto (local)");
    expect(scopeName(t, "enterprise")).toBe("enterprise");
    // A note that names a file or a URL of the user's is not one of the fixed ones.
    const composed = "/home/me/.codex/config.toml cannot be parsed; setup will refuse to touch it";
    expect(knownAny(t, "agent.note.", composed)).toBe(composed);
    // The prefix keeps a label from being read as a note.
    expect(knownAny(t, "agent.note.", "Subscription login")).toBe("Subscription login");
  });
});

// The English texts here are the gateway's own words: if the gateway rewords one, its translation
// would silently stop applying, so each must still be in the gateway's sources.
describe("the known English texts", () => {
  // Node's own modules, without typings for them in this project.
  type FS = { readdirSync(p: string): string[]; readFileSync(p: string, enc: "utf8"): string };
  const fs = (globalThis as unknown as { process: { getBuiltinModule(n: string): unknown } }).process.getBuiltinModule("node:fs") as FS;
  const root = new URL("../../../", import.meta.url).pathname;
  const sources = ["src/setup/", "src/router/", "src/clients/"].flatMap((d) =>
    fs
      .readdirSync(root + d)
      .filter((f) => f.endsWith(".cc") && !f.endsWith("_test.cc"))
      .map((f) => fs.readFileSync(root + d + f, "utf8")),
  );
  it("reads the gateway's sources", () => expect(sources.length).toBeGreaterThan(5));
  // C++ string literals with adjacent ones joined and the named constants they add put in.
  const literals = sources.flatMap((src: string) => {
    const consts = new Map([...src.matchAll(/constexpr std::string_view (k\w+) =\s*"((?:[^"\\]|\\.)*)";/g)].map((m) => [m[1]!, m[2]!]));
    const inlined = src.replace(/std::string\((k\w+)\)/g, (m, k: string) => (consts.has(k) ? `"${consts.get(k)}"` : m));
    const joined = inlined.replace(/"\s*\+?\s*"/g, "");
    return [...joined.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]!.replace(/\\"/g, '"').replace(/\\\\/g, "\\"));
  });
  const fixed = Object.entries(en.known ?? {}).filter(([k]) => !k.startsWith("scope.") && !["sticky", "stickyRule", "fallback"].includes(k));
  it.each(fixed)("known.%s is in the gateway's sources", (_k, text) => {
    expect(literals.some((l) => l.includes(text as string))).toBe(true);
  });
});
