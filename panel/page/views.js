// Overview: the other computer's card, sending files, received files, the
// shared clipboard and the audio devices section.

const overview = {
  cardBusy: false,
  receivedBusy: false,
  clipBusy: false,
  clipItems: [],
  copyState: new Map(),
  sending: false,
  queue: [],
  batchCount: 0,
  batchDone: 0,
  lastError: '',
};

// Visibility of the Overview's sections from the status alone.
function drawOverviewSections(d) {
  const paired = isPaired(d);
  const cardOk = isOnline(d) && isTwoWay(d);
  if (!cardOk) show($('peerSection'), false);
  show($('sendSection'), paired);
  setText($('sendTitle'), 'Send files to ' + peerLabel(d, 'the other computer'));
  show($('clipSection'), paired && overview.clipItems.length > 0);
  drawAudioBridge();
}

function overviewLoad() {
  if (S.currentPage !== 'home') return;
  loadPeerCard();
  loadReceived();
  loadClip();
}

// ---- the other computer ----

async function loadPeerCard() {
  const d = S.last;
  if (!d || !isOnline(d) || !isTwoWay(d) || overview.cardBusy) return;
  overview.cardBusy = true;
  try {
    const r = await api('/api/device/resources');
    if (r.ok) {
      const sample = parseMsg(r.msg, null);
      if (sample && typeof sample === 'object' && S.last && isOnline(S.last)) drawPeerCard(S.last, sample);
    }
  } catch (e) {
    // A failed request leaves the card as it was.
  } finally {
    overview.cardBusy = false;
  }
}

function meter(label, value, fraction, full) {
  const m = el('div', 'meter');
  const head = el('div', 'meter-head');
  head.append(el('span', '', label), el('span', 'meter-value', value));
  m.append(head);
  if (fraction !== null && fraction !== undefined) {
    const track = el('div', 'meter-track');
    const fill = el('div', 'meter-fill' + (full ? ' full' : ''));
    fill.style.width = Math.max(2, Math.min(100, num(fraction))) + '%';
    track.append(fill);
    m.append(track);
  }
  return m;
}

function drawPeerCard(d, s) {
  show($('peerSection'), true);
  setText($('peerTitle'), peerLabel(d, '') || str(s.host) || 'Other computer');
  const parts = [];
  if (str(s.os)) parts.push(str(s.os));
  if (s.uptime !== undefined && s.uptime !== null) parts.push('up ' + fmtUptime(s.uptime));
  setText($('peerOSLine'), parts.join(' · '));

  const bat = s.battery && typeof s.battery === 'object' ? s.battery : null;
  show($('peerBattery'), !!bat);
  if (bat) setText($('peerBattery'), 'Battery ' + Math.round(num(bat.percent)) + '%' + (bat.charging ? ' · charging' : ''));

  const items = [];
  items.push(['CPU', pct(s.cpu), num(s.cpu), false]);
  if (num(s.memTotal) > 0) items.push(['Memory', fmtPair(s.memUsed, s.memTotal), num(s.memory), false]);
  else items.push(['Memory', pct(s.memory), num(s.memory), false]);
  const disk = asList(s.disks).find((x) => x && num(x.total) > 0);
  if (disk) {
    const used = num(disk.used);
    items.push(['Disk ' + str(disk.name), fmtSize(disk.free) + ' free', used, used > 90]);
  } else {
    items.push(['Disk', s.disk === undefined || s.disk === null ? '—' : Math.round(num(s.disk)) + '% full', num(s.disk), false]);
  }
  const gpu = s.gpu && typeof s.gpu === 'object' ? s.gpu : null;
  if (gpu) {
    const t = gpu.temp !== undefined && gpu.temp !== null && num(gpu.temp) > 0 ? ' · ' + Math.round(num(gpu.temp)) + ' °C' : '';
    items.push(['Graphics', pct(gpu.util) + t, num(gpu.util), false]);
  }
  items.push(['Network', fmtRate(s.network), null, false]);
  rebuild($('peerStats'), items, (box) => {
    for (const [label, value, fraction, full] of items) box.append(meter(label, value, fraction, full));
  });
}

// ---- sending files ----

function sendOne(file) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/send');
    xhr.setRequestHeader('X-Tesmora', '1');
    xhr.setRequestHeader('X-TQ-Name', encodeURIComponent(file.name));
    xhr.upload.onprogress = (ev) => {
      if (ev.lengthComputable && ev.total > 0) $('sendFill').style.width = Math.round((ev.loaded / ev.total) * 100) + '%';
    };
    xhr.onload = () => {
      let r;
      try {
        r = JSON.parse(xhr.responseText);
      } catch (e) {
        r = null;
      }
      if (!r || typeof r !== 'object') r = {ok: false, msg: 'Couldn’t send'};
      resolve(r);
    };
    xhr.onerror = () => resolve({ok: false, msg: 'Connection lost'});
    xhr.onabort = xhr.onerror;
    xhr.send(file);
  });
}

function sendFiles(files) {
  files = [...files];
  if (!files.length) return;
  if (!overview.sending) {
    overview.batchCount = 0;
    overview.batchDone = 0;
    overview.lastError = '';
  }
  overview.queue.push(...files);
  overview.batchCount += files.length;
  if (!overview.sending) runSendQueue();
}

