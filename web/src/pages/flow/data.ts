// What the flow page loads besides the gateway's shared state; the editors read and reload it.
import type { KeyView } from "../../api";
import type { Alias, DecisionsSettings, PruneConfig, RecallEvent, RecallSettings, ResilienceView, RouterRoute, RouterRules } from "../../apis/flow";
import type { Loaded } from "../../load";

export interface FlowData {
  decisions: Loaded<DecisionsSettings>;
  keys: Loaded<KeyView[]>;
  prune: Loaded<PruneConfig>;
  recall: Loaded<RecallSettings>;
  recallEvents: Loaded<RecallEvent[] | null>;
  resilience: Loaded<ResilienceView>;
  aliases: Loaded<Alias[] | null>;
  routes: Loaded<RouterRoute[] | null>;
  rules: Loaded<RouterRules>;
}
