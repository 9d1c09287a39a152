import { useEffect, useMemo, useRef, useState } from "react";
import { api, ApiError, failed, gatewayAddress, type RequestRecord } from "../api";
import { useT } from "../i18n";
import { fragment, navigate, type Place } from "../router";
import { useGateway } from "../state";

const FILTERS = ["route", "model", "client", "protocol", "key", "conv", "status", "res", "q"] as const;

// Whether a record passes the filters of the traffic page's query.
export function matches(r: RequestRecord, q: URLSearchParams): boolean {
  const eq = (k: string, v: string | undefined) => !q.get(k) || q.get(k) === (v ?? "");
  if (!eq("route", r.route) || !eq("client", r.client?.name) || !eq("key", r.key_name) || !eq("conv", r.conversation_id)) return false;
  if (q.get("model") && q.get("model") !== r.model && q.get("model") !== r.client_model) return false;
  if (q.get("protocol") && q.get("protocol") !== (r.protocol || "anthropic-messages")) return false;
  if (q.get("status") === "errors" && !failed(r)) return false;
  const text = (q.get("q") ?? "").trim().toLowerCase();
  if (text) {
    const hay = [r.id, r.route, r.model, r.client_model, r.alias, r.key_name, r.client?.name, r.path, r.conversation_id, r.error]
      .filter(Boolean)
      .join(" ")
      .toLowerCase();
    if (!hay.includes(text)) return false;
  }
  return true;
}

function clock(s?: string): string {
  if (!s) return "";
  const d = new Date(s);
  return Number.isNaN(d.getTime()) ? s : d.toLocaleTimeString();
}

export function Traffic({ place }: { place: Place }) {
  if (place.param) return <Inspector id={place.param} />;
  return <TrafficList query={place.query} />;
}

function TrafficList({ query }: { query: URLSearchParams }) {
  const { t, num } = useT();
  const g = useGateway();
  const [paused, setPaused] = useState<RequestRecord[] | null>(null);
  const [sel, setSel] = useState(0);
  const source = paused ?? g.requests;
  const rows = useMemo(() => source.filter((r) => matches(r, query)), [source, query]);
  const newCount = paused ? g.requests.filter((r) => !paused.some((p) => p.id === r.id)).length : 0;
  const filtered = FILTERS.some((f) => query.get(f));
  const listRef = useRef<HTMLTableSectionElement>(null);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.target as HTMLElement)?.tagName === "INPUT") return;
      if (e.key === "ArrowDown" || e.key === "j") setSel((s) => Math.min(s + 1, rows.length - 1));
      else if (e.key === "ArrowUp" || e.key === "k") setSel((s) => Math.max(s - 1, 0));
      else if (e.key === "Enter" && rows[sel]) navigate(fragment("traffic", rows[sel].id));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [rows, sel]);

  const setFilter = (k: string, v: string) => {
    const q = new URLSearchParams(query);
    if (v) q.set(k, v);
    else q.delete(k);
    navigate(fragment("traffic", "", "", q), true);
  };

  return (
    <section className="page">
      <div className="page-head">
        <h1 className="page-title">{t("traffic.title")}</h1>
        <div className="row">
          <input className="input" type="search" placeholder={t("traffic.search")} defaultValue={query.get("q") ?? ""} onChange={(e) => setFilter("q", e.target.value)} />
          <select className="select" value={query.get("status") ?? ""} onChange={(e) => setFilter("status", e.target.value)} aria-label={t("traffic.status")}>
            <option value="">{t("traffic.all")}</option>
            <option value="errors">{t("traffic.errors")}</option>
            <option value="pruned">{t("traffic.pruned")}</option>
          </select>
          <button className="btn" onClick={() => setPaused(paused ? null : g.requests)} aria-pressed={!!paused}>
            {paused ? t("traffic.resume") : t("traffic.pause")}
          </button>
          {paused && newCount > 0 && <span className="badge">{t("traffic.newWhilePaused", { count: newCount })}</span>}
        </div>
      </div>
      {g.requestsError && <p className="error">{g.requestsError}</p>}
      {source.length === 0 ? (
        <div className="empty">
          <h2>{t("traffic.emptyTitle")}</h2>
          <p>{t("traffic.emptyText", { address: gatewayAddress(g.config, window.location.origin) })}</p>
        </div>
      ) : rows.length === 0 ? (
        <div className="empty">
          <p>{t("traffic.noMatch")}</p>
          {filtered && <a href={fragment("traffic")}>{t("traffic.clear")}</a>}
        </div>
      ) : (
        <div className="card table-wrap">
          <table className="table">
            <thead>
              <tr>
                <th>{t("traffic.time")}</th>
                <th>{t("traffic.status")}</th>
                <th>{t("traffic.route")}</th>
                <th>{t("traffic.model")}</th>
                <th>{t("traffic.client")}</th>
                <th className="num">{t("traffic.tokens")}</th>
                <th className="num">{t("traffic.duration")}</th>
              </tr>
            </thead>
            <tbody ref={listRef} data-testid="traffic-rows">
              {rows.map((r, i) => (
                <tr key={r.id} className={(i === sel ? "selected " : "") + (failed(r) ? "failed" : "")} onClick={() => navigate(fragment("traffic", r.id))}>
                  <td className="mono">{clock(r.time)}</td>
                  <td>
                    <span className={"status " + (failed(r) ? "bad" : "ok")}>{r.status || "—"}</span>
                  </td>
                  <td>{r.route}</td>
                  <td className="mono">{r.model || r.client_model}</td>
                  <td>{r.client?.name}</td>
                  <td className="num mono">{num((r.usage?.input_tokens ?? 0) + (r.usage?.output_tokens ?? 0))}</td>
                  <td className="num mono">{r.duration_ms !== undefined ? num(r.duration_ms) + " ms" : ""}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}

function Inspector({ id }: { id: string }) {
  const { t } = useT();
  const [data, setData] = useState<Record<string, unknown> | null>(null);
  const [error, setError] = useState<ApiError | Error | null>(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    setData(null);
    setError(null);
    api.request(id).then(
      (d) => live && setData(d),
      (e: Error) => live && setError(e),
    );
    return () => {
      live = false;
    };
  }, [id, tick]);
  return (
    <section className="page">
      <div className="page-head">
        <h1 className="page-title">
          {t("traffic.detail")} <span className="mono muted">{id}</span>
        </h1>
        <a href={fragment("traffic")}>← {t("traffic.back")}</a>
      </div>
      {error instanceof ApiError && error.purged ? (
        <div className="empty">
          <p>{t("traffic.purged")}</p>
          <a href={fragment("settings", "storage")}>{t("traffic.storageLink")}</a>
        </div>
      ) : error ? (
        <div className="empty">
          <p className="error">{error.message}</p>
          <button className="btn" onClick={() => setTick((n) => n + 1)}>
            {t("app.retry")}
          </button>
        </div>
      ) : !data ? (
        <p className="muted">{t("app.loading")}</p>
      ) : (
        <pre className="card code">{JSON.stringify(data, null, 2)}</pre>
      )}
    </section>
  );
}
