'use strict';
const {test} = require('node:test');
const assert = require('node:assert/strict');
const {useBrowser, openPage, tick, freeze, until, text, visible} = require('./support/browser');
const {withAgent, withPairedMac} = require('./support/agent');
const {startFakeMac} = require('./support/fakemac');
const fx = require('./support/fixtures');

const browser = useBrowser();

// Files sent and received on the real agent: files.test.js.

// The clipboard history of the real agent: texts the Mac copied arrive as
// sealed "clip" messages, show newest first as plain text, and copy back.
test('texts copied on the Mac fill the clipboard history, which copies them back', async () => {
  const EVIL = '<img src=x onerror="window.__pwned=1">';
  await withPairedMac({}, async ({agent, mac}) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'connected');
    assert.equal(await visible(page, '#clipSection'), false, 'no history yet');
    for (const t of ['x'.repeat(300), EVIL, '  many\n\n  spaces\there  ', '   ']) {
      assert.deepEqual(await mac.sendClip(agent.port, t), {status: 200, body: '{"ok":true}\n'});
    }
    // A text moved to the top again, and one the Mac did not seal.
    assert.equal((await mac.sendClip(agent.port, EVIL)).status, 200);
    assert.deepEqual(await mac.sendMsg(agent.port, 'clip', {text: 'bm90IHNlYWxlZA=='}), {status: 500, body: 'bad clip\n'});

    await tick(page, 6000);
    const rows = page.locator('#clipList .item');
    await until(async () => (await rows.count()) === 3, 'clipboard rows');
    assert.deepEqual(await page.locator('#clipList .row-title').allTextContents(), [EVIL, 'many spaces here', 'x'.repeat(160)]);
    assert.equal(await rows.nth(0).locator('.row-sub').textContent(), 'Studio · now');
    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'no injected script ran');

    const history = JSON.parse((await agent.post('/api/clip/history')).msg);
    assert.deepEqual(history.map((e) => [e.text, e.from]), [[EVIL, 'peer'], ['  many\n\n  spaces\there  ', 'peer'], ['x'.repeat(300), 'peer']]);
    await rows.nth(2).click();
    await until(async () => (await rows.nth(2).locator('.item-right').textContent()) === 'Copied', 'Copied');
    assert.deepEqual(page.postsTo('/api/clip/copy'), [{id: String(history[2].id)}]);
    assert.deepEqual(await agent.post('/api/clip/copy', {id: '999'}), {ok: false, msg: 'not found'});
    assert.deepEqual(await agent.post('/api/clip/copy', {id: 'x'}), {ok: false, msg: 'not found'});
    // Nothing the Mac sent, nor the copy, went back to the Mac as a new text.
    assert.deepEqual(mac.messages.filter((m) => m.kind === 'clip'), []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

// Pictures pass straight between the clipboards, sealed, never queued.
test('a picture from the panel goes to the Mac once; one from the Mac is taken', async () => {
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
  await withPairedMac({}, async ({agent, mac}) => {
    await until(async () => (await agent.status()).mode === 'lan', 'the Mac found', 15000);
    const offer = async (body, headers) => (await fetch(agent.url + 'api/clip/image', {method: 'POST', headers: {'X-Tesmora': '1', ...(headers || {})}, body})).text();
    assert.equal(await offer(png), '{"ok":true}\n');
    assert.equal(await offer(png), '{"ok":true}\n', 'a repeat is no error');
    assert.deepEqual(mac.pictures, [png]);
    assert.equal(await offer(png.subarray(0, 31)), '{"ok":false,"msg":"not a picture that can be sent"}\n');
    const refused = await fetch(agent.url + 'api/clip/image', {method: 'POST', body: png});
    assert.equal(refused.status, 403);

    const other = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');
    assert.deepEqual(await mac.sendPicture(agent.port, other), {status: 200, body: '{"ok":true}\n'});
    const forged = await fetch('http://127.0.0.1:' + agent.port + '/v1/clipimg', {method: 'POST', headers: {'X-TQ-TS': String(Math.floor(Date.now() / 1000)), 'X-TQ-Sig': '0'.repeat(64)}, body: other});
    assert.equal(forged.status, 401);
  });
});

test('paired with the Mac: the status card, its resources, and offline when it stops answering', async () => {
  await withPairedMac({resources: fx.sample()}, async ({agent, mac}) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'the status card');
    assert.equal(await text(page, '#stateSub'), 'Connected directly over the local network.');
    assert.equal(await text(page, '#bridgeHere'), 'DESKTOP-KV');
    assert.equal(await text(page, '#bridgeThere'), 'Studio');
    assert.equal(await page.getAttribute('#dot', 'class'), 'dot ok');
    assert.equal(await page.isDisabled('#openPeerApps'), false);
    assert.equal(await text(page, '#sendTitle'), 'Send files to Studio');

    // The other computer's card, from the sample the Mac sealed for the agent.
    await until(async () => (await page.locator('#peerStats .meter').count()) > 0, 'the peer card');
    assert.equal(await text(page, '#peerTitle'), 'Studio');
    assert.equal(await text(page, '#peerOSLine'), 'macOS 15.2 · up 2d 4h 46m');
    assert.equal(await text(page, '#peerBattery'), 'Battery 82% · charging');
    assert.match(await text(page, '#peerStats'), /CPU.*23%.*Memory.*18\.2 \/ 29\.8 GB.*Disk Macintosh HD.*481\.7 GB free.*Network.*1\.2 MB\/s/s);
    assert.ok(mac.messages.some((m) => m.kind === 'deviceResources'));

    mac.down = true;
    await until(async () => (await agent.status()).mode === 'offline', 'the agent notices', 15000);
    await tick(page, 2000);
    await until(async () => (await text(page, '#stateTitle')) === 'Studio offline', 'offline');
    assert.equal(await text(page, '#stateSub'), 'Disks connect on their own once it’s reachable.');
    assert.equal(await page.getAttribute('#dot', 'class'), 'dot warn');
    assert.equal(await page.isDisabled('#openPeerApps'), true);
    assert.equal(await page.getAttribute('#bridge', 'data-online'), 'false');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('the connection row over Tailscale and one-way, as the agent decides', async () => {
  const line = (sub) => (page) => until(async () => (await text(page, '#stateSub')) === sub, sub, 15000);
  // A Mac on an address of the Tailscale range.
  await withPairedMac({host: process.env.KELVARA_E2E_TAILNET}, async ({agent}) => {
    const page = await openPage(browser(), agent.url);
    await line('Connected over Tailscale.')(page);
    assert.equal(await text(page, '#stateTitle'), 'Studio connected');
    assert.equal((await agent.status()).mode, 'tailscale');
    await page.context().close();
  });

  // A Mac whose own requests arrive while the agent's probes cannot reach it.
  const closed = await startFakeMac();
  await closed.stop();
  await withPairedMac({agent: {peer: {port: closed.port}}}, async ({agent, mac: shy}) => {
    const pushes = setInterval(() => shy.pushInfo(agent.port).catch(() => {}), 1000);
    try {
      const page = await openPage(browser(), agent.url);
      await until(async () => (await agent.status()).oneWay, 'one-way', 15000);
      await tick(page, 2000);
      await line('Connected directly over the local network. · one-way (this computer’s outgoing checks are blocked, but disks still work)')(page);
      assert.equal(await text(page, '#stateTitle'), 'Studio connected');
      assert.equal(await shy.pushInfo(agent.port), 200);
      await page.context().close();
    } finally {
      clearInterval(pushes);
    }
  });
});

// A refused password needs the PC's SMB client, and the mixed cases exact
// timing: the fake sets the modes.
test('the connection row follows mode, one-way and refused passwords', async () => {
  await withAgent({status: fx.paired()}, async (agent) => {
    const page = await openPage(browser(), agent.url);
    const cases = [
      [{mode: 'lan'}, 'dot ok', 'Ana’s MacBook Air connected', 'Connected directly over the local network.'],
      [{mode: 'tailscale', oneWay: true}, 'dot ok', 'Ana’s MacBook Air connected', 'Connected over Tailscale. · one-way (this computer’s outgoing checks are blocked, but disks still work)'],
      [{mode: 'offline', oneWay: true}, 'dot warn', 'Ana’s MacBook Air offline', 'Disks connect on their own once it’s reachable.'],
      [{mode: 'lan', needPassword: true}, 'dot bad', 'Ana’s MacBook Air connected', 'User name or password was not accepted. Fix it in Disks, under sign-in details.'],
    ];
    for (const [over, dot, title, line] of cases) {
      agent.fake.status = fx.paired(over);
      await tick(page, 2000);
      await until(async () => (await text(page, '#stateSub')) === line, line);
      assert.equal(await text(page, '#stateTitle'), title);
      assert.equal(await page.getAttribute('#dot', 'class'), dot);
      assert.equal(await page.isDisabled('#openPeerApps'), over.mode === 'offline');
    }
    await page.context().close();
  });
});

test('the Unattended-access reminder from the real agent: Turn on asks it, Not now hides it across reloads', async () => {
  await withPairedMac({}, async ({agent}) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => await visible(page, '#uaHome'), 'the reminder');
    assert.equal(await text(page, '#uaHomeTitle'), 'Finish setup: turn on Unattended access');
    assert.equal(await text(page, '#uaHomeText'), 'Lets Studio open the Windows sign-in screen, and starts Kelvara before anyone signs in. Windows asks for administrator approval once.');
    const asked = page.waitForResponse((r) => r.url().endsWith('/api/remote/admin'));
    await page.click('#uaHomeActions button.primary');
    await asked;
    assert.deepEqual(page.postsTo('/api/remote/admin'), [{on: '1'}]);
    await page.click('#uaHomeActions >> text=Not now');
    assert.equal(await visible(page, '#uaHome'), false);
    await page.reload();
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'a status drawn after the reload');
    assert.equal(await visible(page, '#uaHome'), false, 'stays dismissed');
    await page.context().close();
  });
});

// The system part is never installed here, so it is never stale: the fake reports that state.
test('the Unattended-access reminder: Not now hides it while off, never when stale', async () => {
  const off = fx.paired({remote: fx.remote({adminInput: false})});
  await withAgent({status: off}, async (agent) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => await visible(page, '#uaHome'), 'the reminder');
    assert.equal(await text(page, '#uaHomeTitle'), 'Finish setup: turn on Unattended access');
    await page.click('#uaHomeActions >> text=Not now');
    assert.equal(await visible(page, '#uaHome'), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('kv.uaLater')), '1');
    await page.reload();
    // The reminder is decided in the same drawing as the status row.
    await until(async () => (await text(page, '#stateTitle')) === 'Ana’s MacBook Air connected', 'a status drawn after the reload');
    assert.equal(await visible(page, '#uaHome'), false, 'stays dismissed');
    agent.fake.status = fx.paired({remote: fx.remote({adminInput: true, hostUp: true, hostStale: true})});
    await tick(page, 2000);
    await until(async () => await visible(page, '#uaHome'), 'the stale reminder');
    assert.equal(await text(page, '#uaHomeTitle'), 'Unattended access needs an update');
    await page.click('#uaHomeActions >> text=Update');
    await until(async () => agent.fake.callsTo('/api/remote/admin').length === 1, 'the admin call');
    assert.deepEqual(agent.fake.callsTo('/api/remote/admin')[0].body, {on: '1'});
    await page.context().close();
  });
});

