import { useContext, useEffect, useMemo, useState } from "react";
import { api, routeProtocols, setLoginHook } from "./api";
import { I18nContext, makeTranslator, loadTexts, storeLocale, useT, type Locale } from "./i18n";
import type { Texts } from "./i18n/en";
import { NAV_FOOT, NAV_GROUPS, pageView, SECTIONS } from "./pages";
import { fragment, usePlace, type Place } from "./router";
import { GatewayProvider, useGateway } from "./state";
import { PageTabs } from "./ui";
import { useCardTables } from "./cards";
import { useTheme, type Theme } from "./theme";
export function Root({ locale: initial, texts: initialTexts }: { locale: Locale; texts: Texts }) {
  const [lang, setLang] = useState({ locale: initial, texts: initialTexts });
  const [needLogin, setNeedLogin] = useState(false);
  const [mount, setMount] = useState(0);
  const tr = useMemo(() => makeTranslator(lang.locale, lang.texts), [lang]);

  useEffect(() => {
    document.documentElement.lang = lang.locale;
  }, [lang.locale]);
  useEffect(() => {
    setLoginHook(() => setNeedLogin(true));
    return () => setLoginHook(null);
  }, []);

  const setLocale = (l: Locale) => {
    loadTexts(l).then(
      (texts) => {
        storeLocale(l);
        setLang({ locale: l, texts });
      },
      () => {},
    );
  };

  return (
    <I18nContext.Provider value={{ tr, setLocale }}>
      {needLogin ? (
        <Login
          onDone={() => {
            setNeedLogin(false);
            setMount((n) => n + 1);
          }}
        />
      ) : (
        <GatewayProvider key={mount}>
          <Shell />
        </GatewayProvider>
      )}
    </I18nContext.Provider>
  );
}

function Wordmark() {
  return (
    <span className="wordmark">
      <span className="wordmark-mark">Z</span>ZUVO <span className="wordmark-sub">Gateway</span>
    </span>
  );
}

