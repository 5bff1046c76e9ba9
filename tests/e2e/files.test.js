'use strict';
// Files between the real agent and the fake Mac: what the Mac sends lands in
// the receive folder (a folder travels as a ZIP archive, made here by
// Debian's zip), and what the page sends streams on to the Mac.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {execFileSync} = require('child_process');
const {useBrowser, openPage, tick, until, text} = require('./support/browser');
const {withPairedMac} = require('./support/agent');

const browser = useBrowser();

// A folder made on disk and packed by Info-ZIP, as the Mac packs one.
function zipOf(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-zip-'));
  try {
    for (const [name, body] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(dir, name)), {recursive: true});
      fs.writeFileSync(path.join(dir, name), body);
    }
    const tops = [...new Set(Object.keys(files).map((n) => n.split('/')[0]))];
    execFileSync('zip', ['-qr', 'out.zip', ...tops], {cwd: dir});
    return fs.readFileSync(path.join(dir, 'out.zip'));
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

// An archive with an entry that climbs out, which no zip tool writes itself.
function climbingZip() {
  const py = 'import zipfile,sys\nwith zipfile.ZipFile(sys.argv[1],"w") as z:\n z.writestr("x/ok.txt","ok")\n z.writestr("x/../../evil.txt","evil")\n';
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kv-zip-')), 'evil.zip');
  execFileSync('/usr/bin/python3', ['-c', py, out]);
  const bytes = fs.readFileSync(out);
  fs.rmSync(path.dirname(out), {recursive: true, force: true});
  return bytes;
}

function listTree(root) {
  const out = [];
  const walk = (dir, rel) => {
    for (const e of fs.readdirSync(dir, {withFileTypes: true})) {
      const r = rel ? rel + '/' + e.name : e.name;
      if (e.isDirectory()) {
        out.push(r + '/');
        walk(path.join(dir, e.name), r);
      } else {
        out.push(r);
      }
    }
  };
  walk(root, '');
  return out.sort();
}

test('files and folders from the Mac land in the receive folder and the received list', async () => {
  await withPairedMac({}, async ({agent, mac}) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'connected');
    // The name the agent stored a file under.
    const stored = async (...args) => {
      const r = await mac.sendFile(agent.port, ...args);
      assert.equal(r.status, 200, r.body);
      return JSON.parse(r.body);
    };
    const ok = (name) => ({ok: true, name});
    const plan = Buffer.alloc(1572864, 7);
    assert.deepEqual(await stored('Ünïcödé – plan.pdf', plan), ok('Ünïcödé – plan.pdf'));
    assert.deepEqual(await stored('Ünïcödé – plan.pdf', 'again'), ok('Ünïcödé – plan (2).pdf'));
    const photos = zipOf({'Photos/a.jpg': 'A'.repeat(1000), 'Photos/2024/b.jpg': 'B', 'Photos/.DS_Store': 'x', '__MACOSX/Photos/._a.jpg': 'fork'});
    assert.deepEqual(await stored('Photos.ZIP', photos, {unzip: true}), ok('Photos'));
    assert.deepEqual(await stored('evil.zip', climbingZip(), {unzip: true}), ok('evil.zip'));
    const markup = '<b onmouseover=x>&amp;.txt';
    assert.deepEqual(await stored(markup, 'm'), ok('_b onmouseover=x_&amp;.txt'));
    assert.deepEqual(await mac.sendFile(agent.port, 'CON', 'x'), {status: 400, body: 'bad name\n'});
    assert.equal((await mac.sendFile(agent.port, 'late.txt', 'x', {ts: Math.floor(Date.now() / 1000) - 301})).status, 401);

    const inbox = path.join(agent.home, 'Downloads', 'Kelvara');
    assert.deepEqual(listTree(inbox), ['Photos/', 'Photos/2024/', 'Photos/2024/b.jpg', 'Photos/a.jpg', 'Ünïcödé – plan (2).pdf', 'Ünïcödé – plan.pdf', '_b onmouseover=x_&amp;.txt', 'evil.zip'].sort());
    assert.ok(fs.readFileSync(path.join(inbox, 'Ünïcödé – plan.pdf')).equals(plan));
    assert.equal(fs.existsSync(path.join(agent.home, 'Downloads', 'evil.txt')), false);

    await tick(page, 6000);
    const rows = page.locator('#receivedList .row-title');
    await until(async () => (await rows.count()) === 5, 'received files');
    assert.deepEqual(await rows.allTextContents(), ['_b onmouseover=x_&amp;.txt', 'evil.zip', 'Photos', 'Ünïcödé – plan (2).pdf', 'Ünïcödé – plan.pdf']);
    assert.equal(await page.locator('#receivedList .row-sub').nth(4).textContent(), 'Received · 1.5 MB · now');
    const shown = page.waitForResponse((r) => r.url().endsWith('/api/files/reveal'));
    await page.locator('#receivedList .item').nth(2).locator('text=Show').click();
    // This build has no file manager to show it in; the agent says so.
    assert.deepEqual(await (await shown).json(), {ok: false, msg: 'showing files isn’t available on this system'});
    assert.deepEqual(page.postsTo('/api/files/reveal'), [{name: 'Photos'}]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('files picked in the panel stream on to the Mac one by one', async () => {
  await withPairedMac({}, async ({agent, mac}) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'connected');
    assert.equal(await text(page, '#sendTitle'), 'Send files to Studio');
    await page.setInputFiles('#sendInput', [
      {name: 'Grüße aus Köln.txt', mimeType: 'text/plain', buffer: Buffer.from('hallo')},
      {name: '報告 2025.pdf', mimeType: 'application/pdf', buffer: Buffer.alloc(2048, 1)},
    ]);
    await until(async () => (await text(page, '#sendHint')) === '2 files sent · Studio > Downloads > Kelvara', 'the sent line');
    assert.deepEqual(mac.files.map((f) => [f.name, f.body.length, f.unzip]), [['Grüße aus Köln.txt', 5, false], ['報告 2025.pdf', 2048, false]]);
    assert.equal(mac.files[0].body.toString(), 'hallo');

    const send = async (name, headers, body) => (await fetch(agent.url + 'api/remote/sendfile', {
      method: 'POST', headers: {'X-Tesmora': '1', 'X-TQ-Name': encodeURIComponent(name), ...headers}, body,
    })).json();
    assert.deepEqual(await send('a.zip', {'X-TQ-Unzip': '1', 'X-TQ-After': 'open'}, 'zip'), {ok: false, msg: 'Only on the Mac'});
    assert.deepEqual(await send('b.txt', {'X-TQ-After': 'reveal'}, 'bee'), {ok: true, msg: 'b.txt'});
    assert.deepEqual(await send('CON', {}, 'x'), {ok: false, msg: 'Invalid file name'});
    assert.deepEqual(mac.files.slice(2).map((f) => [f.name, f.body.toString(), f.unzip]), [['a.zip', 'zip', true], ['b.txt', 'bee', false]]);
    await until(async () => mac.messages.some((m) => m.kind === 'revealReceived'), 'the reveal request');
    assert.deepEqual(mac.messages.filter((m) => m.kind === 'revealReceived').map((m) => m.values), [{name: 'b.txt'}]);
    const refused = await fetch(agent.url + 'api/send', {method: 'POST', headers: {'X-TQ-Name': 'x'}, body: 'x'});
    assert.equal(refused.status, 403);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
