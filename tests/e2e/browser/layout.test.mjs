// The dashboard's layout in a real browser (Debian's headless Chromium, driven by playwright-core)
// against the real gateway binary and a mock provider, all on 127.0.0.1: every view at a phone's
// width and at a laptop's, in both themes and two languages.
//
//   node tests/e2e/browser/layout.test.mjs [--gateway BIN] [--screens DIR] [--only REGEX]
//
// Per view: the page never scrolls sideways and every action (button, link, field) lies inside
// the viewport's width; every field shows its whole placeholder; sub-page tabs sit under the page
// title; charts carry ticks on both axes. The flow graph opens in a canvas no taller than it needs
// (with the zoom buttons' row under the graph, clear of every lane and node) and every node
// inside it; on the laptop with no text under 11 px and in the first screen, on a phone as the
// whole graph, fitted. The phone's top bar keeps its controls apart and its menu drawer dims the
// page. Screenshots go to DIR/layout-<width>-<view>.png (default build/web-screens).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  browserSetup, freePort, gatewayConfig, getJSON, proxiedCall, readSections, sleep, startGateway,
  startMockUpstream, waitFor,
} from './support.mjs';

const { repo, binary, screens, onlyRe, launch } = await browserSetup();

// The views, from the app's own router, so a new page is checked as soon as it is routed.
const SECTIONS = readSections(repo);
const VIEWS = Object.entries(SECTIONS).flatMap(([section, subs]) =>
  subs.map((sub) => ({ section, sub, frag: `#/${section}${sub ? '/' + sub : ''}`, shot: section + (sub ? '-' + sub : '') })));

// The passes: the phone in both languages and themes, and a laptop screen.
const PASSES = [
  { name: 'phone', width: 390, height: 844, locale: 'en-US', scheme: 'light' },
  { name: 'phone-es-dark', width: 390, height: 844, locale: 'es-ES', scheme: 'dark' },
  { name: 'wide', width: 1440, height: 900, locale: 'en-US', scheme: 'light' },
];
// The calls logged before the views are shown: enough for several bars, rows and cards.
const CALLS = 12;
const SMALLEST_TEXT_PX = 11;
// The zoom buttons' row under the flow graph (web/src/pages/flow/graph.ts CONTROLS_ROW).
const FLOW_CONTROLS_ROW = 32;
// How long the flow's viewport keeps still before it counts as settled: longer than the 200 ms
// of a re-fit's animation.
const FLOW_SETTLED_MS = 300;

// In the page: whether no visible leaf element says "Loading…" or "Cargando…".
function doneLoading() {
  return ![...document.querySelectorAll('main *')].some((e) => e.children.length === 0 && /^(Loading|Cargando)…$/.test(e.textContent.trim()) && e.getClientRects().length > 0);
}

