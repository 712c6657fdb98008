// The page address's parameters, read once: the query string, or when that
// is empty the fragment without its "#".

export interface View {
  name: "library" | "discover" | "downloads" | "settings" | "detail";
  id?: string;
}

export interface PageParams {
  raw: URLSearchParams;
  view: string | null;
  open: string | null;
  tour: string | null;
  mock: string | null;
  pseudo: string | null;
  // The shell loaded the page again after its web process ended.
  reloaded: boolean;
}

export function readParams(location: { search: string; hash: string }): PageParams {
  const query = location.search.replace(/^\?/, "");
  const raw = new URLSearchParams(query !== "" ? query : location.hash.replace(/^#/, ""));
  return {
    raw,
    view: raw.get("view"),
    open: raw.get("open"),
    tour: raw.get("tour"),
    mock: raw.get("mock"),
    pseudo: raw.get("pseudo"),
    reloaded: raw.has("reloaded"),
  };
}

export function startView(view: string | null): View {
  if (view === "settings" || view === "downloads" || view === "discover") return { name: view };
  if (view !== null && view.startsWith("detail:")) return { name: "detail", id: view.slice("detail:".length) };
  return { name: "library" };
}

export function viewParam(view: View): string {
  return view.name === "detail" ? `detail:${view.id ?? ""}` : view.name;
}

// The page address with `view` naming `view`, in the part that holds the
// parameters (the query, else the fragment); the asks done once at the start
// (`open`, `tour`, `reloaded`) are left out.
export function addressWithView(location: { pathname: string; search: string; hash: string }, view: View): string {
  const query = location.search.replace(/^\?/, "");
  const inQuery = query !== "";
  const raw = new URLSearchParams(inQuery ? query : location.hash.replace(/^#/, ""));
  raw.delete("open");
  raw.delete("tour");
  raw.delete("reloaded");
  raw.set("view", viewParam(view));
  return inQuery ? `${location.pathname}?${raw}${location.hash}` : `${location.pathname}#${raw}`;
}

// The shown view kept in the page's address (without a history entry), so
// that a page loaded again (the shell reloads it when its web process died)
// starts where the player was.
export function keepViewInAddress(view: View): void {
  if (typeof window === "undefined" || !window.history || !window.location) return;
  try {
    window.history.replaceState(window.history.state, "", addressWithView(window.location, view));
  } catch {
    // an address that cannot change: the reload starts on the library
  }
}
