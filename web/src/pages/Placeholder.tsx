import { useT } from "../i18n";
import { PageHead } from "../ui";

export function Placeholder({ title, text }: { title: string; text: string }) {
  const { t } = useT();
  return (
    <section className="page">
      <PageHead title={title} />
      <div className="empty">
        <p>{text}</p>
        <p className="muted small">{t("app.comingSoon")}</p>
      </div>
    </section>
  );
}
