// What the dashboard's browser tests run against: a mock model provider, the real gateway binary
// in a scratch home, a forwarding proxy whose connections the tests can cut, and Debian's
// Chromium. Everything listens on 127.0.0.1; nothing here ever connects elsewhere.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export { sleep };

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// A model provider speaking the Anthropic Messages shape: a whole JSON answer, or its event stream
// when the request asks for one. It counts what it answered.
export async function startMockUpstream() {
  let served = 0;
  let seq = 0;
  const server = http.createServer(async (req, res) => {
    const body = await readBody(req).catch(() => '');
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'GET' && url.pathname.endsWith('/v1/models')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ data: [{ id: 'claude-mock-1', type: 'model', display_name: 'Mock' }], has_more: false }));
      return;
    }
    if (req.method !== 'POST' || !url.pathname.endsWith('/v1/messages')) {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'mock: no such route' } }));
      return;
    }
    let parsed = {};
    try {
      parsed = JSON.parse(body);
    } catch {
      res.writeHead(400, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ type: 'error', error: { type: 'invalid_request_error', message: 'mock: bad JSON' } }));
      return;
    }
    served++;
    // Failures on request, named in the last message: "[mock:fail]" refuses the call, "[mock:cut]"
    // breaks a stream off with an error event after part of the answer.
    const last = JSON.stringify(parsed.messages?.[parsed.messages.length - 1] ?? '');
    if (last.includes('[mock:fail]')) {
      res.writeHead(400, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ type: 'error', error: { type: 'invalid_request_error', message: 'mock: this call is refused on purpose' } }));
      return;
    }
    const cut = last.includes('[mock:cut]');
    const id = `msg_mock_${++seq}`;
    const model = parsed.model || 'claude-mock-1';
    const usage = { input_tokens: 12, output_tokens: 7, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 };
    const message = (started) => ({
      id, type: 'message', role: 'assistant', model,
      content: started ? [] : [{ type: 'text', text: 'Hello from the mock.' }],
      stop_reason: started ? null : 'end_turn', stop_sequence: null,
      usage: { ...usage, output_tokens: started ? 1 : usage.output_tokens },
    });
    if (!parsed.stream) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(message(false)));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify(data)}\n\n`);
    send('message_start', { type: 'message_start', message: message(true) });
    send('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
    for (const piece of ['Hello ', 'from the ', 'mock.']) {
      send('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: piece } });
      if (cut) {
        send('error', { type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } });
        res.end();
        return;
      }
    }
    send('content_block_stop', { type: 'content_block_stop', index: 0 });
    send('message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 7 } });
    send('message_stop', { type: 'message_stop' });
    res.end();
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}`,
    served: () => served,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}

// A free loopback port: bound, read and released (the gateway binds it right after).
export async function freePort() {
  const s = net.createServer();
  const port = await listen(s);
  await new Promise((resolve) => s.close(resolve));
  return port;
}

// The gateway's configuration for these tests: two Anthropic routes at the mock with the
// caller's own login, and no catalog download.
export function gatewayConfig(mockUrl) {
  return {
    listen: '127.0.0.1:4777',
    active_route: 'mock',
    passthrough_base_url: mockUrl,
    sections: { resilience: { openrouter_catalog: false } },
    routes: {
      mock: { kind: 'anthropic', auth: 'passthrough', base_url: mockUrl },
      backup: { kind: 'anthropic', auth: 'passthrough', base_url: mockUrl },
    },
  };
}

// A browser test's command line and tools: --gateway BIN (or ZUVO_GATEWAY_BINARY), --screens DIR
// (default build/web-screens), --only REGEX (or ZUVO_BROWSER_ONLY), CHROMIUM for the browser's
// path. Ends the process, saying why, when the browser, playwright-core or the binary is missing.
// `launch()` starts headless Chromium with none of the caller's proxy settings: the browser only
// ever talks to loopback.
export async function browserSetup() {
  const repo = path.resolve(here, '../../..');
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
  };
  const binary = arg('--gateway', process.env.ZUVO_GATEWAY_BINARY || path.join(repo, 'build/cmd/zuvo-gateway/zuvo-gateway'));
  const screens = arg('--screens', path.join(repo, 'build/web-screens'));
  const only = arg('--only', process.env.ZUVO_BROWSER_ONLY || '');
  const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
  if (!fs.existsSync(chromiumPath)) {
    console.error(`${chromiumPath} is missing: scripts/deps installs Debian's chromium package`);
    process.exit(1);
  }
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (e) {
    console.error(`playwright-core is not installed in ${here} (scripts/deps runs npm ci there): ${e.message}`);
    process.exit(1);
  }
  if (!fs.existsSync(binary)) {
    console.error(`${binary} is missing: build it first (scripts/build)`);
    process.exit(1);
  }
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/_proxy$/i.test(k)));
  return {
    repo, binary, screens, only, onlyRe: only ? new RegExp(only) : null,
    launch: () => chromium.launch({ executablePath: chromiumPath, headless: true, env }),
  };
}

