'use strict';
// Hostile neighbours against the real agent: another site cannot lay the
// control page under its own buttons.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const http = require('http');
const {useBrowser} = require('./support/browser');
const {withPairedMac} = require('./support/agent');

const browser = useBrowser();

test('the control page refuses to be framed by another site', async () => {
  await withPairedMac({}, async ({agent}) => {
    const other = http.createServer((req, res) => {
      res.writeHead(200, {'Content-Type': 'text/html'});
      res.end('<!doctype html><title>other</title><iframe id="f" src="' + agent.url + '"></iframe>');
    });
    await new Promise((r) => other.listen(0, '127.0.0.1', r));
    const ctx = await browser().newContext();
    try {
      const page = await ctx.newPage();
      // Another origin: localhost is not 127.0.0.1 to the browser.
      await page.goto('http://localhost:' + other.address().port + '/');
      await page.waitForLoadState('load');
      const frame = page.frames().find((f) => f !== page.mainFrame());
      assert.ok(frame, 'the frame exists');
      const inside = await frame.evaluate(() => document.title).catch(() => 'not reachable');
      assert.notEqual(inside, 'Kelvara', 'the page did not load inside the frame');
      assert.equal(await frame.locator('#stateTitle').count().catch(() => 0), 0);
      // The same page opened on its own still loads.
      const own = await ctx.newPage();
      await own.goto(agent.url);
      assert.equal(await own.title(), 'Kelvara');
    } finally {
      await ctx.close();
      await new Promise((r) => other.close(r));
    }
  });
});
