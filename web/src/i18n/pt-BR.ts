import type { Texts } from "./en";
import control from "./pt-BR/control";
import decisions from "./pt-BR/decisions";
import savings from "./pt-BR/savings";
import flow from "./pt-BR/flow";

const ptBR: Texts = {
  app: { loading: "Carregando…", retry: "Tentar de novo", comingSoon: "Esta página está a caminho.", save: "Salvar", window: "Período" },
  nav: {
    overview: "Visão geral", flow: "Fluxo", traffic: "Tráfego", control: "Controle", savings: "Economia",
    routes: "Rotas", routing: "Roteamento", decisions: "Decisões", connect: "Conectar",
    integrations: "Integrações", settings: "Configurações", menu: "Menu",
  },
  sub: {
    "savings.": "Resultados", "savings.settings": "Configurações", "routes.": "Rotas", "routes.aliases": "Aliases",
    "routing.": "Regras", "routing.dry-run": "Simulação", "routing.conversations": "Conversas",
    "decisions.": "Visão geral", "decisions.calibration": "Calibração", "decisions.audit": "Auditoria",
    "decisions.parity": "Paridade", "decisions.settings": "Configurações", "integrations.": "Agentes",
    "integrations.recall": "Memória", "integrations.apps": "Apps", "integrations.keys": "Chaves",
    "settings.": "Modelo econômico", "settings.resilience": "Resiliência", "settings.storage": "Armazenamento",
    "settings.upstreams": "Provedores", "settings.general": "Geral",
  },
  shell: {
    live: "Ao vivo", offline: "Reconectando…", network: "rede", language: "Idioma", theme: "Tema",
    themeSystem: "Sistema", themeLight: "Claro", themeDark: "Escuro", activeRoute: "Rota ativa",
    manageRoutes: "Gerenciar rotas",
  },
  overview: {
    title: "Visão geral", requests: "Requisições", failed: "Falhas", emptyTitle: "Ainda sem tráfego",
    emptyText: "Aponte um cliente para {address} e envie uma requisição. Ela aparece aqui e em Tráfego na hora.",
    requestCount: { zero: "nenhuma requisição", one: "{count} requisição", other: "{count} requisições" },
    recent: "Requisições recentes",
  },
  traffic: {
    title: "Tráfego", time: "Hora", route: "Rota", model: "Modelo", client: "Cliente", status: "Status",
    duration: "Duração", pause: "Pausar", resume: "Retomar", search: "Buscar",
    newWhilePaused: { one: "{count} requisição nova", other: "{count} requisições novas" },
    emptyTitle: "Aguardando tráfego", emptyText: "As requisições aparecem aqui ao vivo quando clientes chamam {address}.",
  },
  keys: {
    title: "Chaves do gateway", name: "Nome", create: "Criar chave", revoke: "Revogar",
    secretOnce: "Copie esta chave agora: ela aparece só uma vez.", dismiss: "Pronto",
    emptyTitle: "Nenhuma chave", emptyText: "Crie uma chave para dar a um cliente seus próprios limites e uso.",
  },
  login: {
    title: "Entrar no painel",
    text: "Este gateway é acessível pela rede. Digite o token de administração definido em ZUVO_GATEWAY_ADMIN_TOKEN.",
    token: "Token de administração", submit: "Entrar",
    note: "O token é trocado por um cookie que scripts não conseguem ler; esta página não o guarda.",
  },
  ...flow,
  ...decisions,
  ...savings,
  ...control,
};

export default ptBR;
