import { useState } from "react";
import { agents, changeAgent, type AgentResult, type AgentStatus } from "../apis/integrations";
import { useT } from "../i18n";
import { knownAny, scopeName } from "../i18n/known";
import { useLoad } from "../load";
import { fragment, navigate, type Place } from "../router";
import { CopyButton } from "./CopyButton";
import { Gate, PageHead } from "../ui";
import { Table } from "../table";

// The agent's state in one word: pointed at the gateway and in effect, pointed at it but
// overridden by another settings layer, or not set up.
function state(a: AgentStatus): "active" | "overridden" | "off" {
  if (a.effective) return "active";
  if (a.configured) return "overridden";
  return "off";
}

export function Agents({ place }: { place: Place }) {
  const { t } = useT();
  const project = place.query.get("project") ?? "";
  const [draft, setDraft] = useState(project);
  const load = useLoad(() => agents(project), [project]);
  const [result, setResult] = useState<{ name: string; r?: AgentResult; error?: string } | null>(null);
  const [busy, setBusy] = useState("");
  const [override, setOverride] = useState<AgentStatus[] | null>(null);
  const list = override ?? load.data;

  const apply = (e: React.FormEvent) => {
    e.preventDefault();
    setOverride(null);
    const q = new URLSearchParams(place.query);
    if (draft.trim()) q.set("project", draft.trim());
    else q.delete("project");
    navigate(fragment("integrations", "", "", q), true);
  };

  const change = async (a: AgentStatus, undo: boolean) => {
    const text = undo
      ? t("agents.confirmUndo", { title: a.title })
      : t("agents.confirmSetup", { title: a.title, changes: knownAny(t, "agent.changes.", a.changes ?? "") });
    if (!window.confirm(text)) return;
    setBusy(a.name);
    setResult(null);
    try {
      const r = await changeAgent(a.name, undo, project);
      setOverride(r.agents);
      setResult({ name: a.name, r });
    } catch (err) {
      setResult({ name: a.name, error: (err as Error).message });
    } finally {
      setBusy("");
    }
  };

  return (
    <section className="page">
      <PageHead title={t("agents.title")} />
      <p className="muted">{t("agents.intro")}</p>
      <form className="row align-end" onSubmit={apply}>
        <label className="field grow">
          <span>{t("agents.project")}</span>
          <input className="input mono" value={draft} placeholder="/home/you/code/project" onChange={(e) => setDraft(e.target.value)} />
          <span className="muted small">{t("agents.projectHint")}</span>
        </label>
        <button className="btn" type="submit">
          {t("agents.check")}
        </button>
      </form>
      <Gate load={{ ...load, data: list }}>
        {(items) => (
          <div className="agent-grid">
            {items.map((a) => (
              <AgentCard key={a.name} a={a} busy={busy === a.name} onChange={(undo) => change(a, undo)} result={result?.name === a.name ? result : null} />
            ))}
          </div>
        )}
      </Gate>
    </section>
  );
}

function AgentCard({
  a,
  busy,
  onChange,
  result,
}: {
  a: AgentStatus;
  busy: boolean;
  onChange: (undo: boolean) => void;
  result: { r?: AgentResult; error?: string } | null;
}) {
  const { t } = useT();
  const st = state(a);
  return (
    <article className="card agent-card" data-agent={a.name}>
      <header className="agent-head">
        <h2>{a.title}</h2>
        <span className={"badge" + (st === "active" ? " ok" : st === "overridden" ? " warn" : "")}>{t("agents.state_" + st)}</span>
      </header>
      <p className="muted small">
        {!a.installed
          ? t("agents.notInstalled")
          : a.version || a.binary
            ? t("agents.installed", { version: a.version ?? "", binary: a.binary ?? a.name })
            : t("agents.installedPlain")}
      </p>
      {a.current && (
        <p className="small">
          {t("agents.current")} <span className="mono">{a.current}</span>
          {a.effective_source && <span className="muted"> ({scopeName(t, a.effective_source)})</span>}
        </p>
      )}
      {a.error && <p className="error small">{a.error}</p>}
      {a.auth && (
        <div className="small">
          <span className="muted">{t("agents.login")}</span> <strong>{knownAny(t, "agent.label.", a.auth.label)}</strong>
          {a.auth.keeps_subscription && <span className="badge">{t("agents.keepsSubscription")}</span>}
          {a.auth.note && <p className="muted">{knownAny(t, "agent.note.", a.auth.note)}</p>}
        </div>
      )}
      {a.sources && a.sources.length > 0 && (
        <details className="small">
          <summary>{t("agents.sources", { count: a.sources.length })}</summary>
          <Table
            headless
            className="static compact"
            rows={a.sources}
            rowKey={(s) => s.scope + s.path}
            columns={[
              { cell: (s) => scopeName(t, s.scope) },
              { cellClassName: "mono ellipsis", title: (s) => s.path, cell: (s) => s.path },
              {
                cell: (s) => (
                  <>
                    {!s.exists ? (
                      <span className="muted">{t("agents.srcMissing")}</span>
                    ) : s.gateway ? (
                      <span className="badge ok">{t("agents.srcGateway")}</span>
                    ) : s.set ? (
                      <span className="mono">{s.base_url}</span>
                    ) : (
                      <span className="muted">{t("agents.srcUnset")}</span>
                    )}
                    {s.error && <span className="error"> {s.error}</span>}
                  </>
                ),
              },
            ]}
          />
        </details>
      )}
      {a.warnings?.map((w) => (
        <p key={w} className="warn-box small" role="note">
          {knownAny(t, "agent.note.", w)}
        </p>
      ))}
      {a.notes && a.notes.length > 0 && (
        <details className="small">
          <summary>{t("agents.notes", { count: a.notes.length })}</summary>
          <ul>
            {a.notes.map((n) => (
              <li key={n}>{knownAny(t, "agent.note.", n)}</li>
            ))}
          </ul>
        </details>
      )}
      {a.try_command && (
        <div className="small">
          <div className="muted">{t("agents.try")}</div>
          <div className="code-line">
            <code className="mono">{a.try_command}</code>
            <CopyButton text={a.try_command} />
          </div>
        </div>
      )}
      {a.changes && <p className="muted small">{knownAny(t, "agent.changes.", a.changes)}</p>}
      <div className="row tight agent-actions">
        <button className="btn primary" disabled={busy} onClick={() => onChange(false)}>
          {a.configured ? t("agents.setupAgain") : t("agents.setup")}
        </button>
        {a.configured && (
          <button className="btn danger" disabled={busy} onClick={() => onChange(true)}>
            {t("agents.undo")}
          </button>
        )}
      </div>
      {result?.r?.message && <pre className="note-box small">{result.r.message}</pre>}
      {(result?.r?.error || result?.error) && (
        <p className="error small" role="alert">
          {result.r?.error ?? result.error}
        </p>
      )}
    </article>
  );
}
