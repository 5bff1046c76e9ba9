// The Pairing view: the code, joining, the set-up steps, Tailscale and the
// Mac install line.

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
