import { useState } from "react";
import { control, type Pin } from "../../apis/control";
import { when } from "../../format";
import { useT } from "../../i18n";
import { routeReason } from "../../i18n/known";
import { useLoad } from "../../load";
import { fragment } from "../../router";
import { Empty, Gate, PageHead } from "../../ui";
import { Table } from "../../table";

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
              <Table
                wrap="card table-wrap"
                className="ctl-table"
                rows={pins}
                rowKey={(p) => p.conversation_id}
                rowClassName={() => "ctl-static"}
                columns={[
                  {
                    header: t("conversations.conversation"),
                    cellClassName: "mono",
                    cell: (p) => (
                      <a href={fragment("traffic", "", "", { conv: p.conversation_id })} title={t("conversations.showTraffic")}>
                        {p.conversation_id}
                      </a>
                    ),
                  },
                  {
                    header: t("conversations.route"),
                    cellClassName: "mono",
                    cell: (p) => (
                      <>
                        {p.route || <span className="muted">{t("conversations.activeRoute")}</span>}
                        {p.model ? `:${p.model}` : ""}
                      </>
                    ),
                  },
                  {
                    header: t("conversations.reason"),
                    cellClassName: "small ctl-wrap",
                    cell: (p) => (
                      <>
                        {p.rule && <span className="badge">{p.rule}</span>} {p.reason && routeReason(t, p.reason)}
                      </>
                    ),
                  },
                  { header: t("conversations.turns"), className: "num", cellClassName: "mono", cell: (p) => num(Number(p.turns ?? 0)) },
                  { header: t("conversations.lastSeen"), cellClassName: "small", cell: (p) => when(p.last_seen) },
                  {
                    cell: (p) => (
                      <button className="btn small danger" disabled={busy} onClick={() => resetOne(p)}>
                        {t("conversations.reset")}
                      </button>
                    ),
                  },
                ]}
              />
            )}
          </>
        )}
      </Gate>
    </section>
  );
}
