// The live pages of brask's services in a real browser: Debian's chromium,
// headless, driven by puppeteer-core against a real dispatcher, two real
// listeners and the sandbox's fake relay and Forgejo (brask_dev_peers).
//
//   BRASK_BIN=build/brask BRASK_PEERS=build/brask_dev_peers BRASK_UI_OUT=build/ui \
//     node --test tests/browser/
//
// Screenshots of both pages, at a phone's and a desktop's width, go to
// BRASK_UI_OUT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const run = promisify(execFile);
const brask = path.resolve(process.env.BRASK_BIN ?? 'build/brask');
const peers = path.resolve(process.env.BRASK_PEERS ?? 'build/brask_dev_peers');
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
const out = path.resolve(process.env.BRASK_UI_OUT ?? 'build/ui');
const repo = 'tenvik/brask';
const budget = 40 * 1024;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'brask-ui-'));
const home = path.join(work, 'home');
fs.mkdirSync(home, { mode: 0o700 });
fs.mkdirSync(out, { recursive: true });
const token = randomBytes(16).toString('hex');
const botToken = randomBytes(16).toString('hex');
// Names of their own, so that parallel runs never share a thought log.
const tag = `${process.pid}-${randomBytes(3).toString('hex')}`;
const slotA = `ui-${tag}-a`; // protected by the service token
const slotB = `ui-${tag}-b`; // runs without one
const thoughtLog = (slot) => `/tmp/claude-${slot}.log`;

// A sanitizer build's settings reach the services (leak suppressions and the like).
const sanitizerEnv = Object.fromEntries(
  Object.entries(process.env).filter(([k]) => /^(ASAN|LSAN|UBSAN|TSAN)_OPTIONS$/.test(k)),
);
const children = [];
let browser;
let dispatcher, listenerA, listenerB; // base URLs on 127.0.0.1
const remote = {}; // the same services as a client on 127.0.0.2 reaches them

// --- plumbing -----------------------------------------------------------------

function start(name, argv, env) {
  const log = fs.openSync(path.join(work, `${name}.log`), 'w');
  const child = spawn(argv[0], argv.slice(1), {
    env: { PATH: process.env.PATH, HOME: home, ...sanitizerEnv, ...env },
    stdio: ['ignore', log, log],
    cwd: work,
  });
  children.push({ name, child });
  return child;
}

function logOf(name) {
  try {
    return fs.readFileSync(path.join(work, `${name}.log`), 'utf8');
  } catch {
    return '';
  }
}

async function until(what, check, ms = 60000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A reverse proxy whose connections to `target` come from 127.0.0.2, so
// that the service sees a client that is not on loopback.
function remoteProxy(target) {
  const { hostname, port } = new URL(target);
  const server = http.createServer((req, res) => {
    const up = http.request(
      { host: hostname, port, method: req.method, path: req.url, headers: req.headers, localAddress: '127.0.0.2' },
      (answer) => {
        res.writeHead(answer.statusCode, answer.rawHeaders);
        answer.pipe(res);
      },
    );
    up.on('error', () => res.destroy());
    req.pipe(up);
    res.on('close', () => up.destroy());
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      children.push({ name: 'proxy', close: () => { server.closeAllConnections(); server.close(); } });
      resolve({ url: `http://127.0.0.1:${server.address().port}`, server });
    });
  });
}

async function post(url, body, headers = {}) {
  const r = await fetch(url, { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json', ...headers } });
  return r.status;
}

// A page with its console errors, uncaught errors and policy violations
// recorded, and every EventSource it opens counted.
async function newPage(width = 1280, height = 900) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  page.problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') page.problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  await page.evaluateOnNewDocument(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.violatedDirective}: ${e.blockedURI}`),
    );
    const Real = window.EventSource;
    window.__streams = new Set();
    window.EventSource = class extends Real {
      constructor(...a) {
        super(...a);
        window.__streams.add(a[0]);
      }
      close() {
        window.__streams.delete(this.url.replace(location.origin, ''));
        super.close();
      }
    };
  });
  return page;
}

async function noProblems(page) {
  const violations = await page.evaluate(() => window.__violations);
  assert.deepEqual(violations, [], 'Content-Security-Policy violations');
  assert.deepEqual(page.problems, [], 'console errors');
}