// In the page: what is wrong with the layout of the view shown, as texts.
function layoutProblems() {
  const out = [];
  const vw = window.innerWidth;
  const root = document.scrollingElement;
  if (root.scrollWidth > vw) out.push(`the page scrolls sideways: ${root.scrollWidth} px wide in a ${vw} px viewport`);
  const main = document.querySelector('main');
  if (main && main.scrollWidth > main.clientWidth + 1) out.push(`the content scrolls sideways: ${main.scrollWidth} px in ${main.clientWidth} px`);
  const name = (e) => (e.getAttribute('aria-label') || e.textContent || e.getAttribute('href') || e.getAttribute('name') || e.tagName).trim().replace(/\s+/g, ' ').slice(0, 40);
  const visible = (e) => {
    if (e.getClientRects().length === 0) return false;
    const s = getComputedStyle(e);
    return s.visibility !== 'hidden' && s.display !== 'none' && Number(s.opacity) > 0;
  };
  // Actions of the top bar and the page; the closed drawer and the graph canvas (a pan
  // surface, its nodes are not actions) are left out.
  const actions = [...document.querySelectorAll('header button, header a[href], header select, main button, main a[href], main input:not([type="range"]), main select, main textarea, main [role="tab"]')]
    .filter((e) => !e.closest('.react-flow__viewport') && visible(e));
  const off = [];
  for (const e of actions) {
    const r = e.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (r.left < -1 || r.right > vw + 1) off.push(`${name(e)} [${Math.round(r.left)}..${Math.round(r.right)}]`);
  }
  if (off.length) out.push(`${off.length} action(s) outside the viewport's width: ${off.slice(0, 6).join('; ')}`);
  // A field's placeholder is shown whole: measured as the field's own text, since an input's
  // scroll width leaves its placeholder out (a search field as plain text, without the clear
  // button that a value brings).
  for (const e of document.querySelectorAll('main input[placeholder], header input[placeholder]')) {
    if (!visible(e) || e.value !== '' || !e.placeholder) continue;
    const type = e.type;
    if (type === 'search') e.type = 'text';
    e.value = e.placeholder;
    const [scroll, client] = [e.scrollWidth, e.clientWidth];
    e.value = '';
    if (type === 'search') e.type = type;
    if (scroll > client) out.push(`the placeholder "${e.placeholder}" is cut: ${scroll} px in a ${client} px field`);
  }
  // Tabs under the title.
  const tabs = document.querySelector('main [role="tablist"]');
  const title = document.querySelector('main .page-title');
  if (tabs && title && tabs.getBoundingClientRect().top < title.getBoundingClientRect().bottom - 1) out.push('the sub-page tabs sit above the page title');
  // On a phone the tables are cards whose cells are named by their column's heading.
  if (vw <= 640) {
    for (const table of document.querySelectorAll('main table')) {
      if (!table.tHead) continue;
      const heads = [...(table.tHead?.rows[0]?.cells ?? [])].map((c) => c.textContent.trim());
      for (const row of [...table.tBodies].flatMap((b) => [...b.rows])) {
        let col = 0;
        for (const cell of row.cells) {
          const want = cell.colSpan > 1 ? '' : (heads[col] ?? '');
          if ((cell.getAttribute('data-label') ?? null) !== want) {
            out.push(`a table cell is labelled ${JSON.stringify(cell.getAttribute('data-label'))}, want ${JSON.stringify(want)}`);
            break;
          }
          col += cell.colSpan;
        }
      }
    }
  }
  // Charts: ticks on both axes.
  for (const c of document.querySelectorAll('main .chart')) {
    const y = c.querySelectorAll('.chart-y .chart-tick').length;
    const x = c.querySelectorAll('.chart-x .chart-tick').length;
    const statics = c.querySelector('.chart-x.static');
    const label = c.querySelector('[role="img"]')?.getAttribute('aria-label') ?? 'a chart';
    if (y < 2) out.push(`${label}: ${y} y-axis tick(s)`);
    if (!statics && x < 2) out.push(`${label}: ${x} time tick(s)`);
  }
  return out;
}

