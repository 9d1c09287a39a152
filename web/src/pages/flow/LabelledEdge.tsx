// An edge whose label sits beside its line instead of on it: above a mostly level edge, to the
// right of a mostly upright one, so the figure never hides the stroke it describes.
import { BaseEdge, EdgeLabelRenderer, getBezierPath, getSmoothStepPath, type Edge, type EdgeProps } from "@xyflow/react";

// "target": the label sits just before the target, on the outer side of the line's last bend
// (below a line that comes down into its target, else above it); for the edges that fan out to a
// stacked column, whose middles are steep and close to the next node.
export type LabelledEdgeData = { shape: "bezier" | "step"; labelClass: string; labelAt?: "middle" | "target" };
export type LabelledEdge = Edge<LabelledEdgeData, "labelled">;

// Space between the line and its label, in px at zoom 1.
const GAP = 6;

export function labelOffset(sx: number, sy: number, tx: number, ty: number): string {
  return Math.abs(tx - sx) >= Math.abs(ty - sy) ? `translate(-50%, calc(-100% - ${GAP}px))` : `translate(${GAP}px, -50%)`;
}

// Where the label goes: its anchor and the offset from it.
export function labelPlace(
  at: "middle" | "target",
  p: { sourceX: number; sourceY: number; targetX: number; targetY: number },
  mid: [number, number],
): { x: number; y: number; offset: string } {
  if (at === "target") {
    const dy = p.targetY > p.sourceY + 1 ? `${GAP / 2}px` : `calc(-100% - ${GAP / 2}px)`;
    return { x: p.targetX, y: p.targetY, offset: `translate(calc(-100% - ${GAP}px), ${dy})` };
  }
  return { x: mid[0], y: mid[1], offset: labelOffset(p.sourceX, p.sourceY, p.targetX, p.targetY) };
}

export function LabelledEdgeView(p: EdgeProps<LabelledEdge>) {
  const args = {
    sourceX: p.sourceX,
    sourceY: p.sourceY,
    targetX: p.targetX,
    targetY: p.targetY,
    sourcePosition: p.sourcePosition,
    targetPosition: p.targetPosition,
  };
  const [path, lx, ly] = p.data?.shape === "step" ? getSmoothStepPath(args) : getBezierPath(args);
  const at = labelPlace(p.data?.labelAt ?? "middle", p, [lx, ly]);
  return (
    <>
      <BaseEdge id={p.id} path={path} style={p.style} markerEnd={p.markerEnd} interactionWidth={p.interactionWidth} />
      {p.label !== undefined && p.label !== null && p.label !== "" && (
        <EdgeLabelRenderer>
          <div className={"flow-edge-label " + (p.data?.labelClass ?? "")} style={{ transform: `translate(${at.x}px, ${at.y}px) ${at.offset}` }}>
            {p.label}
          </div>
        </EdgeLabelRenderer>
      )}
    </>
  );
}

export const edgeTypes = { labelled: LabelledEdgeView };
