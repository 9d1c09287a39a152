// The x-ray tab: where the request's tokens went, by kind of content.
import { useT } from "../../i18n";
import type { Detail } from "../../traffic/record";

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
      <div className="card table-wrap">
        <table className="table static">
          <thead>
            <tr>
              <th>{t("inspector.block")}</th>
              <th>{t("inspector.kind")}</th>
              <th>{t("inspector.role")}</th>
              <th className="num">{t("traffic.tokens")}</th>
              <th>{t("inspector.preview")}</th>
            </tr>
          </thead>
          <tbody>
            {(x.blocks ?? []).map((b) => (
              <tr key={b.key}>
                <td className="mono">{b.key}</td>
                <td>
                  {b.kind}
                  {b.name ? <span className="muted"> · {b.name}</span> : null}
                  {b.cached && <span className="badge">{t("fold.cachedBadge")}</span>}
                  {b.is_error && <span className="badge warn">{t("fold.errorBadge")}</span>}
                </td>
                <td>{b.role}</td>
                <td className="num mono">{num(b.tokens)}</td>
                <td className="preview">{b.preview}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