const rowOf = (page, slot) =>
  page.evaluate((slot) => {
    const tr = [...document.querySelectorAll('#slots tbody tr')].find((r) => r.cells[0].textContent === slot);
    if (!tr) return null;
    const a = tr.cells[2].querySelector('a');
    return {
      status: tr.cells[1].textContent,
      busy: tr.className === 'busy',
      work: tr.cells[2].textContent,
      href: a ? a.href : '',
      since: tr.cells[4].textContent,
    };
  }, slot);

const panelText = (page, slot) =>
  page.evaluate((slot) => {
    const sec = [...document.querySelectorAll('.panel')].find((s) => s.querySelector('h3').textContent === slot);
    return sec ? { state: sec.querySelector('.pstate').textContent, log: sec.querySelector('.log').textContent } : null;
  }, slot);

function appendThought(slot, obj) {
  fs.appendFileSync(thoughtLog(slot), JSON.stringify(obj) + '\n');
}

function comment(issue, title, text = '/claude fix the flaky test') {
  return post(
    `${dispatcher}/wakeup`,
    { event: 'issue_comment', repo, issue, title, user: 'alice', comment: text },
    { Authorization: `Bearer ${token}` },
  );
}

// --- the services ---------------------------------------------------------------

before(async () => {
  for (const slot of [slotA, slotB]) fs.writeFileSync(thoughtLog(slot), '', { mode: 0o600 });
  appendThought(slotA, { type: 'system', subtype: 'init', session_id: 'session-a' });
  appendThought(slotB, { type: 'system', subtype: 'init', session_id: 'session-b' });

  const urls = path.join(work, 'peers.urls');
  start('peers', [peers, 'serve', '--urls-file', urls, '--account', `brask-bot=${botToken}`]);
  await until('the fake peers', () => fs.existsSync(urls));
  const text = fs.readFileSync(urls, 'utf8');
  const relay = text.match(/^relay=(.*)$/m)[1];
  const forge = text.match(/^forge=(.*)$/m)[1];
  const [dport, portA, portB] = (await run(peers, ['ports', '3'])).stdout.trim().split('\n');
  dispatcher = `http://127.0.0.1:${dport}`;
  listenerA = `http://127.0.0.1:${portA}`;
  listenerB = `http://127.0.0.1:${portB}`;

  const listener = (slot, port, env) =>
    start(slot, [brask, 'agent', 'wakeup', '--all', '--slot', slot, '--port', port, '--url',
      `http://127.0.0.1:${port}/wakeup`, '--relay', relay, '--repo', repo, '--log-file',
      path.join(work, `wakeup-${slot}.log`)], env);
  listener(slotA, portA, { BRASK_API_TOKEN: token });
  listener(slotB, portB, {});
  await until('the listeners', () =>
    logOf(slotA).includes(`ready on :${portA}`) && logOf(slotB).includes(`ready on :${portB}`));
  start('dispatcher', [brask, 'dispatcher', 'run', '--repo', repo, '--relay', relay, '--self-url', dispatcher,
    '--port', dport, '--forgejo-url', forge, '--state-file', path.join(work, 'state.json'),
    '--slot', `${slotA}=${listenerA}`, '--slot', `${slotB}=${listenerB}`],
  { BRASK_API_TOKEN: token, FORGEJO_TOKEN: botToken });
  await until('the dispatcher', () => logOf('dispatcher').includes(`listening on :${dport}`));
  for (const [k, url] of Object.entries({ dispatcher, listenerA, listenerB })) remote[k] = (await remoteProxy(url)).url;

  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: fs.mkdtempSync(path.join(work, 'chromium-')),
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  for (const c of children.reverse()) {
    if (c.close) {
      c.close();
      continue;
    }
    if (c.child.exitCode !== null) continue;
    c.child.kill('SIGTERM');
    await new Promise((r) => {
      const t = setTimeout(() => { c.child.kill('SIGKILL'); r(); }, 10000);
      c.child.on('exit', () => { clearTimeout(t); r(); });
    });
  }
  for (const slot of [slotA, slotB]) fs.rmSync(thoughtLog(slot), { force: true });
  if (process.exitCode) console.log(`logs kept in ${work}`);
  else fs.rmSync(work, { recursive: true, force: true });
});

// --- the dispatcher's page ----------------------------------------------------------

