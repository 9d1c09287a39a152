import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { api, type ConfigView, type RequestRecord } from "./api";

export const MAX_REQUESTS = 500;

// Puts queued records (oldest first, as they arrived) in front of the list, newest first,
// skipping ids already there, and keeps at most MAX_REQUESTS.
export function mergeRequests(list: RequestRecord[], queued: RequestRecord[]): RequestRecord[] {
  if (queued.length === 0) return list;
  const seen = new Set(list.map((r) => r.id));
  const front: RequestRecord[] = [];
  for (let i = queued.length - 1; i >= 0; i--) {
    const r = queued[i];
    if (!r || typeof r.id !== "string" || seen.has(r.id)) continue;
    seen.add(r.id);
    front.push(r);
  }
  if (front.length === 0) return list;
  return front.concat(list).slice(0, MAX_REQUESTS);
}

export function parseEvent(data: string): RequestRecord | null {
  try {
    const v = JSON.parse(data);
    return v && typeof v === "object" && typeof v.id === "string" ? (v as RequestRecord) : null;
  } catch {
    return null;
  }
}

export interface Gateway {
  config: ConfigView | null;
  configError: string;
  requests: RequestRecord[];
  requestsError: string;
  live: boolean;
  changes: number;
  switchRoute: (name: string) => Promise<void>;
  reloadConfig: () => void;
}

const GatewayContext = createContext<Gateway | null>(null);

export function useGateway(): Gateway {
  const g = useContext(GatewayContext);
  if (!g) throw new Error("no gateway state");
  return g;
}

export function GatewayProvider({ children }: { children: ReactNode }) {
  const [config, setConfig] = useState<ConfigView | null>(null);
  const [configError, setConfigError] = useState("");
  const [requests, setRequests] = useState<RequestRecord[]>([]);
  const [requestsError, setRequestsError] = useState("");
  const [live, setLive] = useState(false);
  const [changes, setChanges] = useState(0);
  const queue = useRef<RequestRecord[]>([]);
  const frame = useRef(0);
  const loadSeq = useRef(0);

  const reloadConfig = useCallback(() => {
    api.config().then(
      (c) => {
        setConfig(c);
        setConfigError("");
      },
      (e: Error) => setConfigError(e.message),
    );
  }, []);

  const loadRequests = useCallback(() => {
    const seq = ++loadSeq.current;
    api.requests().then(
      (list) => {
        if (seq !== loadSeq.current) return;
        // Records that arrived live while loading stay in front.
        setRequests((cur) => mergeRequests((list ?? []).slice(0, MAX_REQUESTS), [...cur].reverse()));
        setRequestsError("");
        setChanges((n) => n + 1);
      },
      (e: Error) => seq === loadSeq.current && setRequestsError(e.message),
    );
  }, []);

  useEffect(() => {
    reloadConfig();
    loadRequests();
    let wasLive = true; // the first open follows the first load, so it does not load again
    const es = new EventSource("/api/events");
    es.onopen = () => {
      // Back after being cut: what failed meanwhile loads again (pages do the same).
      if (!wasLive) {
        loadRequests();
        reloadConfig();
      }
      wasLive = true;
      setLive(true);
    };
    es.onerror = () => {
      wasLive = false;
      setLive(false);
    };
    es.addEventListener("request", (ev) => {
      const rec = parseEvent((ev as MessageEvent<string>).data);
      if (!rec) return;
      queue.current.push(rec);
      if (!frame.current) {
        frame.current = requestAnimationFrame(() => {
          frame.current = 0;
          const q = queue.current;
          queue.current = [];
          setRequests((cur) => mergeRequests(cur, q));
          setChanges((n) => n + 1);
        });
      }
    });
    return () => {
      es.close();
      if (frame.current) cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [reloadConfig, loadRequests]);

  const switchRoute = useCallback(async (name: string) => {
    await api.setRoute(name);
    setConfig((c) => (c ? { ...c, active_route: name } : c));
  }, []);

  return (
    <GatewayContext.Provider value={{ config, configError, requests, requestsError, live, changes, switchRoute, reloadConfig }}>
      {children}
    </GatewayContext.Provider>
  );
}
