import type { Place } from "../../router";
import { SavingsResults } from "./Results";
import { SavingsSettings } from "./Settings";

export function Savings({ place }: { place: Place }) {
  return place.sub === "settings" ? <SavingsSettings /> : <SavingsResults />;
}
