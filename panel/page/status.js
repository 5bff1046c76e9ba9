// The status poll, the states derived from it and the drawing of the status
// card, the connection row, Disks, Pairing and the remote section.

const S = {
  last: null,
  currentPage: 'home',
  shownPage: 'home',
  initialPage: true,
  passTouched: false,
  justPaired: false,
  stepsDone: null,
  flash: null,
  lastSeenVersion: '',
  buildSeen: 0,
  updateOfferShown: '',
  firstSetupAsked: false,
  pollSeq: 0,
  drawnSeq: 0,
  pairState: '',
  setupBusy: false,
  updateLater: '',
  stopped: false,
};

const TITLES = {
  home: 'Overview',
  apps: 'Apps',
  files: 'Disks',
  devices: 'Task Manager',
  terminal: 'Terminal',
  doctor: 'Doctor',
  pair: 'Pairing',
  's-display': 'Display',
  's-files': 'Clipboard and files',
  's-power': 'Power',
  's-security': 'Security',
  's-general': 'General',
};

// ---- derived states ----

const isPaired = (d) => !!(d && d.paired);
const isOnline = (d) => isPaired(d) && d.mode !== 'offline';
const isTwoWay = (d) => !!d && !d.oneWay;
const peerIsMac = (d) => !!d && d.peerOS === 'darwin';
const peerLabel = (d, fallback) => (isPaired(d) && str(d.peerName)) || fallback;
// The other machine by its role: on this agent it is the Mac.
const peerRole = (d) => (d && d.peerOS === 'windows' ? 'PC' : 'Mac');
const macReady = (d) => isOnline(d) && isTwoWay(d) && peerIsMac(d);
const remoteOf = (d) => (d && d.remote && typeof d.remote === 'object' ? d.remote : {});
const isViewer = (d) => !!remoteOf(d).canInstall;

const UA = {
  off: {
    pill: 'Off',
    kind: '',
    text: 'Not turned on. The Mac can’t open the Windows sign-in screen or answer administrator prompts.',
    button: 'Turn on',
  },
  stale: {
    pill: 'Needs update',
    kind: 'warn',
    text: 'It was installed by an older version of Kelvara. Update it to keep it working.',
    button: 'Update',
  },
  down: {
    pill: 'Installed but not running',
    kind: 'bad',
    text: 'It is installed but not answering. Repair it, or restart the PC.',
    button: 'Repair',
  },
  on: {
    pill: 'On',
    kind: 'ok',
    text: 'This PC can be used from the Mac before anyone signs in, on the lock screen and at administrator prompts.',
    button: '',
  },
};

function uaKey(d) {
  const r = remoteOf(d);
  if (!r.adminInput) return 'off';
  if (r.hostStale) return 'stale';
  if (!r.hostUp) return 'down';
  return 'on';
}

const pairingState = (d) => (isPaired(d) ? 'paired' : str(d && d.pairCode) !== '' ? 'code' : 'idle');

function setFlash(text, ok) {
  S.flash = {text: str(text), ok: !!ok, until: Date.now() + 8000};
}
function currentFlash() {
  return S.flash && Date.now() < S.flash.until ? S.flash : null;
}

// The primary Unattended-access button; the reply's message becomes the flash.
function uaButton(label, cls) {
  return btn(label, cls, async () => {
    const r = await api('/api/remote/admin', {on: '1'});
    setFlash(r.msg, r.ok);
  }, {busy: 'Waiting for approval…', onError: (e) => setFlash(errText(e), false)});
}

function uaLaterDismissed() {
  try {
    return window.localStorage.getItem('kv.uaLater') === '1';
  } catch (e) {
    return false;
  }
}
function uaLaterStore() {
  try {
    window.localStorage.setItem('kv.uaLater', '1');
  } catch (e) { /* counts as not dismissed next time */ }
}

// ---- the poll ----

async function fetchStatus() {
  const resp = await fetch('/api/status', {cache: 'no-store'});
  return readJSON(resp);
}