test('the Task Manager shows the Mac’s processes and its buttons reach the Mac', async () => {
  const resources = fx.sample();
  await withPairedMac({resources}, async ({agent, mac}) => {
    // Its later samples carry the speaker as the last action left it.
    mac.onMsg.deviceAudio = (v) => {
      resources.audio = {volume: 40, muted: v.action === 'mute'};
      return resources.audio;
    };
    const page = await openPage(browser(), agent.url);
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
    await page.click('.nav-item[data-tab="devices"]');
    const rows = page.locator('#processList tr');
    await until(async () => (await rows.count()) === 5, 'the process table');
    assert.deepEqual(await page.locator('#processList tr.group-head').allTextContents(), ['Apps (2)', 'Background processes (1)']);
    assert.deepEqual(await page.locator('#processList .cell-name > span:last-child').allTextContents(), ['Safari (2)', 'Illustrator', 'kernel_task']);
    assert.equal(await text(page, '#deviceControlStatus'), 'Studio');
    assert.equal(await text(page, '#deviceVolume'), 'Speaker · 40%');

    await page.click('#togglePeerMute');
    await until(async () => (await text(page, '#deviceVolume')) === 'Muted · 40%', 'muted');
    assert.equal(await text(page, '#togglePeerMute'), 'Unmute');
    assert.deepEqual(mac.messages.filter((m) => m.kind === 'deviceAudio').map((m) => m.values), [{action: 'mute'}]);

    // The page reloads the table 1.2 s after it says the request went, which
    // a busy machine can take longer than to look: its clock stands still
    // from here, and the test waits for both close requests' answers.
    await freeze(page);
    const closes = [];
    const answered = new Promise((resolve) => {
      page.on('response', function seen(r) {
        if (new URL(r.url()).pathname !== '/api/device/close') return;
        closes.push(r);
        if (closes.length === 2) {
          page.off('response', seen);
          resolve();
        }
      });
    });
    await rows.filter({hasText: 'Safari'}).locator('button', {hasText: 'End task'}).click();
    assert.equal(page.dialogs.at(-1), 'Close Safari on the Mac?');
    await answered;
    await until(async () => (await text(page, '#tmMsg')) === 'Close request sent.', 'sent');
    assert.deepEqual(mac.messages.filter((m) => m.kind === 'deviceCloseApp').map((m) => m.values), [{pid: '101', birth: '1000'}, {pid: '102', birth: '1001'}]);
    assert.deepEqual(page.nonStrings(), []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('the Apps view lists the Mac’s Dock and windows and shows why nothing opened', async () => {
  const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
  await withPairedMac({
    macApps: {dock: [
      {path: '/Applications/Safari.app', name: 'Safari', running: true, icon: PNG},
      {path: '/Applications/Notes.app', name: 'Notes', running: false, icon: ''},
    ]},
    macWindows: {windows: [
      {id: 7, title: 'Budget', app: 'Numbers', icon: PNG},
      {id: 8, title: '', app: 'Numbers', icon: ''},
      {id: 9, title: 'Inbox', app: 'Mail', icon: ''},
    ], titlesAvailable: false},
  }, async ({agent, mac}) => {
    mac.onMsg.macAppOpen = () => ({windows: mac.sealed({windows: [{id: 11, title: 'Start Page', app: 'Safari'}]})});
    const page = await openPage(browser(), agent.url);
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
    await page.click('#openPeerApps');
    assert.equal(await text(page, '#pageTitle'), 'Apps');
    const tiles = page.locator('#macAppList .tile');
    await until(async () => (await tiles.count()) === 2, 'the Dock');
    assert.deepEqual(await page.locator('#macAppList .tile-name').allTextContents(), ['Safari', 'Notes']);
    assert.deepEqual(await page.locator('#macAppList .rest-text').allTextContents(), ['Running', 'Not running']);
    await until(async () => (await page.locator('#macWindowList .item').count()) === 3, 'the windows');
    assert.deepEqual(await page.locator('#macWindowList .row-title').allTextContents(), ['Budget · Numbers', 'Numbers', 'Inbox · Mail']);
    assert.equal(await text(page, '#macWindowsStatus'), 'To show real window titles, give Kelvara Viewer Screen Recording permission on the Mac.');

    // The window viewer is not built into this agent: its reason shows.
    let answer = page.waitForResponse((r) => r.url().endsWith('/api/remote/mac-window/open'));
    await page.locator('#macWindowList .item').nth(1).click();
    let reply = await (await answer).json();
    assert.equal(reply.ok, false);
    await until(async () => (await text(page, '#macWindowAnswer')) === reply.msg, 'the window refusal under its row');
    assert.deepEqual(page.postsTo('/api/remote/mac-window/open'), [{id: '8', title: 'Numbers', app: 'Numbers', icon: PNG}]);

    const docks = () => mac.messages.filter((m) => m.kind === 'macApps').length;
    const before = docks();
    answer = page.waitForResponse((r) => r.url().endsWith('/api/remote/mac-app/open'));
    await tiles.first().click();
    reply = await (await answer).json();
    assert.deepEqual(reply, {msg: 'Couldn’t show the app’s window', ok: false});
    await until(async () => (await text(page, '#macAppAnswer')) === 'Couldn’t show the app’s window', 'the app refusal under its tile');
    const opened = mac.messages.filter((m) => m.kind === 'macAppOpen').map((m) => mac.unseal(m.values.path));
    assert.deepEqual(opened, ['/Applications/Safari.app'], 'the path travels sealed');
    await until(async () => docks() > before, 'the Dock asked again');
    assert.deepEqual(page.nonStrings(), []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
