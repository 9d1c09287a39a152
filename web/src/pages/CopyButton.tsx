import { useState } from "react";
import { useT } from "../i18n";

// Copies a text to the clipboard and says so for a moment; quiet where the clipboard is refused.
export function CopyButton({ text }: { text: string }) {
  const { t } = useT();
  const [done, setDone] = useState(false);
  const copy = () => {
    navigator.clipboard?.writeText(text).then(
      () => {
        setDone(true);
        window.setTimeout(() => setDone(false), 1500);
      },
      () => {},
    );
  };
  return (
    <button type="button" className="btn small" onClick={copy}>
      {done ? t("connect.copied") : t("connect.copy")}
    </button>
  );
}
