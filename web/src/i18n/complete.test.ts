import { describe, expect, it } from "vitest";
import en, { type Plural, type Texts } from "./en";
import { loadTexts } from "./index";

// The groups whose translations are complete; a missing key or placeholder there is a slip.
const GROUPS = ["shell", "login", "overview", "traffic", "inspector", "keys", "agents", "recall", "apps", "connect"];

function holes(s: string | Plural): string[] {
  const all = typeof s === "string" ? s : Object.values(s).join(" ");
  return [...new Set(all.match(/\{\w+\}/g) ?? [])].sort();
}

describe.each(["es", "pt-BR"] as const)("%s texts", (locale) => {
  it.each(GROUPS)("group %s has every English key with the same placeholders", async (group) => {
    const texts: Texts = await loadTexts(locale);
    const problems: string[] = [];
    for (const [key, value] of Object.entries(en[group] ?? {})) {
      const got = texts[group]?.[key];
      if (got === undefined) problems.push(`missing ${group}.${key}`);
      else if (holes(got).join() !== holes(value).join()) problems.push(`${group}.${key}: ${holes(got)} vs ${holes(value)}`);
      else if (typeof got !== typeof value) problems.push(`${group}.${key}: plural in one language only`);
    }
    expect(problems).toEqual([]);
  });
});
