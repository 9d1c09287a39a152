import { useEffect, useState } from "react";

// The place in the app lives in the URL fragment: #/section/sub/param?query.
export interface Place {
  section: string;
  sub: string;
  param: string;
  query: URLSearchParams;
}

// Each section's subs, the one it opens on ("") first; the dashboard's own are in pages.tsx.
export type Sections = Record<string, readonly string[]>;

function decode(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

export function parseFragment(hash: string): Place {
  let h = hash.startsWith("#") ? hash.slice(1) : hash;
  let q = "";
  const qi = h.indexOf("?");
  if (qi >= 0) {
    q = h.slice(qi + 1);
    h = h.slice(0, qi);
  }
  const parts = h.replace(/^\/+/, "").split("/").map(decode);
  return { section: parts[0] ?? "", sub: parts[1] ?? "", param: parts.slice(2).join("/"), query: new URLSearchParams(q) };
}

// Resolves a parsed place to one the app shows: unknown sections show the overview, unknown
// sub-pages the section's first page, and the routes' pages under routing move to routes.
export function resolve(p: Place, sections: Sections): Place {
  let { section, sub, param } = p;
  if (section === "routing" && (sub === "routes" || sub === "aliases")) {
    section = "routes";
    sub = sub === "aliases" ? "aliases" : "";
  }
  if (!Object.hasOwn(sections, section)) return { section: "overview", sub: "", param: "", query: p.query };
  if (section === "traffic") return { section, sub: "", param: sub ? [sub, param].filter(Boolean).join("/") : "", query: p.query };
  if (!sections[section]!.includes(sub)) {
    sub = "";
    param = "";
  }
  return { section, sub, param, query: p.query };
}

export function fragment(section: string, sub = "", param = "", query?: URLSearchParams | Record<string, string>): string {
  let f = "#/" + encodeURIComponent(section);
  if (sub) f += "/" + encodeURIComponent(sub);
  if (param) f += "/" + encodeURIComponent(param);
  const qs = query instanceof URLSearchParams ? query.toString() : query ? new URLSearchParams(query).toString() : "";
  if (qs) f += "?" + qs;
  return f;
}

// Moves through the history (replace for filter changes) and tells listeners, since
// pushState fires no hashchange.
export function navigate(frag: string, replace = false): void {
  const url = window.location.pathname + window.location.search + frag;
  if (replace) window.history.replaceState(null, "", url);
  else window.history.pushState(null, "", url);
  window.dispatchEvent(new HashChangeEvent("hashchange"));
}

export function usePlace(sections: Sections): Place {
  const [hash, setHash] = useState(() => window.location.hash);
  useEffect(() => {
    const on = () => setHash(window.location.hash);
    window.addEventListener("hashchange", on);
    window.addEventListener("popstate", on);
    return () => {
      window.removeEventListener("hashchange", on);
      window.removeEventListener("popstate", on);
    };
  }, []);
  return resolve(parseFragment(hash), sections);
}
