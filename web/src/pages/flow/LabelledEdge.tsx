// An edge whose label sits beside its line instead of on it: above a mostly level edge, to the
// right of a mostly upright one, so the figure never hides the stroke it describes.
import { BaseEdge, EdgeLabelRenderer, getBezierPath, getSmoothStepPath, type Edge, type EdgeProps } from "@xyflow/react";

export type LabelledEdgeData = { shape: "bezier" | "step"; labelClass: string };
export type LabelledEdge = Edge<LabelledEdgeData, "labelled">;

// Space between the line and its label, in px at zoom 1.
const GAP = 6;

export function labelOffset(sx: number, sy: number, tx: number, ty: number): string {
  return Math.abs(tx - sx) >= Math.abs(ty - sy) ? `translate(-50%, calc(-100% - ${GAP}px))` : `translate(${GAP}px, -50%)`;
}

export function LabelledEdgeView(p: EdgeProps<LabelledEdge>) {
  const args = { sourceX: p.sourceX, sourceY: p.sourceY, targetX: p.targetX, targetY: p.targetY, sourcePosition: p.sourcePosition, targetPosition: p.targetPosition };
  const [path, lx, ly] = p.data?.shape === "step" ? getSmoothStepPath(args) : getBezierPath(args);
  return (
    <>
      <BaseEdge id={p.id} path={path} style={p.style} markerEnd={p.markerEnd} interactionWidth={p.interactionWidth} />
      {p.label !== undefined && p.label !== null && p.label !== "" && (
        <EdgeLabelRenderer>
          <div
            className={"flow-edge-label " + (p.data?.labelClass ?? "")}
            style={{ transform: `translate(${lx}px, ${ly}px) ${labelOffset(p.sourceX, p.sourceY, p.targetX, p.targetY)}` }}
          >
            {p.label}
          </div>
        </EdgeLabelRenderer>
      )}
    </>
  );
}

export const edgeTypes = { labelled: LabelledEdgeView };
