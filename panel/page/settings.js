// Settings views, updates, the Doctor, and the overlays: update offer,
// first-run sheet, busy veil, sign-in sheet.

// ---- General, Clipboard and files ----

function drawGeneral(d) {
  const os = osName(str(d.device && d.device.os));
  setValue($('deviceName'), str(d.device && d.device.name));
  setText($('aboutLine'), 'Kelvara ' + str(d.version) + ' · ' + os);
  // A newer version waiting to be installed is named in the Updates row too;
  // once its install failed the row says so instead.
  const ready = str(d.updateAvailable);
  const failed = updateFailedFor(ready);
  const line = $('updateReady');
  setText(line, !ready ? '' : failed ? 'Kelvara ' + ready + ' could not be installed' : 'Kelvara ' + ready + ' is ready to install');
  setClass(line, 'accent-text', !failed);
  setClass(line, 'bad-text', !!failed);
  show(line, ready !== '');
  setChecked($('autostart'), !!d.autostart);
  setChecked($('pauseWhileGaming'), !!d.pauseWhileGaming);
  const gm = $('gameModeStatus');
  const reason = str(d.gameModeReason);
  const gaming = !!d.gameModeActive && reason !== '';
  setText(gm, gaming ? reason : 'Suspends all overlays and input while a game is running');
  setClass(gm, 'accent-text', gaming);
}

// Switches that show the agent's settings, drawn on every status so each one
// is right whichever view the user opens first.
function drawSwitches(d) {
  setChecked($('clipSync'), !!remoteOf(d).clip);
  const account = str(d.account);
  setText($('accountWho'), account ? 'Signed in as ' + account : 'Not signed in');
  show($('accountSignIn'), account === '');
  show($('accountSignOut'), account !== '');
  const paired = isPaired(d);
  const auto = !!d.autoMount;
  // While the other computer is offline its disks are not connected, whatever
  // the setting: the line says so, as the Disks view does.
  let mountLine = !paired ? 'Pair the two computers first' : auto ? 'Connected to this computer' : 'Currently disconnected';
  if (paired && auto && !isOnline(d)) mountLine = peerLabel(d, 'The other computer') + ' is offline. Its shared disks connect when it can be reached.';
  setText($('mountSettingText'), mountLine);
  rebuild($('mountSettingActions'), [paired, auto], (box) => {
    if (!paired) return;
    box.append(auto
      ? btn('Disconnect', 'ghost small', () => api('/api/unmount'))
      : btn('Connect', 'ghost small', () => api('/api/mount')));
  });
  drawRepairList(d);
}

async function saveDeviceName() {
  const b = $('deviceNameSave');
  if (isBusy(b)) return;
  setBusy(b, true);
  const input = $('deviceName');
  let text = 'Saved';
  let kind = 'ok';
  try {
    const r = await api('/api/device/name', {name: $('deviceName').value});
    if (!r.ok) {
      text = str(r.msg) || 'Failed';
      kind = 'bad';
    }
  } catch (e) {
    text = errText(e);
    kind = 'bad';
  }
  // The answer stands in place of the hint; "Saved" gives the hint back
  // after a few seconds, a refusal stays until the name is saved again.
  answer($('deviceNameMsg'), text, kind, {rest: 'The other computer sees you by this name'});
  setBusy(b, false);
  await refresh();
  // The field keeps the focus it had; it shows the name as saved.
  if (kind === 'ok' && S.last && S.last.device) input.value = str(S.last.device.name);
}

function replacePage(text, more) {
  S.stopped = true;
  const box = el('div', 'gone');
  box.append(el('p', '', text));
  if (more) box.append(more);
  document.body.replaceChildren(box);
  const first = box.querySelector('button');
  if (first) first.focus();
}

// After quitting, the way back: start Kelvara again, and this page comes
// back by itself once it answers.
function quitWayBack() {
  const box = el('div');
  const line = el('p', 'sec-sub', 'To use it again, open Kelvara from the Start menu. This page comes back once it runs.', {role: 'status'});
  const again = el('button', 'ghost small', 'Reload', {type: 'button'});
  again.addEventListener('click', () => location.reload());
  box.append(line, again);
  const watch = setInterval(async () => {
    try {
      const r = await fetch('/api/ping', {cache: 'no-store'});
      if ((await r.text()).trim() === 'tesmora') {
        clearInterval(watch);
        location.reload();
      }
    } catch (e) { /* not back yet */ }
  }, 3000);
  return box;
}

