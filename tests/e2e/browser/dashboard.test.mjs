// The dashboard in a real browser: Debian's headless Chromium (driven by playwright-core) against
// the real gateway binary and a mock provider, all on 127.0.0.1.
//
//   node tests/e2e/browser/dashboard.test.mjs [--gateway BIN] [--screens DIR] [--only REGEX]
//
// --only (or ZUVO_BROWSER_ONLY) runs the tests whose names match, e.g. --only 'settings/storage'
// for one view or --only purge. Screenshots of every view go to DIR (default build/web-screens).
// CHROMIUM overrides /usr/bin/chromium.
//
// What the tests rely on in the page: document titles, nav links and sub-page tabs by their
// fragment (href), the traffic list's rows as the children of [data-testid="traffic-rows"], the
// route switcher as the top bar's [aria-haspopup="menu"] button with role="menuitemradio" items,
// the English texts of a few buttons (create, purge preview, sign in) and of "Loading…".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import {
  browserSetup, freePort, gatewayConfig, getJSON, proxiedCall, readSections, sleep, startForwardProxy,
  startGateway, startMockUpstream, waitFor,
} from './support.mjs';

const { repo, binary, screens, only, onlyRe, launch } = await browserSetup();

// Registers a test unless --only leaves it out.
let registered = 0;
function test(name, fn, timeout = 30000) {
  if (onlyRe && !onlyRe.test(name)) return;
  registered++;
  it(name, { timeout }, fn);
}

// The English nav label of each section: the first half of every document title.
const LABELS = {
  overview: 'Overview', flow: 'Flow', traffic: 'Traffic', savings: 'Savings', routes: 'Routes',
  routing: 'Routing', decisions: 'Decisions', integrations: 'Integrations', settings: 'Settings',
};
const SUFFIX = ' · ZUVO Gateway';
// Views load in this many pages at once.
const VIEW_PAGES = 2;
const ADMIN_TOKEN = 'browser-test-admin-token-0123456789';

const SECTIONS = readSections(repo);
let mock;
let gw;
let browser;
let recordId = '';

async function newPage(options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'light', locale: 'en-US', ...options });
  const page = await context.newPage();
  const messages = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') {
      const loc = m.location();
      messages.push(`console.${m.type()}: ${m.text()}${loc?.url ? ` (${loc.url}:${loc.lineNumber})` : ''}`);
    }
  });
  page.on('pageerror', (e) => messages.push(`page error: ${e.stack || e.message}`));
  // Requests still open, the event stream left out (it never ends).
  const open = new Set();
  let lastChange = Date.now();
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/events') return;
    open.add(r);
    lastChange = Date.now();
  });
  const done = (r) => {
    if (open.delete(r)) lastChange = Date.now();
  };
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  // Waits until no request has been open for `quietMs`.
  const settle = async (quietMs = 300, timeoutMs = 10000) => {
    const deadline = Date.now() + timeoutMs;
    while (open.size > 0 || Date.now() - lastChange < quietMs) {
      if (Date.now() > deadline) {
        throw new Error(`requests still open after ${timeoutMs} ms: ${[...open].map((r) => r.url()).join(', ')}`);
      }
      await sleep(25);
    }
  };
  return { context, page, messages, settle };
}

async function titleIs(page, want, what) {
  try {
    await page.waitForFunction((w) => document.title === w, want, { timeout: 10000 });
  } catch {
    assert.fail(`${what}: title is ${JSON.stringify(await page.title())}, want ${JSON.stringify(want)}`);
  }
}

// In the page: whether no visible leaf element says "Loading…".
function doneLoading() {
  return ![...document.querySelectorAll('main *')].some((e) => e.children.length === 0 && e.textContent.trim() === 'Loading…' && e.getClientRects().length > 0);
}

function trafficRows(page) {
  return page.locator('[data-testid="traffic-rows"] > *').count();
}

