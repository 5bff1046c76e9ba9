'use strict';
// Debian's Chromium driven by playwright-core; no browser is ever downloaded.

const path = require('path');
const fs = require('fs');
const {before, after} = require('node:test');
const {chromium} = require(path.resolve(__dirname, '..', '..', '..', 'panel', 'page', 'node_modules', 'playwright-core'));

const CHROMIUM = process.env.KELVARA_CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

// Every launch gets a temporary profile of its own (Playwright makes and removes it).
async function launch() {
  if (!fs.existsSync(CHROMIUM)) throw new Error(CHROMIUM + ' is missing: apt-get install chromium');
  return chromium.launch({executablePath: CHROMIUM, headless: true, args: ARGS});
}

// One browser for the test file: launched before its first test, closed after
// its last. Returns a getter, as the browser exists only once `before` ran.
function useBrowser() {
  let browser = null;
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    if (browser) await browser.close();
  });
  return () => browser;
}

// The fixed instant the page's clock starts from in tests.
const T0 = new Date('2025-03-14T09:30:00Z');

// A page with the clock installed and the page's failures collected:
// script errors, CSP violations, dialogs (answered by `dialogAnswer`).
async function openPage(browser, url, opts) {
  opts = opts || {};
  const context = await browser.newContext({
    viewport: opts.viewport || {width: 1180, height: 860},
    colorScheme: opts.colorScheme || 'light',
    reducedMotion: opts.reducedMotion || 'no-preference',
    locale: opts.locale || 'en-US',
  });
  const page = await context.newPage();
  const errors = [];
  const dialogs = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    // The page asks for no favicon, but the browser does; the agent answers 404.
    if (m.type() === 'error' && !/\/favicon\.ico$/.test(m.location().url || '')) errors.push(m.text());
  });
  // Every action the page posts, as the agent receives it; action bodies
  // must carry strings only.
  const posts = [];
  const raw = new Set(['/api/send', '/api/remote/sendfile', '/api/clip/image']);
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (r.method() !== 'POST' || !u.pathname.startsWith('/api/') || raw.has(u.pathname)) return;
    let body = null;
    try {
      body = JSON.parse(r.postData() || '{}');
    } catch (e) {
      body = r.postData();
    }
    posts.push({route: u.pathname, body});
  });
  page.statusCount = 0;
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/api/status') page.statusCount++;
  });
  page.posts = () => posts.slice();
  page.postsTo = (route) => posts.filter((p) => p.route === route).map((p) => p.body);
  page.nonStrings = () => posts.flatMap((p) => Object.entries(p.body && typeof p.body === 'object' ? p.body : {})
    .filter(([, v]) => typeof v !== 'string').map(([k, v]) => ({route: p.route, key: k, value: v})));
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    if (page.dialogAnswer === false) await d.dismiss();
    else await d.accept();
  });
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations.push(e.violatedDirective + ' ' + (e.blockedURI || '') + ' ' + (e.sample || ''));
    });
  });
  await page.clock.install({time: T0});
  page.errors = errors;
  page.dialogs = dialogs;
  await page.goto(url + (opts.query || ''));
  return page;
}

// Runs the page's timers for `ms` and lets the answers they asked for arrive.
async function tick(page, ms) {
  await page.clock.runFor(ms);
  await page.waitForTimeout(0);
}

// Stops the page's clock where it stands: from now on its timers run only
// through tick, however slow the machine is between two steps.
async function freeze(page) {
  // The clock runs on while we ask it the time: aim a little ahead, and
  // again should it have got there first.
  for (let tries = 0; ; tries++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 250);
      return;
    } catch (e) {
      if (tries >= 5 || !/to the past/.test(String(e))) throw e;
    }
  }
}

module.exports = {launch, useBrowser, openPage, tick, freeze, T0};

// Waits (in real time) until `fn` returns a truthy value; the page's own timers
// are driven by the test's clock, so nothing here waits on them. The bound is
// generous: a loaded 2-core machine runs four test files beside their agents.
async function until(fn, what, ms) {
  const end = Date.now() + Math.max(ms || 0, 30000);
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error('timed out waiting for ' + (what || 'a condition') + (last instanceof Error ? ': ' + last.message : ''));
    await new Promise((r) => setTimeout(r, 25));
  }
}

const text = (page, sel) => page.locator(sel).textContent();
const visible = (page, sel) => page.locator(sel).isVisible();

module.exports.until = until;
module.exports.text = text;
module.exports.visible = visible;
