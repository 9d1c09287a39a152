// The flow's node components. They live at module level so React Flow gets the same node types on
// every render.
import { Handle, Position, type Node, type NodeProps, type NodeTypes } from "@xyflow/react";
import { useT } from "../../i18n";
import { metricValue, type Metric, type NodeStats } from "./graph";

export interface Badge {
  text: string;
  tone?: "ok" | "warn" | "off";
}

export type GatewayNodeData = {
  stats: NodeStats;
  metric: Metric;
  note: string;
  badges: Badge[];
  selected: boolean;
  dim: boolean;
  edit: boolean;
};
export type GatewayNode = Node<GatewayNodeData, "gateway">;

export type LaneNodeData = { label: string; width: number; height: number };
export type LaneNode = Node<LaneNodeData, "lane">;

// Every node has the same handles, so any edge can pick its sides.
function Handles() {
  return (
    <>
      <Handle type="target" position={Position.Left} id="l" isConnectable={false} />
      <Handle type="source" position={Position.Right} id="r" isConnectable={false} />
      <Handle type="source" position={Position.Top} id="t" isConnectable={false} />
      <Handle type="source" position={Position.Bottom} id="b" isConnectable={false} />
      <Handle type="target" position={Position.Bottom} id="bt" isConnectable={false} />
    </>
  );
}

export function formatMetric(m: Metric, v: number, num: (n: number) => string, compact: (n: number) => string): string {
  return m === "requests" ? num(v) : compact(v);
}

function GatewayNodeView({ data }: NodeProps<GatewayNode>) {
  const { t, num, compact } = useT();
  const s = data.stats;
  const title = s.kind === "route" || s.kind === "backend" ? s.name : t(`flow.node.${s.kind}`);
  const caption = s.kind === "route" ? t("flow.node.route") : s.kind === "backend" ? t("flow.node.backend") : t(`flow.lane.${s.lane}`);
  const value = metricValue(s, data.metric);
  const cls = [
    "flow-node",
    `kind-${s.kind}`,
    data.selected ? "selected" : "",
    data.dim ? "dim" : "",
    value > 0 ? "busy" : "",
    s.errors > 0 ? "has-errors" : "",
  ];
  return (
    <div className={cls.filter(Boolean).join(" ")} title={data.edit ? t("flow.editHint") : undefined}>
      <Handles />
      <div className="flow-node-head">
        <span className="flow-node-title">{title}</span>
        {data.edit && (
          <span className="flow-node-edit" aria-hidden="true">
            ✎
          </span>
        )}
      </div>
      <div className="flow-node-caption">{caption}</div>
      <div className="flow-node-value">
        {formatMetric(data.metric, value, num, compact)} <span className="flow-node-unit">{t(`flow.unit.${data.metric}`, { count: value })}</span>
      </div>
      <div className="flow-node-note">{data.note || "\u00a0"}</div>
      <div className="flow-node-badges">
        {data.badges.map((b) => (
          <span key={b.text} className={"badge" + (b.tone ? " tone-" + b.tone : "")}>
            {b.text}
          </span>
        ))}
      </div>
    </div>
  );
}

function LaneNodeView({ data }: NodeProps<LaneNode>) {
  return (
    <div className="flow-lane" style={{ width: data.width, height: data.height }}>
      <span className="flow-lane-label">{data.label}</span>
    </div>
  );
}

export const nodeTypes: NodeTypes = { gateway: GatewayNodeView, lane: LaneNodeView };
