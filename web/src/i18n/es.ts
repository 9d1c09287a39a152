import type { Texts } from "./en";
import control from "./es/control";
import decisions from "./es/decisions";
import savings from "./es/savings";
import flow from "./es/flow";

const es: Texts = {
  app: { loading: "Cargando…", retry: "Reintentar", comingSoon: "Esta página está en camino.", save: "Guardar", window: "Periodo" },
  nav: {
    overview: "Resumen", flow: "Flujo", traffic: "Tráfico", control: "Control", savings: "Ahorro",
    routes: "Rutas", routing: "Enrutamiento", decisions: "Decisiones", connect: "Conectar",
    integrations: "Integraciones", settings: "Ajustes", menu: "Menú",
  },
  sub: {
    "savings.": "Resultados", "savings.settings": "Ajustes", "routes.": "Rutas", "routes.aliases": "Alias",
    "routing.": "Reglas", "routing.dry-run": "Simulación", "routing.conversations": "Conversaciones",
    "decisions.": "Resumen", "decisions.calibration": "Calibración", "decisions.audit": "Auditoría",
    "decisions.parity": "Paridad", "decisions.settings": "Ajustes", "integrations.": "Agentes",
    "integrations.recall": "Recuerdo", "integrations.apps": "Aplicaciones", "integrations.keys": "Claves",
    "settings.": "Economía", "settings.resilience": "Resiliencia", "settings.storage": "Almacenamiento",
    "settings.upstreams": "Proveedores", "settings.general": "General",
  },
  shell: {
    live: "En vivo", offline: "Reconectando…", network: "red", language: "Idioma", theme: "Tema",
    themeSystem: "Sistema", themeLight: "Claro", themeDark: "Oscuro", activeRoute: "Ruta activa",
    manageRoutes: "Gestionar rutas",
  },
  overview: {
    title: "Resumen", requests: "Solicitudes", failed: "Fallidas", emptyTitle: "Aún no hay tráfico",
    emptyText: "Apunta un cliente a {address} y envía una solicitud. Aparecerá aquí y en Tráfico al instante.",
    requestCount: { zero: "ninguna solicitud", one: "{count} solicitud", other: "{count} solicitudes" },
    recent: "Solicitudes recientes",
  },
  traffic: {
    title: "Tráfico", time: "Hora", route: "Ruta", model: "Modelo", client: "Cliente", status: "Estado",
    duration: "Duración", pause: "Pausar", resume: "Reanudar", search: "Buscar",
    newWhilePaused: { one: "{count} solicitud nueva", other: "{count} solicitudes nuevas" },
    emptyTitle: "Esperando tráfico", emptyText: "Las solicitudes aparecen aquí en vivo cuando los clientes llaman a {address}.",
  },
  keys: {
    title: "Claves del gateway", name: "Nombre", create: "Crear clave", revoke: "Revocar",
    secretOnce: "Copia esta clave ahora: solo se muestra una vez.", dismiss: "Listo",
    emptyTitle: "No hay claves", emptyText: "Crea una clave para dar a un cliente sus propios límites y uso.",
  },
  login: {
    title: "Inicia sesión en el panel",
    text: "Este gateway es accesible desde la red. Introduce el token de administración de ZUVO_GATEWAY_ADMIN_TOKEN.",
    token: "Token de administración", submit: "Entrar",
    note: "El token se cambia por una cookie que los scripts no pueden leer; esta página no lo guarda.",
  },
  ...flow,
  ...decisions,
  ...savings,
  ...control,
};

export default es;
