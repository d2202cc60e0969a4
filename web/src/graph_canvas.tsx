// The graph area of both editors: React Flow with the editors' common settings (nodes moved by
// hand, connected by dragging from a node's handle to another node when the editor takes
// connections, widgets dropped from the palette, clicks selecting, deleting left to the editor's
// own keys), fitted to its content whenever `fit_key` changes (a node added or removed, a tidy-up),
// once the new node has been measured. A minimap shows on large graphs.
import { useEffect, useRef, type DragEvent } from "react";
import { Background, Controls, MiniMap, ReactFlow, type Edge, type Node, type NodeChange, type NodeTypes, type ReactFlowInstance } from "@xyflow/react";
import "@xyflow/react/dist/style.css";

export type XY = { x: number; y: number };

// The drag data type a palette entry carries: the widget's name.
export const WIDGET_DRAG_TYPE = "application/x-wendral-widget";
// From this many nodes on, the graph shows a minimap.
const MINIMAP_FROM = 8;

export function GraphCanvas<N extends Node>({
  label,
  nodes,
  edges,
  node_types,
  fit_key,
  on_nodes_change,
  on_select,
  on_connect,
  on_drop,
  on_edge_select,
}: {
  label: string;
  nodes: N[];
  edges: Edge[];
  node_types: NodeTypes;
  fit_key: unknown;
  on_nodes_change: (changes: NodeChange<N>[]) => void;
  on_select: (id: string | null) => void;
  on_connect?: (source: string, target: string) => void;
  on_drop?: (widget: string, at: XY) => void;
  on_edge_select?: (id: string | null) => void;
}) {
  const flow = useRef<ReactFlowInstance<N, Edge> | null>(null);
  useEffect(() => {
    const timer = requestAnimationFrame(() => flow.current?.fitView({ maxZoom: 1 }));
    return () => cancelAnimationFrame(timer);
  }, [fit_key]);
  const drag_over = (e: DragEvent) => {
    if (!on_drop || !e.dataTransfer.types.includes(WIDGET_DRAG_TYPE)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
  };
  const drop = (e: DragEvent) => {
    const widget = e.dataTransfer.getData(WIDGET_DRAG_TYPE);
    if (!on_drop || !widget || !flow.current) return;
    e.preventDefault();
    on_drop(widget, flow.current.screenToFlowPosition({ x: e.clientX, y: e.clientY }));
  };
  return (
    <div className="canvas" aria-label={label} onDragOver={drag_over} onDrop={drop}>
      <ReactFlow
        nodes={nodes}
        edges={edges}
        nodeTypes={node_types}
        onNodesChange={on_nodes_change}
        onInit={(instance) => (flow.current = instance)}
        onNodeClick={(e, n) => {
          on_edge_select?.(null);
          // A click with a modifier adds to the selection, which the selection changes carry.
          if (!(e.ctrlKey || e.metaKey || e.shiftKey)) on_select(n.id);
        }}
        onEdgeClick={(_, e) => {
          on_select(null);
          on_edge_select?.(e.id);
        }}
        onPaneClick={() => {
          on_edge_select?.(null);
          on_select(null);
        }}
        onConnect={(c) => on_connect?.(c.source, c.target)}
        fitView
        fitViewOptions={{ maxZoom: 1 }}
        nodesConnectable={!!on_connect}
        deleteKeyCode={null}
        proOptions={{ hideAttribution: true }}
      >
        <Background />
        <Controls showInteractive={false} />
        {nodes.length >= MINIMAP_FROM && <MiniMap pannable zoomable ariaLabel="Minimap of the graph" />}
      </ReactFlow>
    </div>
  );
}
