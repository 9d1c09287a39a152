import { describe, expect, it } from "vitest";
import { KEY_PLACEHOLDER, mcpCommand, snippet } from "./snippets";

describe("snippets", () => {
  const input = { address: "http://127.0.0.1:4777/", key: "", model: "fast" };
  it.each([
    ["python", 'base_url="http://127.0.0.1:4777/v1"'],
    ["node", 'baseURL: "http://127.0.0.1:4777/v1"'],
    ["curl", "'http://127.0.0.1:4777/v1/messages'"],
    ["anthropic", 'base_url="http://127.0.0.1:4777"'],
  ] as const)("%s points at the gateway with the placeholder key", (kind, want) => {
    const s = snippet(kind, input);
    expect(s).toContain(want);
    expect(s).toContain(KEY_PLACEHOLDER);
    expect(s).toContain("fast");
  });
  it("quotes a pasted key and model so they cannot break out of the snippet", () => {
    const s = snippet("curl", { ...input, key: "k'; rm -rf ~", model: 'a"b' });
    expect(s).toContain(`-H 'x-api-key: k'\\''; rm -rf ~'`);
    expect(snippet("python", { ...input, model: 'a"b' })).toContain('model="a\\"b"');
  });
});

describe("the recall MCP command", () => {
  it.each([
    ["user", "", false, "claude mcp add --transport http --scope user zuvo-gateway http://127.0.0.1:4777/mcp"],
    [
      "local",
      "",
      true,
      `claude mcp add --transport http --scope local zuvo-gateway http://127.0.0.1:4777/mcp --header 'Authorization: Bearer ${KEY_PLACEHOLDER}'`,
    ],
    [
      "user",
      "zuvo-abc",
      false,
      "claude mcp add --transport http --scope user zuvo-gateway http://127.0.0.1:4777/mcp --header 'Authorization: Bearer zuvo-abc'",
    ],
  ] as const)("scope %s, key %j, required %s", (scope, key, need, want) => {
    expect(mcpCommand("http://127.0.0.1:4777", scope, key, need)).toBe(want);
  });
});
