// The frame around every screen: the studio's name and the links between its screens. Links
// are relative, so they resolve from the page's <base>, the studio's root.
import type { ReactNode } from "react";

const TABS = [
  { id: "app", label: "Apps", href: "app" },
  { id: "workflow", label: "Workflows", href: "workflow" },
  { id: "comfy", label: "ComfyUI", href: "app?view=comfy" },
  { id: "settings", label: "Settings", href: "app?view=settings" },
];

export function Shell({ tab, children }: { tab: string; children: ReactNode }) {
  return (
    <div className="shell">
      <header className="topbar">
        <a className="brand" href="app">
          Wendral
        </a>
        <nav aria-label="Screens">
          {TABS.map((t) => (
            <a key={t.id} href={t.href} aria-current={t.id === tab ? "page" : undefined}>
              {t.label}
            </a>
          ))}
        </nav>
      </header>
      <main>{children}</main>
    </div>
  );
}

// A failure the user should read, in the studio's own words.
export function ErrorNote({ error }: { error: unknown }) {
  if (!error) return null;
  return (
    <p className="error" role="alert">
      {error instanceof Error ? error.message : String(error)}
    </p>
  );
}
