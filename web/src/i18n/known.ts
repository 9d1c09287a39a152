// The gateway's own fixed texts, shown in the reader's language. A text is translated only when
// it arrives exactly as the gateway words it (the English text of its key); anything else, such
// as an upstream's error or a text with a user's names in it, is shown as it came.
import en from "./en";

type T = (key: string, vars?: Record<string, string | number>) => string;

const english = (key: string): string | undefined => {
  const v = en.known?.[key];
  return typeof v === "string" ? v : undefined;
};

// `text` in the reader's language when it is the gateway's English text of known.`key`.
export function knownText(t: T, key: string, text: string): string {
  return english(key) === text ? t("known." + key) : text;
}

export function clientName(t: T, c: { id?: string; name?: string } | undefined): string {
  if (!c?.name) return c?.id === "unknown" ? t("known.unknownClient") : c?.name || "—";
  return knownText(t, "unknownClient", c.name);
}

const STICKY = /^sticky: conversation started on ('.*?')(?: \(rule ('.*')\))?$/;
const FALLBACK = /^fallback from (.+) to (.+)$/;

// A route reason: the router's fixed phrases translated, a rule's own wording (its checks name
// headers and values) kept as it is; a fallback's note is appended after "; ".
export function routeReason(t: T, reason: string): string {
  return reason
    .split("; ")
    .map((part) => {
      for (const k of ["noRule", "stickyActive"]) if (english(k) === part) return t("known." + k);
      const s = STICKY.exec(part);
      if (s) return t("known.sticky", { route: s[1]! }) + (s[2] ? " " + t("known.stickyRule", { rule: s[2] }) : "");
      const f = FALLBACK.exec(part);
      if (f) return t("known.fallback", { from: f[1]!, to: f[2]! });
      return part;
    })
    .join("; ");
}

// A rule template's title, description or slot hint, by the template's id.
export function templateText(t: T, id: string, what: string, text: string): string {
  return knownText(t, `tpl.${id}.${what}`, text);
}

// `text` in the reader's language when it is the English text of one of the known.`prefix`*
// keys (an agent card's labels, notes and changes, which the gateway words the same way always).
export function knownAny(t: T, prefix: string, text: string): string {
  for (const [k, v] of Object.entries(en.known ?? {})) if (k.startsWith(prefix) && v === text) return t("known." + k);
  return text;
}

// A settings layer's scope word ("user", "project-local", …), which is an identifier: named.
export function scopeName(t: T, scope: string): string {
  return english("scope." + scope) !== undefined ? t("known.scope." + scope) : scope;
}
