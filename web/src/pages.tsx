// Every page of the dashboard, in one table: adding a page is a line here (and its texts). A
// section's place is #/<section>, a page's #/<section>/<sub>; the sidebar names a section by
// nav.<section>, a tab a page by sub.<section>.<sub>, and the window's title is the section's.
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

type View = (place: Place) => ReactNode;

interface Section {
  id: string;
  // The sidebar group it is listed in: none for the top group, "foot" for the sidebar's foot.
  nav?: "control" | "connect" | "foot";
  // Its pages by sub, first the one the section opens on (sub "").
  pages: Record<string, View>;
}

const TABLE: Section[] = [
  { id: "overview", pages: { "": () => <Overview /> } },
  {
    id: "flow",
    pages: {
      "": (p) => (
        <Suspense fallback={<FlowSkeleton />}>
          <FlowPage place={p} />
        </Suspense>
      ),
    },
  },
  { id: "traffic", pages: { "": (p) => <Traffic place={p} /> } },
  { id: "savings", nav: "control", pages: { "": () => <SavingsResults />, settings: () => <SavingsSettings /> } },
  { id: "routes", nav: "control", pages: { "": () => <Routes />, aliases: () => <Aliases /> } },
  { id: "routing", nav: "control", pages: { "": () => <Rules />, "dry-run": (p) => <DryRun place={p} />, conversations: () => <Conversations /> } },
  {
    id: "decisions",
    nav: "control",
    pages: {
      "": (p) => <DecisionsOverview place={p} />,
      calibration: (p) => <DecisionsCalibration place={p} />,
      audit: (p) => <DecisionsAudit place={p} />,
      parity: (p) => <DecisionsParity place={p} />,
      settings: () => <DecisionsSettings />,
    },
  },
  { id: "integrations", nav: "connect", pages: { "": (p) => <Agents place={p} />, recall: () => <Recall />, apps: () => <Apps />, keys: () => <Keys /> } },
  {
    id: "settings",
    nav: "foot",
    pages: { "": () => <Economy />, resilience: () => <Resilience />, storage: () => <Storage />, upstreams: () => <Upstreams />, general: () => <General /> },
  },
];

export const SECTIONS: Sections = Object.fromEntries(TABLE.map((s) => [s.id, Object.keys(s.pages)]));

// The sidebar's groups in order, each with its label's key (none for the top one); the foot's
// sections apart.
export const NAV_GROUPS: { label?: string; items: string[] }[] = [];
for (const s of TABLE) {
  if (s.nav === "foot") continue;
  const last = NAV_GROUPS[NAV_GROUPS.length - 1];
  if (last && last.label === s.nav) last.items.push(s.id);
  else NAV_GROUPS.push({ label: s.nav, items: [s.id] });
}
export const NAV_FOOT = TABLE.filter((s) => s.nav === "foot").map((s) => s.id);

// What a resolved place shows.
export function pageView(place: Place): ReactNode {
  const view = TABLE.find((s) => s.id === place.section)?.pages[place.sub];
  return view ? view(place) : null;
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
