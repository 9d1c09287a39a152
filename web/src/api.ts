// The one request operation every page uses.
export class ApiError extends Error {
  status: number;
  body: unknown;
  constructor(message: string, status: number, body: unknown) {
    super(message);
    this.status = status;
    this.body = body;
  }
  get purged(): boolean {
    return isObject(this.body) && "purged" in this.body;
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

let loginHook: (() => void) | null = null;
export function setLoginHook(f: (() => void) | null): void {
  loginHook = f;
}

function errorText(body: unknown): string | undefined {
  if (isObject(body) && typeof body.error === "string" && body.error) return body.error;
  return undefined;
}

export async function request<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, credentials: "same-origin" };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { "Content-Type": "application/json" };
  }
  const res = await fetch(path, init);
  let data: unknown;
  try {
    const text = await res.text();
    data = text ? JSON.parse(text) : undefined;
  } catch {
    data = undefined;
  }
  if (res.status === 401 && isObject(data) && "admin_login" in data) {
    loginHook?.();
    throw new ApiError(errorText(data) ?? "admin token required", 401, data);
  }
  if (!res.ok) {
    throw new ApiError(errorText(data) ?? `${res.status} ${res.statusText || path}`, res.status, data);
  }
  return data as T;
}

export interface RouteView {
  name: string;
  kind: string;
  base_url?: string;
  auth?: string;
  has_key?: boolean;
  provider?: string;
  protocols?: string[];
}
export interface ConfigView {
  active_keys: number;
  active_route: string;
  config_path: string;
  default_openai_route: string;
  exposed: boolean;
  listen: string;
  log_bodies: boolean;
  require_keys: boolean;
  routes: RouteView[];
  version?: string;
}
export interface RequestRecord {
  id: string;
  time?: string;
  method?: string;
  path?: string;
  route?: string;
  protocol?: string;
  alias?: string;
  key_name?: string;
  client?: { name?: string; kind?: string };
  model?: string;
  client_model?: string;
  status?: number;
  duration_ms?: number;
  usage?: { input_tokens?: number; output_tokens?: number };
  est_cost_usd?: number;
  error?: string;
  conversation_id?: string;
}
export const api = {
  config: () => request<ConfigView>("GET", "/api/config"),
  requests: () => request<RequestRecord[]>("GET", "/api/requests"),
  setRoute: (name: string) => request("PUT", "/api/route", { name }),
  setRequireKeys: (on: boolean) => request("PUT", "/api/require-keys", { on }),
  login: (token: string) => request("POST", "/auth/admin", { token }),
  logout: () => request("DELETE", "/auth/admin"),
};

// A route speaks its listed protocols, or those of its kind.
export function routeProtocols(r: RouteView): string[] {
  if (r.protocols && r.protocols.length) return r.protocols;
  return r.kind === "openai" ? ["openai-chat", "openai-responses"] : ["anthropic-messages"];
}

export function failed(r: RequestRecord): boolean {
  return (r.status ?? 0) >= 400 || !!r.error;
}

// The address shown in instructions: the page's origin when exposed, else the listen address
// with a wildcard host shown as 127.0.0.1.
export function gatewayAddress(cfg: ConfigView | null, origin: string): string {
  if (!cfg) return origin;
  if (cfg.exposed) return origin;
  let listen = cfg.listen || "127.0.0.1:4777";
  const i = listen.lastIndexOf(":");
  const host = i >= 0 ? listen.slice(0, i) : listen;
  if (host === "" || host === "0.0.0.0" || host === "[::]") listen = "127.0.0.1" + (i >= 0 ? listen.slice(i) : "");
  return "http://" + listen;
}
