// The raw tab: the bodies as logged.
import { useT } from "../../i18n";
import { pretty } from "../../traffic/conversation";
import type { Detail } from "../../traffic/record";

export function Raw({ d }: { d: Detail }) {
  const { t } = useT();
  const parts: [string, string | undefined][] = [
    [t("inspector.requestHeaders"), d.request_headers ? JSON.stringify(d.request_headers, null, 2) : undefined],
    [t("inspector.requestBody"), pretty(d.request_body)],
    [t("inspector.sentBody"), pretty(d.sent_body)],
    [t("inspector.responseBody"), pretty(d.response_body)],
  ];
  const shown = parts.filter((p) => p[1]);
  if (shown.length === 0) return <p className="muted">{t("inspector.noBodies")}</p>;
  return (
    <div className="page-stack">
      {shown.map(([label, text]) => (
        <details key={label} className="card" open>
          <summary className="card-title">{label}</summary>
          <pre className="code raw">{text}</pre>
        </details>
      ))}
    </div>
  );
}
