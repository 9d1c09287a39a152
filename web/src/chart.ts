// The arithmetic behind the time charts: which bar length fits a window, how records fall into
// bars, and where the axes put their ticks. Pure, so it is tested without a browser.
import type { Window } from "./prefs";

export const MINUTE = 60_000;
export const HOUR = 60 * MINUTE;
export const DAY = 24 * HOUR;

const WINDOW_MS: Record<Exclude<Window, "all">, number> = { "1h": HOUR, "6h": 6 * HOUR, "24h": DAY, "7d": 7 * DAY };

// The time span a window covers, ending now: "all" reaches back to the oldest time given (at
// least an hour), the others their length.
export function windowSpan(win: Window, now: number, times: Iterable<number | null>): { from: number; to: number } {
  if (win !== "all") return { from: now - WINDOW_MS[win], to: now };
  let from = now - HOUR;
  for (const t of times) if (t !== null && Number.isFinite(t) && t < from) from = t;
  return { from, to: now };
}

// Bar lengths, finest first: whole minutes, hours and days, so bars start on the clock.
export const BAR_STEPS = [1, 2, 5, 10, 15, 30]
  .map((m) => m * MINUTE)
  .concat(
    [1, 2, 3, 6, 12].map((h) => h * HOUR),
    [1, 2, 7, 14, 30].map((d) => d * DAY),
  );
// Enough bars that a burst of traffic shows its shape, few enough that each stays a few pixels
// wide on a phone: 1h gives 1-minute bars, 6h 5 minutes, 24h 15 minutes and 7d 2 hours.
export const MAX_BARS = 96;

// The finest bar length that covers the span with at most `maxBars` bars.
export function barStep(spanMs: number, maxBars = MAX_BARS): number {
  for (const s of BAR_STEPS) if (spanMs / s <= maxBars) return s;
  return BAR_STEPS[BAR_STEPS.length - 1];
}

// The local clock's offset from UTC at `t`, in ms to add to UTC: bars and ticks of whole hours
// and days line up with the viewer's clock.
export function localOffset(t: number): number {
  return -new Date(t).getTimezoneOffset() * MINUTE;
}

// `t` rounded down to a whole step of the clock whose offset from UTC is `offset`.
export function alignDown(t: number, step: number, offset = 0): number {
  return Math.floor((t + offset) / step) * step - offset;
}

export interface Bucketed {
  start: number; // the first bar's start
  step: number; // each bar's length
  points: number[][]; // per bar, one value per series
}

// Sums `values` of the items into bars of `step` from the one holding `from` to the one holding
// `to`; items without a time, or outside [from, to], are left out.
export function bucketize<T>(
  items: readonly T[],
  timeOf: (x: T) => number | null,
  values: (x: T) => number[],
  width: number,
  from: number,
  to: number,
  step: number,
  offset = 0,
): Bucketed {
  const start = alignDown(from, step, offset);
  const n = Math.max(1, Math.floor((to - start) / step) + 1);
  const points = Array.from({ length: n }, () => new Array<number>(width).fill(0));
  for (const it of items) {
    const t = timeOf(it);
    if (t === null || !Number.isFinite(t) || t < from || t > to) continue;
    const i = Math.min(n - 1, Math.floor((t - start) / step));
    const v = values(it);
    for (let j = 0; j < width; j++) points[i][j] += v[j] ?? 0;
  }
  return { start, step, points };
}

// A round step for about `target` intervals up to `max`: 1, 2 or 5 times a power of ten, and
// never finer than `minStep` (1 for counts; a cost axis stops at its smallest written amount).
export function niceStep(max: number, target = 5, minStep = 1): number {
  const raw = max > 0 ? max / target : minStep;
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  const m = raw / p;
  const s = Number(((m <= 1 ? 1 : m <= 2 ? 2 : m <= 5 ? 5 : 10) * p).toPrecision(12));
  return Math.max(minStep, s);
}

// The y-axis ticks from 0 to the first round value at or above `max`, at least one step.
export function valueTicks(max: number, target = 5, minStep = 1): number[] {
  const s = niceStep(max, target, minStep);
  const n = Math.max(1, Math.ceil(max / s - 1e-9));
  // Multiplying each tick keeps 0.1 steps from drifting into 0.30000000000000004.
  return Array.from({ length: n + 1 }, (_, i) => Number((i * s).toPrecision(12)));
}

// Tick spacings of the time axis, finest first.
export const TICK_STEPS = [1, 2, 5, 10, 15, 30]
  .map((m) => m * MINUTE)
  .concat(
    [1, 2, 3, 6, 12].map((h) => h * HOUR),
    [1, 2, 7, 14, 30, 91, 182, 365].map((d) => d * DAY),
  );

// Ticks on whole steps of the local clock inside [from, to], at most `maxTicks` of them.
export function timeTicks(from: number, to: number, maxTicks = 6, offset = 0): { step: number; ticks: number[] } {
  const span = Math.max(1, to - from);
  let step = TICK_STEPS[TICK_STEPS.length - 1];
  for (const s of TICK_STEPS) {
    if (span / s <= maxTicks) {
      step = s;
      break;
    }
  }
  const ticks: number[] = [];
  for (let t = alignDown(from, step, offset); t <= to; t += step) if (t >= from) ticks.push(t);
  return { step, ticks };
}

// How a tick reads: the clock for steps under a day, except at midnight where the date says
// which day begins; the date for longer steps.
export function tickLabel(t: number, step: number, locale: string, offset = localOffset(t)): string {
  const d = new Date(t);
  const midnight = alignDown(t, DAY, offset) === t;
  if (step >= DAY || midnight) return d.toLocaleDateString(locale, { month: "short", day: "numeric" });
  return d.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
}
