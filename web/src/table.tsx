// The one table: columns as data, rendered with the markup and classes every table had by hand
// (the stylesheet and the browser tests read them).
import type { Key, ReactNode } from "react";

export interface Column<R> {
  // The header cell's content; none leaves it an empty <th />.
  header?: ReactNode;
  // Alignment or width, on the header and the body cells alike ("num", "mono"...).
  className?: string;
  // Added on the body cells only.
  cellClassName?: string;
  // The body cell's tooltip.
  title?: (row: R, i: number) => string | undefined;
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
  // A row shown in place of the usual cells (an editor spanning the row, say), or undefined.
  rowOverride?: (row: R, i: number) => ReactNode | undefined;
  // The class of a box around the table ("card table-wrap"); none for a bare table.
  wrap?: string;
  // What shows instead of the table (and its box) when there are no rows; without it the table
  // shows with an empty body.
  empty?: ReactNode;
}

export function Table<R>({ columns, rows, rowKey, className, rowClassName, onRowClick, rowTitle, rowOverride, wrap, empty }: TableProps<R>) {
  if (rows.length === 0 && empty !== undefined) return <>{empty}</>;
  const table = (
    <table className={className ? `table ${className}` : "table"}>
      <thead>
        <tr>
          {columns.map((c, j) => (
            <th key={j} className={c.className}>
              {c.header}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((r, i) => {
          const own = rowOverride?.(r, i);
          if (own !== undefined) return own;
          return (
            <tr key={rowKey(r, i)} className={rowClassName?.(r, i)} onClick={onRowClick && (() => onRowClick(r, i))} title={rowTitle?.(r, i)}>
              {columns.map((c, j) => (
                <td key={j} className={cellClass(c)} title={c.title?.(r, i)}>
                  {c.cell(r, i)}
                </td>
              ))}
            </tr>
          );
        })}
      </tbody>
    </table>
  );
  return wrap ? <div className={wrap}>{table}</div> : table;
}

function cellClass<R>(c: Column<R>): string | undefined {
  if (!c.cellClassName) return c.className;
  return c.className ? `${c.className} ${c.cellClassName}` : c.cellClassName;
}
