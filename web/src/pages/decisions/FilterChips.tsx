import { FILTER_KEYS } from "../../apis/decisions";
import { useT } from "../../i18n";
import type { FilterState } from "./common";

// The extra conditions in force, each removable, with a clear-all.
export function FilterChips({ state }: { state: FilterState }) {
  const { t } = useT();
  const extra = state.filter.extra ?? {};
  const keys = FILTER_KEYS.filter((k) => extra[k]);
  if (keys.length === 0) return null;
  return (
    <div className="dec-chips" aria-label={t("decisions.activeFilters")}>
      {keys.map((k) => (
        <button key={k} className="badge dec-chip" onClick={() => state.setExtra({ [k]: "" })} title={t("decisions.removeFilter")}>
          {t(`decisions.f_${k}`)}: {extra[k]} ×
        </button>
      ))}
      <button className="btn ghost small" onClick={() => state.setExtra(Object.fromEntries(keys.map((k) => [k, ""])))}>
        {t("decisions.clearFilters")}
      </button>
    </div>
  );
}
