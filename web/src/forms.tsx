// The one form kit: a labelled field and the controls that go in it, so every settings form,
// on its page or in the flow's node editors, looks and reads values alike.
import { useState, type ReactNode } from "react";
import { useT } from "./i18n";

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type JsonObject = { [k: string]: Json };

export function isJsonObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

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

// A text input that hands back its text.
export function TextInput({
  value,
  onChange,
  placeholder,
  type = "text",
  mono,
}: {
  value: string;
  onChange: (v: string) => void;
  placeholder?: string;
  type?: string;
  mono?: boolean;
}) {
  return (
    <input
      className={"input" + (mono ? " mono" : "")}
      type={type}
      value={value}
      placeholder={placeholder}
      onChange={(e) => onChange(e.target.value)}
      autoComplete="off"
    />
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
  step?: number | string;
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

// A select of [value, text] options.
export function Select({ value, options, onChange }: { value: string; options: [string, string][]; onChange: (v: string) => void }) {
  return (
    <select className="select" value={value} onChange={(e) => onChange(e.target.value)}>
      {options.map(([v, l]) => (
        <option key={v} value={v}>
          {l}
        </option>
      ))}
    </select>
  );
}

export function Segmented<T extends string>({
  value,
  options,
  onChange,
  label,
}: {
  value: T;
  options: [T, string][];
  onChange: (v: T) => void;
  label: string;
}) {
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

// A JSON value edited as text; it reaches the draft only once it parses.
export function JsonField({ label, value, onChange, rows = 8 }: { label: string; value: Json | undefined; onChange: (v: Json) => void; rows?: number }) {
  const { t } = useT();
  const shown = JSON.stringify(value ?? null, null, 2);
  const [text, setText] = useState(shown);
  const [error, setError] = useState("");
  const [last, setLast] = useState(shown);
  if (shown !== last) {
    // The draft changed from elsewhere (a quick field, a reload): show it.
    setLast(shown);
    setText(shown);
    setError("");
  }
  return (
    <Field label={label}>
      <textarea
        className="input mono ctl-json-field nowheel"
        rows={rows}
        spellCheck={false}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          try {
            const v = JSON.parse(e.target.value) as Json;
            setError("");
            const s = JSON.stringify(v, null, 2);
            setLast(s);
            onChange(v);
          } catch (err) {
            setError(t("flow.jsonError", { error: (err as Error).message }));
          }
        }}
      />
      {error && <span className="error small">{error}</span>}
    </Field>
  );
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
