// Wiring of the static controls and the start of the page.

// A control of the markup that runs one action: busy meanwhile, then a status refresh.
function wire(node, action) {
  node.addEventListener('click', async (ev) => {
    ev.preventDefault();
    if (isBusy(node) || node.disabled) return;
    setBusy(node, true);
    try {
      await action();
    } catch (e) { /* the status shows the result */ }
    try {
      await refresh();
    } catch (e) { /* the poll shows its own failure */ }
    setBusy(node, false);
    keepFocusNear(node);
  });
}

// A settings switch: marked busy while its route runs ("Saving…" under it),
// then the refusal, if any, stays in its line until the next change. It keeps
// the keyboard focus throughout, so it is never disabled meanwhile.
function onSwitch(input, route, body, msgNode) {
  input.addEventListener('change', async () => {
    if (input.getAttribute('aria-busy') === 'true') {
      input.checked = !input.checked;
      return;
    }
    input.setAttribute('aria-busy', 'true');
    setMsg(msgNode, 'Saving…', '');
    let failure = '';
    try {
      const r = await api(route, body(input.checked));
      if (!r.ok) failure = plainMsg(r.msg) || 'Couldn’t change this setting.';
    } catch (e) {
      failure = errText(e);
    }
    input.removeAttribute('aria-busy');
    setMsg(msgNode, failure, failure ? 'bad' : '');
    refresh();
  });
}

async function joinWithCode() {
  const b = $('btnJoin');
  if (isBusy(b)) return;
  setBusy(b, true);
  answer($('pairErr'), '', '');
  try {
    const r = await api('/api/pair/join', {code: $('joinCode').value, addr: $('joinAddr').value});
    if (!r.ok) answer($('pairErr'), str(r.msg) || 'Couldn’t pair with this code.', 'bad');
  } catch (e) {
    answer($('pairErr'), errText(e), 'bad');
  }
  setBusy(b, false);
  refresh();
}

async function runSetup() {
  const b = $('btnSetup');
  if (isBusy(b)) return;
  setBusy(b, true);
  S.setupBusy = true;
  setMsg($('setupMsg'), 'Waiting for administrator permission', '');
  let r = null;
  try {
    r = await api('/api/setup');
  } catch (e) {
    r = {ok: false, msg: errText(e)};
  }
  setMsg($('setupMsg'), plainMsg(r.msg), r.ok ? '' : 'bad');
  S.setupBusy = false;
  setBusy(b, false);
  refresh();
}

async function savePassword(ev) {
  ev.preventDefault();
  const b = $('btnPass');
  if (isBusy(b)) return;
  setBusy(b, true);
  try {
    const r = await api('/api/password', {user: $('loginUser').value, password: $('loginPass').value});
    answer($('passMsg'), str(r.msg) || (r.ok ? 'Saved.' : 'Couldn’t save the sign-in details.'), r.ok ? 'ok' : 'bad');
    if (r.ok) {
      $('loginPass').value = '';
      S.passTouched = false;
    }
  } catch (e) {
    answer($('passMsg'), errText(e), 'bad');
  }
  setBusy(b, false);
  refresh();
}

