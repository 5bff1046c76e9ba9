// Apps view: the Mac's Dock apps, the search over every Mac app, the Mac's
// open windows, and the shared app-icon cache.

const macAppsState = {
  macDock: null,
  macDockAt: 0,
  macDockBusy: false,
  macAll: null,
  macAllAt: 0,
  macAllBusy: false,
  tilesPlayed: false,
  statusByDock: false,  // the status line holds the Dock loader's own text
  windowsBusy: false,
};

// The answer lines of opening an app or a window move under the tile or
// row that asked, out of the document while their list is rebuilt: they
// are held here, not looked up by id.
const answerLines = {};
const appAnswerLine = () => answerLines.app || (answerLines.app = $('macAppAnswer'));
const windowAnswerLine = () => answerLines.win || (answerLines.win = $('macWindowAnswer'));

// ---- icons ----

const iconCache = new Map(); // key -> Promise of a safe data: address ('' when none)

// An icon for an app: a placeholder at once, the picture when it arrives.
function appIcon(key, body, name, size, glyph) {
  const holder = glyph ? el('span', 'app-icon glyph-icon' + (size ? ' ' + size : ''), null, {'aria-hidden': 'true'}) : letterIcon(name, size);
  let p = iconCache.get(key);
  if (!p) {
    p = api('/api/remote/appicon', body)
      .then((r) => (r.ok ? iconSrc(r.msg) : ''))
      .catch(() => '');
    iconCache.set(key, p);
  }
  p.then((src) => {
    if (!src || !holder.isConnected) return;
    const img = imgIcon(src, size);
    img.addEventListener('error', () => img.replaceWith(holder));
    holder.replaceWith(img);
  });
  return holder;
}

// An icon the Mac sent inline: shown only when it is a safe Base64 picture.
function inlineIcon(value, name, size) {
  const src = iconSrc(value);
  if (!src) return letterIcon(name, size);
  const img = imgIcon(src, size);
  img.addEventListener('error', () => img.replaceWith(letterIcon(name, size)));
  return img;
}

// ---- the Dock ----

function macAppsFrom(r, key) {
  const obj = parseMsg(r.msg, null);
  return obj && typeof obj === 'object' ? asList(obj[key]) : [];
}

function dockStatus(text, kind) {
  macAppsState.statusByDock = true;
  setMsg($('macAppsStatus'), text, kind);
}

async function loadMacDock(force) {
  const st = macAppsState;
  if (st.macDock) drawMacDock();
  if (st.macDockBusy) return;
  if (!force && st.macDock && Date.now() - st.macDockAt < 5000) return;
  st.macDockBusy = true;
  if (!st.macDock) dockStatus('Getting the Mac’s apps…', '');
  try {
    const r = await api('/api/remote/mac-apps', {full: '0'});
    if (!r.ok) throw new Error(str(r.msg) || 'Couldn’t get the Mac’s apps.');
    st.macDock = macAppsFrom(r, 'dock');
    st.macDockAt = Date.now();
    // An open's outcome stays; the loader clears only what it wrote itself.
    if (st.statusByDock) dockStatus('', '');
    drawMacDock();
  } catch (e) {
    if (!st.macDock) dockStatus(errText(e) || 'Couldn’t get the Mac’s apps.', 'bad');
  } finally {
    st.macDockBusy = false;
  }
}

function drawMacDock() {
  const list = macAppsState.macDock;
  if (!list) return;
  const sig = list.map((a) => [str(a.path), str(a.name), !!a.running, str(a.icon).length]);
  const built = rebuild($('macAppList'), sig, (box) => {
    list.forEach((a, i) => {
      const name = str(a.name);
      const running = !!a.running;
      const tile = el('button', 'tile', null, {
        type: 'button',
        'data-key': str(a.path),
        title: running ? 'Shows ' + name + '’s windows on this PC' : 'Starts ' + name + ' on the Mac and shows its windows on this PC',
        'aria-label': name + (running ? ', running on the Mac. Shows its windows on this PC.' : ', not running. Starts it on the Mac and shows its windows on this PC.'),
      });
      tile.append(inlineIcon(a.icon, name));
      if (running) tile.append(el('span', 'tile-run', null, {'aria-hidden': 'true'}));
      // A space between name and line keeps them two words for assistive
      // technology; the flex layout draws none.
      tile.append(el('span', 'tile-name', name), ' ');
      const line = el('span', 'tile-line');
      line.append(el('span', 'rest-text', running ? 'Running' : 'Not running'), el('span', 'hover-text', running ? 'Show here' : 'Start and show'));
      tile.append(line);
      tile.addEventListener('click', () => openMacApp(a, tile));
      if (!macAppsState.tilesPlayed) {
        tile.style.setProperty('--i', String(Math.min(i, 7)));
        playOnce(tile, 'tile-enter');
      }
      box.append(tile);
    });
  });
  if (built && list.length) macAppsState.tilesPlayed = true;
  if (built) answerFollow(appAnswerLine(), $('macAppList'));
}

