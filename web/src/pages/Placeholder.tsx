import { useT } from "../i18n";

export function Placeholder({ title, text }: { title: string; text: string }) {
  const { t } = useT();
  return (
    <section className="page">
      <h1 className="page-title">{title}</h1>
      <div className="empty">
        <p>{text}</p>
        <p className="muted small">{t("app.comingSoon")}</p>
      </div>
    </section>
  );
}
