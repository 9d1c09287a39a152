import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Root } from "./App";
import { initialLocale, loadTexts } from "./i18n";
import en from "./i18n/en";
import { applyTheme, storedTheme } from "./theme";
import "./styles.css";
import "./layout.css";

applyTheme(storedTheme());
const locale = initialLocale();
// The chosen language loads before the first render; one that fails to load leaves English.
loadTexts(locale)
  .then((texts) => ({ locale, texts }))
  .catch(() => ({ locale: "en" as const, texts: en }))
  .then(({ locale, texts }) => {
    createRoot(document.getElementById("root")!).render(
      <StrictMode>
        <Root locale={locale} texts={texts} />
      </StrictMode>,
    );
  });
