import { useEffect, useState } from "react";
import { getPref, setPref } from "./prefs";

export type Theme = "system" | "light" | "dark";

const CHANGED = "zuvo-theme";

export function storedTheme(): Theme {
  const v = getPref("zuvo.theme");
  return v === "light" || v === "dark" ? v : "system";
}

// Light and dark are stored and set on the document; system removes both and lets the
// stylesheet follow prefers-color-scheme, also when it changes.
export function applyTheme(t: Theme): void {
  setPref("zuvo.theme", t === "system" ? null : t);
  if (t === "system") document.documentElement.removeAttribute("data-theme");
  else document.documentElement.setAttribute("data-theme", t);
  window.dispatchEvent(new Event(CHANGED));
}

// The current choice, kept in step wherever it is changed (top bar or settings page).
export function useTheme(): [Theme, (t: Theme) => void] {
  const [theme, setTheme] = useState<Theme>(storedTheme);
  useEffect(() => {
    const on = () => setTheme(storedTheme());
    window.addEventListener(CHANGED, on);
    return () => window.removeEventListener(CHANGED, on);
  }, []);
  return [theme, applyTheme];
}