test('the dispatcher page follows the slots live', async (t) => {
  const page = await newPage();
  const resp = await page.goto(`${dispatcher}/`);
  assert.equal(resp.status(), 200);
  const headers = resp.headers();
  assert.match(headers['content-security-policy'], /default-src 'none'; script-src 'self'/);
  assert.equal(headers['x-content-type-options'], 'nosniff');
  assert.equal(headers['cache-control'], 'no-store');

  await t.test('the table shows the slots', async () => {
    await page.waitForFunction(() => document.querySelectorAll('#slots tbody tr').length === 2);
    for (const slot of [slotA, slotB]) assert.equal((await rowOf(page, slot)).status, '○ free');
  });

  let busySlot;
  await t.test('a "/claude" comment makes a slot busy within 2 s', async () => {
    const sent = Date.now();
    assert.equal(await comment(42, 'The login test is flaky'), 200);
    await page.waitForFunction(
      () => [...document.querySelectorAll('#slots tbody tr')].some((r) => r.className === 'busy'),
      { timeout: 2000 },
    );
    const took = Date.now() - sent;
    busySlot = (await rowOf(page, slotA)).busy ? slotA : slotB;
    const row = await rowOf(page, busySlot);
    assert.equal(row.status, '● busy');
    assert.equal(row.work, `${repo}#42`);
    assert.match(row.href, new RegExp(`/${repo}/issues/42$`));
    assert.match(row.since, /s ago$/);
    console.log(`busy on the page ${took} ms after the comment`);
  });

  await t.test("a thought appended to the slot's log appears in its panel", async () => {
    await page.evaluate((slot) => {
      [...document.querySelectorAll('.panel')].find((s) => s.querySelector('h3').textContent === slot).scrollIntoView();
    }, slotA);
    await until('panel A streaming', async () => (await panelText(page, slotA))?.log.includes('session-a'));
    appendThought(slotA, {
      type: 'assistant',
      message: { role: 'assistant', content: [{ type: 'text', text: 'Looking at <img src=x onerror=window.__pwned=1> now' }] },
    });
    appendThought(slotA, { type: 'tool', tool_use_id: 't1', content: 'ok', is_error: false });
    await until('the thought', async () => (await panelText(page, slotA)).log.includes('Looking at <img src=x onerror=window.__pwned=1> now'));
    await until('the tool result', async () => (await panelText(page, slotA)).log.includes('Tool result'));
    assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  await t.test('a panel off screen holds no stream', async () => {
    // The streams the page holds are those of the panels on screen, and no other.
    const onScreen = () =>
      page.evaluate(() => {
        const shown = [...document.querySelectorAll('.panel')]
          .filter((s) => {
            const r = s.getBoundingClientRect();
            return r.bottom > 0 && r.top < innerHeight;
          })
          .map((s) => s.querySelector('h3').textContent);
        return { shown, streams: [...window.__streams].map((u) => decodeURIComponent(u.split('/')[2])) };
      });
    const settled = async () => {
      let last;
      await until('the streams to follow the screen', async () => {
        last = await onScreen();
        return JSON.stringify(last.shown.sort()) === JSON.stringify(last.streams.sort());
      }, 5000).catch(() => assert.fail(JSON.stringify(last)));
      return last;
    };
    await page.setViewport({ width: 390, height: 320 });
    await page.evaluate(() => window.scrollTo(0, 0));
    assert.deepEqual((await settled()).shown, []);
    assert.equal((await panelText(page, slotB)).state, 'Paused while off screen');
    await page.evaluate((slot) => {
      [...document.querySelectorAll('.panel')].find((s) => s.querySelector('h3').textContent === slot).scrollIntoView();
    }, slotB);
    assert.deepEqual((await settled()).shown, [slotB]);
    await page.setViewport({ width: 1280, height: 900 });
  });

  await t.test('"agent done" frees the slot on the page', async () => {
    await run(brask, ['agent', 'done', '--dispatcher-url', dispatcher], {
      env: { PATH: process.env.PATH, HOME: home, ...sanitizerEnv, BRASK_SLOT: busySlot, BRASK_API_TOKEN: token },
    });
    await page.waitForFunction(
      (slot) => [...document.querySelectorAll('#slots tbody tr')].some((r) => r.cells[0].textContent === slot && r.className === 'free'),
      { timeout: 3000 },
      busySlot,
    );
    assert.equal((await rowOf(page, busySlot)).work, '—');
  });

  await t.test('"agent opened-pr" shows the pull request, linked', async () => {
    await run(brask, ['agent', 'opened-pr', '7', '--dispatcher-url', dispatcher], {
      env: { PATH: process.env.PATH, HOME: home, ...sanitizerEnv, BRASK_SLOT: slotA, BRASK_API_TOKEN: token },
    });
    await page.waitForFunction(
      (slot) => [...document.querySelectorAll('#slots tbody tr')].some((r) => r.cells[0].textContent === slot && r.cells[3].textContent === '#7'),
      { timeout: 3000 },
      slotA,
    );
    const href = await page.evaluate((slot) =>
      [...document.querySelectorAll('#slots tbody tr')].find((r) => r.cells[0].textContent === slot).cells[3].querySelector('a').href, slotA);
    assert.match(href, new RegExp(`/${repo}/pulls/7$`));
  });

  await t.test('a title holding HTML shows as text and runs nothing', async () => {
    const evil = '<img src=x onerror="window.__pwned=2"> & <script>window.__pwned=3</script>';
    assert.equal(await comment(43, 'first'), 200);
    assert.equal(await comment(44, 'second'), 200);
    assert.equal(await comment(45, evil), 200);
    await page.waitForFunction(() => document.querySelectorAll('#queue tbody tr').length === 1, { timeout: 3000 });
    const cell = await page.evaluate(() => document.querySelector('#queue tbody tr').cells[2].textContent);
    assert.equal(cell, evil);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img, #queue script').length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.evaluate(() => document.querySelector('#queue-count').textContent), '(1)');
  });

  await t.test('accessibility basics', async () => {
    const a11y = await page.evaluate(() => ({
      tables: [...document.querySelectorAll('table')].map((t) => ({
        caption: t.caption?.textContent ?? '',
        cols: [...t.tHead.rows[0].cells].every((c) => c.tagName === 'TH' && c.scope === 'col'),
        rowHeaders: [...t.tBodies[0].rows].every((r) => r.cells[0].tagName === 'TH' && r.cells[0].scope === 'row'),
      })),
      logs: [...document.querySelectorAll('[role=log]')].map((l) => l.getAttribute('aria-live') + ' ' + l.getAttribute('aria-label')),
      status: document.querySelector('#conn').getAttribute('role'),
      lang: document.documentElement.lang,
    }));
    for (const t of a11y.tables) {
      assert.ok(t.caption, 'a caption');
      assert.ok(t.cols, 'column headers');
      assert.ok(t.rowHeaders, 'row headers');
    }
    assert.deepEqual(a11y.logs.sort(), [`polite Thoughts of ${slotA}`, `polite Thoughts of ${slotB}`].sort());
    assert.equal(a11y.status, 'status');
    assert.equal(a11y.lang, 'en');
    // The browser's own accessibility tree has the tables' column headers.
    const tree = await page.accessibility.snapshot({ interestingOnly: false });
    const roles = new Set();
    (function walk(n) {
      roles.add(n.role);
      (n.children ?? []).forEach(walk);
    })(tree);
    for (const role of ['table', 'columnheader', 'rowheader', 'log', 'status', 'link']) assert.ok(roles.has(role), role);
    // Every link and every thought panel is reached with the Tab key alone.
    const reached = new Set();
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      reached.add(await page.evaluate(() => {
        const e = document.activeElement;
        return e.tagName === 'A' ? 'link ' + e.textContent : e.getAttribute('role') === 'log' ? e.getAttribute('aria-label') : e.tagName;
      }));
    }
    assert.ok(reached.has(`link ${repo}#43`) || reached.has(`link ${repo}#44`), [...reached].join(', '));
    assert.ok(reached.has(`Thoughts of ${slotA}`) && reached.has(`Thoughts of ${slotB}`), [...reached].join(', '));
  });

  await t.test('screenshots', async () => {
    await page.evaluate(() => {
      document.activeElement?.blur();
      window.scrollTo(0, 0);
    });
    await page.screenshot({ path: path.join(out, 'ui-dispatcher-desktop.png'), fullPage: true });
    await page.setViewport({ width: 390, height: 844, isMobile: true });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(out, 'ui-dispatcher-phone.png'), fullPage: true });
    // Nothing wider than the phone's screen, and the tables are still tables.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390 + 1));
    assert.ok(await page.evaluate(() => [...document.querySelectorAll('.scroll')].every((e) => e.scrollWidth <= e.clientWidth + 1)));
    const roles = new Set();
    (function walk(n) {
      roles.add(n.role);
      (n.children ?? []).forEach(walk);
    })(await page.accessibility.snapshot({ interestingOnly: false }));
    for (const role of ['table', 'columnheader', 'rowheader', 'cell']) assert.ok(roles.has(role), role);
  });

  await noProblems(page);
  await page.close();
});

