import { useState } from "react";
import { control, type JanitorReport, type StorageSettings, type StorageView } from "../../apis/control";
import { when } from "../../format";
import { Field } from "../../forms";
import { useT } from "../../i18n";
import { useDraft, useLoad, useSave } from "../../load";
import { fragment } from "../../router";
import { Gate, PageHead, SaveButton, Stat } from "../../ui";
import { Table } from "../../table";

type Bytes = Record<string, number>;

export function Storage() {
  const { t } = useT();
  const load = useLoad(() => control.storage(), []);
  return (
    <section className="page">
      <PageHead title={t("storage.title")} />
      <Gate load={load}>
        {(view) => (
          <>
            <DiskUse view={view} />
            <RetentionForm settings={view.settings} onSaved={load.reload} />
            <Purge onDone={load.reload} />
          </>
        )}
      </Gate>
    </section>
  );
}

const PARTS = ["records", "blobs", "index", "prune_state", "recall_events", "router_state"] as const;

// What started a clean-up, as the gateway names it; a name it adds later shows as it comes.
const TRIGGERS = ["startup", "schedule", "api", "cli"];

function DiskUse({ view }: { view: StorageView }) {
  const { t, num, bytes, locale } = useT();
  const ratio = new Intl.NumberFormat(locale, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  const triggerText = (tr: string) => (TRIGGERS.includes(tr) ? t("storage.trigger_" + tr) : tr);
  const b = (view.bytes ?? {}) as Bytes;
  const counts = (view.counts ?? {}) as Record<string, number>;
  const total = Math.max(1, b.total ?? 0);
  const cap = view.settings.max_total_bytes;
  return (
    <>
      <div className="stats">
        <Stat label={t("storage.total")} value={bytes(b.total)} hint={cap ? t("storage.ofCap", { cap: bytes(cap) }) : t("storage.noCap")} />
        <Stat
          label={t("storage.records")}
          value={num(counts.records ?? 0)}
          hint={t("storage.span", { from: when(view.oldest_record), to: when(view.newest_record) })}
        />
        <Stat
          label={t("storage.compression")}
          value={`${ratio.format(Number(view.total_ratio ?? 1))}×`}
          hint={t("storage.logical", { size: bytes(Number(view.logical_bytes ?? 0)) })}
        />
        <Stat label={t("storage.pinned")} value={num(view.pinned?.requests ?? 0)} hint={t("storage.pinnedHint", { count: view.pinned?.conversations ?? 0 })} />
      </div>
      <div className="card">
        <div className="card-title">{t("storage.breakdown")}</div>
        <div className="ctl-stack" role="img" aria-label={t("storage.breakdown")}>
          {PARTS.map((k, i) => (
            <span
              key={k}
              className={"ctl-seg s" + i}
              style={{ width: `${((b[k] ?? 0) / total) * 100}%` }}
              title={`${t("storage.part." + k)}: ${bytes(b[k])}`}
            />
          ))}
        </div>
        <ul className="ctl-legend small">
          {PARTS.map((k, i) => (
            <li key={k}>
              <span className={"swatch ctl-seg s" + i} />
              {t("storage.part." + k)} <span className="mono muted">{bytes(b[k])}</span>
            </li>
          ))}
        </ul>
        {view.last_janitor_run && (
          <p className="muted small">
            {t("storage.lastRun", { time: when(view.last_janitor_run.time), trigger: triggerText(String(view.last_janitor_run.trigger ?? "")) })}
          </p>
        )}
      </div>
    </>
  );
}

const SIZE_UNITS: [string, number][] = [
  ["MB", 1 << 20],
  ["GB", 1 << 30],
];

// The form's fields from the stored settings: the size cap in GB when it is whole gigabytes.
function retentionOf(settings: StorageSettings) {
  const unit = settings.max_total_bytes && settings.max_total_bytes % (1 << 30) === 0 ? 1 : 0;
  return {
    detail_max_age: settings.detail_max_age,
    summary_max_age: settings.summary_max_age,
    conversation_ttl: settings.conversation_ttl,
    bodies: settings.bodies,
    size: settings.max_total_bytes ? String(settings.max_total_bytes / SIZE_UNITS[unit][1]) : "0",
    unit,
  };
}

function RetentionForm({ settings, onSaved }: { settings: StorageSettings; onSaved: () => void }) {
  const { t } = useT();
  const [f, edit, saved] = useDraft(settings, retentionOf);
  const save = useSave();
  const defaults = settings.defaults as StorageSettings | undefined;
  const logBodies = settings.log_bodies !== false;
  const set = (p: Partial<typeof f>) => edit((x) => ({ ...x, ...p }));
  const submit = async () => {
    const size = Math.round(Number(f.size) * SIZE_UNITS[f.unit][1]);
    const body = {
      detail_max_age: f.detail_max_age.trim(),
      summary_max_age: f.summary_max_age.trim(),
      conversation_ttl: f.conversation_ttl.trim(),
      bodies: f.bodies,
      max_total_bytes: Number.isFinite(size) ? size : -1,
    };
    if (await save.run(() => control.putStorageSettings(body))) {
      saved();
      onSaved();
    }
  };
  return (
    <div className="card">
      <div className="card-title">{t("storage.retention")}</div>
      <div className="ctl-form">
        <Field label={t("storage.detailMaxAge")} hint={t("storage.durationHint", { value: defaults?.detail_max_age ?? "14d" })}>
          <input className="input mono" value={f.detail_max_age} onChange={(e) => set({ detail_max_age: e.target.value })} />
        </Field>
        <Field label={t("storage.summaryMaxAge")} hint={t("storage.durationHint", { value: defaults?.summary_max_age ?? "90d" })}>
          <input className="input mono" value={f.summary_max_age} onChange={(e) => set({ summary_max_age: e.target.value })} />
        </Field>
        <Field label={t("storage.conversationTTL")} hint={t("storage.conversationTTLHint", { value: defaults?.conversation_ttl ?? "7d" })}>
          <input className="input mono" value={f.conversation_ttl} onChange={(e) => set({ conversation_ttl: e.target.value })} />
        </Field>
        <Field label={t("storage.maxTotal")} hint={t("storage.maxTotalHint")}>
          <div className="row ctl-tight">
            <input
              className="input mono"
              type="number"
              min={0}
              step="any"
              value={f.size}
              onChange={(e) => set({ size: e.target.value })}
              aria-label={t("storage.maxTotal")}
            />
            <select className="select" value={f.unit} onChange={(e) => set({ unit: Number(e.target.value) })} aria-label={t("storage.unit")}>
              {SIZE_UNITS.map(([u], i) => (
                <option key={u} value={i}>
                  {u}
                </option>
              ))}
            </select>
          </div>
        </Field>
        <Field label={t("storage.bodies")} hint={logBodies ? t("storage.bodiesHint") : t("storage.bodiesOff")}>
          <select className="select" value={f.bodies} onChange={(e) => set({ bodies: e.target.value })}>
            <option value="full">{t("storage.bodies.full")}</option>
            <option value="errors_only">{t("storage.bodies.errors_only")}</option>
            <option value="none">{t("storage.bodies.none")}</option>
          </select>
        </Field>
      </div>
      <div className="row">
        <SaveButton save={save} onClick={submit} />
      </div>
    </div>
  );
}

function hasWork(r: JanitorReport): boolean {
  const p = r.purge;
  return p.details_deleted + p.blobs_deleted + (p.index_files_deleted?.length ?? 0) + p.temp_files_deleted + (r.conversations_expired ?? 0) > 0;
}

// The purge always runs as a dry run first; the real run is offered only after it, with a
// confirmation.
function Purge({ onDone }: { onDone: () => void }) {
  const { t, bytes } = useT();
  const [preview, setPreview] = useState<JanitorReport | null>(null);
  const [done, setDone] = useState<JanitorReport | null>(null);
  const dry = useSave();
  const real = useSave();
  const runDry = async () => {
    setDone(null);
    setPreview(null);
    await dry.run(async () => setPreview(await control.purge(true)));
  };
  const runReal = async () => {
    const p = preview?.purge;
    if (!p || !window.confirm(t("storage.confirmPurge", { count: p.details_deleted, size: bytes(Math.max(0, p.total_bytes_before - p.total_bytes_after)) })))
      return;
    let rep: JanitorReport | undefined;
    if (await real.run(async () => (rep = await control.purge(false)))) {
      setPreview(null);
      setDone(rep ?? null);
      onDone();
    }
  };
  const run = done ?? preview;
  const shown = run?.purge;
  return (
    <div className="card">
      <div className="card-title">{t("storage.purge")}</div>
      <p className="muted small">{t("storage.purgeText")}</p>
      <div className="row">
        <SaveButton save={dry} onClick={runDry} label={t("storage.preview")} />
        {preview && hasWork(preview) && (
          <span className="save">
            <button className="btn danger" onClick={runReal} disabled={dry.busy || real.busy}>
              {t("storage.purgeNow")}
            </button>
            {real.error && (
              <span className="error small" role="alert">
                {real.error}
              </span>
            )}
          </span>
        )}
      </div>
      {run && shown && (
        <div className={"ctl-report" + (done ? " done" : "")} data-dry-run={String(run.dry_run)}>
          <p>
            <strong>{done ? t("storage.purged") : t("storage.wouldPurge")}</strong>{" "}
            {t("storage.reportLine", {
              details: shown.details_deleted,
              blobs: shown.blobs_deleted,
              files: shown.index_files_deleted?.length ?? 0,
              size: bytes(Math.max(0, shown.total_bytes_before - shown.total_bytes_after)),
            })}
          </p>
          {(run.conversations_expired ?? 0) > 0 && (
            <p className="muted small">{t("storage.conversationsExpired", { count: run.conversations_expired ?? 0 })}</p>
          )}
          <p className="muted small">{t("storage.reportWhy", { age: shown.details_by_age, size: shown.details_by_size, pinned: shown.pinned_kept })}</p>
          {shown.warnings?.map((w) => (
            <p key={w} className="error small">
              {w}
            </p>
          ))}
          {(shown.details ?? []).length > 0 && (
            <div className="table-wrap ctl-report-list">
              <Table
                className="ctl-table"
                rows={shown.details.slice(0, 100)}
                rowKey={(d) => d.id}
                rowClassName={() => "ctl-static"}
                columns={[
                  { header: t("storage.request"), cellClassName: "mono", cell: (d) => (done ? d.id : <a href={fragment("traffic", d.id)}>{d.id}</a>) },
                  { header: t("storage.time"), cellClassName: "small", cell: (d) => when(d.time) },
                  { header: t("storage.reason"), cell: (d) => d.reason },
                  { header: t("storage.size"), className: "num", cellClassName: "mono", cell: (d) => bytes(d.bytes) },
                ]}
              />
              {shown.details.length > 100 && <p className="muted small pad">{t("storage.more", { count: shown.details.length - 100 })}</p>}
            </div>
          )}
          {!done && !hasWork(run) && <p className="muted small">{t("storage.nothing")}</p>}
        </div>
      )}
    </div>
  );
}