// Polls overlap freely; each is numbered and an answer older than one already
// drawn is dropped, so a slow reply never paints over a newer state.
async function refresh() {
  if (S.stopped) return;
  const seq = ++S.pollSeq;
  let doc;
  try {
    doc = await fetchStatus();
  } catch (e) {
    if (seq < S.drawnSeq || S.stopped) return;
    S.drawnSeq = seq;
    showNotRunning();
    return;
  }
  if (seq < S.drawnSeq || S.stopped) return;
  S.drawnSeq = seq;
  render(doc);
}

function showNotRunning() {
  setDot($('dot'), 'bad');
  setText($('stateTitle'), 'Kelvara isn’t running');
  setText($('stateSub'), 'Open the app again.');
}

function render(d) {
  if (S.stopped) return;
  if (d.firstSetup && !S.firstSetupAsked) {
    S.firstSetupAsked = true;
    setTimeout(openFirstRun, 600);
  }
  drawUpdateOffer(str(d.updateAvailable));

  const build = num(d.build);
  if (build !== 0 && S.buildSeen !== 0 && build !== S.buildSeen) {
    S.stopped = true;
    location.reload();
    return;
  }
  if (build !== 0) S.buildSeen = build;

  drawGeneral(d);

  const wasPaired = isPaired(S.last);
  const first = S.last === null;
  S.last = d;
  if (S.initialPage) {
    S.initialPage = false;
    if (!isPaired(d)) selectPage('pair');
  }

  const version = str(d.version);
  if (S.lastSeenVersion !== '' && version !== '' && version !== S.lastSeenVersion) {
    S.stopped = true;
    location.reload();
    return;
  }
  if (version !== '') S.lastSeenVersion = version;

  const os = osName(str(d.device && d.device.os));
  setText($('devline'), os + (version ? ' · ' + version : ''));

  drawStatusCard(d);
  drawMounts(d);

  show($('appsEmpty'), !isPaired(d));
  if (S.currentPage === 'apps') drawRemote(d);
  if (S.currentPage === 's-power' || S.currentPage === 's-security') drawRemote(d);

  const macOk = macReady(d);
  show($('macApps'), macOk);
  show($('macWindows'), macOk);
  if (!macOk) clearMacWindows();
  if (S.currentPage === 'apps' && macOk) drawMacDock();

  drawSharing(d);
  drawPairing(d, first, wasPaired);
  drawSetupSteps(d);
  drawPass(d);
  drawTailscale(d);
  drawMacInstall(d);
  drawSwitches(d);
  drawOverviewSections(d);
}

// ---- views ----

function selectPage(key) {
  if (!TITLES[key]) key = 'home';
  S.currentPage = key;
  setText($('pageTitle'), TITLES[key]);
  const changed = key !== S.shownPage;
  let i = 0;
  for (const node of document.querySelectorAll('main [data-page]')) {
    const on = node.dataset.page === key;
    setClass(node, 'page-off', !on);
    if (on && changed && !node.hidden) {
      node.style.setProperty('--i', String(Math.min(i, 5)));
      playOnce(node, 'enter');
      i++;
    }
  }
  if (changed) {
    S.shownPage = key;
    playOnce($('pageTitle'), 'title-enter');
  }
  for (const b of document.querySelectorAll('.nav-item[data-tab]')) {
    if (b.dataset.tab === key) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  }
  if (key === 'devices') tmLoad();
  else if (key === 'doctor') runDoctor();
  else if (key === 'terminal') openTerminal(false);
  else if (key === 'apps') {
    if (S.last) {
      drawRemote(S.last);
      if (macReady(S.last)) {
        loadMacDock(false);
        loadMacWindows();
      }
    }
  } else if (key === 's-power' || key === 's-security') {
    if (S.last) drawRemote(S.last);
  } else if (key === 'home') {
    overviewLoad();
  }
}

// ---- Overview: status card and connection row ----

