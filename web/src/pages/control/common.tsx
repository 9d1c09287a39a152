// Small form pieces shared by the routes, routing and settings pages.
import type { ReactNode } from "react";

export function Field({ label, hint, children, wide }: { label: string; hint?: string; children: ReactNode; wide?: boolean }) {
  return (
    <label className={"ctl-field" + (wide ? " wide" : "")}>
      <span className="ctl-label">{label}</span>
      {children}
      {hint && <span className="muted small">{hint}</span>}
    </label>
  );
}

export function Check({ label, checked, onChange, disabled }: { label: string; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <label className="ctl-check">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span>{label}</span>
    </label>
  );
}

// A number input whose empty text means "not set".
export function NumberInput({
  value,
  onChange,
  min,
  max,
  step,
  placeholder,
  label,
}: {
  value: number | undefined;
  onChange: (v: number | undefined) => void;
  min?: number;
  max?: number;
  step?: number;
  placeholder?: string;
  label?: string;
}) {
  return (
    <input
      className="input"
      type="number"
      inputMode="decimal"
      aria-label={label}
      value={value === undefined || Number.isNaN(value) ? "" : String(value)}
      min={min}
      max={max}
      step={step ?? "any"}
      placeholder={placeholder}
      onChange={(e) => onChange(e.target.value === "" ? undefined : Number(e.target.value))}
    />
  );
}

export function Segmented<T extends string>({ value, options, onChange, label }: { value: T; options: [T, string][]; onChange: (v: T) => void; label: string }) {
  return (
    <div className="segmented" role="group" aria-label={label}>
      {options.map(([v, s]) => (
        <button type="button" key={v} className={v === value ? "active" : ""} aria-pressed={v === value} onClick={() => onChange(v)}>
          {s}
        </button>
      ))}
    </div>
  );
}

export function when(s: unknown): string {
  if (typeof s !== "string" || !s) return "—";
  const d = new Date(s);
  return Number.isNaN(d.getTime()) ? s : d.toLocaleString();
}

// A result card: ok (green edge) or failed (red edge).
export function ResultBox({ ok, title, children }: { ok: boolean; title: string; children?: ReactNode }) {
  return (
    <div className={"card ctl-result " + (ok ? "ok" : "bad")} role="status">
      <div className="card-title">{title}</div>
      {children}
    </div>
  );
}
