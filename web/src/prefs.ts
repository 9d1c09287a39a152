// Preferences in local storage; a browser without storage (or refusing it) just forgets them.
export function getPref(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function setPref(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // storage unavailable: the choice lasts for this page only
  }
}

export const WINDOWS = ["1h", "6h", "24h", "7d", "all"] as const;
export type Window = (typeof WINDOWS)[number];

export function getWindow(key: string, fallback: Window): Window {
  const v = getPref(key);
  return (WINDOWS as readonly string[]).includes(v ?? "") ? (v as Window) : fallback;
}
