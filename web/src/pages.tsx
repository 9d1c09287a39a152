// Every page of the dashboard, in one table: adding a page is a line here (and its texts). A
// page's place is #/<path>; the sidebar names a section by nav.<section>, a tab a page by
// sub.<section>.<sub>, and the window's title is the section's. The browser tests read the paths.
import { lazy, Suspense, type ReactNode } from "react";
import { useT } from "./i18n";
import type { Place, Sections } from "./router";
import { PageHead } from "./ui";
import { Overview } from "./pages/Overview";
import { Traffic } from "./pages/Traffic";
import { Keys } from "./pages/Keys";
import { Agents } from "./pages/Agents";
import { Recall } from "./pages/Recall";
import { Apps } from "./pages/Apps";
import { General } from "./pages/General";
import { DecisionsAudit } from "./pages/decisions/Audit";
import { DecisionsCalibration } from "./pages/decisions/Calibration";
import { DecisionsOverview } from "./pages/decisions/Overview";
import { DecisionsParity } from "./pages/decisions/Parity";
import { DecisionsSettings } from "./pages/decisions/Settings";
import { SavingsResults } from "./pages/savings/Results";
import { SavingsSettings } from "./pages/savings/Settings";
import { Routes } from "./pages/control/Routes";
import { Aliases } from "./pages/control/Aliases";
import { Rules } from "./pages/control/Rules";
import { DryRun } from "./pages/control/DryRun";
import { Conversations } from "./pages/control/Conversations";
import { Economy } from "./pages/control/Economy";
import { Resilience } from "./pages/control/Resilience";
import { Storage } from "./pages/control/Storage";
import { Upstreams } from "./pages/control/Upstreams";

const FlowPage = lazy(() => import("./pages/FlowPage"));

interface Page {
  // Its place: "<section>" for the page a section opens on, "<section>/<sub>" for the others.
  path: string;
  // On a section's first page: the sidebar group that lists the section (none for the top group,
  // "foot" for the sidebar's foot).
  nav?: "control" | "connect" | "foot";
  view: (place: Place) => ReactNode;
}

// In the sidebar's order; a section's pages together, in the order of its tabs.
const PAGES: Page[] = [
  { path: "overview", view: () => <Overview /> },
  {
    path: "flow",
    view: (p) => (
      <Suspense fallback={<FlowSkeleton />}>
        <FlowPage place={p} />
      </Suspense>
    ),
  },
  { path: "traffic", view: (p) => <Traffic place={p} /> },
  { path: "savings", nav: "control", view: () => <SavingsResults /> },
  { path: "savings/settings", view: () => <SavingsSettings /> },
  { path: "routes", nav: "control", view: () => <Routes /> },
  { path: "routes/aliases", view: () => <Aliases /> },
  { path: "routing", nav: "control", view: () => <Rules /> },
  { path: "routing/dry-run", view: (p) => <DryRun place={p} /> },
  { path: "routing/conversations", view: () => <Conversations /> },
  { path: "decisions", nav: "control", view: (p) => <DecisionsOverview place={p} /> },
  { path: "decisions/calibration", view: (p) => <DecisionsCalibration place={p} /> },
  { path: "decisions/audit", view: (p) => <DecisionsAudit place={p} /> },
  { path: "decisions/parity", view: (p) => <DecisionsParity place={p} /> },
  { path: "decisions/settings", view: () => <DecisionsSettings /> },
  { path: "integrations", nav: "connect", view: (p) => <Agents place={p} /> },
  { path: "integrations/recall", view: () => <Recall /> },
  { path: "integrations/apps", view: () => <Apps /> },
  { path: "integrations/keys", view: () => <Keys /> },
  { path: "settings", nav: "foot", view: () => <Economy /> },
  { path: "settings/resilience", view: () => <Resilience /> },
  { path: "settings/storage", view: () => <Storage /> },
  { path: "settings/upstreams", view: () => <Upstreams /> },
  { path: "settings/general", view: () => <General /> },
];

const split = (path: string): [string, string] => {
  const i = path.indexOf("/");
  return i < 0 ? [path, ""] : [path.slice(0, i), path.slice(i + 1)];
};

export const SECTIONS: Sections = {};
// The sidebar's groups in order, each with its label's key (none for the top one); the foot's
// sections apart.
export const NAV_GROUPS: { label?: string; items: string[] }[] = [];
export const NAV_FOOT: string[] = [];
for (const page of PAGES) {
  const [section, sub] = split(page.path);
  if (sub) {
    (SECTIONS[section] as string[]).push(sub);
    continue;
  }
  SECTIONS[section] = [""];
  if (page.nav === "foot") NAV_FOOT.push(section);
  else if (NAV_GROUPS.length && NAV_GROUPS[NAV_GROUPS.length - 1]!.label === page.nav) NAV_GROUPS[NAV_GROUPS.length - 1]!.items.push(section);
  else NAV_GROUPS.push({ label: page.nav, items: [section] });
}

const VIEWS = new Map(PAGES.map((p) => [p.path, p.view]));

// What a resolved place shows.
export function pageView(place: Place): ReactNode {
  return VIEWS.get(place.sub ? `${place.section}/${place.sub}` : place.section)?.(place) ?? null;
}

// What the flow page looks like while its chunk loads: its title and an empty canvas.
function FlowSkeleton() {
  const { t } = useT();
  return (
    <section className="page flow-page" aria-busy="true">
      <PageHead title={t("nav.flow")} />
      <div className="skeleton skeleton-bar" />
      <div className="skeleton skeleton-canvas" />
    </section>
  );
}
