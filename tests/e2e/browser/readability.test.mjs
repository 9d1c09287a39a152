// How the traffic pages read in a real browser: a failed call and a stream cut off mid-way say
// so where the user looks, shadow pruning says what it would do (not what it did), a coding
// agent's long tool results are folded, and the texts the dashboard writes come in Spanish.
// Debian's headless Chromium (playwright-core) against the real binary and the mock provider.
//
//   node tests/e2e/browser/readability.test.mjs [--gateway BIN] [--screens DIR]
//
// Screenshots go to DIR (default build/web-screens) as readable-*.png, at 1440x900 and 390x844.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { agentTurn } from './agentturn.mjs';
import {
  browserSetup, freePort, gatewayConfig, getJSON, startGateway, startMockUpstream, waitFor,
} from './support.mjs';

const { binary, screens, launch } = await browserSetup();

const DESKTOP = { width: 1440, height: 900 };
const PHONE = { width: 390, height: 844 };
const REFUSED = 'mock: this call is refused on purpose';

let mock;
let gw;
let browser;
// Request ids by what the call was.
const ids = {};

async function call(body, headers = {}) {
  const r = await fetch(gw.base + '/v1/messages', {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json', 'anthropic-version': '2023-06-01', 'x-api-key': 'sk-ant-test',
      'User-Agent': 'claude-cli/2.0.0 (external, cli)', ...headers,
    },
    body: JSON.stringify(body),
  });
  await r.text();
  return r.status;
}

// The id of the newest logged request, once there are `n`.
async function newest(n) {
  const list = await waitFor(`${n} logged requests`, async () => {
    const l = await getJSON(gw.base, '/api/requests');
    return l.length >= n && l;
  });
  return list[0].id;
}

async function newPage({ viewport = DESKTOP, locale = 'en-US', dark = false } = {}) {
  const context = await browser.newContext({ viewport, colorScheme: dark ? 'dark' : 'light', locale });
  const page = await context.newPage();
  const messages = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') messages.push(`console.${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => messages.push(`page error: ${e.stack || e.message}`));
  return { context, page, messages };
}

const shot = (page, name) => page.screenshot({ path: path.join(screens, `readable-${name}.png`), fullPage: true });

async function openInspector(page, id) {
  await page.goto(`${gw.base}/ui/#/traffic/${encodeURIComponent(id)}`);
  await page.locator('.turns').waitFor({ timeout: 10000 });
}

