// On a phone the tables read as stacks of cards (styles.css), where each cell shows its column's
// heading beside its value. The headings come from each table's own <thead>, so pages write
// plain tables and every one of them, present or future, gets its labels.
import { useEffect, useRef } from "react";

// Gives each body cell a data-label with its column's heading; a cell spanning several columns
// (an editor or a detail row) gets none.
export function labelCells(table: HTMLTableElement): void {
  const head = table.tHead?.rows[0];
  if (!head) return;
  const names: string[] = [];
  for (const th of Array.from(head.cells)) {
    const text = (th.textContent ?? "").trim();
    for (let i = 0; i < th.colSpan; i++) names.push(text);
  }
  for (const body of Array.from(table.tBodies)) {
    for (const row of Array.from(body.rows)) {
      let col = 0;
      for (const cell of Array.from(row.cells)) {
        const label = cell.colSpan > 1 ? "" : (names[col] ?? "");
        if (cell.getAttribute("data-label") !== label) cell.setAttribute("data-label", label);
        // A cell with nothing to show (no text, no control) is left out of the card.
        const empty = (cell.textContent ?? "").trim() === "" && !cell.querySelector("input, select, button, img, svg");
        if (empty !== cell.hasAttribute("data-empty")) cell.toggleAttribute("data-empty", empty);
        col += cell.colSpan;
      }
    }
  }
}

// Labels the tables inside the element the ref is set on, and again whenever its content
// changes (live rows, another language), at most once per frame.
export function useCardTables<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  useEffect(() => {
    const root = ref.current;
    if (!root || typeof MutationObserver === "undefined") return;
    let frame = 0;
    const run = () => {
      frame = 0;
      root.querySelectorAll("table").forEach(labelCells);
    };
    const schedule = () => {
      if (!frame) frame = window.requestAnimationFrame(run);
    };
    run();
    const obs = new MutationObserver(schedule);
    obs.observe(root, { childList: true, subtree: true, characterData: true });
    return () => {
      obs.disconnect();
      if (frame) window.cancelAnimationFrame(frame);
    };
  }, []);
  return ref;
}
