import { aliasInput, control, type Alias, type RouteInfo } from "../../apis/control";
import { useT } from "../../i18n";
import { useDraft, useLoad, useSave } from "../../load";
import { useGateway } from "../../state";
import { Empty, Gate, PageHead, SaveButton } from "../../ui";
import { Table } from "../../table";

type Row = Alias & { key: number };

let nextKey = 1;
const rowOf = (a: Alias): Row => ({ ...a, key: nextKey++ });

export function Aliases() {
  const { t } = useT();
  const load = useLoad(() => Promise.all([control.aliases(), control.routes()]), []);
  return (
    <section className="page">
      <PageHead title={t("aliases.title")} />
      <p className="muted ctl-lead">{t("aliases.text")}</p>
      <Gate load={load}>{([stored, routes]) => <AliasTable stored={stored} routes={routes} onSaved={(a) => load.set([a, routes])} />}</Gate>
    </section>
  );
}

// The aliases' editor, on this page and in the flow's router node.
export function AliasTable({ stored, routes, onSaved }: { stored: Alias[]; routes: RouteInfo[]; onSaved: (a: Alias[]) => void }) {
  const { t } = useT();
  const g = useGateway();
  const save = useSave();
  const [list, edit, saved, { dirty, discard }] = useDraft(stored, (s) => s.map(rowOf));
  const set = (i: number, p: Partial<Alias>) => edit((l) => l.map((r, j) => (j === i ? { ...r, ...p } : r)));
  const byRoute = new Map(routes.map((r) => [r.name, r]));
  const add = () => edit((l) => [...l, rowOf({ name: "", route: g.config?.active_route ?? routes[0]?.name ?? "", model: "", description: "" })]);
  const submit = async () => {
    const body = list.map(aliasInput);
    // The answer is the stored list: it shows at once, without a reload.
    await save.run(async () => {
      const answer = await control.putAliases(body);
      saved();
      onSaved(answer);
    });
  };
  return (
    <>
      {list.length === 0 ? (
        <Empty title={t("aliases.emptyTitle")} text={t("aliases.emptyText")}>
          <button className="btn primary" onClick={add}>
            {t("aliases.add")}
          </button>
        </Empty>
      ) : (
        <Table
          wrap="card table-wrap"
          className="ctl-table"
          rows={list}
          rowKey={(a) => a.key}
          rowClassName={() => "ctl-static"}
          columns={[
            {
              header: t("aliases.name"),
              cell: (a, i) => (
                <input
                  className="input mono"
                  aria-label={t("aliases.name")}
                  value={a.name}
                  placeholder="fast"
                  onChange={(e) => set(i, { name: e.target.value })}
                />
              ),
            },
            {
              header: t("aliases.route"),
              cell: (a, i) => (
                <select className="select" aria-label={t("aliases.route")} value={a.route} onChange={(e) => set(i, { route: e.target.value })}>
                  {!byRoute.has(a.route) && <option value={a.route}>{a.route || "—"}</option>}
                  {routes.map((r) => (
                    <option key={r.name} value={r.name}>
                      {r.name}
                    </option>
                  ))}
                </select>
              ),
            },
            {
              header: t("aliases.model"),
              cell: (a, i) => (
                <input
                  className="input mono"
                  aria-label={t("aliases.model")}
                  value={a.model ?? ""}
                  placeholder={byRoute.get(a.route)?.model ?? t("aliases.modelAsSent")}
                  onChange={(e) => set(i, { model: e.target.value })}
                />
              ),
            },
            {
              header: t("aliases.description"),
              cell: (a, i) => (
                <input
                  className="input"
                  aria-label={t("aliases.description")}
                  value={a.description ?? ""}
                  onChange={(e) => set(i, { description: e.target.value })}
                />
              ),
            },
            { header: t("aliases.protocols"), cellClassName: "small muted", cell: (a) => (byRoute.get(a.route)?.protocols ?? a.protocols ?? []).join(", ") },
            {
              cell: (_, i) => (
                <button className="btn small danger" onClick={() => edit((l) => l.filter((_, j) => j !== i))}>
                  {t("aliases.remove")}
                </button>
              ),
            },
          ]}
        />
      )}
      <div className="row">
        {list.length > 0 && (
          <button className="btn" onClick={add}>
            {t("aliases.add")}
          </button>
        )}
        <SaveButton save={save} onClick={submit} disabled={!dirty} />
        {dirty && (
          <button className="btn ghost" onClick={discard}>
            {t("aliases.discard")}
          </button>
        )}
        {dirty && <span className="badge warn">{t("aliases.unsaved")}</span>}
      </div>
    </>
  );
}
