// The status poll, the states derived from it and the drawing of the status
// card and the connection row.

const S = {
  last: null,
  currentPage: 'home',
  shownPage: 'home',
  openedFrom: '',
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

// An Unattended-access answer, shown beside the button that asked in each
// view that has one: a success for 8 s, a failure until the next answer.
const FLASH_LINES = ['uaHomeMsg', 'remoteMsg', 'uaMsg'];
function setFlash(text, ok) {
  text = str(text);
  S.flash = {text, ok: !!ok, until: ok ? Date.now() + ANSWER_MS : Infinity};
  for (const id of FLASH_LINES) answer($(id), text, ok ? 'ok' : 'bad');
}
function currentFlash() {
  return S.flash && S.flash.text && Date.now() < S.flash.until ? S.flash : null;
}

// The primary Unattended-access button; the reply's message becomes the flash.
function uaButton(label, cls) {
  return btn(label, cls, async () => {
    const r = await api('/api/remote/admin', {on: '1'});
    setFlash(plainMsg(r.msg) || (r.ok ? '' : 'Couldn’t turn on Unattended access.'), r.ok);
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
  drawMacRoleSections(d);
}

// The sections of the Mac app's own page (its peer is a PC): kept in the
// document and shown only under their conditions, which never hold on this
// agent, whose peer is a Mac and whose status never offers a viewer.
function drawMacRoleSections(d) {
  const paired = isPaired(d);
  const online = isOnline(d);
  const peerWin = paired && str(d.peerOS) === 'windows';
  const viewer = isViewer(d);
  show($('quickSection'), peerWin);
  // A peer that is not a Mac is a PC.
  const peerPC = str(d.peerOS) === 'windows';
  show($('controlSection'), online && isTwoWay(d) && peerPC);
  show($('noticeSection'), online && peerPC);
  show($('winApps'), online && viewer && !!remoteOf(d).peerNative);
  show($('macSharing'), peerWin && viewer);
  show($('remoteOpts'), viewer);
  show($('remoteOptsNone'), !viewer);
  show($('deskDockRow'), str(d.device && d.device.os) === 'darwin');
}

// ---- views ----

// The navigation is one Tab stop, and always one that can be reached: the
// current view's button when it is shown (Terminal's is not, on this PC),
// else the button of the view that opened it, else the first.
function setNavStop() {
  const items = [...document.querySelectorAll('.nav-item[data-tab]')];
  const shown = items.filter((b) => b.getClientRects().length > 0);
  const stop = shown.find((b) => b.dataset.tab === S.currentPage) || shown.find((b) => b.dataset.tab === S.openedFrom) || shown[0];
  for (const b of items) b.tabIndex = b === stop ? 0 : -1;
}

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
    S.openedFrom = S.shownPage;
    S.shownPage = key;
    playOnce($('pageTitle'), 'title-enter');
    // A control that opened this view from inside the last one is hidden
    // now: the view's title takes focus instead of the page's body.
    const a = document.activeElement;
    if (a && a !== document.body && a.closest('main') && a.getClientRects().length === 0) $('pageTitle').focus({preventScroll: true});
  }
  for (const b of document.querySelectorAll('.nav-item[data-tab]')) {
    if (b.dataset.tab === key) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  }
  setNavStop();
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
  // The answer to "Turn on" (or "Update", "Repair") shows where it was
  // pressed; setFlash writes it.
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
