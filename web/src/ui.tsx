// Building blocks every page shares, so pages look and behave alike.
import type { ReactNode } from "react";
import { useT } from "./i18n";
import type { Loaded, Saver } from "./load";
import { setPref, WINDOWS, type Window } from "./prefs";

export function PageHead({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="page-head">
      <h1 className="page-title">{title}</h1>
      {children}
    </div>
  );
}

// Shows the loading text, or the error with a retry, until the data is there.
export function Gate<T>({ load, children }: { load: Loaded<T>; children: (data: T) => ReactNode }) {
  const { t } = useT();
  if (load.data === undefined) {
    if (load.error) return <LoadError error={load.error} retry={load.reload} />;
    return <p className="muted">{t("app.loading")}</p>;
  }
  return <>{children(load.data)}</>;
}

export function LoadError({ error, retry }: { error: string; retry: () => void }) {
  const { t } = useT();
  return (
    <div className="card load-error" role="alert">
      <p className="error">{error}</p>
      <button className="btn" onClick={retry}>
        {t("app.retry")}
      </button>
    </div>
  );
}

export function SaveButton({ save, onClick, label, disabled }: { save: Saver; onClick: () => void; label?: string; disabled?: boolean }) {
  const { t } = useT();
  return (
    <span className="save">
      <button className="btn primary" onClick={onClick} disabled={save.busy || disabled}>
        {label ?? t("app.save")}
      </button>
      {save.error && (
        <span className="error small" role="alert">
          {save.error}
        </span>
      )}
    </span>
  );
}

export function Empty({ title, text, children }: { title: string; text?: string; children?: ReactNode }) {
  return (
    <div className="empty">
      <h2>{title}</h2>
      {text && <p className="muted">{text}</p>}
      {children}
    </div>
  );
}

export function Stat({ label, value, hint }: { label: string; value: string; hint?: string }) {
  return (
    <div className="card stat">
      <div className="muted small">{label}</div>
      <div className="stat-value">{value}</div>
      {hint && <div className="muted small">{hint}</div>}
    </div>
  );
}

export function WindowPicker({ value, onChange, prefKey }: { value: Window; onChange: (w: Window) => void; prefKey: string }) {
  const { t } = useT();
  return (
    <div className="segmented" role="group" aria-label={t("app.window")}>
      {WINDOWS.map((w) => (
        <button
          key={w}
          className={w === value ? "active" : ""}
          aria-pressed={w === value}
          onClick={() => {
            onChange(w);
            setPref(prefKey, w);
          }}
        >
          {w}
        </button>
      ))}
    </div>
  );
}

// A bar chart of values over time, oldest first; fixed height so live updates never shift the page.
export function Bars({ values, label, title }: { values: number[]; label: string; title?: (v: number, i: number) => string }) {
  const peak = Math.max(1, ...values);
  return (
    <div className="bars" role="img" aria-label={label}>
      {values.map((b, i) => (
        <div key={i} className="bar" style={{ height: `${(b / peak) * 100}%` }} title={title ? title(b, i) : String(b)} />
      ))}
    </div>
  );
}

// Stacked bars: each point holds one value per series, drawn in the series' colour.
export function StackedBars({ points, series, label }: { points: number[][]; series: { name: string; color: string }[]; label: string }) {
  const peak = Math.max(1, ...points.map((p) => p.reduce((s, v) => s + v, 0)));
  return (
    <div>
      <div className="bars" role="img" aria-label={label}>
        {points.map((p, i) => (
          <div key={i} className="bar-stack" title={p.map((v, j) => `${series[j]?.name}: ${v}`).join("\n")}>
            {p.map((v, j) => (
              <div key={j} style={{ height: `${(v / peak) * 100}%`, background: series[j]?.color }} />
            ))}
          </div>
        ))}
      </div>
      <div className="legend small">
        {series.map((s) => (
          <span key={s.name}>
            <span className="swatch" style={{ background: s.color }} />
            {s.name}
          </span>
        ))}
      </div>
    </div>
  );
}
