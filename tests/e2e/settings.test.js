'use strict';
const {test} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const {useBrowser, openPage, tick, until, text, visible} = require('./support/browser');
const {withAgent, withRealAgent, withPairedMac} = require('./support/agent');
const fx = require('./support/fixtures');

const browser = useBrowser();

test('the display name being typed survives polls; Save sends it', async () => {
  await withRealAgent({}, async (agent) => {
    const page = await openPage(browser(), agent.url, {query: '?win=10'});
    await page.click('.nav-item[data-tab="s-general"]');
    await until(async () => (await page.inputValue('#deviceName')) === 'DESKTOP-KV', 'the name from the status');
    await page.fill('#deviceName', 'Ana’s desk');
    const before = page.statusCount;
    for (let i = 0; i < 3; i++) await tick(page, 2000);
    await until(async () => page.statusCount >= before + 3, 'polls');
    assert.equal(await page.inputValue('#deviceName'), 'Ana’s desk');
    await page.press('#deviceName', 'Enter');
    await until(async () => (await text(page, '#deviceNameMsg')) === 'Saved', 'Saved');
    assert.deepEqual(page.postsTo('/api/device/name'), [{name: 'Ana’s desk'}]);
    assert.equal((await agent.status()).device.name, 'Ana’s desk');
    await tick(page, 2000);
    await until(async () => (await text(page, '#bridgeHere')) === 'Ana’s desk', 'the saved name drawn');
    assert.equal(await page.inputValue('#deviceName'), 'Ana’s desk');

    // A name the agent refuses shows its reason in place of the hint.
    await page.fill('#deviceName', '   ');
    await page.click('#deviceNameSave');
    await until(async () => (await text(page, '#deviceNameMsg')) === 'The name must be 1–40 characters', 'the refusal');
    assert.equal((await agent.status()).device.name, 'Ana’s desk');
    await page.context().close();
  });
});

test('the Shared clipboard switch shows the agent’s state whichever view opens first', async () => {
  for (const clip of [false, true]) {
    await withPairedMac({agent: {config: {clipSync: clip}}}, async ({agent}) => {
      const page = await openPage(browser(), agent.url);
      await until(async () => page.statusCount >= 1, 'a status');
      await page.click('.nav-item[data-tab="s-files"]');
      await until(async () => (await page.isChecked('#clipSync')) === clip, 'switch ' + clip);
      await page.click('#clipSync');
      await until(async () => page.postsTo('/api/remote/settings').length === 1, 'the settings call');
      assert.deepEqual(page.postsTo('/api/remote/settings')[0], {clip: clip ? '0' : '1'});
      await until(async () => (await agent.status()).remote.clip === !clip, 'the agent keeps it');
      await page.context().close();
    });
  }
});

// Updates are not built into the agent yet: the fake offers one.
test('Update now gives its button back when nothing newer is found', async () => {
  let answer = [true, ''];
  await withAgent({status: fx.paired({updateAvailable: '1.4.90'}), routes: {'/api/update': () => answer}}, async (agent) => {
    const page = await openPage(browser(), agent.url);
    const now = page.locator('#updateOffer button', {hasText: /Update now|Updating|Try again/});
    await until(async () => await visible(page, '#updateOffer'), 'the offer');
    assert.match(await text(page, '#updateOffer'), /Kelvara 1\.4\.90 is ready/);
    await now.click();
    await until(async () => (await now.textContent()) === 'Update now' && (await now.isEnabled()), 'the button back');
    assert.match(await text(page, '#updateOffer'), /No new version found\./);
    answer = [false, 'An update is already being prepared'];
    await now.click();
    await until(async () => (await now.textContent()) === 'Try again', 'Try again');
    await page.click('#updateOffer >> text=Later');
    // A marker in the next status shows when it has been drawn, offer and all.
    agent.fake.status = fx.paired({updateAvailable: '1.4.90', device: {...fx.base().device, name: 'DESKTOP-LATER'}});
    await tick(page, 2000);
    await until(async () => (await text(page, '#bridgeHere')) === 'DESKTOP-LATER', 'the next status drawn');
    assert.equal(await page.locator('#updateOffer').count(), 0, 'Later holds the offer back');
    await page.context().close();
  });
});

