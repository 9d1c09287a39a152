// Pure helpers of the savings pages.
import type { PruneConfig, PruneSettings } from "../../apis/savings";

export type Banner = "off" | "shadow" | null;

// What the results page warns about: pruning switched off, or running in shadow mode (only
// "enforce" removes anything; any other mode behaves as shadow).
export function banner(cfg: Pick<PruneConfig, "effective">): Banner {
  if (!cfg.effective.enabled) return "off";
  if (cfg.effective.mode !== "enforce") return "shadow";
  return null;
}

// Sets one member of the stored section, or removes it (undefined, a blank text, an empty
// list): a member left out takes its value from the preset or the defaults again.
export function setMember(s: PruneSettings, key: string, value: unknown): PruneSettings {
  const out: PruneSettings = { ...s };
  if (value === undefined || value === null || (typeof value === "string" && value === "") || (Array.isArray(value) && value.length === 0)) delete out[key];
  else out[key] = value;
  return out;
}

// A typed number, or undefined for blank text (inherit); NaN when it does not read. A decimal
// comma reads as a point, as Spanish and Portuguese write it.
export function numberOf(text: string): number | undefined {
  const s = text.trim().replace(",", ".");
  if (!s) return undefined;
  return Number(s);
}

// A list typed as comma-separated names.
export function listOf(text: string): string[] {
  return text
    .split(",")
    .map((x) => x.trim())
    .filter(Boolean);
}

// The members of a preset that the form shows as "from the preset".
export const PRESET_KEYS = [
  "keep_errors",
  "keep_edits",
  "drop_superseded_reads",
  "always_keep_user_text",
  "keep_last_n_turns",
  "min_block_tokens",
  "keep_threshold",
  "epoch_tokens",
  "floor_tokens",
] as const;

// A list shown as a field's placeholder, then shortened a name at a time with a trailing "…",
// for the field to show the longest that fits.
export function listPlaceholders(items: readonly string[]): string[] {
  const out = [items.join(", ")];
  for (let n = items.length - 1; n >= 1; n--) out.push(items.slice(0, n).join(", ") + ", …");
  return out;
}