describe('dashboard', { concurrency: 1 }, () => {
  before(async () => {
    mock = await startMockUpstream();
    gw = await startGateway({ binary, config: gatewayConfig(mock.url), listen: `127.0.0.1:${await freePort()}` });
    // A plain and a streamed call, so the traffic views have records.
    await proxiedCall(gw.base);
    await proxiedCall(gw.base, { stream: true });
    const list = await waitFor('two logged requests', async () => {
      const l = await getJSON(gw.base, '/api/requests');
      return l.length >= 2 && l;
    });
    recordId = list[0].id;
    browser = await launch();
    if (!onlyRe) fs.rmSync(screens, { recursive: true, force: true });
    fs.mkdirSync(screens, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    await gw?.stop();
    await mock?.close();
  });

  // Every section and sub-page, the inspector of a real record, and the overview in the dark.
  // A section's first page loads afresh, its other pages follow through the fragment as a click
  // on a tab would; two sections at a time, in pages kept for the views.
  const groups = Object.entries(SECTIONS).map(([section, subs]) => ({
    name: `views of ${section}`, section,
    views: subs.map((sub) => ({ section, sub, frag: `#/${section}${sub ? '/' + sub : ''}`, shot: section + (sub ? '-' + sub : '') })),
  }));
  groups.push({ name: 'view of a logged request', section: 'traffic', views: [{ section: 'traffic', sub: '', frag: '#/traffic/<id>', shot: 'traffic-detail', detail: true }] });
  groups.push({ name: 'view of the overview in the dark', section: 'overview', views: [{ section: 'overview', sub: '', frag: '#/overview', shot: 'overview-dark', dark: true }] });

  const idle = [];
  const all = [];
  const waiting = [];
  async function takePage() {
    if (idle.length > 0) return idle.pop();
    if (all.length < VIEW_PAGES) {
      const p = newPage();
      all.push(p);
      return p;
    }
    return new Promise((resolve) => waiting.push(resolve));
  }
  function givePage(p) {
    if (waiting.length > 0) waiting.shift()(p);
    else idle.push(p);
  }

  // What is wrong with the view now shown; [] when nothing.
  async function checkView(held, v, frag) {
    const { page, messages, settle } = held;
    await titleIs(page, LABELS[v.section] + SUFFIX, frag);
    await settle();
    // A quiet network is not enough on a busy machine: the page may not have asked yet.
    const loaded = await page.waitForFunction(doneLoading, null, { timeout: 10000, polling: 50 }).then(() => true, () => false);
    await settle();
    const problems = [...messages];
    if (!loaded) problems.push('still "Loading…" after 10 s');
    // The section's nav link is the current one; on a section with sub-pages, so is this page's tab.
    const current = await page.locator('[aria-current="page"]').evaluateAll((els) => els.map((e) => e.getAttribute('href')));
    if (!current.includes(`#/${v.section}`)) problems.push(`current nav link is ${JSON.stringify(current)}, want #/${v.section}`);
    if (subs(v.section).length > 1) {
      const want = `#/${v.section}${v.sub ? '/' + v.sub : ''}`;
      const tab = await page.locator('[role="tab"][aria-selected="true"]').evaluateAll((els) => els.map((e) => e.getAttribute('href')));
      if (!tab.includes(want)) problems.push(`selected tab is ${JSON.stringify(tab)}, want ${want}`);
    }
    for (const a of await page.locator('main [role="alert"]:visible').allInnerTexts()) problems.push(`error shown: ${a.trim()}`);
    if (v.detail && !(await page.locator('main').innerText()).includes(recordId)) problems.push(`the inspector does not show ${recordId}`);
    await page.screenshot({ path: path.join(screens, v.shot + '.png'), fullPage: true });
    return problems;
  }

  describe('pages', { concurrency: VIEW_PAGES }, () => {
    after(async () => {
      for (const p of all) await (await p).context.close();
    });
    for (const g of groups) {
      const chosen = g.views.filter((v) => !onlyRe || onlyRe.test(`view ${v.frag}`) || onlyRe.test(g.name));
      if (chosen.length === 0) continue;
      registered++;
      it(g.name, { timeout: 60000 }, async () => {
        assert.ok(LABELS[g.section], `section "${g.section}" has no expected nav label: add it to LABELS in ${path.basename(fileURLToPath(import.meta.url))}`);
        const held = await takePage();
        const failures = [];
        try {
          const h = await held;
          let first = true;
          for (const v of chosen) {
            const frag = v.detail ? `#/traffic/${encodeURIComponent(recordId)}` : v.frag;
            const what = `view ${frag}${v.dark ? ' (dark)' : ''} (screenshot ${v.shot}.png)`;
            h.messages.length = 0;
            try {
              if (first) {
                await h.page.emulateMedia({ colorScheme: v.dark ? 'dark' : 'light' });
                await h.page.goto('about:blank');
                await h.page.goto(`${gw.base}/ui/${frag}`);
                first = false;
              } else {
                await h.page.evaluate((f) => { window.location.hash = f; }, frag);
              }
              const problems = await checkView(h, v, frag);
              if (problems.length > 0) failures.push(`${what}:\n    ${problems.join('\n    ')}`);
            } catch (e) {
              failures.push(`${what}: ${e.message}${h.messages.length ? '\n    ' + h.messages.join('\n    ') : ''}`);
              await h.page.screenshot({ path: path.join(screens, v.shot + '.png'), fullPage: true }).catch(() => {});
              first = true; // load the next one afresh
            }
          }
        } finally {
          givePage(held);
        }
        if (failures.length > 0) assert.fail(`${failures.length} view(s) failed:\n  ${failures.join('\n  ')}`);
      });
    }

    test('unknown fragments: #/nope shows the overview, #/routing/aliases the aliases', async () => {
      const { context, page, messages, settle } = await newPage();
      try {
        await page.goto(`${gw.base}/ui/#/nope`);
        await titleIs(page, LABELS.overview + SUFFIX, '#/nope');
        await page.locator('[aria-current="page"][href="#/overview"]').waitFor();
        await page.goto(`${gw.base}/ui/#/routing/aliases`);
        await titleIs(page, LABELS.routes + SUFFIX, '#/routing/aliases');
        await page.locator('[role="tab"][aria-selected="true"][href="#/routes/aliases"]').waitFor({ timeout: 5000 });
        await settle();
        assert.deepEqual(messages, []);
      } finally {
        await context.close();
      }
    });

    test('traffic: every row shows its cost as the overview writes costs, on a phone card too', async () => {
      const list = await getJSON(gw.base, '/api/requests');
      // The dashboard's one cost format in English: four decimals under a dollar.
      const usd = (v) => {
        const digits = v >= 1 || v === 0 ? 2 : 4;
        return new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD', currencyDisplay: 'narrowSymbol', minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v);
      };
      const want = list.map((r) => (r.usage ? usd(r.est_cost_usd ?? 0) : '—')).sort();
      assert.ok(list.some((r) => r.est_cost_usd > 0), 'no logged call has a cost');
      for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
        const { context, page, messages, settle } = await newPage({ viewport });
        try {
          await page.goto(`${gw.base}/ui/#/traffic`);
          await waitFor('the logged rows', async () => (await trafficRows(page)) === list.length);
          await settle();
          const cells = page.locator('[data-testid="traffic-rows"] [data-testid="row-cost"]');
          const got = (await cells.allInnerTexts()).map((s) => s.replace(/^Cost\s*/, '').trim()).sort();
          assert.deepEqual(got, want, `cost cells at ${viewport.width} px`);
          for (const c of await cells.all()) assert.ok(await c.isVisible(), `a cost cell is hidden at ${viewport.width} px`);
          if (viewport.width < 640) {
            // On the phone's cards the cell is named by its column.
            assert.deepEqual([...new Set(await cells.evaluateAll((els) => els.map((e) => e.getAttribute('data-label'))))], ['Cost']);
            await page.screenshot({ path: path.join(screens, 'traffic-phone-costs.png'), fullPage: true });
          }
          assert.deepEqual(messages, []);
        } finally {
          await context.close();
        }
      }
    });

    test('bytes: the overview and the storage page write a size alike, as the gateway does ("301.2 KB")', async () => {
      // The real storage view with a total of 308429 bytes: 301.2 KB in the gateway's own texts.
      const view = await getJSON(gw.base, '/api/storage');
      view.bytes.total = 308429;
      view.settings.max_total_bytes = 0;
      const { context, page, messages, settle } = await newPage();
      try {
        await context.route((url) => url.pathname === '/api/storage', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(view) }));
        await page.goto(`${gw.base}/ui/#/overview`);
        const disk = page.locator('main dt', { hasText: 'Disk use' }).locator('xpath=following-sibling::dd[1]');
        await disk.waitFor({ timeout: 10000 });
        const text = async (l) => (await l.innerText()).replace(/\u00a0/g, ' ').trim();
        assert.equal(await text(disk), '301.2 KB', 'the overview\'s disk use');
        await page.evaluate(() => { window.location.hash = '#/settings/storage'; });
        const total = page.locator('main .stat', { hasText: 'On disk' }).locator('.stat-value');
        await total.waitFor({ timeout: 10000 });
        assert.equal(await text(total), '301.2 KB', 'the storage page\'s total');
        await settle();
        assert.deepEqual(messages, []);
      } finally {
        await context.close();
      }
    });

    test('keys: a new key\'s secret is shown once and gone after a reload', async () => {
      const { context, page, messages, settle } = await newPage();
      const shown = (secret) => page.evaluate((s) => document.body.innerText.includes(s) ||
        [...document.querySelectorAll('input, textarea')].some((e) => e.value.includes(s)), secret);
      try {
        await page.goto(`${gw.base}/ui/#/integrations/keys`);
        await settle();
        const main = page.locator('main');
        await main.getByRole('button', { name: /new key|add key|create/i }).first().waitFor({ timeout: 15000 });
        // The name field: by its label, else the first text field; the form may sit behind a button.
        const nameField = async (scope) => {
          const named = scope.getByRole('textbox', { name: /name/i }).first();
          return (await named.count()) > 0 ? named : scope.getByRole('textbox').first();
        };
        let name = await nameField(main);
        if (!(await name.isVisible())) {
          await main.getByRole('button', { name: /new key|add key|create/i }).first().click();
          name = await nameField(page);
        }
        await name.fill('browser-test');
        const created = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/keys' && r.request().method() === 'POST');
        await page.getByRole('button', { name: /create/i }).last().click();
        const res = await created;
        assert.ok(res.ok(), `POST /api/keys answered ${res.status()}`);
        const secret = (await res.json()).key;
        assert.ok(secret, 'the answer holds the secret');
        await waitFor('the secret on the page', () => shown(secret), 5000);
        await page.reload();
        await settle();
        await page.waitForFunction(() => document.title.endsWith(' · ZUVO Gateway'));
        assert.equal(await shown(secret), false, 'the secret is still shown after a reload');
        const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
        assert.ok(!stored.includes(secret), 'the secret is kept in browser storage');
        assert.deepEqual(messages, []);
      } finally {
        await context.close();
      }
    });

    test('exposed mode: the login, a wrong token, then the right one loads the data', async () => {
      const port = await freePort();
      // Listening on every interface makes the gateway exposed; the browser still only reaches it on
      // 127.0.0.1, through a proxy that keeps the network name it was asked for.
      const exposed = await startGateway({
        binary, config: gatewayConfig(mock.url), listen: `0.0.0.0:${port}`, env: { ZUVO_GATEWAY_ADMIN_TOKEN: ADMIN_TOKEN },
      });
      const proxy = await startForwardProxy(port);
      const { context, page, settle } = await newPage({ proxy: { server: proxy.server, bypass: '<-loopback>' } });
      try {
        await page.goto(`http://192.0.2.10:${port}/ui/`);
        const token = page.locator('input[type="password"]');
        await token.waitFor({ timeout: 10000 });
        await titleIs(page, 'Sign in to the dashboard' + SUFFIX, 'the login');
        await settle();
        await page.screenshot({ path: path.join(screens, 'login.png'), fullPage: true });
        const submit = page.getByRole('button', { name: /sign in/i });
        assert.equal(await submit.isDisabled(), true, 'submit is enabled with no token');
        await token.fill('not-the-admin-token-at-all-000');
        await submit.click();
        await page.getByText('wrong admin token').waitFor({ timeout: 10000 });
        await token.fill(ADMIN_TOKEN);
        const config = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/config' && r.status() === 200);
        await submit.click();
        await config;
        await titleIs(page, LABELS.overview + SUFFIX, 'after signing in');
        await page.locator('header [aria-haspopup="menu"]', { hasText: 'mock' }).first().waitFor({ timeout: 5000 });
        assert.equal(await token.count(), 0, 'the login is still shown');
      } finally {
        await context.close();
        await proxy.close();
        await exposed.stop();
      }
    });

    test('languages: a pt-PT browser gets pt-BR, a stored zuvo.locale=fr is ignored, ES switches', async () => {
      for (const stored of [null, 'fr']) {
        const { context, page, messages, settle } = await newPage({ locale: 'pt-PT' });
        try {
          if (stored) await context.addInitScript((v) => localStorage.setItem('zuvo.locale', v), stored);
          await page.goto(`${gw.base}/ui/#/overview`);
          const what = stored ? `with zuvo.locale=${stored}` : 'without a stored locale';
          await page.waitForFunction(() => document.documentElement.lang === 'pt-BR', null, { timeout: 10000 })
            .catch(async () => assert.fail(`${what}: <html lang="${await page.evaluate(() => document.documentElement.lang)}">, want pt-BR`));
          await titleIs(page, 'Visão geral' + SUFFIX, what);
          await settle();
          if (stored) {
            // The language menu switches on the spot and keeps the choice.
            await page.getByRole('button', { name: 'ES', exact: true }).click();
            await titleIs(page, 'Resumen' + SUFFIX, 'after choosing ES');
            assert.equal(await page.evaluate(() => [document.documentElement.lang, localStorage.getItem('zuvo.locale')].join(' ')), 'es es');
            await settle();
          }
          assert.deepEqual(messages, [], what);
        } finally {
          await context.close();
        }
      }
    });
  });

  // These change what the others would see (traffic, the active route, storage): one at a time.
  describe('live state', { concurrency: 1 }, () => {
    test('live traffic: a proxied call adds one row without a reload; a record sent twice is one row', async () => {
      const { context, page, messages, settle } = await newPage();
      try {
        let listLoads = 0;
        let navigations = 0;
        page.on('request', (r) => new URL(r.url()).pathname === '/api/requests' && listLoads++);
        page.on('framenavigated', (f) => f === page.mainFrame() && navigations++);
        const stream = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/events');
        await page.goto(`${gw.base}/ui/#/traffic`);
        await stream; // subscribed: what is logged from now on comes live
        await settle();
        const before = await trafficRows(page);
        const logged = (await getJSON(gw.base, '/api/requests')).length;
        assert.equal(before, logged, 'rows before the call');
        const [loads, navs] = [listLoads, navigations];
        await proxiedCall(gw.base);
        await waitFor('the new row', async () => (await trafficRows(page)) === before + 1);
        await sleep(500);
        assert.equal(await trafficRows(page), before + 1, 'rows after one call');
        assert.equal(listLoads, loads, 'the list was loaded again instead of growing live');
        assert.equal(navigations, navs, 'the page reloaded');
        assert.deepEqual(messages, []);
      } finally {
        await context.close();
      }
      // The same record twice on the event stream (and again on each reconnect) stays one row.
      const list = await getJSON(gw.base, '/api/requests');
      const rec = list[0];
      const { context: c2, page: p2 } = await newPage();
      try {
        const event = `event: request\ndata: ${JSON.stringify(rec)}\n\n`;
        await p2.route('**/api/events', (route) => route.fulfill({
          status: 200, headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' }, body: ': connected\n\n' + event + event,
        }));
        const delivered = p2.waitForResponse((r) => new URL(r.url()).pathname === '/api/events');
        await p2.goto(`${gw.base}/ui/#/traffic`);
        await delivered;
        await waitFor('the logged rows', async () => (await trafficRows(p2)) === list.length);
        await sleep(500);
        assert.equal(await trafficRows(p2), list.length, `rows with ${rec.id} sent twice`);
      } finally {
        await c2.close();
      }
    });

    test('reconnect: a cut event stream reopens and reloads /api/requests once', async () => {
      const proxy = await startForwardProxy(gw.port);
      // Through a proxy, loopback included, so the test can cut the stream's connection.
      const { context, page, settle } = await newPage({ proxy: { server: proxy.server, bypass: '<-loopback>' } });
      try {
        let listLoads = 0;
        let streams = 0;
        page.on('request', (r) => {
          const p = new URL(r.url()).pathname;
          if (p === '/api/requests') listLoads++;
          if (p === '/api/events') streams++;
        });
        const opened = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/events');
        await page.goto(`${gw.base}/ui/#/traffic`);
        await opened;
        await settle();
        const rows = await trafficRows(page);
        assert.equal(listLoads, 1, 'list loads before the cut');
        assert.equal(streams, 1, 'event streams before the cut');
        const reopened = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/events', { timeout: 15000 });
        proxy.cut();
        await reopened;
        await waitFor('the list to load again', async () => listLoads >= 2, 10000);
        await settle();
        await sleep(500);
        assert.equal(listLoads, 2, 'list loads after one reconnect');
        assert.equal(await trafficRows(page), rows, 'rows after the reload (the live ones are not doubled)');
      } finally {
        await context.close();
        await proxy.close();
      }
    });

    test('route switcher: picking a route changes active_route', async () => {
      const { context, page, messages, settle } = await newPage();
      try {
        assert.equal((await getJSON(gw.base, '/api/config')).active_route, 'mock');
        await page.goto(`${gw.base}/ui/#/overview`);
        await settle();
        await page.locator('header [aria-haspopup="menu"]').first().click();
        await page.getByRole('menuitemradio', { name: /backup/ }).click();
        await waitFor('active_route "backup"', async () => (await getJSON(gw.base, '/api/config')).active_route === 'backup');
        await page.locator('header [aria-haspopup="menu"]', { hasText: 'backup' }).first().waitFor({ timeout: 5000 });
        await settle();
        assert.deepEqual(messages, []);
      } finally {
        await context.close();
        await fetch(gw.base + '/api/route', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'mock' }) });
      }
    });

    test('route editor: a save sends every header row shown with a value, stored values as shown', async () => {
      const { context, page, messages, settle } = await newPage();
      const url = gw.base + '/api/router/routes/hdr';
      const stored = () => JSON.parse(fs.readFileSync(path.join(gw.home, 'config.json'), 'utf8')).routes.hdr?.headers ?? {};
      const headers = { 'X-Title': 'zuvo', 'X-Token': 'tok-1234567890abcdef' };
      try {
        const made = await fetch(url, {
          method: 'PUT', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ kind: 'anthropic', base_url: mock.url, auth: 'passthrough', headers }),
        });
        assert.equal(made.status, 200, await made.text());
        const puts = [];
        page.on('request', (r) => {
          if (new URL(r.url()).pathname === '/api/router/routes/hdr' && r.method() === 'PUT') puts.push(r.postDataJSON());
        });
        const edit = async () => {
          await page.locator('tbody tr', { hasText: 'hdr' }).getByRole('button', { name: 'Edit' }).click();
          return page.locator('.ctl-editor');
        };
        const save = async (editor, n) => {
          await editor.getByRole('button', { name: 'Save' }).click();
          await waitFor(`PUT number ${n}`, () => puts.length >= n, 10000);
          await editor.waitFor({ state: 'detached', timeout: 10000 });
          await settle();
        };
        await page.goto(`${gw.base}/ui/#/routes`);
        await settle();
        // Saved untouched: the listed (masked) values go back, and the stored ones stay.
        await save(await edit(), 1);
        assert.deepEqual(puts[0].headers, { 'X-Title': '••••', 'X-Token': 'tok-12345678…(20 chars)' });
        assert.deepEqual(stored(), headers);
        // One row removed, one added with a value and one added and left without: exactly the
        // rows shown with a value are stored (an empty one would replace the client's header).
        let editor = await edit();
        await editor.getByRole('button', { name: 'Remove' }).first().click();
        for (const [name, value] of [['X-Extra', ''], ['X-Set', 'v']]) {
          await editor.getByRole('button', { name: 'Add header' }).click();
          await editor.getByRole('textbox', { name: 'Header', exact: true }).last().fill(name);
          await editor.getByRole('textbox', { name: 'Value', exact: true }).last().fill(value);
        }
        await save(editor, 2);
        assert.deepEqual(puts[1].headers, { 'X-Token': 'tok-12345678…(20 chars)', 'X-Set': 'v' });
        assert.deepEqual(stored(), { 'X-Set': 'v', 'X-Token': 'tok-1234567890abcdef' });
        // Every row removed: none stored.
        editor = await edit();
        for (let n = await editor.getByRole('button', { name: 'Remove' }).count(); n > 0; n--) {
          await editor.getByRole('button', { name: 'Remove' }).first().click();
        }
        await save(editor, 3);
        assert.deepEqual(puts[2].headers, {});
        assert.deepEqual(stored(), {});
        assert.deepEqual(messages, []);
      } finally {
        await context.close();
        await fetch(url, { method: 'DELETE' });
      }
    });

    test('flow recovery node: the resilience page\'s policy form, whose save the page then shows', async () => {
      const { context, page, messages, settle } = await newPage();
      const settings = async () => (await getJSON(gw.base, '/api/resilience/settings')).settings;
      const before = (await settings()).max_attempts;
      const want = before === 4 ? 5 : 4;
      try {
        await page.goto(`${gw.base}/ui/#/flow?mode=edit&node=recovery`);
        const editor = page.locator('.flow-editor');
        const attempts = editor.getByRole('spinbutton', { name: /^Max attempts/ });
        await attempts.fill(String(want));
        await editor.getByRole('button', { name: 'Save' }).click();
        await waitFor(`max_attempts ${want}`, async () => (await settings()).max_attempts === want, 10000);
        await page.goto(`${gw.base}/ui/#/settings/resilience`);
        const shown = page.getByRole('spinbutton', { name: /^Max attempts/ });
        await waitFor(`the page shows ${want}`, async () => (await shown.inputValue().catch(() => '')) === String(want), 10000);
        await settle();
        assert.deepEqual(messages, []);
      } finally {
        await context.close();
        await fetch(gw.base + '/api/resilience/settings', {
          method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ max_attempts: before ?? null }),
        });
      }
    });

    test('aliases: a failed save keeps the edits and says why, discard drops them, a save shows the stored list', async () => {
      const { context, page, messages, settle } = await newPage();
      const url = gw.base + '/api/router/aliases';
      const before = await getJSON(gw.base, '/api/router/aliases');
      try {
        await page.goto(`${gw.base}/ui/#/routes/aliases`);
        await settle();
        const main = page.locator('main');
        const unsaved = main.getByText('unsaved changes');
        const name = main.getByRole('textbox', { name: 'Alias', exact: true });
        const add = async (alias, model) => {
          await main.getByRole('button', { name: 'Add alias' }).click();
          await name.last().fill(alias);
          await main.getByRole('textbox', { name: 'Upstream model', exact: true }).last().fill(model);
        };
        // The gateway refuses the save: the rows stay as typed, the error shows, still unsaved.
        await page.route(url, (r) => (r.request().method() === 'PUT' ? r.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"refused by the test"}' }) : r.fallback()));
        await add('browser-fast', 'haiku');
        await main.getByRole('button', { name: 'Save' }).click();
        await main.getByText('refused by the test').waitFor({ timeout: 10000 });
        assert.equal(await name.last().inputValue(), 'browser-fast');
        await unsaved.waitFor({ timeout: 5000 });
        // Discarded: the list as loaded.
        await main.getByRole('button', { name: 'Discard changes' }).click();
        await unsaved.waitFor({ state: 'detached', timeout: 5000 });
        assert.equal(await name.count(), before.length);
        await page.unroute(url);
        // Saved: the stored list (names and models trimmed) shows at once, nothing left unsaved.
        await add('  browser-fast ', ' haiku ');
        await main.getByRole('button', { name: 'Save' }).click();
        await unsaved.waitFor({ state: 'detached', timeout: 10000 });
        assert.equal(await name.last().inputValue(), 'browser-fast');
        assert.equal(await main.getByRole('textbox', { name: 'Upstream model', exact: true }).last().inputValue(), 'haiku');
        assert.ok((await getJSON(gw.base, '/api/router/aliases')).some((a) => a.name === 'browser-fast' && a.model === 'haiku'));
        assert.ok(await main.getByRole('button', { name: 'Save' }).isDisabled());
        await settle();
        assert.deepEqual(messages.filter((m) => !m.includes('400')), []);
      } finally {
        await context.close();
        const body = before.map(({ name, route, model, description }) => ({ name, route, model, description }));
        const r = await fetch(url, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
        assert.equal(r.status, 200, await r.text());
      }
    });

    test('decisions settings: a form with a problem is kept and says what to mend; a save says it is done', async () => {
      const { context, page, messages, settle } = await newPage();
      try {
        await page.goto(`${gw.base}/ui/#/decisions/settings`);
        await settle();
        const main = page.locator('main');
        const backends = main.locator('form.dec-backend');
        const had = await backends.count();
        // A backend without a name: nothing is sent, the row stays for mending.
        await main.getByRole('button', { name: /Add a backend/ }).click();
        await main.getByRole('button', { name: 'Save' }).click();
        await main.getByText('Every backend needs a name.').waitFor({ timeout: 5000 });
        assert.equal(await backends.count(), had + 1);
        await backends.last().getByRole('button', { name: 'Remove' }).click();
        await main.getByRole('button', { name: 'Save' }).click();
        await main.getByRole('status').filter({ hasText: 'Saved.' }).waitFor({ timeout: 10000 });
        assert.equal(await backends.count(), had);
        await settle();
        assert.deepEqual(messages, []);
      } finally {
        await context.close();
      }
    });

    test('storage: the purge runs as a dry run first', async () => {
      const { context, page, messages, settle } = await newPage();
      try {
        const purges = [];
        page.on('request', (r) => {
          if (new URL(r.url()).pathname === '/api/storage/purge' && r.method() === 'POST') {
            let body = {};
            try {
              body = r.postDataJSON() ?? {};
            } catch { /* not JSON */ }
            purges.push(body);
          }
        });
        const dialogs = [];
        page.on('dialog', (d) => {
          dialogs.push(d.message());
          d.accept();
        });
        await page.goto(`${gw.base}/ui/#/settings/storage`);
        await settle();
        const purge = page.locator('main').getByRole('button', { name: /purge|dry run|preview/i }).first();
        await purge.waitFor({ timeout: 15000 });
        // The gateway refuses a conversation lifetime of 0, so its hint must not offer one.
        const ttl = page.locator('label.ctl-field', { hasText: 'Forget idle conversations after' }).locator('.muted');
        const ttlHint = await ttl.textContent();
        assert.match(ttlHint, /at least 1h/, `the conversation lifetime's hint: ${ttlHint}`);
        assert.doesNotMatch(ttlHint, /forever/, `the conversation lifetime's hint: ${ttlHint}`);
        await purge.click();
        await waitFor('a purge request', () => purges.length > 0, 10000);
        assert.equal(purges[0].dry_run, true, `the first purge request is ${JSON.stringify(purges[0])}`);
        await settle();
        await page.screenshot({ path: path.join(screens, 'settings-storage-purged.png'), fullPage: true });
        assert.deepEqual(messages, []);
      } finally {
        await context.close();
      }
    });
  });

  if (registered === 0) throw new Error(`no test matches --only ${only}`);
});

function subs(section) {
  return SECTIONS[section] ?? [];
}