// --- a listener's page ------------------------------------------------------------

test("a listener's page shows its slot, its queue and its thoughts", async () => {
  const page = await newPage(390, 844);
  const resp = await page.goto(`${listenerA}/`);
  assert.equal(resp.status(), 200);
  await page.waitForFunction((slot) => document.querySelector('#slot').textContent === slot, {}, slotA);
  await page.waitForFunction(() => /^\d+$/.test(document.querySelector('#pending').textContent));
  await until('the thoughts', async () => (await panelText(page, slotA))?.log.includes('Looking at <img'));
  appendThought(slotA, { type: 'result', subtype: 'success', result: 'Opened pull request #7' });
  await until('the result', async () => (await panelText(page, slotA)).log.includes('success: Opened pull request #7'));
  await page.screenshot({ path: path.join(out, 'ui-listener-phone.png'), fullPage: true });
  await page.setViewport({ width: 1280, height: 800 });
  await page.screenshot({ path: path.join(out, 'ui-listener-desktop.png'), fullPage: true });
  await noProblems(page);
  await page.close();
});

// --- from another address ----------------------------------------------------------

test('from another address: 403 without a token, the form with one', async (t) => {
  await t.test('a service without a token answers 403', async () => {
    const page = await newPage();
    for (const p of ['/', '/ui/state', '/ui/thoughts']) {
      const r = await page.goto(`${remote.listenerB}${p}`);
      assert.equal(r.status(), 403, p);
    }
    await page.close();
  });

  await t.test('the token form sets the session cookie and the page works', async () => {
    const page = await newPage();
    const r = await page.goto(`${remote.dispatcher}/`);
    assert.equal(r.status(), 401);
    const form = await page.evaluate(() =>
      [...document.querySelectorAll('input:not([type=hidden])')].map((i) => [i.name, i.labels.length]),
    );
    assert.deepEqual(form, [['token', 1]], 'every field has its label');
    assert.equal((await fetch(`${remote.dispatcher}/ui/state`)).status, 401);

    await page.type('#token', 'not-the-token');
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    assert.match(await page.evaluate(() => document.querySelector('[role=alert]')?.textContent ?? ''), /not the service token/);

    await page.type('#token', token);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    assert.equal(new URL(page.url()).pathname, '/');
    const cookies = await page.cookies();
    assert.equal(cookies.length, 1);
    assert.equal(cookies[0].httpOnly, true);
    assert.equal(cookies[0].sameSite, 'Strict');
    assert.ok(!cookies[0].value.includes(token), 'the cookie is not the token');
    assert.equal(await page.evaluate(() => document.cookie), '');
    await page.waitForFunction(() => document.querySelectorAll('#slots tbody tr').length === 2);
    // The relay through the dispatcher carries the token to the slot.
    await page.evaluate((slot) => {
      [...document.querySelectorAll('.panel')].find((s) => s.querySelector('h3').textContent === slot).scrollIntoView();
    }, slotA);
    await until('the thoughts through the relay', async () => (await panelText(page, slotA))?.log.includes('Opened pull request #7'));
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    await page.close();
  });
});

