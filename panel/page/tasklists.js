// Task Manager: the other computer's startup entries and services.

// ---- startup entries ----

const SOURCES = {user: 'User', machine: 'All users', folder: 'Startup folder', 'folder-all': 'Startup folder (all users)'};

async function loadStartup() {
  if (tm.startupBusy) return;
  const body = $('startupList');
  if (!tmReachable(S.last)) {
    tableSentence(body, tmUnreachableText(S.last, 'startup apps'));
    return;
  }
  tm.startupBusy = true;
  if (!tm.startupLoaded) tableSentence(body, 'Loading…');
  try {
    const r = await api('/api/task/startup');
    if (!r.ok) throw new Error(str(r.msg) || 'Couldn’t get the list');
    const list = asList(parseMsg(r.msg, []));
    tm.startupLoaded = true;
    const enabled = list.filter((x) => x && x.enabled).length;
    setText($('startupNote'), enabled + ' apps start at startup. Apps you turn off won’t start next time.');
    rebuild(body, list, (tb) => {
      for (const x of list) tb.append(startupRow(x));
      if (!list.length) {
        const tr = el('tr', 'empty-row');
        tr.append(el('td', 'row-sub wrap', 'No apps start with the other computer.', {colspan: 4}));
        tb.append(tr);
      }
    });
  } catch (e) {
    const why = errText(e) || 'Couldn’t get the list';
    setText($('startupNote'), why);
    // Never "Loading…" beside a refusal: a table never filled says why.
    if (!tm.startupLoaded) tableSentence(body, why);
  } finally {
    tm.startupBusy = false;
  }
}

function startupRow(x) {
  const name = str(x.name);
  // Keyed, so the row that was changed keeps the focus when the list comes back.
  const tr = el('tr', '', null, {'data-key': str(x.source) + ':' + name});
  const nameCell = el('td');
  const wrap = el('span', 'cell-name', null, {title: str(x.command)});
  const exe = str(x.exe);
  const source = str(x.source);
  const sourceText = SOURCES[source] || source;
  // The source also stands under the name, shown there in narrow windows
  // where its own column gives way.
  const text = el('span', 'cell-text');
  text.append(el('span', '', name), el('span', 'src-line row-sub', sourceText));
  wrap.append(exe ? appIcon('exe:' + exe.toLowerCase(), {exe}, name, 'tiny') : letterIcon(name, 'tiny'), text);
  nameCell.append(wrap);
  tr.append(nameCell, el('td', 'src', sourceText), el('td', '', x.enabled ? 'Enabled' : 'Disabled'));
  const act = el('td', 'act');
  if (x.canEdit) {
    const b = el('button', 'ghost small', x.enabled ? 'Disable' : 'Enable', {type: 'button'});
    b.addEventListener('click', async () => {
      if (isBusy(b)) return;
      setBusy(b, true);
      let failure = '';
      try {
        const r = await api('/api/task/startup/set', {name, source, on: x.enabled ? '0' : '1'});
        if (!r.ok) throw new Error(str(r.msg) || 'Failed');
      } catch (e) {
        failure = errText(e);
      }
      forget($('startupList'));
      await loadStartup();
      setBusy(b, false);
      if (failure) setText($('startupNote'), failure);
    });
    act.append(b);
  } else {
    act.append(el('span', 'row-sub', 'Requires administrator'));
  }
  tr.append(act);
  return tr;
}

// ---- services ----

const SERVICE_STATES = {running: 'Running', stopped: 'Stopped', starting: 'Starting', stopping: 'Stopping', paused: 'Paused'};

async function loadServices() {
  if (tm.servicesBusy) return;
  if (!tmReachable(S.last)) {
    tm.serviceItems = [];
    drawServices();
    return;
  }
  tm.servicesBusy = true;
  tm.servicesError = '';
  if (!tm.servicesLoaded) drawServices();
  try {
    const r = await api('/api/task/services');
    if (r.ok) {
      tm.serviceItems = asList(parseMsg(r.msg, []));
      tm.servicesLoaded = true;
    } else {
      tm.servicesError = plainMsg(r.msg) || 'Couldn’t get the list';
    }
  } catch (e) {
    // The old list stays.
    tm.servicesError = errText(e);
  } finally {
    tm.servicesBusy = false;
  }
  drawServices();
}

// What the services table says when it holds no row.
function servicesSentence(q) {
  if (!tmReachable(S.last)) return tmUnreachableText(S.last, 'services');
  if (!tm.servicesLoaded) return tm.servicesBusy ? 'Loading…' : tm.servicesError || 'Loading…';
  return q ? 'No services match this search.' : 'No services to show.';
}

function drawServices() {
  const q = fold($('serviceSearch').value).trim();
  if (!tmReachable(S.last) || !tm.servicesLoaded) {
    tableSentence($('serviceList'), servicesSentence(q));
    return;
  }
  const items = tm.serviceItems
    .filter((x) => x && typeof x === 'object')
    .filter((x) => !q || str(x.name).toLowerCase().includes(q) || fold(x.display).includes(q))
    .slice(0, 400);
  rebuild($('serviceList'), [q, items], (tb) => {
    if (!items.length) {
      const tr = el('tr', 'empty-row');
      tr.append(el('td', 'row-sub wrap', servicesSentence(q), {colspan: 4}));
      tb.append(tr);
    }
    for (const x of items) {
      const tr = el('tr');
      const state = str(x.state);
      const label = SERVICE_STATES[state.toLowerCase()] || state;
      const pid = Math.trunc(num(x.pid));
      tr.append(el('td', '', str(x.name)), el('td', 'wrap', str(x.display)), el('td', 'num', pid ? String(pid) : ''), el('td', label === 'Running' ? 'ok-text' : '', label));
      tb.append(tr);
    }
  });
}
