// The Disks view: the Mac's shares as drives, sharing this PC's disks and
// the password the drives are mapped with.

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
      ? btn('Disconnect disks', 'ghost', () => mountAction('/api/unmount', $('mountMsg')))
      : btn('Connect disks', 'primary', () => mountAction('/api/mount', $('mountMsg'))));
  });
}

// Connects or disconnects the disks; a refusal (a setting that could not be
// saved) stays beside the button until the next press.
async function mountAction(route, msgNode) {
  setMsg(msgNode, '', '');
  try {
    const r = await api(route);
    if (!r.ok) setMsg(msgNode, plainMsg(r.msg) || 'Couldn’t change this setting.', 'bad');
  } catch (e) {
    setMsg(msgNode, errText(e), 'bad');
  }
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
    setMsg($('setupMsg'), plainMsg(msg), /^\s*Error:/i.test(msg) ? 'bad' : '');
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