// The dashboard's sections and their sub-pages, read from the app's own table of pages so that a
// new page is checked as soon as it is listed.
export function readSections(repo) {
  const src = fs.readFileSync(path.join(repo, 'web/src/pages.tsx'), 'utf8');
  const sections = {};
  for (const [, p] of src.matchAll(/\bpath: "([\w/-]+)"/g)) {
    const [section, sub = ''] = p.split(/\/(.*)/);
    (sections[section] ??= []).push(sub);
  }
  if (!sections.overview) throw new Error('web/src/pages.tsx: no table of pages found');
  return sections;
}

const children = new Set();
process.on('exit', () => {
  for (const c of children) {
    try { process.kill(-c.pid, 'SIGKILL'); } catch { /* gone */ }
  }
});

// The real binary serving on `listen` ("127.0.0.1:<port>" or "0.0.0.0:<port>") from a new home
// holding `config`; resolves once it answers HTTP.
export async function startGateway({ binary, config, listen, env = {} }) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zuvo-browser-'));
  fs.mkdirSync(path.join(home, 'user'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, 'config.json'), JSON.stringify(config, null, 2));
  const port = Number(listen.slice(listen.lastIndexOf(':') + 1));
  // Only what the gateway needs: no proxy variables or provider keys from the caller's shell.
  const childEnv = {
    PATH: process.env.PATH ?? '/usr/bin:/bin', TMPDIR: os.tmpdir(), TZ: 'UTC', LANG: 'C.UTF-8',
    HOME: path.join(home, 'user'), ZUVO_GATEWAY_HOME: home, ...env,
  };
  let output = '';
  const child = spawn(binary, ['serve', '-listen', listen], {
    cwd: home, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'], detached: true,
  });
  children.add(child);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    children.delete(child);
    resolve({ code, signal });
  }));
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let ended = null;
  exited.then((e) => { ended = e; });
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 15000;
  for (;;) {
    if (ended) throw new Error(`gateway exited (${JSON.stringify(ended)}) before serving:\n${output}`);
    try {
      await (await fetch(base + '/api/config')).arrayBuffer();
      break;
    } catch { /* not yet */ }
    if (Date.now() > deadline) throw new Error(`gateway did not answer within 15 s:\n${output}`);
    await sleep(50);
  }
  return {
    base, port, home,
    output: () => output,
    async stop() {
      if (!ended) {
        try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ }
        const t = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 3000);
        await exited;
        clearTimeout(t);
      }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// A proxy for the browser: every request, whatever host it names, goes to 127.0.0.1:`port` with
// its Host header kept, so the gateway sees the name the browser used. cut() drops every open
// connection through it (event streams included), as a network failure would.
export async function startForwardProxy(port) {
  const sockets = new Set();
  const track = (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); };
  const server = http.createServer((req, res) => {
    const target = new URL(req.url, 'http://placeholder');
    const up = http.request({
      host: '127.0.0.1', port, method: req.method, path: target.pathname + target.search,
      headers: req.headers, agent: false,
    }, (upRes) => {
      res.writeHead(upRes.statusCode, upRes.rawHeaders);
      res.flushHeaders();
      upRes.pipe(res);
    });
    up.on('socket', track);
    up.on('error', () => res.destroy());
    res.on('close', () => up.destroy());
    req.pipe(up);
  });
  server.on('connection', track);
  server.on('connect', (_req, socket) => socket.destroy()); // no tunnels: plain HTTP only
  const own = await listen(server);
  return {
    server: `http://127.0.0.1:${own}`,
    cut() { for (const s of sockets) s.destroy(); },
    close: () => new Promise((resolve) => { for (const s of sockets) s.destroy(); server.close(() => resolve()); }),
  };
}

// One proxied call as a client would send it.
export async function proxiedCall(base, { stream = false, headers = {} } = {}) {
  const r = await fetch(base + '/v1/messages', {
    method: 'POST',
    // As Claude Code sends it, so the views show a known client.
    headers: {
      'Content-Type': 'application/json', 'anthropic-version': '2023-06-01', 'x-api-key': 'sk-ant-test',
      'User-Agent': 'claude-cli/2.0.0 (external, cli)', ...headers,
    },
    body: JSON.stringify({ model: 'claude-mock-1', max_tokens: 32, stream, messages: [{ role: 'user', content: 'Say hello.' }] }),
  });
  const text = await r.text();
  if (!r.ok) throw new Error(`proxied call answered ${r.status}: ${text}`);
  return text;
}

export async function getJSON(base, p, headers = {}) {
  const r = await fetch(base + p, { headers });
  const text = await r.text();
  if (!r.ok) throw new Error(`GET ${p} answered ${r.status}: ${text}`);
  return JSON.parse(text);
}

export async function waitFor(what, fn, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await sleep(50);
  }
}
