// Drives the gateway's /mcp endpoint with the official MCP TypeScript SDK, as coding agents do:
//   node recall.mjs <mcp url> <marker> <unknown request id>
// Connects over Streamable HTTP (initialize and the initialized notification), lists the tools,
// calls zuvo_recall with the marker and with a request id the gateway does not know, ends the
// session and prints what it saw as one JSON object. Any failure exits non-zero.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, marker, unknownReq] = process.argv.slice(2);
if (!url || !marker || !unknownReq) {
  console.error('usage: node recall.mjs <mcp url> <marker> <unknown request id>');
  process.exit(2);
}

const transport = new StreamableHTTPClientTransport(new URL(url));
const client = new Client({ name: 'zuvo-e2e', version: '1.2.3' });
const out = {};
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.session = transport.sessionId ?? '';
  out.instructions = client.getInstructions() ?? '';
  const list = await client.listTools();
  out.tools = list.tools.map((t) => t.name);
  out.readOnly = list.tools[0]?.annotations?.readOnlyHint ?? null;
  const hit = await client.callTool({ name: 'zuvo_recall', arguments: { marker } });
  out.recall = { text: hit.content?.[0]?.text ?? '', isError: hit.isError ?? false };
  const miss = await client.callTool({
    name: 'zuvo_recall',
    arguments: { key: 'm0.b0', req: unknownReq },
  });
  out.unknown = { text: miss.content?.[0]?.text ?? '', isError: miss.isError ?? false };
  await transport.terminateSession();
  out.ended = transport.sessionId === undefined;
  await client.close();
} catch (err) {
  console.error(`mcp client failed: ${err?.stack ?? err}`);
  process.exit(1);
}
console.log(JSON.stringify(out));