// The answer stands under the tile or result that asked; a tile stays
// usable meanwhile, a second press of the same one waits for the first.
async function openMacApp(a, from) {
  const name = str(a.name);
  if (isBusy(from)) return;
  const line = appAnswerLine();
  setBusy(from, true);
  answerBeside(line, from, 'Opening ' + name + '…', 'wait');
  try {
    const r = await api('/api/remote/mac-app/open', {path: str(a.path)});
    if (r.ok) answer(line, '', '');
    else answer(line, plainMsg(r.msg) || 'Couldn’t open ' + name + '.', 'bad');
  } catch (e) {
    answer(line, errText(e), 'bad');
  }
  setBusy(from, false);
  loadMacDock(true);
}

// ---- search over every Mac app ----

async function loadMacAll() {
  const st = macAppsState;
  if (st.macAllBusy) return;
  if (st.macAll && Date.now() - st.macAllAt < 600000) return;
  st.macAllBusy = true;
  try {
    const r = await api('/api/remote/mac-apps', {full: '1'});
    if (r.ok) {
      st.macAll = macAppsFrom(r, 'all');
      st.macAllAt = Date.now();
    }
  } catch (e) {
    // The search keeps saying it is getting the list.
  } finally {
    st.macAllBusy = false;
  }
  drawMacSearch();
}

function drawMacSearch() {
  const q = fold($('macAppSearch').value).trim();
  const box = $('macAppResults');
  const follow = (built) => {
    if (built) answerFollow(appAnswerLine(), box);
  };
  if (q === '') {
    follow(rebuild(box, ['empty'], () => {}));
    return;
  }
  const all = macAppsState.macAll;
  if (!all) {
    follow(rebuild(box, ['loading'], (b) => b.append(el('div', 'item row-sub', 'Getting the list'))));
    loadMacAll();
    return;
  }
  const hits = all
    .map((a) => ({a, n: fold(a.name)}))
    .filter((x) => x.n.includes(q))
    .sort((x, y) => (y.n.startsWith(q) ? 1 : 0) - (x.n.startsWith(q) ? 1 : 0))
    .slice(0, 12)
    .map((x) => x.a);
  follow(rebuild(box, ['hits', q, hits.map((a) => [str(a.path), str(a.name), str(a.icon).length])], (b) => {
    if (!hits.length) {
      b.append(el('div', 'item row-sub', 'No results'));
      return;
    }
    for (const a of hits) {
      const row = el('button', 'item', null, {type: 'button', 'data-key': 'find:' + str(a.path)});
      row.append(inlineIcon(a.icon, a.name, 'small'), el('span', 'row-title', str(a.name)));
      row.addEventListener('click', () => openMacApp(a, row));
      b.append(row);
    }
  }));
}

// ---- windows open on the Mac ----

function clearMacWindows() {
  if ($('macWindowList').childElementCount) {
    $('macWindowList').replaceChildren();
  }
  forget($('macWindowList'));
  setMsg($('macWindowsStatus'), '', '');
  const line = windowAnswerLine();
  if (line.textContent || line.parentNode !== $('macWindows')) {
    answerFollow(line, $('macWindowList'));
    answer(line, '', '');
  }
}

async function loadMacWindows() {
  if (macAppsState.windowsBusy) return;
  macAppsState.windowsBusy = true;
  const button = $('loadMacWindows');
  const list = $('macWindowList');
  setBusy(button, true);
  setMsg($('macWindowsStatus'), 'Getting windows…', '');
  list.replaceChildren();
  forget(list);
  try {
    const r = await api('/api/remote/mac-windows');
    if (!r.ok) throw new Error(str(r.msg) || 'Couldn’t get the Mac window list.');
    if ($('macWindows').hidden) return;
    const cat = parseMsg(r.msg, {});
    const windows = asList(cat && cat.windows);
    for (const w of windows) list.append(macWindowButton(w, windows));
    answerFollow(windowAnswerLine(), list);
    let note = '';
    if (!windows.length) note = 'No visible windows found.';
    else if (cat.titlesAvailable === false) note = 'To show real window titles, give Kelvara Viewer Screen Recording permission on the Mac.';
    setMsg($('macWindowsStatus'), note, '');
  } catch (e) {
    if (!$('macWindows').hidden) setMsg($('macWindowsStatus'), errText(e), 'bad');
  } finally {
    setBusy(button, false);
    macAppsState.windowsBusy = false;
    answerFollow(windowAnswerLine(), list);
  }
}

function macWindowButton(w, all) {
  const title = str(w.title);
  const app = str(w.app);
  const label = title ? title + ' · ' + app : app;
  const b = el('button', 'item', null, {type: 'button', 'data-key': String(Math.trunc(num(w.id)))});
  b.append(inlineIcon(w.icon, app || title, 'small'), el('span', 'row-title', label));
  b.addEventListener('click', async () => {
    if (isBusy(b)) return;
    const line = windowAnswerLine();
    setBusy(b, true);
    answerBeside(line, b, 'Opening window…', 'wait');
    const sameApp = all.find((x) => str(x.app) === app && iconSrc(x.icon));
    try {
      const r = await api('/api/remote/mac-window/open', {
        id: String(Math.trunc(num(w.id))),
        title: title || app,
        app: app,
        icon: sameApp ? str(sameApp.icon) : '',
      });
      if (r.ok) answer(line, '', '');
      else answer(line, plainMsg(r.msg) || 'Couldn’t open the window.', 'bad');
    } catch (e) {
      answer(line, errText(e), 'bad');
    }
    setBusy(b, false);
  });
  return b;
}
