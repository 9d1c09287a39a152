import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { Table, type Column } from "./table";

interface Row {
  name: string;
  tokens: number;
}

const columns: Column<Row>[] = [
  { header: "Name", cell: (r) => <strong>{r.name}</strong> },
  { header: "Tokens", className: "num", cellClassName: "mono", title: (r) => `${r.tokens} in all`, cell: (r) => r.tokens },
  { cell: (_, i) => `#${i + 1}` },
];
const rows: Row[] = [
  { name: "a", tokens: 1 },
  { name: "b", tokens: 20 },
];

describe("Table", () => {
  it("renders the header and one row per item with each column's classes, as the hand-written tables did", () => {
    expect(renderToStaticMarkup(<Table columns={columns} rows={rows} rowKey={(r) => r.name} className="static" wrap="card table-wrap" />)).toBe(
      '<div class="card table-wrap"><table class="table static"><thead><tr><th>Name</th><th class="num">Tokens</th><th></th></tr></thead>' +
        '<tbody><tr><td><strong>a</strong></td><td class="num mono" title="1 in all">1</td><td>#1</td></tr>' +
        '<tr><td><strong>b</strong></td><td class="num mono" title="20 in all">20</td><td>#2</td></tr></tbody></table></div>',
    );
  });

  it("marks rows and lets one row stand in for its cells", () => {
    const html = renderToStaticMarkup(
      <Table
        columns={columns}
        rows={rows}
        rowKey={(r) => r.name}
        rowClassName={(r) => (r.tokens > 10 ? "big" : "")}
        rowOverride={(r) =>
          r.name === "a" ? (
            <tr key="a" className="editing">
              <td colSpan={3}>editing a</td>
            </tr>
          ) : undefined
        }
      />,
    );
    expect(html).toContain('<tbody><tr class="editing"><td colSpan="3">editing a</td></tr><tr class="big"><td><strong>b</strong>');
    expect(html.startsWith('<table class="table">')).toBe(true);
  });

  it("renders a headless list, row attributes, a row after its row and the test ids the browser tests read", () => {
    const html = renderToStaticMarkup(
      <Table
        headless
        columns={[{ testId: "name", cell: (r: Row) => r.name }]}
        rows={rows}
        rowKey={(r) => r.name}
        rowProps={(_, i) => ({ "aria-selected": i === 1, tabIndex: 0 })}
        rowAfter={(r) =>
          r.name === "a" && (
            <tr className="detail">
              <td>more about a</td>
            </tr>
          )
        }
        bodyTestId="rows"
      />,
    );
    expect(html).toBe(
      '<table class="table"><tbody data-testid="rows">' +
        '<tr aria-selected="false" tabindex="0"><td data-testid="name">a</td></tr><tr class="detail"><td>more about a</td></tr>' +
        '<tr aria-selected="true" tabindex="0"><td data-testid="name">b</td></tr></tbody></table>',
    );
  });

  it.each([
    ["shows the empty state instead of the table and its box", <p>none yet</p>, "<p>none yet</p>"],
    [
      "keeps an empty body when no empty state is given",
      undefined,
      '<table class="table"><thead><tr><th>Name</th><th class="num">Tokens</th><th></th></tr></thead><tbody></tbody></table>',
    ],
  ])("with no rows: %s", (_, empty, want) => {
    expect(renderToStaticMarkup(<Table columns={columns} rows={[]} rowKey={(r) => r.name} empty={empty} />)).toBe(want);
  });
});
