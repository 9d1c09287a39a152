import type { Texts } from "./en";
import integrations from "./es/integrations";
import overview from "./es/overview";
import traffic from "./es/traffic";
import readable from "./es/readable";
import control from "./es/control";
import decisions from "./es/decisions";
import savings from "./es/savings";
import flow from "./es/flow";

const es: Texts = {
  app: { loading: "Cargando…", retry: "Reintentar", comingSoon: "Esta página está en camino.", save: "Guardar", window: "Periodo", windowAll: "todo" },
  nav: {
    overview: "Resumen",
    flow: "Flujo",
    traffic: "Tráfico",
    control: "Control",
    savings: "Ahorro",
    routes: "Rutas",
    routing: "Enrutamiento",
    decisions: "Decisiones",
    connect: "Conectar",
    integrations: "Integraciones",
    settings: "Ajustes",
    menu: "Menú",
  },
  sub: {
    "savings.": "Resultados",
    "savings.settings": "Ajustes",
    "routes.": "Rutas",
    "routes.aliases": "Alias",
    "routing.": "Reglas",
    "routing.dry-run": "Simulación",
    "routing.conversations": "Conversaciones",
    "decisions.": "Resumen",
    "decisions.calibration": "Calibración",
    "decisions.audit": "Auditoría",
    "decisions.parity": "Paridad",
    "decisions.settings": "Ajustes",
    "integrations.": "Agentes",
    "integrations.recall": "Recuerdo",
    "integrations.apps": "Aplicaciones",
    "integrations.keys": "Claves",
    "settings.": "Economía",
    "settings.resilience": "Resiliencia",
    "settings.storage": "Almacenamiento",
    "settings.upstreams": "Proveedores",
    "settings.general": "General",
  },
  shell: {
    live: "En vivo",
    offline: "Reconectando…",
    network: "red",
    language: "Idioma",
    theme: "Tema",
    themeSystem: "Sistema",
    themeLight: "Claro",
    themeDark: "Oscuro",
    activeRoute: "Ruta activa",
    passthrough: "sesión del cliente",
    key: "clave del gateway",
    noKey: "sin clave",
    openaiDefault: "Llamadas de OpenAI: {name}",
    openaiFallback: "Las llamadas de OpenAI van a OpenAI o ChatGPT según la sesión del cliente",
    manageRoutes: "Gestionar rutas",
    noRoutes: "Aún ninguna ruta habla el protocolo de Anthropic.",
  },
  login: {
    title: "Inicia sesión en el panel",
    text: "Este gateway es accesible desde la red. Introduce el token de administración definido en ZUVO_GATEWAY_ADMIN_TOKEN.",
    token: "Token de administración",
    submit: "Entrar",
    note: "El token se cambia por una cookie que los scripts no pueden leer; esta página no lo guarda.",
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

export default es;
