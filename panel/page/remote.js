// The remote section, Power and Security (host side).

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

  // While an Unattended-access answer stands, its lines are setFlash's.
  if (!currentFlash()) {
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
        setFlash(plainMsg(r2.msg), r2.ok);
      }, {
        confirm: 'Turn off Unattended access? The Mac will no longer be able to open the Windows sign-in screen or answer administrator prompts.',
        onError: (e) => setFlash(errText(e), false),
      }));
    }
  });
}