// In the page: counts the frames, from now until the flow graph is placed, in which the flow
// page shows neither its graph nor a loading skeleton (window.__flowBlankFrames).
function watchFlowLoading() {
  window.__flowBlankFrames = 0;
  const start = performance.now();
  const frame = () => {
    if (document.querySelector('.flow-canvas[data-ready="true"]')) return;
    const skeleton = [...document.querySelectorAll('main .skeleton')].some((e) => e.getClientRects().length > 0);
    if (!skeleton && window.location.hash.startsWith('#/flow')) window.__flowBlankFrames++;
    if (performance.now() - start < 10000) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

// In the page: the smallest on-screen size of any text on the flow graph's nodes and edge
// labels, with what it belongs to.
function smallestFlowText() {
  const vp = document.querySelector('.react-flow__viewport');
  const zoom = new DOMMatrixReadOnly(getComputedStyle(vp).transform).a;
  let min = { px: Infinity, what: '' };
  for (const e of document.querySelectorAll('.react-flow__node-gateway *, .react-flow__node-lane *, .flow-edge-label')) {
    const text = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '' && n.textContent !== '\u00a0');
    if (!text || e.getClientRects().length === 0) continue;
    const px = parseFloat(getComputedStyle(e).fontSize) * zoom;
    if (px < min.px) min = { px, what: `${e.className || e.tagName}: ${e.textContent.trim().slice(0, 30)}` };
  }
  return { ...min, zoom };
}

// In the page: whether the flow graph's viewport has kept its transform for `ms`.
function viewportSettled(ms) {
  const transform = getComputedStyle(document.querySelector('.react-flow__viewport')).transform;
  const now = performance.now();
  if (!window.__viewport || window.__viewport.transform !== transform) {
    window.__viewport = { transform, since: now };
    return false;
  }
  return now - window.__viewport.since >= ms;
}

// In the page: what is wrong with the flow graph's first view. Its canvas is no taller than the
// graph and the zoom buttons' row need; the buttons lie inside it and overlap no lane or node;
// every node lies inside it, and in the first screen where `screen`.
function flowFirstView({ screen, controlsRow }) {
  const out = [];
  const c = document.querySelector('.flow-canvas').getBoundingClientRect();
  const box = (r) => `[${Math.round(r.left)}..${Math.round(r.right)} x ${Math.round(r.top)}..${Math.round(r.bottom)}]`;
  const overlap = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  const inside = (r) => r.top >= c.top - 0.5 && r.bottom <= c.bottom + 0.5 && r.left >= c.left - 0.5 && r.right <= c.right + 0.5;
  const laneNodes = [...document.querySelectorAll('.react-flow__node-lane')];
  const lanes = laneNodes.map((e) => e.getBoundingClientRect());
  const graph = Math.max(...lanes.map((r) => r.bottom)) - Math.min(...lanes.map((r) => r.top));
  // The view's margin above and below the graph, the buttons' row, and the card's borders.
  if (c.height > graph + 2 * 16 + controlsRow + 2 + 4) out.push(`the canvas is ${Math.round(c.height)} px tall for a graph of ${Math.round(graph)} px`);
  const nodes = [...document.querySelectorAll('.react-flow__node-gateway')];
  if (nodes.length < 8) out.push(`${nodes.length} node(s) drawn`);
  for (const n of nodes) {
    const r = n.getBoundingClientRect();
    if (!inside(r)) out.push(`node ${n.dataset.id} ${box(r)} is outside the canvas ${box(c)}`);
    else if (screen && r.bottom + window.scrollY > window.innerHeight) out.push(`node ${n.dataset.id} ${box(r)} is below the first screen (${window.innerHeight} px)`);
  }
  const buttons = document.querySelector('.flow-canvas .react-flow__controls');
  if (!buttons) out.push('no zoom buttons');
  else {
    const b = buttons.getBoundingClientRect();
    if (!inside(b)) out.push(`the zoom buttons ${box(b)} are outside the canvas ${box(c)}`);
    for (const n of [...laneNodes, ...nodes]) {
      const r = n.getBoundingClientRect();
      if (overlap(b, r)) out.push(`the zoom buttons ${box(b)} overlap ${n.dataset.id} ${box(r)}`);
    }
  }
  return out;
}

// Decision traffic the mock cannot produce (it needs a decision backend): a list and its
// statistics, served to the browser in place of the gateway's empty ones, so the decisions
// pages draw their tables and charts.
function decisionsFixture(now) {
  const group = (requests, errors) => ({
    requests, errors, error_rate: errors / requests, p50_ms: 420, p95_ms: 1300, forward_p50_ms: 380, forward_p95_ms: 1200,
    input_tokens: 5200 * requests, output_tokens: 40 * requests, est_cost_usd: 0.0031 * requests,
  });
  const item = (i) => ({
    request_id: `req_layout_decision_${String(i).padStart(4, '0')}`, time: new Date(now - i * 7 * 60_000).toISOString(),
    source: 'client', backend: 'economy', provider: 'openrouter', model: 'qox-latest-with-a-long-model-name', client: { id: 'claude-code', name: 'Claude Code' },
    key_name: 'layout-test-laptop', status: i % 5 === 4 ? 502 : 200, error: i % 5 === 4 ? 'upstream answered 502' : undefined,
    duration_ms: 400 + i * 10, ttfb_ms: 120, forward_ms: 350, state_bytes: 2048, usage: { input_tokens: 5200, output_tokens: 40 }, est_cost_usd: 0.0031,
    questions: [
      { id: 'is_done', type: 'noul', answer: 'yes', noul: 0.91, confidence: 0.91, matched: true, ...(i % 3 === 0 ? { outcome: true, correct: true } : {}) },
      { id: 'next_step_category', type: 'choice', labels: ['edit', 'test', 'ask'], answer: 'edit', confidence: 0.62, matched: true },
    ],
    mirror: i % 2 ? undefined : {
      request_id: `req_layout_decision_${String(i).padStart(4, '0')}`, time: new Date(now - i * 7 * 60_000).toISOString(), backend: 'mirror', model: 'mirror-model',
      status: 200, duration_ms: 900, primary_backend: 'economy', primary_model: 'qox-latest', primary_duration_ms: 400, compared: 2, agreed: 1,
      questions: [
        { id: 'is_done', answer: 'yes', primary_answer: 'yes', agree: true },
        { id: 'next_step_category', answer: 'test', primary_answer: 'edit', agree: false },
      ],
    },
  });
  const items = Array.from({ length: 12 }, (_, i) => item(i));
  const bins = Array.from({ length: 10 }, (_, i) => ({ lo: i / 10, hi: (i + 1) / 10, n: i === 9 ? 4 : 0, ...(i === 9 ? { mean_confidence: 0.91, accuracy: 1 } : {}) }));
  const hist = [0, 0, 0, 0, 0, 0, 12, 0, 0, 12];
  const question = (answers) => ({
    count: 12, types: { noul: 12 }, answers, confidence_histogram: hist, mean_confidence: 0.76, outcomes: 4, correct: 4, accuracy: 1, ece: 0.09, bins,
    mirror: { compared: 6, agreed: 3, agreement_rate: 0.5 },
  });
  const mirror = { calls: 6, errors: 0, compared: 12, agreed: 6, agreement_rate: 0.5, primary_p50_ms: 400, mirror_p50_ms: 900, primary_p95_ms: 500, mirror_p95_ms: 1100 };
  const stats = {
    total: group(12, 2), by_backend: { economy: group(12, 2) }, by_model: { 'qox-latest-with-a-long-model-name': group(12, 2) }, by_source: { client: group(12, 2) },
    questions: { is_done: question({ yes: 12 }), next_step_category: question({ edit: 8, test: 4 }) }, confidence_histogram: hist,
    mirror: { ...mirror, by_backend: { mirror }, skipped: 0, save_failed: 0 }, internal: { logged: 0, dropped: 0, failed: 0 },
  };
  return { list: { items, total: items.length }, stats };
}

let mock;
let gw;
let browser;

describe('dashboard layout', { concurrency: 1 }, () => {
  before(async () => {
    mock = await startMockUpstream();
    gw = await startGateway({ binary, config: gatewayConfig(mock.url), listen: `127.0.0.1:${await freePort()}` });
    for (let i = 0; i < CALLS; i++) await proxiedCall(gw.base, { stream: i % 3 === 0 });
    await waitFor(`${CALLS} logged requests`, async () => (await getJSON(gw.base, '/api/requests')).length >= CALLS);
    // A key, so the keys table has a row with its actions.
    const r = await fetch(gw.base + '/api/keys', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'layout-test-laptop', rpm: 60 }) });
    assert.equal(r.status, 201, `POST /api/keys answered ${r.status}`);
    browser = await launch();
    fs.mkdirSync(screens, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    await gw?.stop();
    await mock?.close();
  });

  async function open(pass) {
    const context = await browser.newContext({ viewport: { width: pass.width, height: pass.height }, colorScheme: pass.scheme, locale: pass.locale });
    const fixture = decisionsFixture(Date.now());
    await context.route((url) => url.pathname === '/api/decisions' || url.pathname === '/api/decisions/stats', (route) => {
      const body = new URL(route.request().url()).pathname.endsWith('/stats') ? fixture.stats : fixture.list;
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
    });
    const page = await context.newPage();
    const messages = [];
    page.on('console', (m) => (m.type() === 'error' || m.type() === 'warning') && messages.push(`console.${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => messages.push(`page error: ${e.message}`));
    return { context, page, messages };
  }

  for (const pass of PASSES) {
    if (onlyRe && !onlyRe.test(pass.name) && !VIEWS.some((v) => onlyRe.test(v.frag))) continue;
    it(`every view at ${pass.width}x${pass.height} (${pass.name})`, { timeout: 120000 }, async () => {
      const { context, page, messages } = await open(pass);
      const failures = [];
      try {
        let first = true;
        for (const v of VIEWS) {
          if (onlyRe && !onlyRe.test(pass.name) && !onlyRe.test(v.frag)) continue;
          const shot = path.join(screens, `layout-${pass.name}-${v.shot}.png`);
          messages.length = 0;
          try {
            if (first) {
              await page.goto(`${gw.base}/ui/${v.frag}`);
              first = false;
            } else {
              if (v.section === 'flow') await page.evaluate(watchFlowLoading);
              await page.evaluate((f) => { window.location.hash = f; }, v.frag);
            }
            await page.locator(`[aria-current="page"][href="#/${v.section}"]`).first().waitFor({ state: 'attached', timeout: 10000 });
            await page.waitForFunction(doneLoading, null, { timeout: 10000, polling: 50 });
            if (v.section === 'flow') {
              await page.locator('.flow-canvas[data-ready="true"]').waitFor({ timeout: 10000 });
              // A change of the canvas's size after the first view re-fits the graph in an
              // animation of its own: measured mid-way, the graph looks too small for its canvas.
              await page.evaluate(() => { window.__viewport = undefined; });
              await page.waitForFunction(viewportSettled, FLOW_SETTLED_MS, { timeout: 10000, polling: 50 });
            }
            await sleep(150); // a frame or two for late layout (fonts, measured nodes)
            const problems = await page.evaluate(layoutProblems);
            if (v.section === 'flow') {
              // A laptop's first view is readable; a phone's is the whole graph as an overview.
              const t = await page.evaluate(smallestFlowText);
              if (pass.width >= 1440 && !(t.px >= SMALLEST_TEXT_PX - 0.01)) problems.push(`flow text at ${t.px.toFixed(1)} px (zoom ${t.zoom.toFixed(2)}): ${t.what}`);
              const blank = await page.evaluate(() => window.__flowBlankFrames);
              if (blank) problems.push(`${blank} frame(s) of the flow page showed neither the graph nor a skeleton`);
              problems.push(...await page.evaluate(flowFirstView, { screen: pass.width >= 1440, controlsRow: FLOW_CONTROLS_ROW }));
            }
            if (v.section === 'overview') {
              const charts = await page.locator('main .chart').count();
              if (charts < 3) problems.push(`${charts} chart(s) on the overview, want 3`);
            }
            problems.push(...messages);
            await page.screenshot({ path: shot, fullPage: true });
            if (problems.length) failures.push(`${v.frag}:\n    ${problems.join('\n    ')}`);
          } catch (e) {
            failures.push(`${v.frag}: ${e.message.split('\n')[0]}`);
            await page.screenshot({ path: shot, fullPage: true }).catch(() => {});
            first = true;
          }
        }
      } finally {
        await context.close();
      }
      if (failures.length) assert.fail(`${failures.length} view(s) at ${pass.name}:\n  ${failures.join('\n  ')}`);
    });
  }

  it('phone: the top bar keeps its controls apart, and the open drawer dims the page', { timeout: 30000 }, async () => {
    if (onlyRe && !onlyRe.test('drawer')) return;
    const { context, page, messages } = await open(PASSES[0]);
    try {
      await page.goto(`${gw.base}/ui/#/traffic`);
      await page.locator('[aria-current="page"][href="#/traffic"]').first().waitFor({ state: 'attached' });
      const boxes = await page.evaluate(() => [...document.querySelectorAll('header button, header select')]
        .filter((e) => e.getClientRects().length > 0)
        .map((e) => ({ name: (e.getAttribute('aria-label') || e.textContent).trim().slice(0, 20), r: e.getBoundingClientRect().toJSON() })));
      for (let i = 0; i < boxes.length; i++) {
        for (let j = i + 1; j < boxes.length; j++) {
          const a = boxes[i].r;
          const b = boxes[j].r;
          const overlap = a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
          assert.ok(!overlap, `"${boxes[i].name}" and "${boxes[j].name}" overlap in the top bar`);
        }
      }
      const menu = page.locator('header .menu-btn');
      await menu.click();
      const backdrop = page.locator('.drawer-backdrop');
      await backdrop.waitFor();
      const cover = await backdrop.evaluate((e) => {
        const r = e.getBoundingClientRect();
        return { w: r.width, h: r.height, bg: getComputedStyle(e).backgroundColor };
      });
      assert.ok(cover.w >= 390 && cover.h >= 844, `the backdrop covers ${cover.w}x${cover.h}`);
      assert.notEqual(cover.bg, 'rgba(0, 0, 0, 0)', 'the backdrop does not dim');
      // The drawer is above the backdrop, and a tap beside it closes it.
      const nav = page.locator('aside.sidebar a[href="#/overview"]').last();
      assert.ok(await nav.isVisible(), 'the drawer is not open');
      await sleep(300); // the drawer slides in
      await page.screenshot({ path: path.join(screens, 'layout-phone-drawer-open.png') });
      await page.mouse.click(380, 400);
      await waitFor('the drawer to close', async () => (await page.locator('.drawer-backdrop').count()) === 0, 3000);
      await page.screenshot({ path: path.join(screens, 'layout-phone-drawer-closed.png') });
      assert.deepEqual(messages, []);
    } finally {
      await context.close();
    }
  });
});