async function quitApp() {
  if (!window.confirm('Quit Kelvara? Connected disks won’t reconnect on their own.')) return;
  try {
    await api('/api/quit');
  } catch (e) { /* the page goes either way */ }
  replacePage('Kelvara has quit.', quitWayBack());
}

async function uninstallApp() {
  if (!window.confirm('Remove Kelvara from this computer? Its settings, shared disks and helper apps are deleted. Files you received stay in Downloads.')) return;
  const b = $('btnUninstall');
  b.disabled = true;
  b.textContent = 'Removing…';
  const veil = showVeil('Removing Kelvara', 'Stopping it, removing shared disks and its files. If Windows asks for permission, choose Yes.');
  let error = '';
  try {
    const r = await api('/api/uninstall');
    if (!r.ok) error = str(r.msg) || 'Could not uninstall';
  } catch (e) {
    error = errText(e) || 'Could not uninstall';
  }
  if (!error) {
    replacePage('Kelvara has been removed from this computer.');
    return;
  }
  closeSheet(veil);
  b.textContent = 'Uninstall';
  b.disabled = false;
  window.alert(error || 'Could not uninstall');
}

// ---- updates ----

// `failed`: the version whose install failed and why, until the next try.
const updateState = {busy: false, failed: null};

function setUpdateButtons(busy) {
  setBusy($('updateButton'), busy);
  setBusy($('updateButton2'), busy);
}

const updateFailedFor = (version) => (version && updateState.failed && updateState.failed.version === version ? updateState.failed : null);

// An install that failed: the offer and General say so, with the reason,
// and no longer that the version is ready.
function updateFailed(version, reason) {
  updateState.failed = version ? {version, reason: str(reason)} : null;
  drawUpdateState();
}
function drawUpdateState() {
  const box = document.getElementById('updateOffer');
  if (box && box.drawState) box.drawState();
  if (S.last) drawGeneral(S.last);
}

async function checkUpdates() {
  if (updateState.busy) return;
  updateState.busy = true;
  setUpdateButtons(true);
  const offered = str(S.last && S.last.updateAvailable);
  if (updateState.failed) updateFailed('', '');
  // The sidebar's line and the Updates row say the same; the row is the one
  // in view when the sidebar is compact.
  const say = (text, kind) => {
    setText($('updateStatus'), text);
    answer($('updateMsg'), text, kind || '');
  };
  say('Checking…', 'wait');
  let r;
  try {
    r = await api('/api/update');
    if (!r.ok) throw new Error(str(r.msg) || 'Failed');
  } catch (e) {
    say(errText(e), 'bad');
    if (offered) updateFailed(offered, errText(e));
    updateState.busy = false;
    setUpdateButtons(false);
    return;
  }
  const version = str(r.msg);
  if (version === '') {
    say('No new version found.');
    updateState.busy = false;
    setUpdateButtons(false);
    return;
  }
  say('Installing ' + version + '. Kelvara will reopen.', 'wait');
  setTimeout(() => {
    if (S.lastSeenVersion === version) return;
    say('The new version hasn’t opened yet. Check again.', 'bad');
    updateState.busy = false;
    setUpdateButtons(false);
  }, 22000);
}