async function runSendQueue() {
  overview.sending = true;
  show($('sendBar'), true);
  while (overview.queue.length) {
    const file = overview.queue.shift();
    const n = overview.batchDone + 1;
    const many = overview.batchCount > 1;
    $('sendFill').style.width = '0%';
    setText($('sendHint'), (many ? n + '/' + overview.batchCount + ' · ' : '') + 'Sending ' + file.name + '…');
    const r = await sendOne(file);
    if (!r.ok) overview.lastError = str(r.msg) || 'Couldn’t send';
    overview.batchDone++;
  }
  overview.sending = false;
  show($('sendBar'), false);
  const peer = peerLabel(S.last, 'other computer');
  setText($('sendHint'), overview.lastError || overview.batchCount + ' files sent · ' + peer + ' > Downloads > Kelvara');
}

function wireSendZone() {
  const zone = $('dropZone');
  const input = $('sendInput');
  input.addEventListener('change', () => {
    sendFiles(input.files);
    input.value = '';
  });
  const over = (on) => setClass(zone, 'over', on);
  zone.addEventListener('dragenter', (ev) => {
    ev.preventDefault();
    over(true);
  });
  zone.addEventListener('dragover', (ev) => {
    ev.preventDefault();
    over(true);
  });
  zone.addEventListener('dragleave', (ev) => {
    if (!zone.contains(ev.relatedTarget)) over(false);
  });
  zone.addEventListener('drop', (ev) => {
    ev.preventDefault();
    over(false);
    if (ev.dataTransfer && ev.dataTransfer.files) sendFiles(ev.dataTransfer.files);
  });
}

// ---- received files ----

// Shows a received file (or the folder, for an empty name) in the file
// manager; a refusal is said beside the button that asked.
async function revealAnswer(name, line) {
  try {
    const r = await api('/api/files/reveal', name ? {name} : {});
    if (r.ok) answer(line, '', '');
    else answer(line, plainMsg(r.msg) || 'Couldn’t show the file.', 'bad');
  } catch (e) {
    answer(line, errText(e), 'bad');
  }
}

async function loadReceived() {
  if (overview.receivedBusy) return;
  overview.receivedBusy = true;
  let list = [];
  try {
    const r = await api('/api/files/received');
    if (r.ok) list = asList(parseMsg(r.msg, []));
  } catch (e) {
    list = [];
  } finally {
    overview.receivedBusy = false;
  }
  list = list.slice(0, 5);
  const rows = list.map((f) => [str(f.name), num(f.size), fmtAge(f.at)]);
  rebuild($('receivedList'), rows, (box) => {
    for (const f of list) {
      const name = str(f.name);
      const it = el('div', 'item', null, {'data-key': name});
      const t = el('div', 'row-text');
      t.append(el('div', 'row-title', name), el('div', 'row-sub', 'Received · ' + fmtSize(f.size) + ' · ' + fmtAge(f.at)));
      it.append(t);
      it.append(btn('Show', 'ghost small', () => revealAnswer(name, $('receivedMsg')), {label: 'Show ' + name}));
      box.append(it);
    }
  });
}

// ---- shared clipboard ----

async function loadClip() {
  if (overview.clipBusy) return;
  overview.clipBusy = true;
  try {
    const r = await api('/api/clip/history');
    overview.clipItems = r.ok ? asList(parseMsg(r.msg, [])).slice(0, 6) : [];
  } catch (e) {
    overview.clipItems = [];
  } finally {
    overview.clipBusy = false;
  }
  drawClip();
}

const clipLine = (text) => {
  const t = str(text).replace(/\s+/g, ' ').trim();
  return t.length > 160 ? t.slice(0, 160) : t;
};

function clipSource(entry) {
  if (entry.from === 'here') return isMacRole() ? 'Mac' : 'This PC';
  return peerLabel(S.last, 'Other computer');
}

function drawClip() {
  const d = S.last;
  const items = overview.clipItems;
  show($('clipSection'), isPaired(d) && items.length > 0);
  const rows = items.map((c) => [num(c.id), clipLine(c.text), clipSource(c), fmtAge(c.at), overview.copyState.get(num(c.id)) || '']);
  rebuild($('clipList'), rows, (box) => {
    for (const c of items) {
      const id = num(c.id);
      const row = el('button', 'item', null, {type: 'button', 'data-key': String(id)});
      const t = el('div', 'row-text');
      t.append(el('div', 'row-title', clipLine(c.text)), el('div', 'row-sub', clipSource(c) + ' · ' + fmtAge(c.at)));
      const label = el('span', 'item-right', overview.copyState.get(id) || 'Copy');
      row.append(t, label);
      row.addEventListener('click', async () => {
        if (isBusy(row)) return;
        setBusy(row, true);
        let state = 'Failed';
        try {
          const r = await api('/api/clip/copy', {id});
          if (r.ok) state = 'Copied';
        } catch (e) {
          state = 'Failed';
        }
        overview.copyState.set(id, state);
        setText(label, state);
        setBusy(row, false);
      });
      box.append(row);
    }
  });
}

// ---- audio devices ----

function drawAudioBridge() {
  const d = S.last;
  const on = isOnline(d) && !!(d && d.peerAudioBridge);
  show($('audioBridgeSection'), on);
  if (on) setText($('abStatus'), peerIsMac(d) ? 'Sending PC audio to Mac' : 'Receiving Mac audio on PC');
}
