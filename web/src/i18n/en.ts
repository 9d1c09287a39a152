// English texts: built in, and the fallback for every key another language lacks.
import control from "./en/control";
import decisions from "./en/decisions";
import savings from "./en/savings";
import flow from "./en/flow";
import integrations from "./en/integrations";
import overview from "./en/overview";
import traffic from "./en/traffic";
import readable from "./en/readable";

export type Plural = { zero?: string; one?: string; two?: string; few?: string; many?: string; other: string };
export type Texts = { [group: string]: { [key: string]: string | Plural } };

const en: Texts = {
  app: { name: "ZUVO Gateway", loading: "Loading…", retry: "Retry", comingSoon: "This page is on its way.", save: "Save", window: "Window", windowAll: "all" },
  nav: {
    overview: "Overview",
    flow: "Flow",
    traffic: "Traffic",
    control: "Control",
    savings: "Savings",
    routes: "Routes",
    routing: "Routing",
    decisions: "Decisions",
    connect: "Connect",
    integrations: "Integrations",
    settings: "Settings",
    menu: "Menu",
  },
  sub: {
    "savings.": "Results",
    "savings.settings": "Settings",
    "routes.": "Routes",
    "routes.aliases": "Aliases",
    "routing.": "Rules",
    "routing.dry-run": "Dry run",
    "routing.conversations": "Conversations",
    "decisions.": "Overview",
    "decisions.calibration": "Calibration",
    "decisions.audit": "Audit",
    "decisions.parity": "Parity",
    "decisions.settings": "Settings",
    "integrations.": "Agents",
    "integrations.recall": "Recall",
    "integrations.apps": "Apps",
    "integrations.keys": "Keys",
    "settings.": "Economy",
    "settings.resilience": "Resilience",
    "settings.storage": "Storage",
    "settings.upstreams": "Upstreams",
    "settings.general": "General",
  },
  shell: {
    live: "Live",
    offline: "Reconnecting…",
    network: "network",
    language: "Language",
    theme: "Theme",
    themeSystem: "System",
    themeLight: "Light",
    themeDark: "Dark",
    activeRoute: "Active route",
    passthrough: "client login",
    key: "gateway key",
    noKey: "no key set",
    openaiDefault: "OpenAI calls: {name}",
    openaiFallback: "OpenAI calls go to OpenAI or ChatGPT by the client's login",
    manageRoutes: "Manage routes",
    noRoutes: "No route speaks the Anthropic protocol yet.",
  },
  login: {
    title: "Sign in to the dashboard",
    text: "This gateway is reachable from the network. Enter the admin token set in ZUVO_GATEWAY_ADMIN_TOKEN.",
    token: "Admin token",
    submit: "Sign in",
    note: "The token is exchanged for a cookie that scripts cannot read; this page does not store it.",
  },
  ...integrations,
  ...overview,
  ...traffic,
  ...flow,
  ...decisions,
  ...savings,
  ...control,
  ...readable,
};

export default en;
