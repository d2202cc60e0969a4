// The graph area of both editors: React Flow with the editors' common settings (nodes moved but
// not connected or deleted by hand, clicks selecting), fitted to its content whenever `fit_key`
// changes (a node added or removed), once the new node has been measured.
import { useEffect, useRef } from "react";
import { Background, Controls, ReactFlow, type Edge, type Node, type NodeChange, type NodeTypes, type ReactFlowInstance } from "@xyflow/react";
import "@xyflow/react/dist/style.css";

export type XY = { x: number; y: number };

export function GraphCanvas<N extends Node>({
  label,
  nodes,
  edges,
  node_types,
  fit_key,
  on_nodes_change,
  on_select,
}: {
  label: string;
  nodes: N[];
  edges: Edge[];
  node_types: NodeTypes;
  fit_key: unknown;
  on_nodes_change: (changes: NodeChange<N>[]) => void;
  on_select: (id: string | null) => void;
}) {
  const flow = useRef<ReactFlowInstance<N, Edge> | null>(null);
  useEffect(() => {
    const timer = requestAnimationFrame(() => flow.current?.fitView({ maxZoom: 1 }));
    return () => cancelAnimationFrame(timer);
  }, [fit_key]);
  return (
    <div className="canvas" aria-label={label}>
      <ReactFlow
        nodes={nodes}
        edges={edges}
        nodeTypes={node_types}
        onNodesChange={on_nodes_change}
        onInit={(instance) => (flow.current = instance)}
        onNodeClick={(_, n) => on_select(n.id)}
        onPaneClick={() => on_select(null)}
        fitView
        fitViewOptions={{ maxZoom: 1 }}
        nodesConnectable={false}
        deleteKeyCode={null}
        proOptions={{ hideAttribution: true }}
      >
        <Background />
        <Controls showInteractive={false} />
      </ReactFlow>
    </div>
  );
}
