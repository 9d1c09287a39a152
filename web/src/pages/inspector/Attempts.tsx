// The attempts tab: every try upstream in order, and what the max-tokens guard did.
import { useT } from "../../i18n";
import type { Detail } from "../../traffic/record";

export function Attempts({ d }: { d: Detail }) {
  const { t, num } = useT();
  const list = d.attempts ?? [];
  const guard = d.max_tokens_guard;
  if (list.length === 0 && !guard) return <p className="muted">{t("inspector.noAttempts")}</p>;
  return (
    <div className="page-stack">
      {(d.retried || d.fallback_route) && (
        <p>
          {d.recovered ? <span className="badge">{t("traffic.badge_recovered")}</span> : d.retried ? <span className="badge warn">{t("traffic.badge_failed")}</span> : null}{" "}
          {d.fallback_route && t("inspector.fallback", { from: d.primary_route ?? "", to: d.fallback_route })}
        </p>
      )}
      {guard && (
        <div className="card">
          <div className="card-title">{t("inspector.guard")}</div>
          <p className="mono small">
            {guard.field}: {guard.from ?? "—"} → {guard.to} ({guard.reason}
            {guard.limit_source ? `, ${guard.limit_source}` : ""})
          </p>
        </div>
      )}
      {list.length > 0 && (
        <div className="card table-wrap">
          <table className="table static">
            <thead>
              <tr>
                <th>#</th>
                <th>{t("traffic.route")}</th>
                <th>{t("traffic.model")}</th>
                <th>{t("traffic.status")}</th>
                <th>{t("inspector.class")}</th>
                <th>{t("inspector.action")}</th>
                <th className="num">{t("traffic.duration")}</th>
              </tr>
            </thead>
            <tbody>
              {list.map((a) => (
                <tr key={a.n}>
                  <td className="mono">{a.n}</td>
                  <td>
                    {a.route} {a.provider && <span className="muted small">{a.provider}</span>}
                  </td>
                  <td className="mono">{a.model}</td>
                  <td>
                    <span className={"status " + (a.status >= 400 || a.status === 0 ? "bad" : "ok")}>{a.status || "—"}</span>
                  </td>
                  <td>
                    {a.class && <span className="badge warn">{a.class}</span>} <span className="small muted preview">{a.message}</span>
                  </td>
                  <td>
                    {a.action} {a.action_detail && <span className="muted small">{a.action_detail}</span>}
                    {a.changes?.max_tokens && <span className="muted small"> · max_tokens → {a.changes.max_tokens.to}</span>}
                    {a.changes?.emergency_prune && <span className="muted small"> · −{t("fold.tokensPlain", { count: a.changes.emergency_prune.saved_tokens })}</span>}
                  </td>
                  <td className="num mono">
                    {num(a.duration_ms)} ms{a.wait_ms ? ` +${num(a.wait_ms)}` : ""}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}
