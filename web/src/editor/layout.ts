// The tidy-up layout: the graph in ranks from left to right by its edges, laid out by dagre.
// Loaded on demand by the editors, so the library is fetched only when the command is used.
import dagre from "@dagrejs/dagre";
import type { XY } from "./document";

type Size = { width: number; height: number };
const DEFAULT_SIZE: Size = { width: 180, height: 60 };

// The top-left corner of every node (React Flow's position) after the layout.
export function tidy_layout(nodes: { id: string; size?: Size }[], edges: { source: string; target: string }[]): Record<string, XY> {
  const graph = new dagre.graphlib.Graph({ multigraph: true });
  graph.setGraph({ rankdir: "LR", nodesep: 40, ranksep: 80, marginx: 20, marginy: 20 });
  graph.setDefaultEdgeLabel(() => ({}));
  const ids = new Set(nodes.map((n) => n.id));
  for (const n of nodes) graph.setNode(n.id, { ...(n.size ?? DEFAULT_SIZE) });
  edges.forEach((e, i) => {
    if (ids.has(e.source) && ids.has(e.target) && e.source !== e.target) graph.setEdge(e.source, e.target, {}, String(i));
  });
  dagre.layout(graph);
  const out: Record<string, XY> = {};
  for (const n of nodes) {
    const { x, y, width, height } = graph.node(n.id);
    out[n.id] = { x: Math.round(x - width / 2), y: Math.round(y - height / 2) };
  }
  return out;
}
