// What the flow page loads besides the gateway's shared state; the editors read and reload it.
import type { Alias, ResilienceView, RouteInfo, RulesDoc } from "../../apis/control";
import type { DecisionSettings } from "../../apis/decisions";
import type { GatewayKey, RecallEvent, RecallSettings } from "../../apis/integrations";
import type { PruneConfig } from "../../apis/savings";
import type { Loaded } from "../../load";

export interface FlowData {
  decisions: Loaded<DecisionSettings>;
  keys: Loaded<GatewayKey[]>;
  prune: Loaded<PruneConfig>;
  recall: Loaded<RecallSettings>;
  recallEvents: Loaded<RecallEvent[]>;
  resilience: Loaded<ResilienceView>;
  aliases: Loaded<Alias[]>;
  routes: Loaded<RouteInfo[]>;
  rules: Loaded<RulesDoc>;
}
