// The attempts tab: every try upstream in order, and what the max-tokens guard did.
import { useT } from "../../i18n";
import type { Detail } from "../../traffic/record";
import { Table } from "../../table";

export function Attempts({ d }: { d: Detail }) {
  const { t, num } = useT();
  const list = d.attempts ?? [];
  const guard = d.max_tokens_guard;
  if (list.length === 0 && !guard) return <p className="muted">{t("inspector.noAttempts")}</p>;
  return (
    <div className="page-stack">
      {(d.retried || d.fallback_route) && (
        <p>
          {d.recovered ? (
            <span className="badge">{t("traffic.badge_recovered")}</span>
          ) : d.retried ? (
            <span className="badge warn">{t("traffic.badge_failed")}</span>
          ) : null}{" "}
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
          <Table
            className="static"
            rows={list}
            rowKey={(a) => a.n}
            columns={[
              { header: "#", cellClassName: "mono", cell: (a) => a.n },
              {
                header: t("traffic.route"),
                cell: (a) => (
                  <>
                    {a.route} {a.provider && <span className="muted small">{a.provider}</span>}
                  </>
                ),
              },
              { header: t("traffic.model"), cellClassName: "mono", cell: (a) => a.model },
              {
                header: t("traffic.status"),
                cell: (a) => <span className={"status " + (a.status >= 400 || a.status === 0 ? "bad" : "ok")}>{a.status || "—"}</span>,
              },
              {
                header: t("inspector.class"),
                cell: (a) => (
                  <>
                    {a.class && <span className="badge warn">{a.class}</span>} <span className="small muted preview">{a.message}</span>
                  </>
                ),
              },
              {
                header: t("inspector.action"),
                cell: (a) => (
                  <>
                    {a.action} {a.action_detail && <span className="muted small">{a.action_detail}</span>}
                    {a.changes?.max_tokens && <span className="muted small"> · max_tokens → {a.changes.max_tokens.to}</span>}
                    {a.changes?.emergency_prune && (
                      <span className="muted small"> · −{t("fold.tokensPlain", { count: a.changes.emergency_prune.saved_tokens })}</span>
                    )}
                  </>
                ),
              },
              {
                header: t("traffic.duration"),
                className: "num",
                cellClassName: "mono",
                cell: (a) => (
                  <>
                    {num(a.duration_ms)} ms{a.wait_ms ? ` +${num(a.wait_ms)}` : ""}
                  </>
                ),
              },
            ]}
          />
        </div>
      )}
    </div>
  );
}