// The offer for a newer version: a solid bar at the top of the content that
// pushes the view down and covers nothing. "Later" holds it back for that
// version while this page lives; a different version offers itself again.
function drawUpdateOffer(version) {
  let box = document.getElementById('updateOffer');
  if (version === '' || version === S.updateLater) {
    if (box) box.remove();
    S.updateOfferShown = '';
    return;
  }
  if (box && S.updateOfferShown === version) return;
  if (box) box.remove();
  S.updateOfferShown = version;
  box = el('div', 'update-offer', null, {id: 'updateOffer', role: 'status'});
  const t = el('div', 'row-text');
  const sub = el('div', 'row-sub', 'Takes a few seconds. Kelvara reopens by itself.');
  // Why the last try failed, beside the button that tried.
  const why = el('div', 'msg', '', {id: 'updateOfferMsg', role: 'alert'});
  const title = el('div', 'row-title', '');
  t.append(title, sub, why);
  const now = el('button', 'primary small', 'Update now', {type: 'button', 'aria-describedby': 'updateOfferMsg'});
  // Ready, or could not be installed with the reason under it.
  box.drawState = () => {
    const failed = updateFailedFor(version);
    setText(title, 'Kelvara ' + version + (failed ? ' could not be installed' : ' is ready'));
    show(sub, !failed);
    if (failed) {
      answer(why, failed.reason, 'bad');
      setBusy(now, false, 'Try again');
    }
  };
  now.addEventListener('click', async () => {
    if (isBusy(now)) return;
    setBusy(now, true, 'Updating…');
    updateFailed('', '');
    answer(why, '', '');
    let r = null;
    let failure = '';
    try {
      r = await api('/api/update');
      if (!r.ok) failure = plainMsg(r.msg) || 'The update didn’t start.';
    } catch (e) {
      failure = errText(e) || 'Kelvara did not answer.';
    }
    if (failure) {
      answer($('updateMsg'), failure, 'bad');
      updateFailed(version, failure);
    } else if (str(r.msg) === '') {
      // Nothing newer after all: give the button back instead of spinning forever.
      setBusy(now, false, 'Update now');
      setText(sub, 'No new version found.');
    }
  });
  const later = el('button', 'ghost small', 'Later', {type: 'button'});
  later.addEventListener('click', () => {
    const hadFocus = box.contains(document.activeElement);
    S.updateLater = version;
    box.remove();
    S.updateOfferShown = '';
    if (hadFocus) $('pageTitle').focus();
  });
  const acts = el('div', 'row-actions');
  acts.append(now, later);
  box.append(t, acts);
  const work = document.querySelector('main.work');
  work.prepend(box);
  box.drawState();
}

// ---- Doctor ----

const FIX_LABELS = {reconnect: 'Reconnect', wake: 'Wake', agent: 'Restart', remount: 'Reconnect', keys: 'Start', pair: 'Pair'};

const doctorState = {answers: keptAnswers()};

// "Check again" reads "Checking…" while the checks run; a failure stays in the
// message line, and a fix's answer is not wiped by the checks that follow it.
async function runDoctor() {
  const b = $('doctorRun');
  if (isBusy(b)) return;
  setBusy(b, true, 'Checking…');
  const list = $('doctorList');
  try {
    const r = await api('/api/doctor');
    if (!r.ok) throw new Error(str(r.msg) || 'Failed');
    const checks = asList(parseMsg(r.msg, []));
    forget(list);
    rebuild(list, checks, (box) => {
      for (const c of checks) {
        if (!c || typeof c !== 'object') continue;
        const it = el('div', 'item', null, {'data-key': str(c.name)});
        const dot = el('span', 'dot ' + (c.ok ? 'ok' : 'bad'));
        const t = el('div', 'row-text');
        t.append(el('div', 'row-title', str(c.name)), el('div', 'row-sub', str(c.detail)));
        it.append(dot, t);
        const fix = str(c.fix);
        box.append(it);
        if (fix) {
          const label = FIX_LABELS[fix] || 'Fix';
          const fb = el('button', 'ghost small', label, {type: 'button'});
          // The fix's answer stands under its row and outlives the checks run after it.
          const line = el('div', 'msg', '', {role: 'status'});
          const key = 'check:' + str(c.name);
          fb.addEventListener('click', () => doctorFix(fix, '', {button: fb, msg: line, key, working: label + '…'}));
          it.append(fb);
          box.append(line);
          doctorState.answers.draw(key, line);
        }
      }
      if (!box.childElementCount) box.append(el('div', 'item row-sub', 'No checks to show.'));
    });
    answer($('doctorMsg'), '', '');
  } catch (e) {
    answer($('doctorMsg'), errText(e), 'bad');
  } finally {
    setBusy(b, false, 'Check again');
    if (S.currentPage === 'doctor') keepFocusNear(b);
  }
}

// One fix: its control shows that it works and its message line gets the
// reply, or a sentence when the reply has none.
async function doctorFix(action, question, where) {
  if (action === 'pair') {
    selectPage('pair');
    return;
  }
  const control = where.button;
  if (isBusy(control)) return;
  if (question && !window.confirm(question)) return;
  const say = (text, kind) => doctorState.answers.say(where.key, where.msg, text, kind);
  setBusy(control, true);
  say(where.working, 'wait');
  try {
    const r = await api('/api/doctor/fix', {action});
    say(plainMsg(r.msg) || (r.ok ? 'Done.' : 'That didn’t work.'), r.ok ? 'ok' : 'bad');
  } catch (e) {
    say(errText(e), 'bad');
  }
  setBusy(control, false);
  keepFocusNear(control);
  setTimeout(() => {
    if (S.currentPage === 'doctor') runDoctor();
  }, action === 'agent' ? 6000 : 2500);
}

