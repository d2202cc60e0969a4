// The editor's one entry: every page of the studio loads this script and picks its screen from
// the address. The editors are loaded on demand so the item lists paint fast.
import { StrictMode, Suspense, lazy } from "react";
import { createRoot } from "react-dom/client";
import { DialogHost } from "./dialog";
import { Shell } from "./shell";
import { ItemsScreen } from "./items";
import { SettingsScreen } from "./settings";
import "./style.css";

const WorkflowEditor = lazy(() => import("./workflow/editor"));
const AppEditor = lazy(() => import("./app/editor"));
const MovingScreen = lazy(() => import("./moving/screen"));

export function screen_for(path: string, params: URLSearchParams) {
  const id = params.get("id") ?? "";
  if (path.endsWith("/workflow/detail")) return { tab: "workflow", node: <WorkflowEditor flow_id={id} /> };
  if (path.endsWith("/app/detail")) return { tab: "app", node: <AppEditor app_id={id} /> };
  if (params.get("view") === "settings") return { tab: "settings", node: <SettingsScreen /> };
  if (params.get("view") === "moving") return { tab: "moving", node: <MovingScreen /> };
  if (path.endsWith("/workflow")) return { tab: "workflow", node: <ItemsScreen type="workflow" /> };
  if (params.get("view") === "comfy") return { tab: "comfy", node: <ItemsScreen type="comfy_workflow" /> };
  return { tab: "app", node: <ItemsScreen type="app" /> };
}

function App() {
  const { tab, node } = screen_for(location.pathname.replace(/\/+$/, "") || "/", new URLSearchParams(location.search));
  return (
    <DialogHost>
      <Shell tab={tab}>
        <Suspense fallback={<p className="quiet">Loading…</p>}>{node}</Suspense>
      </Shell>
    </DialogHost>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
