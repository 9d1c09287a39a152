import { describe, expect, it } from "vitest";
import { aliasInput, providerFor, type Alias } from "./control";

// The routing views as listed, turned into the bodies their saves take (which refuse unknown
// members and the values the gateway derives).
describe("save bodies from the listed views", () => {
  it.each<[Alias & Record<string, unknown>, Alias]>([
    [
      { name: " fast ", route: "a", protocols: ["anthropic-messages"], provider: "anthropic" },
      { name: "fast", route: "a" },
    ],
    [
      { name: "big", route: "b", model: " opus ", description: "the big one" },
      { name: "big", route: "b", model: "opus", description: "the big one" },
    ],
  ])("alias %j", (listed, want) => expect(aliasInput(listed)).toEqual(want));

  it.each([
    ["unchanged", { provider: "custom", base_url: "http://a" }, "custom"],
    ["URL changed, provider as listed", { provider: "custom", base_url: "http://b" }, ""],
    ["URL and provider changed", { provider: "anthropic", base_url: "http://b" }, "anthropic"],
    ["provider set by hand", { provider: " groq ", base_url: "http://a" }, "groq"],
  ])("provider: %s", (_, edited, want) => expect(providerFor(edited, { provider: "custom", base_url: "http://a" })).toBe(want));
  it("a new backend has no listing to compare with", () => expect(providerFor({ base_url: "http://x" }, undefined)).toBe(""));
});