function Login({ onDone }: { onDone: () => void }) {
  const { t } = useT();
  const [token, setToken] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    document.title = t("login.title") + " · ZUVO Gateway";
  }, [t]);
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      await api.login(token.trim());
      onDone();
    } catch (err) {
      setError((err as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="login">
      <form className="card login-card" onSubmit={submit}>
        <Wordmark />
        <h1>{t("login.title")}</h1>
        <p className="muted">{t("login.text")}</p>
        <label className="field">
          <span>{t("login.token")}</span>
          <input type="password" autoComplete="current-password" value={token} onChange={(e) => setToken(e.target.value)} autoFocus />
        </label>
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <button className="btn primary" type="submit" disabled={!token.trim() || busy}>
          {t("login.submit")}
        </button>
        <p className="note">{t("login.note")}</p>
      </form>
    </div>
  );
}

function Shell() {
  const { t } = useT();
  const place = usePlace(SECTIONS);
  const g = useGateway();
  const [menuOpen, setMenuOpen] = useState(false);

  useEffect(() => {
    document.title = t("nav." + place.section) + " · ZUVO Gateway";
  }, [t, place.section]);
  useEffect(() => setMenuOpen(false), [place.section, place.sub]);
  useEffect(() => {
    if (!menuOpen) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setMenuOpen(false);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [menuOpen]);
  const mainRef = useCardTables();

  const navLink = (s: string) => (
    <a key={s} href={fragment(s)} className={"nav-link" + (place.section === s ? " active" : "")} aria-current={place.section === s ? "page" : undefined}>
      {t("nav." + s)}
    </a>
  );

  return (
    <div className={"shell" + (menuOpen ? " menu-open" : "")}>
      <aside className="sidebar">
        <a href={fragment("overview")} className="sidebar-brand">
          <Wordmark />
        </a>
        <nav>
          {NAV_GROUPS.map((grp, i) => (
            <div className="nav-group" key={i}>
              {grp.label && <div className="nav-label">{t("nav." + grp.label)}</div>}
              {grp.items.map(navLink)}
            </div>
          ))}
        </nav>
        <div className="sidebar-foot">
          {NAV_FOOT.map(navLink)}
          <div className="live" data-live={g.live}>
            <span className="dot" />
            <span>{g.live ? t("shell.live") : t("shell.offline")}</span>
            <span className="mono muted">{g.config?.listen}</span>
            {g.config?.exposed && <span className="badge warn">{t("shell.network")}</span>}
          </div>
        </div>
      </aside>
      {/* Dims the page behind the open drawer on narrow screens; a tap closes it. */}
      {menuOpen && <div className="drawer-backdrop" onClick={() => setMenuOpen(false)} aria-hidden="true" />}
      <div className="main">
        <header className="topbar">
          <button className="btn ghost menu-btn" onClick={() => setMenuOpen((o) => !o)} aria-label={t("nav.menu")} aria-expanded={menuOpen}>
            ☰
          </button>
          <RouteSwitcher />
          <div className="spacer" />
          <div className="topbar-prefs">
            <LanguageMenu />
            <ThemeMenu />
          </div>
        </header>
        <main className="content" ref={mainRef}>
          <Page place={place} />
        </main>
      </div>
    </div>
  );
}

function SubNav({ place }: { place: Place }) {
  const { t } = useT();
  const subs = SECTIONS[place.section];
  if (!subs || subs.length < 2) return null;
  return (
    <div className="tabs" role="tablist">
      {subs.map((s) => (
        <a key={s} role="tab" aria-selected={place.sub === s} className={"tab" + (place.sub === s ? " active" : "")} href={fragment(place.section, s)}>
          {t(`sub.${place.section}.${s}`)}
        </a>
      ))}
    </div>
  );
}

function Page({ place }: { place: Place }) {
  // The tabs go under the page's title (PageHead places them).
  return <PageTabs.Provider value={<SubNav place={place} />}>{pageView(place)}</PageTabs.Provider>;
}

function RouteSwitcher() {
  const { t } = useT();
  const g = useGateway();
  const [open, setOpen] = useState(false);
  const [error, setError] = useState("");
  const routes = (g.config?.routes ?? []).filter((r) => routeProtocols(r).includes("anthropic-messages"));
  const pick = async (name: string) => {
    setOpen(false);
    setError("");
    try {
      await g.switchRoute(name);
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <div className="menu">
      <button
        className={"btn route-btn" + (error ? " danger" : "")}
        onClick={() => setOpen((o) => !o)}
        aria-haspopup="menu"
        aria-expanded={open}
        title={error || undefined}
      >
        <span className="muted small">{t("shell.activeRoute")}</span>
        <span className="route-name">{error || g.config?.active_route || "—"}</span>
      </button>
      {open && (
        <div className="menu-pop" role="menu">
          {routes.length === 0 && <p className="muted small pad">{t("shell.noRoutes")}</p>}
          {routes.map((r) => (
            <button key={r.name} role="menuitemradio" aria-checked={r.name === g.config?.active_route} className="menu-item" onClick={() => pick(r.name)}>
              <span>{r.name}</span>
              <span className={"badge" + (r.auth !== "passthrough" && !r.has_key ? " warn" : "")}>
                {r.auth === "passthrough" ? t("shell.passthrough") : r.has_key ? t("shell.key") : t("shell.noKey")}
              </span>
            </button>
          ))}
          <p className="muted small pad">
            {g.config?.default_openai_route ? t("shell.openaiDefault", { name: g.config.default_openai_route }) : t("shell.openaiFallback")}
          </p>
          <a className="menu-item" href={fragment("routes")} onClick={() => setOpen(false)}>
            {t("shell.manageRoutes")} →
          </a>
        </div>
      )}
    </div>
  );
}

function LanguageMenu() {
  const { t, locale } = useT();
  const { setLocale } = useContextI18n();
  const langs: [Locale, string][] = [
    ["en", "EN"],
    ["es", "ES"],
    ["pt-BR", "PT"],
  ];
  return (
    <div className="segmented" role="group" aria-label={t("shell.language")}>
      {langs.map(([l, s]) => (
        <button key={l} className={locale === l ? "active" : ""} aria-pressed={locale === l} onClick={() => setLocale(l)}>
          {s}
        </button>
      ))}
    </div>
  );
}

function ThemeMenu() {
  const { t } = useT();
  const [theme, setTheme] = useTheme();
  const opts: [Theme, string][] = [
    ["system", t("shell.themeSystem")],
    ["light", t("shell.themeLight")],
    ["dark", t("shell.themeDark")],
  ];
  return (
    <select
      className="select"
      aria-label={t("shell.theme")}
      value={theme}
      onChange={(e) => {
        const v = e.target.value as Theme;
        setTheme(v);
      }}
    >
      {opts.map(([v, s]) => (
        <option key={v} value={v}>
          {s}
        </option>
      ))}
    </select>
  );
}

function useContextI18n() {
  return useContext(I18nContext);
}