test('the page files stay within the budget', async () => {
  let total = 0;
  const sizes = {};
  for (const [name, url] of [
    ['app.js', `${dispatcher}/ui/app.js`],
    ['app.css', `${dispatcher}/ui/app.css`],
    ['icon.svg', `${dispatcher}/ui/icon.svg`],
    ['dispatcher.html', `${dispatcher}/`],
    ['listener.html', `${listenerA}/`],
    ['login.html', `${remote.dispatcher}/`],
  ]) {
    const body = Buffer.from(await (await fetch(url)).arrayBuffer());
    sizes[name] = body.length;
    total += body.length;
  }
  console.log(`page files: ${JSON.stringify(sizes)}, ${total} bytes of ${budget}`);
  assert.ok(total <= budget, `${total} bytes`);
});

test('every service stops cleanly on SIGTERM', async () => {
  await browser.close();
  browser = null;
  const codes = {};
  for (const c of [...children].reverse()) {
    if (!c.child) continue;
    c.child.kill('SIGTERM');
    codes[c.name] = await new Promise((r) => {
      if (c.child.exitCode !== null) return r(c.child.exitCode);
      const t = setTimeout(() => c.child.kill('SIGKILL'), 15000);
      c.child.on('exit', (code, signal) => {
        clearTimeout(t);
        r(code ?? signal);
      });
    });
  }
  assert.deepEqual(codes, { dispatcher: 0, [slotB]: 0, [slotA]: 0, peers: 0 });
});
