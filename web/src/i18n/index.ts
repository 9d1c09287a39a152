import { createContext, useContext } from "react";
import en, { type Plural, type Texts } from "./en";
import { getPref, setPref } from "../prefs";
import { formatBytes, formatUsd } from "../format";

export type Locale = "en" | "es" | "pt-BR";
export const LOCALES: Locale[] = ["en", "es", "pt-BR"];

// The stored choice when it is one of ours, else the first browser language we speak.
export function detectLocale(stored: string | null, languages: readonly string[]): Locale {
  if (stored && (LOCALES as string[]).includes(stored)) return stored as Locale;
  for (const l of languages) {
    const s = l.toLowerCase();
    if (s.startsWith("pt")) return "pt-BR";
    if (s.startsWith("es")) return "es";
    if (s.startsWith("en")) return "en";
  }
  return "en";
}

const loaded: Partial<Record<Locale, Texts>> = { en };

export async function loadTexts(locale: Locale): Promise<Texts> {
  const have = loaded[locale];
  if (have) return have;
  const mod = locale === "es" ? await import("./es") : await import("./pt-BR");
  loaded[locale] = mod.default;
  return mod.default;
}

function lookup(texts: Texts | undefined, key: string): string | Plural | undefined {
  const dot = key.indexOf(".");
  if (!texts || dot < 0) return undefined;
  return texts[key.slice(0, dot)]?.[key.slice(dot + 1)];
}

function fill(s: string, vars?: Record<string, string | number>, fmt?: (n: number) => string): string {
  if (!vars) return s;
  return s.replace(/\{(\w+)\}/g, (m, name: string) => {
    const v = vars[name];
    if (v === undefined) return m;
    return typeof v === "number" && fmt ? fmt(v) : String(v);
  });
}

export interface Translator {
  locale: Locale;
  t: (key: string, vars?: Record<string, string | number>) => string;
  num: (n: number) => string;
  compact: (n: number) => string;
  pct: (n: number) => string;
  // An estimated cost in US dollars, in the one format every page uses.
  usd: (n: number) => string;
  // A size in bytes, written as the gateway writes sizes ("301.2 KB").
  bytes: (n: number) => string;
}

export function makeTranslator(locale: Locale, texts: Texts): Translator {
  const rules = new Intl.PluralRules(locale);
  const nf = new Intl.NumberFormat(locale);
  const cf = new Intl.NumberFormat(locale, { notation: "compact", maximumFractionDigits: 1 });
  const pf = new Intl.NumberFormat(locale, { style: "percent", maximumFractionDigits: 1 });
  const num = (n: number) => nf.format(n);
  const t = (key: string, vars?: Record<string, string | number>) => {
    let v = lookup(texts, key);
    // A plural entry missing in this language falls back as a whole, never one form at a time.
    if (v === undefined) v = lookup(en, key);
    if (v === undefined) return key;
    if (typeof v === "string") return fill(v, vars, num);
    const count = typeof vars?.count === "number" ? vars.count : 0;
    const form = count === 0 && v.zero !== undefined ? v.zero : (v[rules.select(count) as keyof Plural] ?? v.other);
    return fill(form, vars, num);
  };
  return { locale, t, num, compact: (n) => cf.format(n), pct: (n) => pf.format(n), usd: (n) => formatUsd(n, locale), bytes: (n) => formatBytes(n, locale) };
}

export function initialLocale(): Locale {
  return detectLocale(getPref("zuvo.locale"), typeof navigator !== "undefined" ? (navigator.languages ?? [navigator.language]) : []);
}

export function storeLocale(l: Locale): void {
  setPref("zuvo.locale", l);
}

export const I18nContext = createContext<{ tr: Translator; setLocale: (l: Locale) => void }>({
  tr: makeTranslator("en", en),
  setLocale: () => {},
});

export function useT(): Translator {
  return useContext(I18nContext).tr;
}