// The Doctor against the real agent, paired with a Mac that is online and
// offers one share the PC cannot connect yet (no Mac login saved).
test('Doctor lists the real checks and the repair rows name the Mac', async () => {
  await withPairedMac({shares: [{name: 'Work', label: 'Work'}]}, async ({agent, mac}) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
    await page.click('.nav-item[data-tab="doctor"]');
    await until(async () => (await page.locator('#doctorList .item').count()) === 5, 'five checks');
    assert.deepEqual(await page.locator('#doctorList .row-title').allTextContents(), ['Memory for video', 'Pairing', 'Connection', 'Disks', 'Wake remotely']);
    const details = await page.locator('#doctorList .row-sub').allTextContents();
    assert.match(details[0], /^(Only )?\d+\.\d GB of memory (free|left) for video/);
    assert.equal(details[1], 'Paired with Studio');
    // A loaded machine may answer slower than the doctor's limit, even over loopback.
    assert.match(details[2], /^(Over the local network, \d+ ms|Slow: \d+ ms\. Wi-Fi may be weak\.)$/);
    assert.equal(details[3], '1 disks couldn’t connect');
    assert.equal(details[4], 'Network adapter address unknown. It’s learned after the first connection');
    assert.ok(mac.messages.some((m) => m.kind === 'gameCurrent'), 'the connection was timed with a request to the Mac');
    // Disks and waking are not ok; memory and speed depend on this machine's load.
    const loaded = (details[0].startsWith('Only ') ? 1 : 0) + (details[2].startsWith('Slow: ') ? 1 : 0);
    assert.equal(await page.locator('#doctorList .dot.bad').count(), 2 + loaded);

    // The Disks row's fix turns connecting on and retries at once.
    await page.click('#doctorList >> text=Reconnect');
    await until(async () => (await text(page, '#doctorList [data-key="Disks"] + .msg')) === 'Reconnecting disks', 'the fix message under its row');
    const rows = await page.locator('#doctorActions .row-title').allTextContents();
    assert.deepEqual(rows, ['Refresh connection', 'PC terminal (PowerShell)', 'Reopen windows', 'Restart Kelvara on the Mac', 'Wake the Mac', 'Restart the Mac']);
    await page.click('#doctorActions >> text=Refresh connection');
    await until(async () => (await text(page, '#doctorActions [data-answer-for="reconnect"]')) === 'Retrying the connection', 'the reconnect answer');
    // No hardware address of the Mac is known: the wake-up says so.
    await page.click('#doctorActions >> text=Wake the Mac');
    await until(async () => (await text(page, '#doctorActions [data-answer-for="wake"]')).startsWith('The other computer’s network adapter address isn’t known yet'), 'the wake answer');

    page.dialogAnswer = false;
    await page.click('#doctorActions >> text=Restart the Mac');
    assert.equal(page.dialogs.at(-1), 'Restart the Mac? Unsaved work may be lost.');
    assert.ok(!page.postsTo('/api/doctor/fix').some((b) => b.action === 'restart'), 'declining sends nothing');
    page.dialogAnswer = true;
    await page.click('#doctorActions >> text=Restart the Mac');
    await until(async () => (await text(page, '#doctorActions [data-answer-for="restart"]')) === 'The PC will restart in 5 seconds', 'the restart answer');
    assert.deepEqual(mac.messages.filter((m) => m.kind === 'power').map((m) => m.values), [{action: 'restart'}]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('with --first-setup the sheet opens once; a failed set-up can be left for later', async () => {
  await withRealAgent({args: ['--first-setup'], env: {TESMORA_TEST_SETUP: 'fail'}}, async (agent) => {
    assert.equal((await agent.status()).firstSetup, true);
    const page = await openPage(browser(), agent.url);
    await until(async () => page.statusCount >= 1, 'a status');
    await tick(page, 700);
    await until(async () => await visible(page, '#firstRun'), 'the sheet');
    assert.match(await text(page, '#firstRun'), /Welcome to Kelvara/);
    // A modal dialog that holds the keyboard and can be put off from its first step.
    assert.deepEqual(await page.$eval('#firstRun', (s) => [s.getAttribute('role'), s.getAttribute('aria-modal'), s.getAttribute('aria-label'), s.contains(document.activeElement), document.getElementById('app').inert]),
      ['dialog', 'true', 'Set up Kelvara', true, true]);
    assert.equal(await page.locator('#firstRun button', {hasText: 'Not now'}).count(), 1);
    await page.click('#firstRun >> text=Continue');
    await page.click('#firstRun >> text=Allow');
    await until(async () => page.postsTo('/api/setup/all').length === 1, 'the set-up call');
    // The test copy's set-up is refused: its job ends with the reason.
    const run = await until(async () => {
      const st = await agent.status();
      return st.setupRun && st.setupRun.done && st.setupRun;
    }, 'the finished job');
    assert.equal(run.running, false);
    assert.ok(run.err);
    await tick(page, 1000);
    const want = run.err.replace(/[.\s]+$/, '') + '. Press Allow to try again, and choose Yes when Windows asks.';
    await until(async () => (await text(page, '#firstRun .msg')) === want, 'the failure');
    assert.equal(await page.locator('#firstRun button', {hasText: 'Allow again'}).count(), 1);
    for (let i = 0; i < 3; i++) await tick(page, 2000);
    assert.equal(await page.locator('#firstRun').count(), 1, 'opened once');
    await page.click('#firstRun >> text=Not now');
    await until(async () => (await text(page, '#firstRun')).includes('Not set up yet'), 'step 3');
    assert.equal((await agent.status()).firstSetup, undefined, 'the agent no longer asks');
    await page.click('#firstRun >> text=Continue');
    assert.equal(await page.locator('#firstRun').count(), 0);
    await page.context().close();
  });
});

// A test copy's full set-up plays its progress: after 3 s the progress file
// holds the approval and one step, 4 s later the job ends (TESMORA_TEST_SETUP
// "never" ends it refused after that progress).
for (const [mode, ending] of [['', 'This PC is ready'], ['never', 'Administrator permission was not granted. Press Allow to try again, and choose Yes when Windows asks.']]) {
  test('the first-run sheet follows the set-up to its end' + (mode ? ' (' + mode + ')' : ''), async () => {
    await withRealAgent({args: ['--first-setup'], env: {TESMORA_TEST_SETUP: mode}}, async (agent) => {
      const page = await openPage(browser(), agent.url);
      await until(async () => page.statusCount >= 1, 'a status');
      await tick(page, 700);
      await until(async () => await visible(page, '#firstRun'), 'the sheet');
      await page.click('#firstRun >> text=Continue');
      await page.click('#firstRun >> text=Allow');
      await until(async () => page.postsTo('/api/setup/all').length === 1, 'the set-up call');
      // The page polls on its own clock, the agent runs on real time.
      const ticking = (cond) => async () => {
        await tick(page, 1000);
        await new Promise((r) => setTimeout(r, 150));
        return cond();
      };
      await until(ticking(async () => /Setting up this PC, please wait\. Sharing the disks… \(\d+ s\)/.test(await text(page, '#firstRun .msg'))), 'progress');
      assert.equal((await agent.status()).setupRun.stepN, 1);
      if (mode) await until(ticking(async () => (await text(page, '#firstRun .msg')) === ending), 'the failure');
      else await until(ticking(async () => (await text(page, '#firstRun')).includes(ending)), 'the end');
      await page.context().close();
    });
  });
}

test('a saved Mac password survives a restart and is never kept in the clear', async () => {
  await withPairedMac({}, async ({agent}) => {
    assert.equal((await agent.status()).hasPassword, false);
    const r = await agent.post('/api/password', {user: 'ana', password: 'mac pässword'});
    assert.equal(r.ok, true, JSON.stringify(r));
    await agent.kill();
    await agent.start();
    assert.equal((await agent.status()).hasPassword, true);
    assert.equal(fs.readFileSync(path.join(agent.home, 'secret.bin'), 'utf8').includes('pässword'), false);
  });
});

// The test copy's set-up stores the sharing account a real one makes; the
// Mac's /v1/info poll then carries it sealed for that Mac alone, the same
// after a restart.
test('after the set-up the Mac opens the sharing account from /v1/info', async () => {
  await withPairedMac({agent: {env: {TESMORA_TEST_SETUP: ''}}}, async ({agent, mac}) => {
    const before = await mac.fetchInfo(agent.port);
    assert.equal(before.status, 200);
    assert.equal(before.info.cred, undefined, 'no account before the set-up');
    assert.equal((await agent.post('/api/setup/all')).ok, true);
    const run = await until(async () => {
      const st = await agent.status();
      return st.setupRun && st.setupRun.done && st.setupRun;
    }, 'the finished set-up');
    assert.equal(run.err, undefined, run.err);
    const opened = async () => {
      const {status, info} = await mac.fetchInfo(agent.port);
      assert.equal(status, 200);
      return mac.openCred(info.cred);
    };
    const cred = await opened();
    assert.ok(cred, 'the Mac opens the credentials with its pair key');
    assert.equal(cred.user, 'tesmora');
    assert.match(cred.password, /^.{4}[0-9a-f]{32}$/);
    assert.equal(mac.openCred(mac.sealed('x')), null, 'a field sealed under the other label does not open');
    const stored = fs.readFileSync(path.join(agent.home, 'share-cred.bin'), 'utf8');
    assert.equal(stored.includes(cred.password), false, 'not stored in the clear');
    await agent.kill();
    await agent.start();
    assert.deepEqual(await opened(), cred);
  });
});

test('Quit asks, ends the agent and leaves one line', async () => {
  await withRealAgent({}, async (agent) => {
    const page = await openPage(browser(), agent.url);
    await page.click('.nav-item[data-tab="s-general"]');
    await page.click('#btnQuit');
    // One line, and under it the way back (answers.test.js).
    await until(async () => (await page.evaluate(() => (document.querySelector('.gone > p') || {}).textContent)) === 'Kelvara has quit.', 'the quit line');
    assert.equal(await page.locator('main, aside').count(), 0, 'the views are gone');
    assert.equal(page.dialogs[0], 'Quit Kelvara? Connected disks won’t reconnect on their own.');
    assert.equal(page.postsTo('/api/quit').length, 1);
    assert.equal(await agent.child.exited, 0, 'the agent ended by itself');
    assert.ok(fs.existsSync(path.join(agent.home, 'stopped')), 'marked as stopped on purpose');
    await page.context().close();
  });
});

test('the sign-in sheet checks the e-mail, reports refusals and walks the reset', async () => {
  await withRealAgent({}, async (agent) => {
    const page = await openPage(browser(), agent.url);
    await page.click('.nav-item[data-tab="s-general"]');
    await page.click('#accountSignIn');
    assert.equal(await visible(page, '#authGate'), true);
    assert.equal(await visible(page, '.app'), false, 'nothing behind the sheet can be reached');
    await page.fill('#authEmail', '   ');
    await page.click('#authSubmit');
    assert.equal(await text(page, '#authMsg'), 'Enter your email.');
    assert.equal(page.postsTo('/api/account/signin').length, 0);

    await page.fill('#authEmail', ' ana@example.com ');
    await page.fill('#authPassword', 'hunter22 ');
    await page.click('#authSubmit');
    // The account service's refusal, as the agent hands it on.
    await until(async () => (await text(page, '#authMsg')) === 'Wrong email or password', 'the refusal');
    assert.deepEqual(page.postsTo('/api/account/signin')[0], {email: 'ana@example.com', password: 'hunter22 ', mode: 'login'});
    assert.deepEqual(agent.account.calls.filter((c) => c.path === '/v1/auth/login').at(-1).body, {email: 'ana@example.com', password: 'hunter22 '});

    await page.click('#authForgot');
    assert.equal(await text(page, '#authTitle'), 'Reset your password');
    assert.equal(await visible(page, '#authPassword'), false);
    const reset = page.waitForResponse((r) => r.url().endsWith('/api/account/reset'));
    await page.click('#authSubmit');
    const answer = await (await reset).json();
    assert.equal(answer.ok, true);
    await until(async () => (await text(page, '#authSubmit')) === 'Set password and sign in', 'the confirm step');
    assert.equal(await text(page, '#authMsg'), answer.msg);
    assert.equal(await visible(page, '#authCode'), true);
    assert.equal(await visible(page, '#authToggle'), false);
    await page.context().close();
  });
});

test('the terminal loads the emulator and shows why no session opens here', async () => {
  await withPairedMac({}, async ({agent}) => {
    const page = await openPage(browser(), agent.url);
    await page.click('.nav-item[data-tab="doctor"]');
    const opened = page.waitForResponse((r) => r.url().endsWith('/api/term/open'));
    await page.click('#doctorActions >> text=PC terminal (PowerShell)');
    assert.equal(await text(page, '#pageTitle'), 'Terminal');
    const answer = await (await opened).json();
    assert.equal(answer.ok, false);
    await until(async () => (await text(page, '#termState')) === answer.msg, 'the refusal');
    assert.equal(await page.locator('#termBox .xterm').count(), 1, 'the emulator is in the box');
    assert.equal(await page.locator('link[href="/xterm.css"]').count(), 1);
    const open = page.postsTo('/api/term/open')[0];
    assert.ok(Number(open.cols) >= 20 && Number(open.rows) >= 5, JSON.stringify(open));
    await page.click('#termRestart');
    await until(async () => page.postsTo('/api/term/open').length === 2, 'asked again');
    assert.deepEqual(page.postsTo('/api/term/close'), [], 'no session to close');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
