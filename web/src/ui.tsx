// Building blocks every page shares, so pages look and behave alike.
import { createContext, useContext, useEffectEvent, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { useT } from "./i18n";
import type { Loaded, Saver } from "./load";
import { DAY, localOffset, tickLabel, timeTicks, valueTicks, type Bucketed } from "./chart";
import { setPref, WINDOWS, type Window } from "./prefs";

// The section's sub-page tabs, which the shell hands to the page so they sit under its title.
export const PageTabs = createContext<ReactNode>(null);

export function PageHead({ title, children }: { title: string; children?: ReactNode }) {
  const tabs = useContext(PageTabs);
  return (
    <>
      <div className="page-head">
        <h1 className="page-title">{title}</h1>
        {children}
      </div>
      {tabs}
    </>
  );
}

// The first of the placeholders, longest first, that fits the field's width, or the last one: a
// placeholder cut off hides what the field is for. Measured again when the field resizes.
export function useFittingPlaceholder(texts: readonly string[]): [RefObject<HTMLInputElement | null>, string] {
  const ref = useRef<HTMLInputElement>(null);
  const [pick, setPick] = useState(0);
  // Callers pass a new array on every render: the texts themselves say when to measure again.
  const key = texts.join("\n");
  const fit = useEffectEvent((el: HTMLInputElement, ctx: CanvasRenderingContext2D) => {
    const s = getComputedStyle(el);
    ctx.font = s.font || `${s.fontSize} ${s.fontFamily}`;
    const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    const i = texts.findIndex((text) => ctx.measureText(text).width <= room);
    setPick(i < 0 ? texts.length - 1 : i);
  });
  useLayoutEffect(() => {
    const el = ref.current;
    const ctx = el && typeof document !== "undefined" ? document.createElement("canvas").getContext("2d") : null;
    if (!el || !ctx) return;
    const measure = () => fit(el, ctx);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const obs = new ResizeObserver(measure);
    obs.observe(el);
    return () => obs.disconnect();
  }, [key]);
  return [ref, texts[Math.min(pick, texts.length - 1)] ?? ""];
}

// Shows the loading text, or the error with a retry, until the data is there.
export function Gate<T>({ load, children }: { load: Loaded<T>; children: (data: T) => ReactNode }) {
  const { t } = useT();
  if (load.data === undefined) {
    if (load.error) return <LoadError error={load.error} retry={load.reload} />;
    return <p className="muted">{t("app.loading")}</p>;
  }
  return <>{children(load.data)}</>;
}

export function LoadError({ error, retry }: { error: string; retry: () => void }) {
  const { t } = useT();
  return (
    <div className="card load-error" role="alert">
      <p className="error">{error}</p>
      <button className="btn" onClick={retry}>
        {t("app.retry")}
      </button>
    </div>
  );
}

export function SaveButton({ save, onClick, label, disabled }: { save: Saver; onClick: () => void; label?: string; disabled?: boolean }) {
  const { t } = useT();
  return (
    <span className="save">
      <button className="btn primary" onClick={onClick} disabled={save.busy || disabled}>
        {label ?? t("app.save")}
      </button>
      {save.error && (
        <span className="error small" role="alert">
          {save.error}
        </span>
      )}
    </span>
  );
}

export function Empty({ title, text, children }: { title: string; text?: string; children?: ReactNode }) {
  return (
    <div className="empty">
      <h2>{title}</h2>
      {text && <p className="muted">{text}</p>}
      {children}
    </div>
  );
}

export function Stat({ label, value, hint }: { label: string; value: string; hint?: string }) {
  return (
    <div className="card stat">
      <div className="muted small">{label}</div>
      <div className="stat-value">{value}</div>
      {hint && <div className="muted small">{hint}</div>}
    </div>
  );
}

// The width under which tables turn into cards (layout.css).
export const CARDS_MEDIA = "(max-width: 640px)";

// Whether the screen is narrow enough for cards, following changes of the window's width.
export function useNarrow(): boolean {
  const query = () => (typeof window !== "undefined" && window.matchMedia ? window.matchMedia(CARDS_MEDIA) : null);
  const [narrow, setNarrow] = useState(() => query()?.matches ?? false);
  useLayoutEffect(() => {
    const m = query();
    if (!m) return;
    const on = () => setNarrow(m.matches);
    on();
    m.addEventListener("change", on);
    return () => m.removeEventListener("change", on);
  }, []);
  return narrow;
}

// Under figures read from the newest records the gateway keeps in memory, when the window holds
// more requests than those: says so, with how many it really holds.
export function RecentCap({ logged }: { logged: number | null }) {
  const { t } = useT();
  if (logged === null) return null;
  return (
    <p className="muted small" data-testid="recent-cap">
      {t("overview.recentCap", { count: logged })}
    </p>
  );
}

export function WindowPicker({ value, onChange, prefKey }: { value: Window; onChange: (w: Window) => void; prefKey: string }) {
  const { t } = useT();
  return (
    <div className="segmented" role="group" aria-label={t("app.window")}>
      {WINDOWS.map((w) => (
        <button
          key={w}
          className={w === value ? "active" : ""}
          aria-pressed={w === value}
          onClick={() => {
            onChange(w);
            setPref(prefKey, w);
          }}
        >
          {w === "all" ? t("app.windowAll") : w}
        </button>
      ))}
    </div>
  );
}

export interface Series {
  name: string;
  color: string;
}

// The plot both charts draw: a y-axis of round values, gridlines, and one bar per point, each
// stacked from its series; `x` draws what goes under the bars.
function Plot({
  points,
  series,
  label,
  format,
  minStep,
  title,
  x,
  legend,
}: {
  points: number[][];
  series: Series[];
  label: string;
  format: (v: number) => string;
  minStep: number;
  title: (i: number) => string;
  x: ReactNode;
  legend: boolean;
}) {
  const peak = Math.max(0, ...points.map((p) => p.reduce((s, v) => s + v, 0)));
  const ticks = valueTicks(peak, 5, minStep);
  const top = ticks[ticks.length - 1] || 1;
  const labels = ticks.map(format);
  const widest = labels.reduce((a, b) => (b.length > a.length ? b : a), "");
  return (
    <div className="chart">
      <div className="chart-grid">
        <div className="chart-y" aria-hidden="true">
          <span className="chart-sizer">{widest}</span>
          {ticks.map((v, i) => (
            <span key={v} className="chart-tick" style={{ bottom: `${(v / top) * 100}%` }}>
              {labels[i]}
            </span>
          ))}
        </div>
        <div className="chart-plot" role="img" aria-label={label}>
          {ticks.map((v) => (
            <span key={v} className="chart-gridline" style={{ bottom: `${(v / top) * 100}%` }} />
          ))}
          <div className="chart-bars">
            {points.map((p, i) => (
              <div key={i} className="chart-bar" title={title(i)}>
                {p.map((v, j) => (v > 0 ? <div key={j} style={{ height: `${(v / top) * 100}%`, background: series[j]?.color }} /> : null))}
              </div>
            ))}
          </div>
        </div>
        <span />
        {x}
      </div>
      {legend && series.length > 1 && <Legend series={series} />}
    </div>
  );
}

export function Legend({ series }: { series: Series[] }) {
  return (
    <div className="legend small">
      {series.map((s) => (
        <span key={s.name}>
          <span className="swatch" style={{ background: s.color }} />
          {s.name}
        </span>
      ))}
    </div>
  );
}

// Values over time: bars of `step` ms from `start`, a time axis whose ticks fall on whole
// minutes, hours or days, and a y-axis in the values' own format.
// `minStep` is the finest y step: 1 for counts, USD_FLOOR for costs.
export function TimeChart({
  data,
  series,
  label,
  format,
  minStep = 1,
  legend = true,
}: {
  data: Bucketed;
  series: Series[];
  label: string;
  format?: (v: number) => string;
  minStep?: number;
  legend?: boolean;
}) {
  const { num, locale } = useT();
  const fmt = format ?? num;
  const { start, step, points } = data;
  const end = start + points.length * step;
  const offset = localOffset(start);
  const x = timeTicks(start, end, 6, offset);
  const at = (t: number) => ((t - start) / (end - start)) * 100;
  const range = (i: number) => {
    const a = new Date(start + i * step);
    const long = step >= DAY;
    const o: Intl.DateTimeFormatOptions = long ? { month: "short", day: "numeric" } : { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" };
    return a.toLocaleString(locale, o);
  };
  const title = (i: number) => [range(i), ...series.map((s, j) => `${s.name}: ${fmt(points[i]?.[j] ?? 0)}`)].join("\n");
  const axis = (
    <div className="chart-x" aria-hidden="true">
      {x.ticks.map((t) => {
        const p = at(t);
        const edge = p < 8 ? " first" : p > 92 ? " last" : "";
        return (
          <span key={t} className={"chart-tick" + edge} style={{ left: `${p}%` }}>
            {tickLabel(t, x.step, locale, offset)}
          </span>
        );
      })}
    </div>
  );
  return <Plot points={points} series={series} label={label} format={fmt} minStep={minStep} title={title} x={axis} legend={legend} />;
}

// A bar chart of values, one bar per value; what the bars stand for is written under it.
export function Bars({ values, label, title, below }: { values: number[]; label: string; title?: (v: number, i: number) => string; below?: ReactNode }) {
  const { num } = useT();
  return (
    <Plot
      points={values.map((v) => [v])}
      series={[{ name: label, color: "var(--accent)" }]}
      label={label}
      format={num}
      minStep={1}
      title={(i) => (title ? title(values[i], i) : String(values[i]))}
      x={<div className="chart-x static">{below}</div>}
      legend={false}
    />
  );
}