function wireControls() {
  for (const b of document.querySelectorAll('.nav-item[data-tab]')) {
    b.addEventListener('click', () => selectPage(b.dataset.tab));
  }
  // The compact navigation shows icons only; there the pointer gets the name.
  const compact = window.matchMedia('(max-width: 760px)');
  const nameTips = () => {
    for (const b of document.querySelectorAll('.nav-item[data-tab]')) setTitle(b, compact.matches ? b.textContent.trim() : '');
    setTitle($('updateButton'), compact.matches ? 'Check for updates' : '');
  };
  nameTips();
  compact.addEventListener('change', nameTips);
  // Arrows, Home and End move along the navigation (both of its groups);
  // Enter or Space opens the view.
  document.querySelector('.sidebar').addEventListener('keydown', (ev) => {
    const at = ev.target.closest('.nav-item[data-tab]');
    if (!at || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const items = [...document.querySelectorAll('.nav-item[data-tab]')].filter((b) => b.getClientRects().length > 0);
    const i = items.indexOf(at);
    const to = {ArrowDown: i + 1, ArrowRight: i + 1, ArrowUp: i - 1, ArrowLeft: i - 1, Home: 0, End: items.length - 1}[ev.key];
    if (to === undefined || i < 0) return;
    ev.preventDefault();
    const next = items[(to + items.length) % items.length];
    for (const b of items) b.tabIndex = b === next ? 0 : -1;
    next.focus();
  });
  // Focus that leaves the navigation puts its one stop back on the current view.
  document.querySelector('.sidebar').addEventListener('focusout', (ev) => {
    if (ev.relatedTarget && ev.relatedTarget.closest && ev.relatedTarget.closest('.nav')) return;
    setNavStop();
  });
  // Settings intros carry the icon of their navigation button.
  for (const slot of document.querySelectorAll('[data-icon-of]')) {
    const icon = document.querySelector('.nav-item[data-tab="' + slot.dataset.iconOf + '"] .ico');
    if (icon) slot.append(icon.cloneNode(true));
  }

  $('openPeerApps').addEventListener('click', () => selectPage(isPaired(S.last) ? 'apps' : 'pair'));
  $('appsEmptyPair').addEventListener('click', () => selectPage('pair'));
  wire($('openReceived'), () => revealAnswer('', $('receivedMsg')));
  wire($('openReceived2'), () => revealAnswer('', $('openReceived2Msg')));
  wireSendZone();

  // Disks.
  $('btnSetup').addEventListener('click', runSetup);
  wire($('btnUnsetup'), async () => {
    if (window.confirm('Remove disk sharing from this computer?')) await api('/api/unsetup');
  });
  $('passForm').addEventListener('submit', savePassword);
  $('loginUser').addEventListener('input', () => {
    S.passTouched = true;
  });

  // Pairing.
  wire($('btnPairStart'), () => api('/api/pair/start'));
  wire($('btnPairCancel'), () => api('/api/pair/cancel'));
  const code = $('joinCode');
  code.addEventListener('input', () => {
    const shaped = shapeCode(code.value);
    if (code.value !== shaped) code.value = shaped;
  });
  code.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      joinWithCode();
    }
  });
  $('btnJoin').addEventListener('click', joinWithCode);
  $('btnPairDone').addEventListener('click', () => {
    S.justPaired = false;
    show($('btnPairDone'), false);
    selectPage('home');
  });
  wire($('btnUnpair'), async () => {
    if (!window.confirm('Unpair? Connected disks will be disconnected.')) return;
    await api('/api/unpair');
    S.passTouched = false;
  });
  $('macCmd').addEventListener('click', () => {
    const range = document.createRange();
    range.selectNodeContents($('macCmd'));
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  });

  // Apps.
  $('macAppSearch').addEventListener('focus', loadMacAll);
  $('macAppSearch').addEventListener('input', drawMacSearch);
  $('loadMacWindows').addEventListener('click', loadMacWindows);

  // Task Manager.
  for (const b of document.querySelectorAll('#tmTabs [data-tm]')) {
    b.addEventListener('click', () => selectTmTab(b.dataset.tm));
  }
  $('processSearch').addEventListener('input', () => drawProcs(true));
  $('serviceSearch').addEventListener('input', drawServices);
  // The other computer's answer carries nothing to show: the sentence is the page's own.
  wire($('openServices'), async () => {
    answer($('servicesMsg'), 'Opening Services…', 'wait');
    try {
      const r = await api('/api/task/services/open');
      if (r.ok) answer($('servicesMsg'), 'Services is opening on the ' + peerRole(S.last) + '.', 'ok');
      else answer($('servicesMsg'), plainMsg(r.msg) || 'Couldn’t open Services.', 'bad');
    } catch (e) {
      answer($('servicesMsg'), errText(e), 'bad');
    }
  });
  for (const b of document.querySelectorAll('[data-audio]')) {
    b.addEventListener('click', () => speakerAction(b.dataset.audio));
  }
  $('refreshResources').addEventListener('click', tmLoad);
  wirePerfKeys();
  speakerUnavailable();

  // Terminal and Doctor.
  $('termRestart').addEventListener('click', () => openTerminal(true));
  $('doctorRun').addEventListener('click', runDoctor);

  // Settings.
  onSwitch($('clipSync'), '/api/remote/settings', (on) => ({clip: on ? '1' : '0'}), $('clipSyncMsg'));
  $('deviceName').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      saveDeviceName();
    }
  });
  $('deviceNameSave').addEventListener('click', saveDeviceName);
  onSwitch($('autostart'), '/api/autostart', (on) => ({on: on ? '1' : '0'}), $('autostartMsg'));
  onSwitch($('pauseWhileGaming'), '/api/gamemode', (on) => ({on: on ? '1' : '0'}), $('gameModeMsg'));
  // In the compact rail the sidebar has no room for the answer: the check
  // runs from General, where the Updates row shows it.
  $('updateButton').addEventListener('click', () => {
    if (compact.matches) selectPage('s-general');
    checkUpdates();
  });
  $('updateButton2').addEventListener('click', checkUpdates);
  $('btnQuit').addEventListener('click', quitApp);
  $('btnUninstall').addEventListener('click', uninstallApp);
  $('accountSignIn').addEventListener('click', openAuth);
  $('accountSignOut').addEventListener('click', signOut);

  // Sign-in sheet.
  $('authForm').addEventListener('submit', submitAuth);
  $('authToggle').addEventListener('click', () => setAuthMode(auth.mode === 'login' ? 'register' : 'login'));
  $('authForgot').addEventListener('click', () => setAuthMode('reset'));
  $('authCancel').addEventListener('click', closeAuth);
  // Esc answers the topmost sheet: the first-run sheet as its "Not now" (or
  // "Continue" on its last step), the sign-in sheet by closing.
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    const first = document.getElementById('firstRun');
    if (first) {
      if (first.escape) first.escape();
      return;
    }
    closeAuth();
  });

  // Switches turn with Enter as well as Space, as Windows' own do.
  document.addEventListener('keydown', (ev) => {
    const t = ev.target;
    if (ev.key === 'Enter' && t instanceof HTMLInputElement && t.getAttribute('role') === 'switch' && !t.disabled) {
      ev.preventDefault();
      t.click();
    }
  });

  // Task Manager's tabs: one Tab stop, arrows and Home/End move between them.
  const tabs = [...document.querySelectorAll('#tmTabs [role="tab"]')];
  tabs.forEach((b, i) => {
    b.addEventListener('keydown', (ev) => {
      const to = {ArrowRight: i + 1, ArrowDown: i + 1, ArrowLeft: i - 1, ArrowUp: i - 1, Home: 0, End: tabs.length - 1}[ev.key];
      if (to === undefined) return;
      ev.preventDefault();
      const next = tabs[(to + tabs.length) % tabs.length];
      selectTmTab(next.dataset.tm);
      next.focus();
    });
  });
}

function start() {
  wireControls();
  drawRepairList(null);
  api('/api/update/peek').then(() => refresh()).catch(() => {});
  selectPage('home');
  refresh();
  setInterval(refresh, 2000);
  setInterval(() => {
    if (S.currentPage === 'devices') tmLoad();
  }, 2000);
  setTimeout(() => {
    overviewLoad();
    setInterval(overviewLoad, 6000);
  }, 1500);
  setInterval(drawAudioBridge, 5000);
}

start();
