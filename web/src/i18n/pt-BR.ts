import type { Texts } from "./en";
import integrations from "./pt-BR/integrations";
import overview from "./pt-BR/overview";
import traffic from "./pt-BR/traffic";
import readable from "./pt-BR/readable";
import control from "./pt-BR/control";
import decisions from "./pt-BR/decisions";
import savings from "./pt-BR/savings";
import flow from "./pt-BR/flow";

const ptBR: Texts = {
  app: { loading: "Carregando…", retry: "Tentar de novo", comingSoon: "Esta página está a caminho.", save: "Salvar", window: "Período", windowAll: "tudo" },
  nav: {
    overview: "Visão geral",
    flow: "Fluxo",
    traffic: "Tráfego",
    control: "Controle",
    savings: "Economia",
    routes: "Rotas",
    routing: "Roteamento",
    decisions: "Decisões",
    connect: "Conectar",
    integrations: "Integrações",
    settings: "Configurações",
    menu: "Menu",
  },
  sub: {
    "savings.": "Resultados",
    "savings.settings": "Configurações",
    "routes.": "Rotas",
    "routes.aliases": "Aliases",
    "routing.": "Regras",
    "routing.dry-run": "Simulação",
    "routing.conversations": "Conversas",
    "decisions.": "Visão geral",
    "decisions.calibration": "Calibração",
    "decisions.audit": "Auditoria",
    "decisions.parity": "Paridade",
    "decisions.settings": "Configurações",
    "integrations.": "Agentes",
    "integrations.recall": "Memória",
    "integrations.apps": "Apps",
    "integrations.keys": "Chaves",
    "settings.": "Modelo econômico",
    "settings.resilience": "Resiliência",
    "settings.storage": "Armazenamento",
    "settings.upstreams": "Provedores",
    "settings.general": "Geral",
  },
  shell: {
    live: "Ao vivo",
    offline: "Reconectando…",
    network: "rede",
    language: "Idioma",
    theme: "Tema",
    themeSystem: "Sistema",
    themeLight: "Claro",
    themeDark: "Escuro",
    activeRoute: "Rota ativa",
    passthrough: "login do cliente",
    key: "chave do gateway",
    noKey: "sem chave",
    openaiDefault: "Chamadas OpenAI: {name}",
    openaiFallback: "As chamadas OpenAI vão para a OpenAI ou o ChatGPT conforme o login do cliente",
    manageRoutes: "Gerenciar rotas",
    noRoutes: "Nenhuma rota fala o protocolo da Anthropic ainda.",
  },
  login: {
    title: "Entrar no painel",
    text: "Este gateway é acessível pela rede. Digite o token de administração definido em ZUVO_GATEWAY_ADMIN_TOKEN.",
    token: "Token de administração",
    submit: "Entrar",
    note: "O token é trocado por um cookie que scripts não conseguem ler; esta página não o guarda.",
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

export default ptBR;
