import { describe, expect, it } from "vitest";
import { SECTIONS } from "./pages";
import { fragment, parseFragment, resolve } from "./router";

const at = (hash: string) => {
  const p = resolve(parseFragment(hash), SECTIONS);
  return [p.section, p.sub, p.param];
};

describe("fragment routing", () => {
  it.each([
    ["", ["overview", "", ""]],
    ["#/", ["overview", "", ""]],
    ["#/nope", ["overview", "", ""]],
    ["#/constructor", ["overview", "", ""]],
    ["#/savings/constructor", ["savings", "", ""]],
    ["#/overview", ["overview", "", ""]],
    ["#/savings/settings", ["savings", "settings", ""]],
    ["#/savings/bogus", ["savings", "", ""]],
    ["#/routing/aliases", ["routes", "aliases", ""]],
    ["#/routing/routes", ["routes", "", ""]],
    ["#/routing/dry-run", ["routing", "dry-run", ""]],
    ["#/traffic/r%2F1", ["traffic", "", "r/1"]],
    ["#/traffic/abc?route=x", ["traffic", "", "abc"]],
    ["#/integrations/keys", ["integrations", "keys", ""]],
    ["#/settings/general", ["settings", "general", ""]],
  ])("%s", (hash, want) => {
    expect(at(hash)).toEqual(want);
  });

  it("keeps the query", () => {
    const p = resolve(parseFragment("#/traffic?route=a%20b&status=errors"), SECTIONS);
    expect(p.query.get("route")).toBe("a b");
    expect(p.query.get("status")).toBe("errors");
  });

  it("survives a bad escape", () => {
    expect(parseFragment("#/traffic/%zz").sub).toBe("%zz");
  });

  it("builds fragments that parse back", () => {
    const f = fragment("traffic", "id/with space", "", { client: "claude code" });
    expect(f).toBe("#/traffic/id%2Fwith%20space?client=claude+code");
    const p = resolve(parseFragment(f), SECTIONS);
    expect(p.param).toBe("id/with space");
    expect(p.query.get("client")).toBe("claude code");
  });
});
