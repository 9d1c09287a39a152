// The x-ray tab: where the request's tokens went, by kind of content.
import { useT } from "../../i18n";
import type { Detail } from "../../traffic/record";
import { Table } from "../../table";

export function XrayTab({ d }: { d: Detail }) {
  const { t, num } = useT();
  const x = d.xray;
  if (!x) return <p className="muted">{t("inspector.noXray")}</p>;
  const kinds = Object.entries(x.by_kind ?? {}).sort((a, b) => b[1] - a[1]);
  const peak = Math.max(1, ...kinds.map((k) => k[1]));
  return (
    <div className="page-stack">
      <div className="card">
        <div className="card-title">
          {t("inspector.xrayTotal", { tokens: num(x.tokens ?? 0), messages: num(x.messages ?? 0) })}
          {x.max_tokens ? <span className="muted"> · max_tokens {num(x.max_tokens)}</span> : null}
        </div>
        <ul className="toplist">
          {kinds.map(([k, n]) => (
            <li key={k}>
              <span>{k}</span>
              <span className="meter">
                <span style={{ width: `${(n / peak) * 100}%` }} />
              </span>
              <span className="mono">{num(n)}</span>
            </li>
          ))}
        </ul>
      </div>
      <Table
        wrap="card table-wrap"
        className="static"
        rows={x.blocks ?? []}
        rowKey={(b) => b.key}
        columns={[
          { header: t("inspector.block"), cellClassName: "mono", cell: (b) => b.key },
          {
            header: t("inspector.kind"),
            cell: (b) => (
              <>
                {b.kind}
                {b.name ? <span className="muted"> · {b.name}</span> : null}
                {b.cached && <span className="badge">{t("fold.cachedBadge")}</span>}
                {b.is_error && <span className="badge warn">{t("fold.errorBadge")}</span>}
              </>
            ),
          },
          { header: t("inspector.role"), cell: (b) => b.role },
          { header: t("traffic.tokens"), className: "num", cellClassName: "mono", cell: (b) => num(b.tokens) },
          { header: t("inspector.preview"), cellClassName: "preview", cell: (b) => b.preview },
        ]}
      />
    </div>
  );
}