function drawStatusCard(d) {
  const paired = isPaired(d);
  const online = isOnline(d);
  const name = peerLabel(d, '');
  setText($('bridgeHere'), str(d.device && d.device.name));
  setText($('bridgeThere'), paired ? name : 'Not paired');
  const bridge = $('bridge');
  const want = online ? 'true' : 'false';
  if (bridge.dataset.online !== want) bridge.dataset.online = want;

  const open = $('openPeerApps');
  setText(open, paired ? 'Choose apps' : 'Pair a computer');
  const dis = paired && !online;
  if (open.disabled !== dis) open.disabled = dis;

  let dot = '';
  let title = 'Not paired';
  let line = 'Connect the two computers in Pairing.';
  if (paired) {
    if (d.mode === 'lan') {
      dot = 'ok';
      title = name + ' connected';
      line = 'Connected directly over the local network.';
    } else if (d.mode === 'tailscale') {
      dot = 'ok';
      title = name + ' connected';
      line = 'Connected over Tailscale.';
    } else {
      dot = 'warn';
      title = name + ' offline';
      line = 'Disks connect on their own once it’s reachable.';
    }
    if (d.oneWay && online) line += ' · one-way (this computer’s outgoing checks are blocked, but disks still work)';
    if (d.needPassword) {
      dot = 'bad';
      line = 'User name or password was not accepted. Fix it in Disks, under sign-in details.';
    }
  }
  setDot($('dot'), dot);
  setText($('stateTitle'), title);
  setText($('stateSub'), line);
  setTitle($('stateSub'), str(d.probeErr));

  drawUAReminder(d);
}

function drawUAReminder(d) {
  const key = uaKey(d);
  const on = !isViewer(d) && isPaired(d) && key !== 'on' && !(key === 'off' && uaLaterDismissed());
  show($('uaHome'), on);
  if (!on) return;
  const titles = {
    off: 'Finish setup: turn on Unattended access',
    stale: 'Unattended access needs an update',
    down: 'Unattended access isn’t running',
  };
  setText($('uaHomeTitle'), titles[key]);
  const text = key === 'off'
    ? 'Lets ' + peerLabel(d, 'the Mac') + ' open the Windows sign-in screen, and starts Kelvara before anyone signs in. Windows asks for administrator approval once.'
    : UA[key].text;
  setText($('uaHomeText'), text);
  rebuild($('uaHomeActions'), [key], (box) => {
    box.append(uaButton(UA[key].button, 'primary small'));
    if (key === 'off') {
      const later = el('button', 'ghost small', 'Not now', {type: 'button'});
      later.addEventListener('click', () => {
        uaLaterStore();
        show($('uaHome'), false);
      });
      box.append(later);
    }
  });
}

// ---- Disks ----

function drawMounts(d) {
  const mounts = asList(d.mounts);
  const paired = isPaired(d);
  const online = isOnline(d);
  const rows = mounts.map((m) => [str(m.label), str(m.share), str(m.target), !!m.mounted, str(m.err)]);
  rebuild($('mounts'), {rows, paired, online, empty: online && mounts.length === 0, name: peerLabel(d, ''), auto: !!d.autoMount}, (box) => {
    if (mounts.length === 0 && !online) {
      const it = el('div', 'item');
      it.append(el('div', 'row-sub', !paired
        ? 'No disks yet. Pair with the other computer to use the disks it shares.'
        : peerLabel(d, 'The other computer') + ' is offline. Its shared disks connect when it can be reached.'));
      box.append(it);
      return;
    }
    if (online && mounts.length === 0) {
      const it = el('div', 'item');
      it.append(el('div', 'row-sub', peerLabel(d, 'The other computer') + ' isn’t sharing any disks yet. Turn on disk sharing in Disks on that computer.'));
      box.append(it);
      return;
    }
    for (const m of mounts) {
      const it = el('div', 'item');
      const text = el('div', 'row-text');
      text.append(el('div', 'row-title', str(m.label) + '  (' + str(m.share) + ')'));
      if (m.err) text.append(el('div', 'row-sub bad-text', str(m.err)));
      else if (!m.mounted) text.append(el('div', 'row-sub', d.autoMount ? 'Connecting' : 'Disconnected'));
      it.append(text);
      it.append(m.mounted && m.target ? el('span', 'item-right ok-text', str(m.target)) : el('span', 'item-right', 'not connected'));
      box.append(it);
    }
  });
  rebuild($('mountActions'), {paired, n: mounts.length, auto: !!d.autoMount}, (box) => {
    if (!paired || mounts.length === 0) return;
    box.append(d.autoMount
      ? btn('Disconnect disks', 'ghost', () => api('/api/unmount'))
      : btn('Connect disks', 'primary', () => api('/api/mount')));
  });
}

