import type { Texts } from "../en";

export default {
  overview: {
    title: "Resumen", requests: "Solicitudes", failed: "Fallidas", ok: "Correctas", tokensIn: "Tokens de entrada",
    tokensOutHint: "{n} de salida · facturados por el proveedor", cost: "Coste estimado", savedHint: "{n} ahorrados con la poda",
    latency: "Latencia p50", latencyHint: "p95 {p95} ms · primer byte {ttfb} ms",
    conversations: { one: "{count} conversación", other: "{count} conversaciones" },
    requestCount: { zero: "ninguna solicitud", one: "{count} solicitud", other: "{count} solicitudes" },
    recentCap: "Estas cifras cuentan solo las 500 solicitudes más nuevas que el gateway guarda en memoria; esta ventana tiene {count} solicitudes.",
    requestsOverTime: "Solicitudes en el tiempo", inputByKind: "Tokens de entrada por tipo", fresh: "Entrada nueva",
    cacheRead: "Leídos de caché", cacheWrite: "Escritos en caché", costs: "Coste estimado en el tiempo",
    byClient: "Clientes", byKey: "Claves del gateway", byRoute: "Rutas", byModel: "Modelos", tokensCost: "{tokens} entrada · {cost}",
    noKeys: "Ninguna solicitud usó una clave del gateway en este periodo.", none: "Nada en este periodo.",
    groupErrors: { one: "{count} fallida", other: "{count} fallidas" },
    cache: "Uso de caché", cacheShare: "Entrada leída de caché", cacheInvalidations: "Invalidaciones de caché por la poda",
    recall: "Recuerdo de contexto", recalls: "Restauradas / pedidas", tokensRestored: "Tokens restaurados", lastRecall: "Última",
    recovery: "Recuperación · 30 días", retried: "Reintentadas", recovered: "Recuperadas", failedAfterRetry: "Fallidas tras reintentar",
    fallbacks: "Respaldos", guard: "Cambios del límite de salida",
    storage: "Almacenamiento", diskUse: "Uso de disco", records: "Registros", oldest: "Registro más antiguo", retention: "Detalles / resúmenes guardados",
    emptyTitle: "Aún no hay tráfico",
    emptyText: "Apunta un cliente a {address} y envía una solicitud. Aparecerá aquí y en Tráfico al instante.",
    startTitle: "Cómo empezar", stepAgent: "Usa Claude Code a través del gateway durante una sesión, sin cambiar nada:",
    stepApp: "O apunta a él una aplicación compatible con OpenAI:", appsLink: "Fragmentos para Python, Node y curl",
    stepWatch: "Mira cómo llegan las llamadas en vivo en Tráfico.",
    agentsTitle: "Tus agentes de código", installed: "instalado", emptyAgents: "Configura tus agentes de código en Integraciones.",
  },
} satisfies Texts;