// The repair rows; those that act on the other machine name it by its role.
function drawRepairList(d) {
  const role = peerRole(d);
  const paired = isPaired(d);
  rebuild($('doctorActions'), [role, paired], (box) => {
    let rows = [
      ['Refresh connection', 'Try this first', 'reconnect', ''],
      ['PC terminal (PowerShell)', 'Fix it with commands', 'terminal', ''],
      ['Reopen windows', 'If the picture froze', 'windows', ''],
      ['Restart Kelvara on the ' + role, 'If nothing comes through', 'agent', ''],
      ['Wake the ' + role, 'Wake-on-LAN', 'wake', ''],
      ['Restart the ' + role, 'Last resort', 'restart', 'Restart the ' + role + '? Unsaved work may be lost.'],
    ];
    // With nothing paired there is no connection to refresh, no window to
    // reopen and no other machine to restart or wake.
    if (!paired) rows = rows.filter((r) => !['reconnect', 'windows', 'agent', 'wake', 'restart'].includes(r[2]));
    for (const [title, line, action, question] of rows) {
      const row = el('button', 'item' + (action === 'restart' ? ' danger' : ''), null, {type: 'button', 'data-fix': action, 'data-key': action});
      const t = el('div', 'row-text');
      t.append(el('div', 'row-title', title), el('div', 'row-sub', line));
      row.append(t);
      box.append(row);
      if (action === 'terminal') {
        row.addEventListener('click', () => selectPage('terminal'));
        continue;
      }
      // Each repair's answer stands under its own row.
      const answerLine = el('div', 'msg', '', {role: 'status', 'data-answer-for': action});
      const key = 'repair:' + action;
      row.addEventListener('click', () => doctorFix(action, question, {button: row, msg: answerLine, key, working: title + '…'}));
      box.append(answerLine);
      doctorState.answers.draw(key, answerLine);
    }
  });
}

// ---- sheets ----

function sheet(cls, label) {
  const s = el('div', 'sheet ' + cls);
  const card = el('div', 'sheet-card wide-card');
  s.append(card);
  document.body.append(s);
  modalOpen(s, label, null);
  // Focus moves into the sheet once its first control is there.
  setTimeout(() => {
    const first = s.querySelector('button, input');
    if (first && !s.contains(document.activeElement)) first.focus();
  }, 0);
  return {sheet: s, card};
}

function closeSheet(s) {
  s.remove();
  modalClose(s);
}

function showVeil(title, line) {
  const {sheet: s, card} = sheet('veil', title);
  s.setAttribute('aria-busy', 'true');
  const bar = el('span', 'bar moving');
  bar.append(el('span', 'bar-fill'));
  card.append(el('h2', '', title), el('p', 'sec-sub', line), bar);
  return s;
}

