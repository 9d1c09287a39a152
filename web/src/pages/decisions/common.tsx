// What every decisions page shares: the window, the source switch and the export links.
import { useState } from "react";
import { exportHref, FILTER_KEYS, sourceOf, SOURCES, type DecisionFilter, type FilterKey, type Source } from "../../apis/decisions";
import { useT } from "../../i18n";
import { getWindow, type Window } from "../../prefs";
import { fragment, navigate, type Place } from "../../router";
import { PageHead, WindowPicker } from "../../ui";

export const WINDOW_PREF = "zuvo.decisions.window";

export interface FilterState {
  filter: DecisionFilter;
  setWindow: (w: Window) => void;
  setSource: (s: Source) => void;
  // Sets (or with "" clears) extra conditions in the fragment, replacing the history entry.
  setExtra: (patch: Partial<Record<FilterKey, string>>) => void;
}

export function useDecisionFilter(place: Place): FilterState {
  const [win, setWin] = useState<Window>(() => getWindow(WINDOW_PREF, "7d"));
  const extra: Partial<Record<FilterKey, string>> = {};
  for (const k of FILTER_KEYS) {
    const v = place.query.get(k);
    if (v) extra[k] = v;
  }
  const source = sourceOf(place.query.get("src"));
  const go = (q: URLSearchParams) => navigate(fragment(place.section, place.sub, place.param, q), true);
  return {
    filter: { window: win, source, extra },
    setWindow: setWin,
    setSource: (s) => {
      const q = new URLSearchParams(place.query);
      if (s === "client") q.delete("src");
      else q.set("src", s);
      go(q);
    },
    setExtra: (patch) => {
      const q = new URLSearchParams(place.query);
      for (const [k, v] of Object.entries(patch)) {
        if (v) q.set(k, v);
        else q.delete(k);
      }
      go(q);
    },
  };
}

// A link to another decisions page keeping the source and the extra conditions.
export function subHref(place: Place, sub: string): string {
  return fragment("decisions", sub, "", place.query);
}

export function DecisionsHead({ title, state, exports = true }: { title: string; state: FilterState; exports?: boolean }) {
  const { t } = useT();
  const f = state.filter;
  return (
    <PageHead title={title}>
      <div className="row">
        <div className="segmented" role="group" aria-label={t("decisions.source")}>
          {SOURCES.map((s) => (
            <button key={s} className={s === f.source ? "active" : ""} aria-pressed={s === f.source} onClick={() => state.setSource(s)}>
              {t(`decisions.src_${s}`)}
            </button>
          ))}
        </div>
        <WindowPicker value={f.window} onChange={state.setWindow} prefKey={WINDOW_PREF} />
        {exports && (
          <span className="dec-export small">
            {t("decisions.export")}{" "}
            <a href={exportHref(f, "csv")} download>
              CSV
            </a>{" "}
            ·{" "}
            <a href={exportHref(f, "jsonl")} download>
              JSON Lines
            </a>
          </span>
        )}
      </div>
    </PageHead>
  );
}

export function ms(v: number | null | undefined): string {
  return v === null || v === undefined ? "—" : `${Math.round(v)} ms`;
}

export function rate(pct: (n: number) => string, v: number | null | undefined): string {
  return v === null || v === undefined ? "—" : pct(v);
}

export function shortTime(iso: string, locale: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString(locale, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

// Each Record's entries, largest group first.
export function byRequests<T extends { requests: number }>(m: Record<string, T>): [string, T][] {
  return Object.entries(m).sort((a, b) => b[1].requests - a[1].requests || a[0].localeCompare(b[0]));
}
