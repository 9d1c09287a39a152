import { Background, Controls, ReactFlow, type Edge, type Node } from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import { useT } from "../i18n";
import { useGateway } from "../state";

// The gateway's stages as a graph; the counts come from the live request list.
export default function FlowPage() {
  const { t, compact } = useT();
  const g = useGateway();
  const n = g.requests.length;
  const failedCount = g.requests.filter((r) => (r.status ?? 0) >= 400 || r.error).length;
  const nodes: Node[] = [
    { id: "clients", position: { x: 0, y: 60 }, data: { label: `${t("traffic.client")} · ${compact(n)}` } },
    { id: "router", position: { x: 220, y: 60 }, data: { label: "Router" } },
    { id: "pruning", position: { x: 440, y: 0 }, data: { label: "Pruning" } },
    { id: "recall", position: { x: 440, y: 120 }, data: { label: "Recall" } },
    { id: "recovery", position: { x: 660, y: 60 }, data: { label: `Recovery · ${compact(failedCount)}` } },
  ];
  const edges: Edge[] = [
    { id: "a", source: "clients", target: "router", animated: g.live },
    { id: "b", source: "router", target: "pruning" },
    { id: "c", source: "router", target: "recall" },
    { id: "d", source: "pruning", target: "recovery" },
    { id: "e", source: "recall", target: "recovery" },
  ];
  return (
    <section className="page">
      <h1 className="page-title">{t("nav.flow")}</h1>
      <p className="muted">{t("placeholder.flow")}</p>
      <div className="card flow-canvas">
        <ReactFlow nodes={nodes} edges={edges} fitView nodesDraggable={false} proOptions={{ hideAttribution: true }}>
          <Background />
          <Controls showInteractive={false} />
        </ReactFlow>
      </div>
    </section>
  );
}