describe('readability', { concurrency: 1 }, () => {
  before(async () => {
    mock = await startMockUpstream();
    const config = gatewayConfig(mock.url);
    // Pruning runs on a small conversation too (shadow mode, the default).
    config.sections.prune = { floor_tokens: 1000 };
    gw = await startGateway({ binary, config, listen: `127.0.0.1:${await freePort()}` });
    assert.equal(await call({ model: 'claude-mock-1', max_tokens: 32, messages: [{ role: 'user', content: 'Please fail. [mock:fail]' }] }), 400);
    ids.failed = await newest(1);
    assert.equal(await call({ model: 'claude-mock-1', max_tokens: 32, stream: true, messages: [{ role: 'user', content: 'Stream, then break. [mock:cut]' }] }), 200);
    ids.cut = await newest(2);
    assert.equal(await call(agentTurn()), 200);
    ids.shadow = await newest(3);
    // A caller the gateway does not know.
    assert.equal(await call({ model: 'claude-mock-1', max_tokens: 32, messages: [{ role: 'user', content: 'Who am I?' }] }, { 'User-Agent': 'mystery-app/0.1' }), 200);
    ids.unknown = await newest(4);
    // The same kind of turn, another conversation, with pruning enforced.
    const put = await fetch(gw.base + '/api/prune/config', {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ mode: 'enforce', floor_tokens: 1000 }),
    });
    assert.equal(put.status, 200, await put.text());
    const enforced = agentTurn();
    enforced.messages[0].content[0].text = 'Now fix the tax rounding too.';
    assert.equal(await call(enforced), 200);
    ids.enforced = await newest(5);
    browser = await launch();
    fs.mkdirSync(screens, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    await gw?.stop();
    await mock?.close();
  });

  it('the traffic list says why a row is red and that shadow pruning only would prune', { timeout: 30000 }, async () => {
    const { context, page, messages } = await newPage();
    try {
      await page.goto(`${gw.base}/ui/#/traffic`);
      const rows = page.locator('[data-testid="traffic-rows"] > tr');
      await waitFor('five rows', async () => (await rows.count()) === 5);
      const failures = await page.locator('[data-testid="row-failure"]').allInnerTexts();
      assert.deepEqual(failures.sort(), ['Overloaded', REFUSED].sort());
      const cutRow = rows.filter({ hasText: 'Overloaded' });
      assert.match(await cutRow.innerText(), /stream failed/);
      const badges = await page.locator('[data-testid="traffic-rows"] .badge').allInnerTexts();
      assert.equal(badges.filter((b) => b === 'would prune').length, 1, `badges: ${badges}`);
      assert.equal(badges.filter((b) => b === 'pruned').length, 1, `badges: ${badges}`);
      const would = await page.locator('[data-testid="traffic-rows"] .badge', { hasText: 'would prune' }).getAttribute('title');
      assert.match(would, /^would drop 9 blocks · would save [\d,]+ of [\d,]+ tokens$/);
      await shot(page, 'traffic');
      assert.deepEqual(messages, []);
    } finally {
      await context.close();
    }
  });

  it('a failed call ends its conversation with the failure', { timeout: 30000 }, async () => {
    const { context, page, messages } = await newPage();
    try {
      await openInspector(page, ids.failed);
      const end = page.locator('[data-testid="conversation-failure"]');
      await end.waitFor();
      const text = await end.innerText();
      assert.match(text, /No answer: the call failed with status 400\./);
      assert.ok(text.includes(REFUSED), text);
      // After the user's message, as the last thing in the conversation.
      const order = await page.locator('.turns > .turn').evaluateAll((els) => els.map((e) => e.className));
      assert.deepEqual(order, ['turn turn-user', 'turn turn-failure']);
      await shot(page, 'failed');
      assert.deepEqual(messages, []);
    } finally {
      await context.close();
    }
  });

  it('a stream cut off mid-way is marked failed, its partial answer labelled', { timeout: 30000 }, async () => {
    const { context, page, messages } = await newPage();
    try {
      await openInspector(page, ids.cut);
      const partial = page.locator('[data-testid="partial-answer"]');
      await partial.waitFor();
      assert.match(await partial.innerText(), /partial answer, cut off/);
      assert.match(await partial.innerText(), /Hello/);
      const end = await page.locator('[data-testid="conversation-failure"]').innerText();
      assert.match(end, /The stream failed before it finished/);
      assert.match(end, /Overloaded/);
      const facts = await page.locator('.facts').innerText();
      assert.match(facts, /stream failed/);
      assert.match(facts, /The stream failed after it began: the client got status 200/);
      await shot(page, 'cut');
      assert.deepEqual(messages, []);
    } finally {
      await context.close();
    }
  });

  it('shadow pruning marks what it would drop and folds the long tool results', { timeout: 30000 }, async () => {
    const { context, page, messages } = await newPage();
    try {
      await openInspector(page, ids.shadow);
      const bar = await page.locator('.conv-bar').innerText();
      assert.match(bar, /Shadow mode: pruning would drop 9 blocks \(marked below\)\. Nothing was removed\./);
      assert.equal(await page.locator('.part-would').count(), 9);
      assert.equal(await page.locator('.part-dropped').count(), 0);
      assert.equal(await page.locator('.part-would .badge', { hasText: 'would drop' }).count(), 9);
      // Twelve tool results, each folded to a few lines: the page is not a wall of scroll boxes.
      const toggles = page.locator('.fold-toggle');
      assert.equal(await toggles.count(), 12);
      assert.equal(await toggles.filter({ hasText: 'Show all 90 lines' }).count(), 9);
      const height = await page.evaluate(() => document.scrollingElement.scrollHeight);
      assert.ok(height < 6000, `the folded conversation is ${height} px tall`);
      assert.equal(await page.locator('.turns pre').evaluateAll((els) => els.filter((e) => e.scrollHeight > e.clientHeight + 1).length), 0, 'a block scrolls inside its own box');
      // Tokens per message, from the x-ray.
      assert.match(await page.locator('.turn-tool, .turn-user').nth(1).innerText(), /~1,840 tokens/);
      await shot(page, 'shadow');

      const first = toggles.first();
      await first.click();
      assert.equal(await first.getAttribute('aria-expanded'), 'true');
      assert.match(await page.locator('.part-tool_result').first().innerText(), /\n {2}90 {2}export function/);
      await page.getByRole('button', { name: 'Expand all' }).click();
      assert.equal(await toggles.filter({ hasText: 'Show less' }).count(), 12);
      await page.getByRole('button', { name: 'Fold long blocks' }).click();
      assert.equal(await toggles.filter({ hasText: 'Show less' }).count(), 0);

      await page.getByRole('tab', { name: 'Stages' }).click();
      const line = await page.locator('[data-testid="prune-line"]').innerText();
      assert.match(line, /^shadow mode · would drop 9 blocks · would save [\d,]+ of [\d,]+ tokens · nothing was removed/);
      assert.doesNotMatch(line, /blocks dropped|tokens saved/);
      const decisions = await page.locator('.card .table .badge').allInnerTexts();
      assert.equal(decisions.filter((d) => d === 'would drop').length, 9, `decisions: ${decisions}`);
      assert.ok(!decisions.includes('dropped') && !decisions.includes('drop'), `decisions: ${decisions}`);
      await shot(page, 'shadow-stages');
      assert.deepEqual(messages, []);
    } finally {
      await context.close();
    }
  });

  it('enforced pruning says what it dropped', { timeout: 30000 }, async () => {
    const { context, page, messages } = await newPage();
    try {
      // Blocks described at length, as a real agent's deep paths make them.
      await context.route((url) => url.pathname === `/api/requests/${ids.enforced}`, async (route) => {
        const resp = await route.fetch();
        const body = (await resp.text()).replaceAll('tool_result of Read src/', 'tool_result of Read src/' + 'packages/billing/internal/'.repeat(4));
        await route.fulfill({ response: resp, body });
      });
      await openInspector(page, ids.enforced);
      assert.match(await page.locator('.conv-bar').innerText(), /Pruning dropped 9 blocks from what was sent/);
      assert.equal(await page.locator('.part-dropped').count(), 9);
      await page.getByRole('tab', { name: 'Stages' }).click();
      assert.match(await page.locator('[data-testid="prune-line"]').innerText(), /^enforce mode · 9 blocks dropped · [\d,]+ of [\d,]+ tokens saved/);
      // Every block's feedback buttons are in sight at 1440 px, narrow and wide, without
      // scrolling the table sideways.
      const feedbackCut = () => page.locator('[data-testid="prune-blocks"]').evaluate((wrap) => {
        const box = wrap.getBoundingClientRect();
        const buttons = [...wrap.querySelectorAll('button')];
        const cut = buttons.filter((b) => b.getBoundingClientRect().right > box.right + 1).length;
        return { buttons: buttons.length, cut, scroll: wrap.scrollWidth - wrap.clientWidth };
      });
      for (const width of ['narrow', 'wide']) {
        if (width === 'wide') await page.getByRole('button', { name: 'Wide' }).click();
        const got = await feedbackCut();
        assert.ok(got.buttons > 0, 'the pruning table has feedback buttons');
        assert.deepEqual([got.cut, got.scroll], [0, 0], `${width}: ${got.cut} of ${got.buttons} feedback buttons cut, the table scrolls ${got.scroll} px`);
      }
      await page.getByRole('button', { name: 'Narrow' }).click();
      await shot(page, 'enforced-stages');
      assert.deepEqual(messages, []);
    } finally {
      await context.close();
    }
  });

  it('at phone width, dark, the conversation fits the screen', { timeout: 30000 }, async () => {
    const { context, page, messages } = await newPage({ viewport: PHONE, dark: true });
    try {
      for (const [name, id] of [['shadow', ids.shadow], ['cut', ids.cut]]) {
        await openInspector(page, id);
        const right = await page.locator('.turns').evaluate((e) => e.getBoundingClientRect().right);
        assert.ok(right <= PHONE.width, `${name}: the conversation ends at ${right} px`);
        await shot(page, `${name}-phone-dark`);
      }
      await page.goto(`${gw.base}/ui/#/traffic`);
      await page.locator('[data-testid="row-failure"]').first().waitFor();
      await shot(page, 'traffic-phone-dark');
      assert.deepEqual(messages, []);
    } finally {
      await context.close();
    }
  });

  it('in Spanish, the texts the dashboard writes are Spanish and the upstream\'s stay as they came', { timeout: 45000 }, async () => {
    const { context, page, messages } = await newPage({ locale: 'es-ES' });
    try {
      await page.goto(`${gw.base}/ui/#/traffic`);
      const rows = page.locator('[data-testid="traffic-rows"] > tr');
      await waitFor('five rows', async () => (await rows.count()) === 5);
      assert.match(await rows.filter({ hasText: 'Cliente desconocido' }).innerText(), /Cliente desconocido/);
      const badges = await page.locator('[data-testid="traffic-rows"] .badge').allInnerTexts();
      assert.ok(badges.includes('se podaría') && badges.includes('stream fallido'), `badges: ${badges}`);
      await shot(page, 'traffic-es');

      await openInspector(page, ids.failed);
      const end = await page.locator('[data-testid="conversation-failure"]').innerText();
      assert.match(end, /Sin respuesta: la llamada falló con el estado 400\./);
      assert.ok(end.includes(REFUSED), 'the upstream\'s error text is shown as it came');
      assert.match(await page.locator('.facts').innerText(), /ninguna regla coincidió: ruta activa/);

      await openInspector(page, ids.shadow);
      assert.match(await page.locator('.conv-bar').innerText(), /Modo sombra: la poda descartaría 9 bloques/);
      assert.equal(await page.locator('.fold-toggle', { hasText: 'Mostrar las 90 líneas' }).count(), 9);
      await shot(page, 'shadow-es');

      await page.goto(`${gw.base}/ui/#/routing`);
      const templates = page.locator('select', { has: page.locator('option', { hasText: 'Enrutar por tipo de tarea' }) });
      await templates.waitFor({ timeout: 10000 });
      const options = await templates.locator('option').allInnerTexts();
      assert.ok(options.includes('Enrutar por complejidad') && options.includes('Mantener local los datos sensibles'), `templates: ${options}`);

      await page.goto(`${gw.base}/ui/#/integrations`);
      const claude = page.locator('[data-agent="claude"]');
      await claude.waitFor({ timeout: 10000 });
      assert.match(await claude.innerText(), /Define env\.ANTHROPIC_BASE_URL en tus ajustes de usuario\./);
      await shot(page, 'agents-es');
      assert.deepEqual(messages, []);
    } finally {
      await context.close();
    }
  });
});