// The first-run sheet: welcome, the one approval, and the result.
function openFirstRun() {
  if (document.getElementById('firstRun')) return;
  const {sheet: s, card} = sheet('first-run', 'Set up Kelvara');
  s.id = 'firstRun';
  const dots = el('div', 'fr-dots', null, {'aria-hidden': 'true'});
  for (let i = 0; i < 3; i++) dots.append(el('span'));
  const body = el('div');
  card.append(dots, body);

  // Steps put off with "Not now" are marked skipped, never done.
  const skipped = new Set();
  const step = (n) => {
    [...dots.children].forEach((dot, i) => {
      dot.className = i === n ? 'on' : skipped.has(i) ? 'skipped' : i < n ? 'done' : '';
    });
    body.replaceChildren();
  };

  // Each step hands keyboard focus to its first button.
  const focusStep = () => {
    const first = body.querySelector('button');
    if (first) first.focus();
  };

  const putOff = async (button, from) => {
    button.disabled = true;
    for (let i = from; i < 2; i++) skipped.add(i);
    try {
      await api('/api/setup/later');
    } catch (e) { /* the sheet moves on either way */ }
    result('You can finish setting up later: Turn on sharing in Disks, and Unattended access in the Setup steps under Pairing. Until then your Mac cannot reach this PC.');
  };

  // Esc does what "Not now" does, and on the last step what "Continue" does;
  // while Windows is asked it waits like the buttons.
  const escapeTo = (button) => {
    s.escape = () => {
      if (button.isConnected && !button.disabled) button.click();
    };
  };

  const welcome = () => {
    step(0);
    const go = el('button', 'primary', 'Continue', {type: 'button'});
    go.addEventListener('click', permission);
    const later = el('button', 'ghost', 'Not now', {type: 'button'});
    later.addEventListener('click', () => putOff(later, 0));
    const acts = el('div', 'row-actions');
    acts.append(go, later);
    body.append(el('h2', '', 'Welcome to Kelvara'), el('p', 'sec-sub', 'Kelvara is installed on this PC. Two quick steps and your Windows programs are on your Mac.'), acts);
    escapeTo(later);
    focusStep();
  };

  const permission = () => {
    step(1);
    const list = el('ul', 'fr-list');
    for (const t of ['Share this PC’s disks with your Mac', 'Let your Mac find this PC on your network', 'Let your Mac answer Windows’ own permission prompts and the sign-in screen']) list.append(el('li', '', t));
    const line = el('div', 'msg', '', {role: 'status'});
    const bar = el('span', 'bar', null, {hidden: true});
    const fill = el('span', 'bar-fill');
    bar.append(fill);
    const allow = el('button', 'primary', 'Allow', {type: 'button'});
    const later = el('button', 'ghost', 'Not now', {type: 'button'});
    const acts = el('div', 'row-actions');
    acts.append(allow, later);
    body.append(
      el('h2', '', 'One permission from Windows'),
      el('p', 'sec-sub', 'Kelvara asks Windows once, for these three things:'),
      list,
      el('p', 'sec-sub', 'Windows will show its own question next. It names Windows PowerShell, which Kelvara uses to make these changes.'),
      bar, line, acts);

    const fail = (text) => {
      show(bar, false);
      setText(line, str(text).replace(/[.\s]+$/, '') + '. Press Allow to try again, and choose Yes when Windows asks.');
      setClass(line, 'bad', true);
      allow.textContent = 'Allow again';
      allow.disabled = false;
      later.disabled = false;
    };

    allow.addEventListener('click', async () => {
      allow.disabled = true;
      later.disabled = true;
      setClass(line, 'bad', false);
      show(bar, true);
      bar.classList.add('moving');
      fill.style.width = '';
      setText(line, 'Windows is asking for your permission. Choose Yes.');
      try {
        await api('/api/setup/all');
      } catch (e) {
        fail('Kelvara did not answer.');
        return;
      }
      const start = Date.now();
      for (;;) {
        await sleep(1000);
        let doc = null;
        try {
          doc = await fetchStatus();
        } catch (e) {
          continue;
        }
        const run = doc.setupRun && typeof doc.setupRun === 'object' ? doc.setupRun : null;
        const secs = Math.round((Date.now() - start) / 1000);
        if (!run) {
          if (Date.now() - start > 8000) {
            fail('The set-up did not start.');
            return;
          }
          continue;
        }
        if (run.done) {
          if (str(run.err)) fail(str(run.err));
          else result('');
          return;
        }
        const stepText = str(run.step);
        if (run.approved) {
          bar.classList.remove('moving');
          const share = num(run.stepOf) > 0 ? (num(run.stepN) / num(run.stepOf)) * 100 : 0;
          fill.style.width = Math.max(6, Math.min(100, share)) + '%';
          setText(line, 'Setting up this PC, please wait. ' + (stepText ? stepText + '… ' : '') + '(' + secs + ' s)');
        } else if (stepText) {
          setText(line, 'Getting ready. ' + stepText + '… (' + secs + ' s)');
        } else {
          setText(line, 'Windows is asking for your permission. Choose Yes. If you do not see its window, look for a shield icon on the taskbar.');
        }
      }
    });

    later.addEventListener('click', () => putOff(later, 1));
    escapeTo(later);
    focusStep();
  };

  const result = (message) => {
    step(2);
    const go = el('button', 'primary', 'Continue', {type: 'button'});
    go.addEventListener('click', () => {
      closeSheet(s);
      refresh();
    });
    const acts = el('div', 'row-actions');
    acts.append(go);
    if (message) body.append(el('h2', '', 'Not set up yet'), el('p', 'sec-sub', message), acts);
    else body.append(el('h2', '', 'This PC is ready'), el('p', 'sec-sub', 'Now sign in. Use the same account on your Mac and the two connect by themselves.'), acts);
    escapeTo(go);
    focusStep();
  };

  welcome();
}

// ---- the sign-in sheet ----

const auth = {mode: 'login'};

