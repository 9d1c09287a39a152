import { useState } from "react";
import { gatewayAddress } from "../api";
import { recallEvents, recallSettings, recallStats, saveRecallSettings, type RecallSettings } from "../apis/integrations";
import { mcpCommand } from "../apis/snippets";
import { useT } from "../i18n";
import { useDraft, useLoad, useSave } from "../load";
import { fragment } from "../router";
import { useGateway } from "../state";
import { Gate, PageHead, SaveButton, Stat } from "../ui";
import { CopyButton } from "./CopyButton";
import { Table } from "../table";

const MIN_BYTES = 1000;

export function Recall() {
  const { t, num } = useT();
  const g = useGateway();
  const [scope, setScope] = useState<"user" | "local">("user");
  const settings = useLoad(recallSettings, []);
  const stats = useLoad(recallStats, [], 5000);
  const events = useLoad(() => recallEvents(50), [], 5000);
  const address = gatewayAddress(g.config, window.location.origin);
  const needKey = !!g.config?.require_keys;
  const cmd = mcpCommand(address, scope, "", needKey);

  return (
    <section className="page">
      <PageHead title={t("recall.title")} />
      <p className="muted">{t("recall.intro")}</p>
      <div className="card">
        <div className="card-title">{t("recall.addTitle")}</div>
        <div className="row">
          <div className="segmented" role="group" aria-label={t("recall.scope")}>
            {(["user", "local"] as const).map((s) => (
              <button key={s} className={scope === s ? "active" : ""} aria-pressed={scope === s} onClick={() => setScope(s)}>
                {t("recall.scope_" + s)}
              </button>
            ))}
          </div>
          <span className="muted small">{t("recall.scopeHint_" + scope)}</span>
        </div>
        <div className="code-line">
          <code className="mono" data-testid="mcp-command">
            {cmd}
          </code>
          <CopyButton text={cmd} />
        </div>
        {needKey && (
          <p className="muted small">
            {t("recall.keyNeeded")} <a href={fragment("integrations", "keys")}>{t("recall.keysLink")}</a>
          </p>
        )}
      </div>
      <Gate load={settings}>{(s) => <SettingsCard settings={s} onSaved={settings.reload} />}</Gate>
      <Gate load={stats}>
        {(s) => (
          <div className="stats">
            <Stat label={t("recall.total")} value={num(s.total)} hint={s.last ? t("recall.last", { time: new Date(s.last).toLocaleString() }) : undefined} />
            <Stat label={t("recall.ok")} value={num(s.ok)} />
            <Stat
              label={t("recall.errors")}
              value={num(s.errors)}
              hint={
                Object.entries(s.by_error)
                  .map(([k, n]) => `${k}: ${n}`)
                  .join(", ") || undefined
              }
            />
            <Stat label={t("recall.tokensRestored")} value={num(s.tokens_restored)} />
            <Stat label={t("recall.conversations")} value={num(s.conversations)} />
          </div>
        )}
      </Gate>
      <div className="card table-wrap">
        <div className="card-title pad">{t("recall.events")}</div>
        <Gate load={events}>
          {(list) =>
            list.length === 0 ? (
              <p className="muted pad">{t("recall.noEvents")}</p>
            ) : (
              <Table
                className="static"
                rows={list}
                rowKey={(e, i) => e.time + e.key + i}
                columns={[
                  { header: t("recall.time"), cellClassName: "mono", cell: (e) => new Date(e.time).toLocaleTimeString() },
                  {
                    header: t("recall.result"),
                    cell: (e) => (
                      <>
                        {e.ok ? <span className="badge ok">{t("recall.restored")}</span> : <span className="badge warn">{e.error || t("recall.failed")}</span>}
                        {e.truncated && <span className="badge">{t("recall.truncated")}</span>}
                      </>
                    ),
                  },
                  {
                    header: t("recall.block"),
                    cellClassName: "ellipsis",
                    cell: (e) => (
                      <>
                        <span className="mono">{e.key}</span> {e.tool && <span className="muted small">{e.tool}</span>}
                      </>
                    ),
                  },
                  {
                    header: t("recall.request"),
                    cell: (e) => (
                      <a className="mono" href={fragment("traffic", e.req)}>
                        {e.req}
                      </a>
                    ),
                  },
                  { header: t("recall.tokens"), className: "num", cellClassName: "mono", cell: (e) => num(e.tokens) },
                  { header: t("recall.client"), cell: (e) => e.client ?? "" },
                ]}
              />
            )
          }
        </Gate>
      </div>
    </section>
  );
}

function SettingsCard({ settings, onSaved }: { settings: RecallSettings; onSaved: () => void }) {
  const { t } = useT();
  const [f, edit, saved] = useDraft(settings, (s) => ({ enabled: s.enabled, maxBytes: String(s.max_bytes) }));
  const { enabled, maxBytes } = f;
  const en0 = settings.enabled;
  const mb0 = settings.max_bytes;
  const tool = settings.tool;
  const setEnabled = (v: boolean) => edit((x) => ({ ...x, enabled: v }));
  const setMaxBytes = (v: string) => edit((x) => ({ ...x, maxBytes: v }));
  const save = useSave();
  const n = Number(maxBytes);
  const valid = Number.isInteger(n) && n >= MIN_BYTES;
  const dirty = enabled !== en0 || n !== mb0;
  return (
    <div className="card">
      <div className="card-title">{t("recall.settings")}</div>
      <div className="form-grid">
        <label className="check">
          <input type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
          <span>{t("recall.enabled", { tool })}</span>
        </label>
        <label className="field">
          <span>{t("recall.maxBytes")}</span>
          <input className="input" type="number" min={MIN_BYTES} step={1000} value={maxBytes} onChange={(e) => setMaxBytes(e.target.value)} />
          {!valid && <span className="error small">{t("recall.maxBytesMin", { min: MIN_BYTES })}</span>}
        </label>
      </div>
      <SaveButton
        save={save}
        disabled={!valid || !dirty}
        onClick={async () => {
          if (await save.run(() => saveRecallSettings({ enabled, max_bytes: n }))) {
            saved();
            onSaved();
          }
        }}
      />
    </div>
  );
}
