import type { Place } from "../../router";
import { DecisionsAudit } from "./Audit";
import { DecisionsCalibration } from "./Calibration";
import { DecisionsOverview } from "./Overview";
import { DecisionsParity } from "./Parity";
import { DecisionsSettings } from "./Settings";

export function Decisions({ place }: { place: Place }) {
  switch (place.sub) {
    case "calibration":
      return <DecisionsCalibration place={place} />;
    case "audit":
      return <DecisionsAudit place={place} />;
    case "parity":
      return <DecisionsParity place={place} />;
    case "settings":
      return <DecisionsSettings />;
    default:
      return <DecisionsOverview place={place} />;
  }
}