const AUTH_MODES = {
  login: {title: 'Sign in to Kelvara', sub: 'Use your Kelvara account.', pass: 'Password', newPass: false, code: false, submit: 'Sign in', toggle: 'Create an account', forgot: true},
  register: {title: 'Create your Kelvara account', sub: '', pass: 'Password (8+ characters)', newPass: true, code: false, submit: 'Create account', toggle: 'Back to sign in', forgot: false},
  reset: {title: 'Reset your password', sub: 'We’ll email you a 6-digit code.', pass: '', newPass: false, code: false, submit: 'Send code', toggle: 'Back to sign in', forgot: false},
  confirm: {title: 'Reset your password', sub: 'Enter the code from the email and a new password.', pass: 'New password (8+ characters)', newPass: true, code: true, submit: 'Set password and sign in', toggle: '', forgot: false},
};

function setAuthMode(mode, keepMsg) {
  auth.mode = mode;
  const m = AUTH_MODES[mode];
  setText($('authTitle'), m.title);
  setText($('authSub'), m.sub);
  show($('authSub'), m.sub !== '');
  const pass = $('authPassword');
  show(pass, m.pass !== '');
  pass.placeholder = m.pass || 'Password';
  pass.autocomplete = m.newPass ? 'new-password' : 'current-password';
  show($('authCode'), m.code);
  setText($('authSubmit'), m.submit);
  setText($('authToggle'), m.toggle);
  show($('authToggle'), m.toggle !== '');
  show($('authForgot'), m.forgot);
  if (!keepMsg) setMsg($('authMsg'), '', '');
  for (const id of ['authTitle', 'authSub', 'authForm']) playOnce($(id), 'swap');
}

function openAuth() {
  const gate = $('authGate');
  gate.classList.remove('leaving');
  show(gate, true);
  modalOpen(gate, '', null);
  root.classList.add('gate-up');
  const card = gate.querySelector('.auth-card');
  [...card.children].forEach((c, i) => c.style.setProperty('--i', String(i)));
  playOnce(card, 'rise', 900);
  setAuthMode(auth.mode);
  setTimeout(() => $('authEmail').focus(), 50);
}

function closeAuth() {
  const gate = $('authGate');
  if (gate.hidden) return;
  gate.classList.add('leaving');
  root.classList.remove('gate-up');
  modalClose(gate);
  playOnce($('app'), 'fade-in');
  setTimeout(() => {
    show(gate, false);
    gate.classList.remove('leaving');
  }, 260);
}

async function submitAuth(ev) {
  ev.preventDefault();
  const email = $('authEmail').value.trim();
  const msg = $('authMsg');
  if (email === '') {
    setMsg(msg, 'Enter your email.', 'bad');
    return;
  }
  const password = $('authPassword').value;
  // A new password is checked here against what its field asks for.
  if (AUTH_MODES[auth.mode].newPass && password.length < 8) {
    setMsg(msg, 'Use a password of at least 8 characters.', 'bad');
    playOnce(document.querySelector('.auth-card'), 'shake');
    $('authPassword').focus();
    return;
  }
  const submit = $('authSubmit');
  if (isBusy(submit)) return;
  setBusy(submit, true);
  setMsg(msg, '', '');
  try {
    let r;
    if (auth.mode === 'reset') r = await api('/api/account/reset', {email});
    else if (auth.mode === 'confirm') r = await api('/api/account/reset/confirm', {email, code: $('authCode').value.trim(), password});
    else r = await api('/api/account/signin', {email, password, mode: auth.mode === 'register' ? 'register' : 'login'});
    if (!r.ok) {
      setMsg(msg, str(r.msg), 'bad');
      playOnce(document.querySelector('.auth-card'), 'shake');
    } else if (auth.mode === 'reset') {
      setAuthMode('confirm');
      setMsg(msg, str(r.msg), 'ok');
      $('authCode').focus();
    } else {
      $('authPassword').value = '';
      $('authCode').value = '';
      setAuthMode('login');
      closeAuth();
    }
  } catch (e) {
    setMsg(msg, errText(e), 'bad');
    playOnce(document.querySelector('.auth-card'), 'shake');
  }
  setBusy(submit, false);
  refresh();
}

async function signOut() {
  if (!window.confirm('Sign out of Kelvara on this computer?')) return;
  const msg = $('accountMsg');
  try {
    const r = await api('/api/account/signout');
    setMsg(msg, r.ok ? str(r.msg) || 'Signed out.' : str(r.msg) || 'Couldn’t sign out.', r.ok ? 'ok' : 'bad');
  } catch (e) {
    setMsg(msg, errText(e), 'bad');
  }
  refresh();
}
