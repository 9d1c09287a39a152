import type { Texts } from "../en";

export default {
  overview: {
    title: "Visão geral", requests: "Requisições", failed: "Falhas", ok: "Com sucesso", tokensIn: "Tokens de entrada",
    tokensOutHint: "{n} de saída · cobrados pelo provedor", cost: "Custo estimado", savedHint: "{n} economizados com a poda",
    latency: "Latência p50", latencyHint: "p95 {p95} ms · primeiro byte {ttfb} ms",
    conversations: { one: "{count} conversa", other: "{count} conversas" },
    requestCount: { zero: "nenhuma requisição", one: "{count} requisição", other: "{count} requisições" },
    recentCap: "Estes números contam só as 500 requisições mais novas que o gateway mantém na memória; esta janela tem {count} requisições.",
    requestsOverTime: "Requisições ao longo do tempo", inputByKind: "Tokens de entrada por tipo", fresh: "Entrada nova",
    cacheRead: "Lidos do cache", cacheWrite: "Gravados no cache", costs: "Custo estimado ao longo do tempo",
    byClient: "Clientes", byKey: "Chaves do gateway", byRoute: "Rotas", byModel: "Modelos", tokensCost: "{tokens} entrada · {cost}",
    noKeys: "Nenhuma requisição usou uma chave do gateway neste período.", none: "Nada neste período.",
    groupErrors: { one: "{count} falha", other: "{count} falhas" },
    cache: "Uso do cache", cacheShare: "Entrada lida do cache", cacheInvalidations: "Invalidações de cache pela poda",
    recall: "Memória de contexto", recalls: "Restauradas / pedidas", tokensRestored: "Tokens restaurados", lastRecall: "Última",
    recovery: "Recuperação · 30 dias", retried: "Com nova tentativa", recovered: "Recuperadas", failedAfterRetry: "Falharam após nova tentativa",
    fallbacks: "Rotas reserva", guard: "Mudanças do limite de saída",
    storage: "Armazenamento", diskUse: "Uso de disco", records: "Registros", oldest: "Registro mais antigo", retention: "Detalhes / resumos mantidos",
    emptyTitle: "Ainda sem tráfego",
    emptyText: "Aponte um cliente para {address} e envie uma requisição. Ela aparece aqui e em Tráfego na hora.",
    startTitle: "Como começar", stepAgent: "Rode o Claude Code pelo gateway por uma sessão, sem mudar nada:",
    stepApp: "Ou aponte para ele um app compatível com OpenAI:", appsLink: "Trechos de código para Python, Node e curl",
    stepWatch: "Veja as chamadas chegando ao vivo em Tráfego.",
    agentsTitle: "Seus agentes de código", installed: "instalado", emptyAgents: "Configure seus agentes de código em Integrações.",
  },
} satisfies Texts;
