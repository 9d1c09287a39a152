// Pure helpers of the decisions pages: calibration across questions, mirror disagreements,
// the calls-over-time series and the outcome a marking control sends.
import type { Bin, DecisionItem, ItemQuestion, QuestionStats } from "../../apis/decisions";
import type { Window } from "../../prefs";

export interface Calibration {
  outcomes: number;
  correct: number;
  accuracy: number | null;
  ece: number | null;
  bins: Bin[];
}

// Every question's bins added up: a bin's mean confidence and accuracy are weighted by its
// count, and the calibration error is the count-weighted gap between accuracy and confidence.
export function combineCalibration(questions: QuestionStats[]): Calibration {
  const n = new Array<number>(10).fill(0);
  const conf = new Array<number>(10).fill(0);
  const acc = new Array<number>(10).fill(0);
  let outcomes = 0;
  let correct = 0;
  for (const q of questions) {
    outcomes += q.outcomes;
    correct += q.correct;
    q.bins.forEach((b, i) => {
      if (i > 9 || !b.n) return;
      n[i] += b.n;
      conf[i] += (b.mean_confidence ?? 0) * b.n;
      acc[i] += (b.accuracy ?? 0) * b.n;
    });
  }
  const total = n.reduce((s, v) => s + v, 0);
  let ece = 0;
  const bins: Bin[] = n.map((count, i) => {
    const b: Bin = { lo: i / 10, hi: (i + 1) / 10, n: count };
    if (count > 0) {
      b.mean_confidence = conf[i] / count;
      b.accuracy = acc[i] / count;
      ece += (count / total) * Math.abs(b.accuracy - b.mean_confidence);
    }
    return b;
  });
  return {
    outcomes,
    correct,
    accuracy: outcomes > 0 ? correct / outcomes : null,
    ece: total > 0 ? ece : null,
    bins,
  };
}

export interface Disagreement {
  request_id: string;
  time: string;
  question: string;
  primary: string;
  mirror: string;
  backend: string;
}

// The compared questions on which the mirror answered otherwise, newest call first.
export function disagreements(items: DecisionItem[]): Disagreement[] {
  const out: Disagreement[] = [];
  for (const it of items) {
    for (const q of it.mirror?.questions ?? []) {
      if (q.agree) continue;
      out.push({ request_id: it.request_id, time: it.time, question: q.id, primary: q.primary_answer, mirror: q.answer, backend: it.mirror!.backend });
    }
  }
  return out;
}

const HOURS: Record<Window, number> = { "1h": 1, "6h": 6, "24h": 24, "7d": 168, all: 0 };

// Calls per time slot over the window, oldest slot first, each as [succeeded, failed]. For
// "all" the span runs from the oldest call to now.
export function timeline(items: Pick<DecisionItem, "time" | "status" | "error">[], w: Window, now: number, slots = 28): number[][] {
  const times = items.map((it) => Date.parse(it.time));
  let span = HOURS[w] * 3600_000;
  if (!span) {
    const oldest = Math.min(now, ...times.filter((t) => !Number.isNaN(t)));
    span = Math.max(3600_000, now - oldest + 1);
  }
  const out = Array.from({ length: slots }, () => [0, 0]);
  items.forEach((it, k) => {
    const t = times[k];
    if (Number.isNaN(t)) return;
    const i = Math.min(slots - 1, Math.floor(((t - (now - span)) / span) * slots));
    if (i < 0) return;
    out[i][it.status >= 400 || it.error ? 1 : 0]++;
  });
  return out;
}

// The answer a question shows: its answer text, else its choice.
export function answerOf(q: Pick<ItemQuestion, "answer" | "choice">): string {
  return q.answer || q.choice || "";
}

// How a recorded outcome reads: a JSON string as its text, anything else as its JSON.
export function outcomeText(v: unknown): string {
  if (v === undefined || v === null) return "";
  return typeof v === "string" ? v : JSON.stringify(v);
}

export interface OutcomeOption {
  label: string;
  value: string | number | boolean;
}

// The one-click outcomes a question offers: yes and no for a yes/no question, its labels for a
// choice or a labelled score. Empty when only typed input fits.
export function outcomeOptions(q: Pick<ItemQuestion, "type" | "labels">): OutcomeOption[] {
  if (q.type === "noul")
    return [
      { label: "yes", value: true },
      { label: "no", value: false },
    ];
  if ((q.type === "choice" || q.type === "score") && q.labels?.length) return q.labels.map((l) => ({ label: l, value: l }));
  return [];
}

// A typed outcome: for a score a number when it reads as one, otherwise the text itself; blank
// text is no outcome (a deletion).
export function typedOutcome(type: string, text: string): string | number | null {
  const s = text.trim();
  if (!s) return null;
  if (type === "score" && /^-?\d+(\.\d+)?$/.test(s)) return Number(s);
  return s;
}

// The outcome currently recorded equals the option (so the control shows it chosen).
export function sameOutcome(recorded: unknown, v: OutcomeOption["value"]): boolean {
  return recorded !== undefined && recorded !== null && JSON.stringify(recorded) === JSON.stringify(v);
}
