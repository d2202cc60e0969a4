// The frame around every screen: the studio's name and the links between its screens. Links
// are relative, so they resolve from the page's <base>, the studio's root. A screen with unsaved
// work says so through `useLeaveGuard`; every link of the studio then asks before leaving, and so
// does the browser on a reload or a closed tab.
import { useEffect, type MouseEvent, type ReactNode } from "react";
import { useDialogs } from "./dialog";

const TABS = [
  { id: "app", label: "Apps", href: "app" },
  { id: "workflow", label: "Workflows", href: "workflow" },
  { id: "comfy", label: "ComfyUI", href: "app?view=comfy" },
  { id: "moving", label: "Move & back up", href: "app?view=moving" },
  { id: "settings", label: "Settings", href: "app?view=settings" },
];

// Whether some screen holds unsaved work; one page shows one editor at a time.
let unsaved = false;

export function useLeaveGuard(dirty: boolean) {
  useEffect(() => {
    unsaved = dirty;
    if (!dirty) return;
    const warn = (e: BeforeUnloadEvent) => {
      // Leaving through a studio link was already agreed to.
      if (!unsaved) return;
      e.preventDefault();
      e.returnValue = "";
    };
    window.addEventListener("beforeunload", warn);
    return () => {
      unsaved = false;
      window.removeEventListener("beforeunload", warn);
    };
  }, [dirty]);
}

// A link to another screen that asks before unsaved work is left behind.
export function StudioLink({ href, children, ...rest }: { href: string; children: ReactNode; className?: string; "aria-current"?: "page" }) {
  const dialogs = useDialogs();
  const follow = async (e: MouseEvent<HTMLAnchorElement>) => {
    if (!unsaved || e.ctrlKey || e.metaKey || e.shiftKey || e.button !== 0) return;
    e.preventDefault();
    const target = e.currentTarget.href;
    const leave = await dialogs.confirm({
      title: "Leave without saving?",
      message: <p>This page has changes that are not saved. They are lost if you leave now.</p>,
      confirm_label: "Leave without saving",
      cancel_label: "Stay",
      danger: true,
    });
    if (leave) {
      unsaved = false;
      location.href = target;
    }
  };
  return (
    <a href={href} onClick={follow} {...rest}>
      {children}
    </a>
  );
}

export function Shell({ tab, children }: { tab: string; children: ReactNode }) {
  return (
    <div className="shell">
      <header className="topbar">
        <StudioLink className="brand" href="app">
          Wendral
        </StudioLink>
        <nav aria-label="Screens">
          {TABS.map((t) => (
            <StudioLink key={t.id} href={t.href} aria-current={t.id === tab ? "page" : undefined}>
              {t.label}
            </StudioLink>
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
