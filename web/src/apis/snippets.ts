// Code snippets that point an app at the gateway. The key is only ever pasted into this page's
// memory; the placeholder stands in until then.
export const KEY_PLACEHOLDER = "YOUR_GATEWAY_KEY";

export interface SnippetInput {
  address: string; // http://host:port, no trailing slash
  key: string;
  model: string;
}

export const SNIPPETS = ["python", "node", "curl", "anthropic"] as const;
export type SnippetKind = (typeof SNIPPETS)[number];

// A text as a double-quoted literal of Python, JavaScript or JSON (all read JSON's escapes).
const lit = (s: string) => JSON.stringify(s);
// A text inside single quotes of a POSIX shell.
const sh = (s: string) => "'" + s.replace(/'/g, `'\\''`) + "'";

export function snippet(kind: SnippetKind, { address, key, model }: SnippetInput): string {
  const k = key.trim() || KEY_PLACEHOLDER;
  const base = address.replace(/\/+$/, "");
  switch (kind) {
    case "python":
      return `from openai import OpenAI

client = OpenAI(base_url=${lit(base + "/v1")}, api_key=${lit(k)})
reply = client.chat.completions.create(
    model=${lit(model)},
    messages=[{"role": "user", "content": "Hello!"}],
)
print(reply.choices[0].message.content)
`;
    case "node":
      return `import OpenAI from "openai";

const client = new OpenAI({ baseURL: ${lit(base + "/v1")}, apiKey: ${lit(k)} });
const reply = await client.chat.completions.create({
  model: ${lit(model)},
  messages: [{ role: "user", content: "Hello!" }],
});
console.log(reply.choices[0].message.content);
`;
    case "curl":
      return `curl ${sh(base + "/v1/messages")} \\
  -H 'content-type: application/json' \\
  -H 'anthropic-version: 2023-06-01' \\
  -H ${sh("x-api-key: " + k)} \\
  -d ${sh(JSON.stringify({ model, max_tokens: 256, messages: [{ role: "user", content: "Hello!" }] }))}
`;
    case "anthropic":
      return `import anthropic

client = anthropic.Anthropic(base_url=${lit(base)}, api_key=${lit(k)})
message = client.messages.create(
    model=${lit(model)},
    max_tokens=256,
    messages=[{"role": "user", "content": "Hello!"}],
)
print(message.content[0].text)
`;
  }
}

// The MCP server entry Claude Code needs for recall, for the user's settings or this project.
export function mcpCommand(address: string, scope: "user" | "local", key: string, needKey: boolean): string {
  const url = address.replace(/\/+$/, "") + "/mcp";
  let cmd = `claude mcp add --transport http --scope ${scope} zuvo-gateway ${url}`;
  if (needKey || key.trim()) cmd += ` --header ${sh("Authorization: Bearer " + (key.trim() || KEY_PLACEHOLDER))}`;
  return cmd;
}