function drawSharing(d) {
  const setup = d.setup && typeof d.setup === 'object' ? d.setup : {};
  const shares = asList(setup.shares);
  const has = shares.length > 0;
  setText($('setupText'), has
    ? 'Shared disks. Accessible only from the local network and over Tailscale, with your account password.'
    : 'Shares this computer’s disks with the other computer. Requires administrator permission. No port is opened to the internet.');
  rebuild($('setupShares'), shares.map((s) => [str(s.label), str(s.name)]), (box) => {
    for (const s of shares) {
      const it = el('div', 'item');
      const t = el('div', 'row-text');
      t.append(el('div', 'row-title', str(s.label) || str(s.name)));
      t.append(el('div', 'row-sub', str(s.name)));
      it.append(t);
      box.append(it);
    }
  });
  setText($('setupHint'), str(setup.hint));
  show($('setupHint'), str(setup.hint) !== '');
  if (!S.setupBusy) {
    const msg = str(setup.msg);
    setMsg($('setupMsg'), msg, msg.startsWith('Error: ') ? 'bad' : '');
  }
  const b = $('btnSetup');
  if (!S.setupBusy) setText(b, has ? 'Set up again' : 'Turn on sharing');
  const cls = has ? 'ghost' : 'primary';
  if (b.className !== cls) b.className = cls;
  show($('btnUnsetup'), has);
}

function drawPass(d) {
  const paired = isPaired(d);
  show($('passSection'), paired);
  if (!paired) return;
  const name = peerLabel(d, 'Other computer');
  setText($('passTitle'), name + ' sign-in details');
  const auto = !!d.autoCred;
  show($('passForm'), !auto);
  let text;
  if (auto) text = 'No password needed. ' + name + ' sent its sharing account, encrypted.';
  else if (d.peerOS === 'windows') text = 'You don’t need to enter a password. Open Kelvara on Windows, go to Disks and click "Set up again", and the sharing account arrives here on its own. You can also enter your Windows account’s user name and password (not the PIN) manually.';
  else text = 'The short user name and password of the account you use on the Mac. The password is stored only on this computer, encrypted.';
  setText($('passText'), text);
  if (!S.passTouched) setValue($('loginUser'), str(d.loginUser));
  const ph = d.hasPassword ? 'Saved (type to change)' : '';
  const pass = $('loginPass');
  if (pass.placeholder !== ph) pass.placeholder = ph;
}

// ---- Pairing ----

function drawPairing(d, first, wasPaired) {
  const state = pairingState(d);
  const hero = $('pairHero');
  if (hero.dataset.state !== state) hero.dataset.state = state;
  setClass(hero, 'mac-here', str(d.device && d.device.os) === 'darwin');
  const seen = asList(d.seen).map(str);

  setText($('pairHereName'), str(d.device && d.device.name) || 'This computer');
  let there = 'Other computer';
  if (state === 'paired') there = peerLabel(d, 'Other computer');
  else if (state === 'code') there = 'Waiting for code';
  else if (seen.length === 1) there = seen[0];
  setText($('pairThereName'), there);

  if (!first && !wasPaired && state === 'paired') {
    S.justPaired = true;
    playOnce(hero, 'success', 1600);
  }
  if (state !== 'paired' && wasPaired) S.justPaired = false;

  show($('pairPaired'), state === 'paired');
  show($('pairCodeBox'), state === 'code');
  show($('pairIdle'), state === 'idle');
  if (!first && S.pairState !== state) {
    const block = state === 'paired' ? $('pairPaired') : state === 'code' ? $('pairCodeBox') : $('pairIdle');
    playOnce(block, 'block-enter');
  }
  S.pairState = state;

  if (state === 'paired') {
    const name = peerLabel(d, 'the other computer');
    setText($('pairedText'), S.justPaired
      ? 'Paired with ' + name + '. The two computers are connected.'
      : 'Paired with ' + name + ' (' + osName(str(d.peerOS)) + ').');
    show($('btnPairDone'), S.justPaired);
  } else if (state === 'code') {
    const code = str(d.pairCode);
    rebuild($('pairCode'), code, (box) => {
      [...code].forEach((ch, i) => {
        const s = el('span', '', ch);
        s.style.setProperty('--i', String(i));
        box.append(s);
      });
    });
    const mins = Math.ceil(Math.max(0, num(d.pairSecs)) / 60);
    setText($('pairSecs'), 'This code works for ' + mins + ' more ' + (mins === 1 ? 'minute' : 'minutes') + '. It is waiting for the other computer.');
  }
  setText($('seen'), seen.length ? 'Found on this network: ' + seen.join(', ') : '');
}

