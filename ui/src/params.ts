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
  };
}

export function startView(view: string | null): View {
  if (view === "settings" || view === "downloads" || view === "discover") return { name: view };
  if (view !== null && view.startsWith("detail:")) return { name: "detail", id: view.slice("detail:".length) };
  return { name: "library" };
}
