import { useCallback, useEffect, useEffectEvent, useRef, useState } from "react";
import { useGateway } from "./state";

// When a page that reloads on new traffic may load again: at most once per `every` ms after
// its last load, and only when the change counter moved since then.
export function reloadDelay(lastLoad: number, now: number, every: number): number {
  return Math.max(0, lastLoad + every - now);
}

// Whether a load that failed tries again: when the event stream comes back after being down,
// the gateway is reachable again, so an error such as "Failed to fetch" need not stay.
export function retriesOnLive(wasLive: boolean, live: boolean, failed: boolean): boolean {
  return failed && live && !wasLive;
}

export interface Loaded<T> {
  data: T | undefined;
  error: string;
  loading: boolean;
  reload: () => void;
  // A save whose answer is the stored data puts it in place of the loaded one, without a
  // reload; a load still in flight is dropped, being older.
  set(v: T): void;
}

// Loads a page's data when shown and whenever deps change; the answer of the latest load wins
// (an older one finishing later is dropped). With `every`, it also reloads after new traffic
// (the gateway's change counter), at most once per `every` ms; without traffic it stays put.
// A load that failed loads again when the live stream comes back.
export function useLoad<T>(fn: () => Promise<T>, deps: readonly unknown[], every?: number): Loaded<T> {
  const { changes, live } = useGateway();
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  const last = useRef(0);
  const seen = useRef(changes);
  const fnRef = useRef(fn);
  fnRef.current = fn;
  const failed = useRef(false);
  const wasLive = useRef(live);

  const reload = useCallback(() => {
    const mine = ++seq.current;
    last.current = Date.now();
    setLoading(true);
    fnRef.current().then(
      (v) => {
        if (mine !== seq.current) return;
        failed.current = false;
        setData(v);
        setError("");
        setLoading(false);
      },
      (e: Error) => {
        if (mine !== seq.current) return;
        failed.current = true;
        setError(e.message);
        setLoading(false);
      },
    );
  }, []);

  const set = useCallback((v: T) => {
    seq.current++;
    failed.current = false;
    setData(v);
    setError("");
    setLoading(false);
  }, []);

  // The caller's deps say when to load again, which the lint cannot check; and the cleanup bumps
  // the sequence as it is by then on purpose (a counter, not an element).
  /* eslint-disable react-hooks/exhaustive-deps */
  useEffect(() => {
    seen.current = changes;
    reload();
    return () => {
      seq.current++; // unmounted or deps changed: drop whatever is in flight
    };
  }, deps);
  /* eslint-enable react-hooks/exhaustive-deps */

  useEffect(() => {
    if (!every || changes === seen.current) return;
    const timer = window.setTimeout(
      () => {
        seen.current = changes;
        reload();
      },
      reloadDelay(last.current, Date.now(), every),
    );
    return () => window.clearTimeout(timer);
  }, [changes, every, reload]);

  useEffect(() => {
    const again = retriesOnLive(wasLive.current, live, failed.current);
    wasLive.current = live;
    if (again) reload();
  }, [live, reload]);

  return { data, error, loading, reload, set };
}

export interface Saver {
  busy: boolean;
  error: string;
  // Runs a save; a failure keeps the edited values and shows its text next to the button.
  run: (f: () => Promise<unknown>) => Promise<boolean>;
  clear: () => void;
}

export function useSave(): Saver {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = useCallback(async (f: () => Promise<unknown>) => {
    setBusy(true);
    setError("");
    try {
      await f();
      return true;
    } catch (e) {
      setError((e as Error).message);
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, run, clear: () => setError("") };
}

export type Edit<D> = (f: (d: D) => D) => void;

export interface DraftState {
  // Edited since the copy was last made from the data.
  dirty: boolean;
  // Drops the edits: the copy is made again from the data as it is now.
  discard: () => void;
}

// An editable copy of loaded data, and the one way every form keeps its edits. A fresh load
// (such as the one after a save) replaces the copy unless it holds unsaved edits, so a reload
// after new traffic never wipes what is being typed; a failed save leaves it as edited. `saved`
// lets the next load replace it again, so call it before the new data arrives (before
// `Loaded.set` with a save's answer). Undefined while `src` is.
export function useDraft<S, D>(src: S, make: (s: Exclude<S, undefined>) => D): [undefined extends S ? D | undefined : D, Edit<D>, () => void, DraftState] {
  const [draft, setDraft] = useState<D | undefined>(() => (src === undefined ? undefined : make(src as Exclude<S, undefined>)));
  // The ref decides at once (a save's answer may come in the same tick); the state shows it.
  const dirtyRef = useRef(false);
  const [dirty, setDirty] = useState(false);
  const mark = (v: boolean) => {
    dirtyRef.current = v;
    setDirty(v);
  };
  // Only new data makes a new copy; callers pass a new `make` on every render.
  const remake = useEffectEvent((s: Exclude<S, undefined>) => {
    if (!dirtyRef.current) setDraft(make(s));
  });
  useEffect(() => {
    if (src !== undefined) remake(src as Exclude<S, undefined>);
  }, [src]);
  const edit: Edit<D> = (f) => {
    mark(true);
    setDraft((d) => (d === undefined ? d : f(d)));
  };
  const discard = () => {
    mark(false);
    setDraft(src === undefined ? undefined : make(src as Exclude<S, undefined>));
  };
  return [draft as undefined extends S ? D | undefined : D, edit, () => mark(false), { dirty, discard }];
}