// Letters made capitals, all but A-Z and 0-9 dropped, at most 8, a dash after the fourth.
function shapeCode(value) {
  const v = str(value).toUpperCase().replace(/[^A-Z0-9]/g, '').slice(0, 8);
  return v.length > 4 ? v.slice(0, 4) + '-' + v.slice(4) : v;
}

function drawSetupSteps(d) {
  const key = uaKey(d);
  const paired = isPaired(d);
  const name = peerLabel(d, '');
  let pairText = 'Create a code above, or type the code from the other computer.';
  if (paired) pairText = 'Paired with ' + name + '.';
  else if (pairingState(d) === 'code') pairText = 'Waiting for the code to be typed on the other computer.';
  const steps = [{title: 'Pair the two computers', done: paired, text: pairText, control: ''}];
  if (isViewer(d)) {
    steps.push({
      title: 'Unattended access',
      done: false,
      optional: true,
      text: 'Optional. Turn it on in Kelvara on ' + (name || 'the PC') + ', under Security. It lets this Mac open the Windows sign-in screen.',
      control: '',
    });
  } else {
    steps.push({
      title: 'Turn on Unattended access',
      done: paired && key === 'on',
      text: !paired ? 'Pair the two computers first.' : key === 'off' ? 'Lets the Mac open the Windows sign-in screen, and starts Kelvara before anyone signs in. Windows asks for administrator approval once.' : UA[key].text,
      control: !paired ? '' : key === 'on' ? 'manage' : key,
    });
  }
  const done = steps.map((s) => s.done);
  const before = S.stepsDone;
  rebuild($('setupList'), steps, (box) => {
    steps.forEach((s, i) => {
      const li = el('li', 'step' + (s.done ? ' done' : ''));
      li.append(el('span', 'step-mark', s.done ? '✓' : String(i + 1), {'aria-hidden': 'true'}));
      const t = el('div', 'row-text');
      const title = el('div', 'row-title', s.title);
      title.append(el('span', 'sr-only', s.done ? ' (done)' : s.optional ? ' (optional)' : ' (to do)'));
      t.append(title, el('div', 'row-sub', s.text));
      li.append(t);
      if (s.control === 'manage') {
        const m = el('button', 'ghost small', 'Manage', {type: 'button'});
        m.addEventListener('click', () => selectPage('s-security'));
        li.append(m);
      } else if (s.control) {
        li.append(uaButton(UA[s.control].button, 'primary small'));
      }
      if (before && s.done && !before[i]) playOnce(li, 'just-done', 700);
      box.append(li);
    });
  });
  S.stepsDone = done;
}

function drawTailscale(d) {
  const ts = d.tailscale && typeof d.tailscale === 'object' ? d.tailscale : {};
  let text;
  if (!ts.installed) {
    text = 'Nothing extra is needed on the same network. To connect from anywhere else, install the free Tailscale on both computers (tailscale.com/download) and sign in with the same account. Kelvara finds it on its own.';
  } else if (ts.running) {
    text = 'Tailscale is running (' + str(ts.ip) + '). When the two computers aren’t on the same network, they connect through it.';
  } else {
    text = 'Tailscale is installed but not connected. Sign in to Tailscale for remote access.';
  }
  setText($('tsText'), text);
}

