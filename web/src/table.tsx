// The one table: columns as data, rendered with the markup and classes every table had by hand
// (the stylesheet and the browser tests read them).
import { Fragment, type HTMLAttributes, type Key, type ReactNode, type Ref } from "react";

export interface Column<R> {
  // The header cell's content; none leaves it an empty <th />.
  header?: ReactNode;
  // Alignment or width, on the header and the body cells alike ("num", "mono"...).
  className?: string;
  // Added on the body cells only.
  cellClassName?: string;
  // The body cell's tooltip.
  title?: (row: R, i: number) => string | undefined;
  // The body cells' data-testid, for the browser tests.
  testId?: string;
  cell: (row: R, i: number) => ReactNode;
}

export interface TableProps<R> {
  columns: Column<R>[];
  rows: readonly R[];
  rowKey: (row: R, i: number) => Key;
  // After "table": "static", "ctl-table", "dec-static"...
  className?: string;
  rowClassName?: (row: R, i: number) => string | undefined;
  onRowClick?: (row: R, i: number) => void;
  rowTitle?: (row: R, i: number) => string | undefined;
  // A row's other attributes: what it says to assistive technology and keys (aria-selected,
  // tabIndex, onKeyDown...).
  rowProps?: (row: R, i: number) => Omit<HTMLAttributes<HTMLTableRowElement>, "className" | "onClick" | "title">;
  // A row shown after the row (its details, opened), or nothing.
  rowAfter?: (row: R, i: number) => ReactNode;
  // A row shown in place of the usual cells (an editor spanning the row, say), or undefined.
  rowOverride?: (row: R, i: number) => ReactNode | undefined;
  // A list without headings (a few facts in a card) has no <thead>, and so no labels on a phone.
  headless?: boolean;
  // The body's ref (to scroll a row into view) and data-testid.
  bodyRef?: Ref<HTMLTableSectionElement>;
  bodyTestId?: string;
  // The class of a box around the table ("card table-wrap"); none for a bare table.
  wrap?: string;
  // What shows instead of the table (and its box) when there are no rows; without it the table
  // shows with an empty body.
  empty?: ReactNode;
}

export function Table<R>(props: TableProps<R>) {
  const { columns, rows, className, wrap, empty } = props;
  if (rows.length === 0 && empty !== undefined) return <>{empty}</>;
  const table = (
    <table className={className ? `table ${className}` : "table"}>
      {!props.headless && head(columns)}
      <tbody ref={props.bodyRef} data-testid={props.bodyTestId}>
        {rows.map((r, i) => bodyRow(props, r, i))}
      </tbody>
    </table>
  );
  return wrap ? <div className={wrap}>{table}</div> : table;
}

function head<R>(columns: Column<R>[]): ReactNode {
  return (
    <thead>
      <tr>
        {columns.map((c, j) => (
          <th key={j} className={c.className}>
            {c.header}
          </th>
        ))}
      </tr>
    </thead>
  );
}

// A row's own markup when it has one, else its cells; then what follows it.
function bodyRow<R>(p: TableProps<R>, r: R, i: number): ReactNode {
  const own = p.rowOverride?.(r, i);
  if (own !== undefined) return own;
  const key = p.rowKey(r, i);
  const click = p.onRowClick;
  const tr = (
    <tr key={key} className={p.rowClassName?.(r, i)} {...p.rowProps?.(r, i)} onClick={click && (() => click(r, i))} title={p.rowTitle?.(r, i)}>
      {p.columns.map((c, j) => (
        <td key={j} className={cellClass(c)} title={c.title?.(r, i)} data-testid={c.testId}>
          {c.cell(r, i)}
        </td>
      ))}
    </tr>
  );
  if (!p.rowAfter) return tr;
  return (
    <Fragment key={key}>
      {tr}
      {p.rowAfter(r, i)}
    </Fragment>
  );
}

function cellClass<R>(c: Column<R>): string | undefined {
  if (!c.cellClassName) return c.className;
  return c.className ? `${c.className} ${c.cellClassName}` : c.cellClassName;
}
