import { useState } from "react";
import { control, type Pin } from "../../apis/control";
import { when } from "../../format";
import { useT } from "../../i18n";
import { routeReason } from "../../i18n/known";
import { useLoad } from "../../load";
import { fragment } from "../../router";
import { Empty, Gate, PageHead } from "../../ui";

export function Conversations() {
  const { t, num } = useT();
  const load = useLoad(() => control.conversations(), [], 5000);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const act = async (f: () => Promise<unknown>) => {
    setBusy(true);
    setError("");
    try {
      await f();
      load.reload();
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  const resetOne = (p: Pin) => {
    if (window.confirm(t("conversations.confirmOne", { id: p.conversation_id }))) void act(() => control.deleteConversation(p.conversation_id));
  };

  return (
    <section className="page">
      <PageHead title={t("conversations.title")}>
        <div className="row">
          {error && (
            <span className="error small" role="alert">
              {error}
            </span>
          )}
          <button
            className="btn danger"
            disabled={busy || !load.data?.length}
            onClick={() => {
              const n = load.data?.length ?? 0;
              if (window.confirm(t("conversations.confirmAll", { count: n }))) void act(() => control.clearConversations());
            }}
          >
            {t("conversations.resetAll")}
          </button>
        </div>
      </PageHead>
      <Gate load={load}>
        {(pins) => (
          <>
            <p className="muted ctl-lead">{t("conversations.text")}</p>
            {pins.length === 0 ? (
              <Empty title={t("conversations.emptyTitle")} text={t("conversations.emptyText")} />
            ) : (
              <div className="card table-wrap">
                <table className="table ctl-table">
                  <thead>
                    <tr>
                      <th>{t("conversations.conversation")}</th>
                      <th>{t("conversations.route")}</th>
                      <th>{t("conversations.reason")}</th>
                      <th className="num">{t("conversations.turns")}</th>
                      <th>{t("conversations.lastSeen")}</th>
                      <th />
                    </tr>
                  </thead>
                  <tbody>
                    {pins.map((p) => (
                      <tr key={p.conversation_id} className="ctl-static">
                        <td className="mono">
                          <a href={fragment("traffic", "", "", { conv: p.conversation_id })} title={t("conversations.showTraffic")}>
                            {p.conversation_id}
                          </a>
                        </td>
                        <td className="mono">
                          {p.route || <span className="muted">{t("conversations.activeRoute")}</span>}
                          {p.model ? `:${p.model}` : ""}
                        </td>
                        <td className="small ctl-wrap">
                          {p.rule && <span className="badge">{p.rule}</span>} {p.reason && routeReason(t, p.reason)}
                        </td>
                        <td className="num mono">{num(Number(p.turns ?? 0))}</td>
                        <td className="small">{when(p.last_seen)}</td>
                        <td>
                          <button className="btn small danger" disabled={busy} onClick={() => resetOne(p)}>
                            {t("conversations.reset")}
                          </button>
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            )}
          </>
        )}
      </Gate>
    </section>
  );
}