function drawMacInstall(d) {
  const cmd = str(d.macInstall);
  show($('macSection'), cmd !== '');
  setText($('macCmd'), cmd);
}

// ---- the remote section, Power and Security (host side) ----

function drawRemote(d) {
  const r = remoteOf(d);
  const paired = isPaired(d);
  const name = peerLabel(d, 'the Mac');
  const key = uaKey(d);

  show($('remoteSection'), paired);
  const row = $('remoteState');
  let kind = 'ok';
  let title = 'Connected to ' + name;
  let line = 'This PC is ready. ' + name + ' can show its apps and desktop.';
  if (!r.nativeHost && !r.hostReady) {
    kind = 'warn';
    title = 'This PC can’t be shown yet';
    line = 'Install ffmpeg so other computers can connect to this one.';
  } else if (!isOnline(d)) {
    kind = 'warn';
    title = name + ' is offline';
    line = 'This PC is ready and connects as soon as ' + name + ' can be reached.';
  }
  setDot(row.querySelector('.dot'), kind);
  setText(row.querySelector('.state-title'), title);
  setText(row.querySelector('.state-sub'), line);

  rebuild($('remoteMain'), [key, paired], (box) => {
    const item = el('div', 'row');
    const t = el('div', 'row-text');
    t.append(el('div', 'row-title', 'Unattended access'), el('div', 'row-sub', UA[key].text));
    item.append(t, el('span', 'pill ' + UA[key].kind, UA[key].pill));
    if (key === 'on') {
      const m = el('button', 'ghost small', 'Manage', {type: 'button'});
      m.addEventListener('click', () => selectPage('s-security'));
      item.append(m);
    } else {
      item.append(uaButton(UA[key].button, 'primary small'));
    }
    box.append(item);
  });

  const flash = currentFlash();
  if (flash) {
    setMsg($('remoteMsg'), flash.text, flash.ok ? 'ok' : 'bad');
    setMsg($('uaMsg'), flash.text, flash.ok ? 'ok' : 'bad');
  } else {
    setMsg($('remoteMsg'), str(r.msg), '');
    setMsg($('uaMsg'), '', '');
  }
  setChecked($('clipSync'), !!r.clip);

  // Power: this PC's power controls live in Kelvara on the Mac.
  setText($('powerHero'), 'Sleep, wake and lock for this PC.');
  rebuild($('remotePower'), [paired, name], (box) => {
    box.append(el('div', 'sec-sub', paired
      ? 'Power controls for this PC are in Kelvara on ' + name + ', under Power.'
      : 'Pair this PC with a Mac first. Its power controls are then in Kelvara on the Mac, under Power.'));
  });

  // Security.
  const pill = $('uaPill');
  const promises = document.querySelectorAll('#uaPromises .promise');
  if (!paired) {
    setText($('securityStatus'), 'Pair the two computers first.');
    show(pill, false);
    for (const p of promises) show(p, false);
  } else {
    setText($('securityStatus'), UA[key].text);
    show(pill, true);
    setText(pill, UA[key].pill);
    const pc = 'pill ' + UA[key].kind;
    if (pill.className.trim() !== pc.trim()) pill.className = pc.trim();
    for (const p of promises) {
      show(p, true);
      setText(p, key === 'on' ? 'Active' : 'Off');
      const c = 'pill promise' + (key === 'on' ? ' ok' : '');
      if (p.className !== c) p.className = c;
    }
  }
  rebuild($('securityActions'), [key, paired], (box) => {
    if (!paired) return;
    if (key !== 'on') box.append(uaButton(UA[key].button, 'primary small'));
    if (key === 'on') box.append(uaButton('Reinstall', 'link small'));
    if (key !== 'off') {
      box.append(btn('Turn off', 'link small danger', async () => {
        const r2 = await api('/api/remote/admin', {on: '0'});
        setFlash(r2.msg, r2.ok);
      }, {
        confirm: 'Turn off Unattended access? The Mac will no longer be able to open the Windows sign-in screen or answer administrator prompts.',
        onError: (e) => setFlash(errText(e), false),
      }));
    }
  });
}
