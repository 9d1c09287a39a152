// The decision settings as the form edits them, and the PUT body made from it.
import type { DecisionSettings, DecisionSettingsInput } from "../../apis/decisions";

export interface BackendRow {
  name: string;
  base_url: string;
  auth: string;
  token: string; // typed here only; blank keeps the stored one
  token_env: string;
  provider: string;
  has_token: boolean;
  clear_token: boolean;
  // As loaded: the view shows the derived provider, not whether one was stored.
  orig_name?: string;
  orig_url?: string;
  orig_provider?: string;
}
export interface ModelRow {
  key: string;
  backend: string;
}
export interface SettingsForm {
  backends: BackendRow[];
  default_backend: string;
  models: ModelRow[];
  mirror_backend: string;
  mirror_rate: string;
  mirror_model: string;
  log_internal: boolean;
}

export function formFrom(v: DecisionSettings): SettingsForm {
  return {
    backends: v.backends
      .filter((b) => !b.implicit)
      .map((b) => ({
        name: b.name,
        base_url: b.base_url,
        auth: b.auth || "key",
        token: "",
        token_env: b.token_env ?? "",
        provider: b.provider,
        has_token: b.has_token,
        clear_token: false,
        orig_name: b.name,
        orig_url: b.base_url,
        orig_provider: b.provider,
      })),
    default_backend: v.default_backend || "economy",
    models: Object.entries(v.models ?? {}).map(([key, backend]) => ({ key, backend })),
    mirror_backend: v.mirror?.backend ?? "",
    mirror_rate: v.mirror ? String(v.mirror.sample_rate) : "0",
    mirror_model: v.mirror?.model ?? "",
    log_internal: v.log_internal,
  };
}

// The body of the PUT, or the key of the text that says what to fix first. Blank model rows
// are left out; a passthrough backend takes no token, so none is sent for it.
export function formInput(f: SettingsForm): { input: DecisionSettingsInput } | { problem: string; name?: string } {
  const backends: DecisionSettingsInput["backends"] = {};
  for (const b of f.backends) {
    const name = b.name.trim();
    if (!name) return { problem: "decisions.needName" };
    if (name in backends) return { problem: "decisions.duplicateName", name };
    const pass = b.auth === "passthrough";
    backends[name] = {
      base_url: b.base_url.trim(),
      token: pass ? "" : b.token,
      token_env: pass ? "" : b.token_env.trim(),
      auth: b.auth,
      provider: providerToSend(b),
      clear_token: !pass && b.clear_token,
    };
  }
  const models: Record<string, string> = {};
  for (const m of f.models) {
    if (!m.key.trim() && !m.backend) continue;
    if (m.key in models) return { problem: "decisions.duplicateModel", name: m.key };
    models[m.key] = m.backend;
  }
  const input: DecisionSettingsInput = { backends, default_backend: f.default_backend, models, log_internal: f.log_internal };
  const rateText = f.mirror_rate.trim().replace(",", ".");
  const rate = rateText === "" ? 0 : Number(rateText);
  if (!Number.isFinite(rate)) return { problem: "decisions.rateNumber" };
  if (f.mirror_backend || rate !== 0 || f.mirror_model.trim()) {
    input.mirror = { backend: f.mirror_backend, sample_rate: rate };
    if (f.mirror_model.trim()) input.mirror.model = f.mirror_model.trim();
  }
  return { input };
}

// A stored token belongs to the backend's name: renamed, it is gone unless typed again.
export function losesToken(b: BackendRow): boolean {
  return b.has_token && !b.clear_token && b.auth !== "passthrough" && !!b.orig_name && b.name.trim() !== b.orig_name && !b.token;
}

// The providers the gateway derives from a base URL when none is stored.
const DERIVED = ["open-zuvo", "quenfold"];

// The provider shown is kept as it is, unless the URL changed while the provider was left as
// the derived default: then it is derived again from the new URL.
export function providerToSend(b: BackendRow): string {
  const p = b.provider.trim();
  if (b.orig_provider !== undefined && p === b.orig_provider && b.base_url.trim() !== b.orig_url && DERIVED.includes(p)) return "";
  return p;
}
