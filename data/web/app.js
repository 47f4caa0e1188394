// The web remote of a Quaver console: the window's tabs over the JSON calls and the event stream.
// Every text from the network is set with textContent, never parsed as markup.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);

  let csrf = '';
  let texts = {};
  let socket = null;
  let socketDelay = 1000;
  let socketTimer = 0;
  let live = false; // logged in: the socket is wanted

  // ---- captions -------------------------------------------------------------------------------

  // "&Download" -> "Download", "&&" -> "&": the window's keyboard marks mean nothing here.
  const plain = (s) => s.replace(/&(.)/g, '$1');
  function t(n, fallback) {
    const s = texts[String(n)];
    return typeof s === 'string' && s.trim() !== '' ? plain(s) : fallback;
  }
  const english = new Map();
  function applyTexts() {
    for (const e of document.querySelectorAll('[data-t]')) {
      if (!english.has(e)) english.set(e, e.textContent);
      e.textContent = t(e.dataset.t, english.get(e));
    }
    for (const e of document.querySelectorAll('[data-tp]')) {
      if (!english.has(e)) english.set(e, e.placeholder);
      e.placeholder = t(e.dataset.tp, english.get(e));
    }
    fillChoices();
  }

  // ---- the status line and notes --------------------------------------------------------------

  const state = { nick: '', users: null, songs: null, mb: null, ready: false, reach: {} };
  function showStatus() {
    const parts = [];
    if (state.nick) parts.push(state.nick);
    if (state.users !== null) parts.push(t(170, 'Online: %1 users').replace('%1', state.users));
    if (state.songs !== null) parts.push(state.songs + ' songs, ' + state.mb + ' MB shared');
    // What the directory could reach of this client (after each login and mapping change).
    if (state.reach.tcp) parts.push('reachable: TCP ' + state.reach.tcp + ', UDP ' + (state.reach.udp || '?'));
    if (!socket || socket.readyState !== WebSocket.OPEN) parts.push('(not connected)');
    $('status').textContent = parts.join(' \u00b7 ');
  }
  let noteTimer = 0;
  function note(text, bad) {
    const n = $('note');
    n.textContent = text;
    n.className = bad ? 'bad' : '';
    clearTimeout(noteTimer);
    if (text) noteTimer = setTimeout(() => { n.textContent = ''; }, 15000);
  }

  // ---- calls ----------------------------------------------------------------------------------

  // One console command as JSON. Resolves to its answer lines; a refusal is shown and rejects.
  async function call(word, body) {
    let r;
    try {
      r = await fetch('/api/' + word, {
        method: 'POST', credentials: 'same-origin', cache: 'no-store',
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrf },
        body: JSON.stringify(body || {}),
      });
    } catch (e) {
      note('The program cannot be reached.', true);
      throw e;
    }
    let data = null;
    try { data = await r.json(); } catch (e) { data = null; }
    if (r.status === 401) {
      loggedOut('The session has ended: please log in again.');
      throw new Error('no session');
    }
    if (!r.ok) {
      const text = data && typeof data.error === 'string' ? data.error : 'refused (' + r.status + ')';
      note(word + ': ' + text, true);
      throw new Error(text);
    }
    const lines = data && Array.isArray(data.lines) ? data.lines : [];
    // A windowed listing (files) says how many rows there are in all.
    if (data && typeof data.total === 'number') lines.total = data.total;
    return lines;
  }
  // The same for a button: the answer lines are handled as events are; a failure is only shown.
  function act(word, body) {
    return call(word, body).then((lines) => { lines.forEach(handle); return lines; }, () => null);
  }
  // A listing: the table is replaced by the answer's rows of that type (selection kept where rows
  // stay); the answer's other lines are handled as events.
  function list(word, table, type, rowOf, body) {
    return call(word, body).then((lines) => {
      table.replace(lines.filter((o) => o.type === type).map(rowOf));
      lines.filter((o) => o.type !== type).forEach(handle);
    }, () => null);
  }

  // A named field of a line object; an unknown line shape comes as "fields" in console order.
  function f(o, name, index) {
    if (o[name] !== undefined && o[name] !== null) return o[name];
    return Array.isArray(o.fields) ? o.fields[index] : undefined;
  }
  const str = (v) => (v === undefined || v === null ? '' : String(v));

  // ---- sortable tables ------------------------------------------------------------------------

  // A number for sorting: "42 %", "12.34 kb/s", 3145728; NaN for an empty or worded cell.
  function numberOf(v) {
    if (typeof v === 'number') return v;
    const m = /^\s*(-?\d+(?:\.\d+)?)/.exec(str(v));
    return m ? parseFloat(m[1]) : NaN;
  }
  let sequence = 0;
  class Table {
    // columns: [{ get(row) -> value, num: bool, show(td, row) optional }]
    constructor(id, columns, options) {
      this.el = $(id);
      this.body = this.el.tBodies[0];
      this.columns = columns;
      this.options = options || {};
      this.key = this.options.key || ((d) => d.n);
      this.rows = new Map();
      this.sortColumn = -1;
      this.sortDir = 1;
      this.anchor = null;
      this.dirty = false;
      const heads = [...this.el.tHead.rows[0].cells].filter((th) => !th.classList.contains('sel'));
      heads.forEach((th, i) => {
        th.tabIndex = 0;
        th.classList.toggle('num', !!columns[i].num && !columns[i].show);
        th.addEventListener('click', () => this.sortBy(i));
        th.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); this.sortBy(i); } });
      });
      this.heads = heads;
      this.body.addEventListener('click', (e) => this.clicked(e));
      this.body.addEventListener('dblclick', (e) => {
        const row = this.rowOf(e.target);
        if (row && this.options.activate && e.target.type !== 'checkbox') this.options.activate(row.data);
      });
    }
    rowOf(target) {
      const tr = target.closest('tr');
      return tr ? this.rows.get(tr.dataset.key) : undefined;
    }
    set(data) {
      const key = String(this.key(data));
      let row = this.rows.get(key);
      if (!row) {
        const tr = document.createElement('tr');
        tr.dataset.key = key;
        if (this.el.tHead.rows[0].cells[0].classList.contains('sel')) {
          const td = tr.insertCell();
          td.className = 'sel';
          const box = document.createElement('input');
          box.type = 'checkbox';
          box.setAttribute('aria-label', 'select');
          td.appendChild(box);
        }
        for (let i = 0; i < this.columns.length; i++) tr.insertCell();
        row = { key, tr, data, seq: sequence++, selected: false };
        this.rows.set(key, row);
        this.body.appendChild(tr);
      }
      row.data = data;
      this.paint(row);
      this.changed();
      return row;
    }
    paint(row) {
      const cells = [...row.tr.cells].filter((td) => !td.classList.contains('sel'));
      this.columns.forEach((c, i) => {
        const td = cells[i];
        if (c.show) c.show(td, row.data);
        else td.textContent = str(c.get(row.data));
        td.classList.toggle('num', !!c.num && !c.show);
      });
      if (this.options.rowClass) row.tr.className = this.options.rowClass(row.data);
      if (this.options.title) row.tr.title = this.options.title(row.data);
      row.tr.classList.toggle('selected', row.selected);
    }
    get(key) { const r = this.rows.get(String(key)); return r ? r.data : undefined; }
    remove(key) {
      const r = this.rows.get(String(key));
      if (r) { r.tr.remove(); this.rows.delete(String(key)); this.changed(); }
    }
    clear() {
      this.rows.clear();
      this.body.replaceChildren();
      this.anchor = null;
      this.changed();
    }
    // Every row anew from a listing; rows still listed keep their selection.
    replace(list) {
      const keep = new Set(list.map((d) => String(this.key(d))));
      for (const key of [...this.rows.keys()]) if (!keep.has(key)) this.remove(key);
      list.forEach((d) => this.set(d));
    }
    each(fn) { this.rows.forEach((r) => fn(r.data)); }
    size() { return this.rows.size; }
    changed() {
      if (this.options.onChange) this.options.onChange(this);
      if (this.sortColumn < 0 || this.dirty) return;
      this.dirty = true;
      requestAnimationFrame(() => { this.dirty = false; this.order(); });
    }
    sortBy(i) {
      this.sortDir = this.sortColumn === i ? -this.sortDir : 1;
      this.sortColumn = i;
      this.heads.forEach((th, j) => {
        th.classList.toggle('up', j === i && this.sortDir > 0);
        th.classList.toggle('down', j === i && this.sortDir < 0);
        th.setAttribute('aria-sort', j === i ? (this.sortDir > 0 ? 'ascending' : 'descending') : 'none');
      });
      this.order();
    }
    // Numbers compare as numbers; empty cells stay below the rest in either direction.
    compare(a, b) {
      const c = this.columns[this.sortColumn];
      const va = c.get(a.data), vb = c.get(b.data);
      const ea = str(va).trim() === '', eb = str(vb).trim() === '';
      if (ea !== eb) return ea ? 1 : -1;
      let r = 0;
      if (c.num) {
        const na = numberOf(va), nb = numberOf(vb);
        if (isNaN(na) !== isNaN(nb)) return isNaN(na) ? 1 : -1;
        if (!isNaN(na)) r = na - nb;
      }
      if (r === 0) r = str(va).localeCompare(str(vb), undefined, { sensitivity: 'base', numeric: true });
      return r * this.sortDir || a.seq - b.seq;
    }
    order() {
      if (this.sortColumn < 0) return;
      const sorted = [...this.rows.values()].sort((a, b) => this.compare(a, b));
      sorted.forEach((r) => this.body.appendChild(r.tr));
    }
    visible() { return [...this.body.rows].map((tr) => this.rows.get(tr.dataset.key)).filter(Boolean); }
    select(row, on) {
      row.selected = on;
      row.tr.classList.toggle('selected', on);
      const box = row.tr.querySelector('td.sel input');
      if (box) box.checked = on;
    }
    clicked(e) {
      const row = this.rowOf(e.target);
      if (!row) return;
      if (e.target.type === 'checkbox') {
        this.select(row, e.target.checked);
        this.anchor = row;
        return;
      }
      if (e.shiftKey && this.anchor && this.rows.has(this.anchor.key)) {
        const shown = this.visible();
        let i = shown.indexOf(this.anchor), j = shown.indexOf(row);
        if (i > j) [i, j] = [j, i];
        shown.forEach((r, k) => this.select(r, k >= i && k <= j));
      } else if (e.ctrlKey || e.metaKey) {
        this.select(row, !row.selected);
        this.anchor = row;
      } else {
        this.rows.forEach((r) => this.select(r, r === row));
        this.anchor = row;
      }
    }
    selected() { return this.visible().filter((r) => r.selected).map((r) => r.data); }
  }

  // ---- search ---------------------------------------------------------------------------------

  const choices = {
    kbps: [0, 20, 24, 32, 48, 56, 64, 98, 112, 128, 160, 192, 256],
    khz: [0, 8, 11, 12, 16, 22, 24, 32, 44, 48],
    hz: [0, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000],
    speeds: ['Don\u2019t Know', '14.4k', '28.8k', '56.6k', 'ISDN 56k', 'ISDN 128k', 'Cable', 'DSL', 'T1', 'T3'],
    max: [25, 50, 100, 150, 200, 250, 500],
  };
  function fillSelect(id, values, label, fallbackIndex) {
    const s = $(id);
    const stored = localStorage.getItem('quaver.' + id);
    const current = s.options.length ? s.value : stored !== null ? stored : String(values[fallbackIndex]);
    s.replaceChildren(...values.map((v, i) => new Option(label(v, i), String(v))));
    s.value = values.map(String).includes(current) ? current : String(values[fallbackIndex]);
  }
  function fillChoices() {
    const any = t(183, '(any)');
    fillSelect('f-kbps', choices.kbps, (v) => (v ? v + ' kb/s' : any), 0);
    fillSelect('f-khz', choices.khz, (v, i) => (v ? choices.hz[i] + ' Hz' : any), 0);
    fillSelect('f-speed', choices.speeds.map((_, i) => i), (v) => (v ? choices.speeds[v] : any), 0);
    fillSelect('f-max', choices.max, (v) => String(v), 2);
    const c = $('nl-connection');
    const chosen = c.value;
    c.replaceChildren(...choices.speeds.map((name, i) => new Option(name, String(i))));
    c.value = chosen || '7';
  }
  const filters = () => ({
    minBitrate: Number($('f-kbps').value),
    minFrequency: Number($('f-khz').value),
    minSpeed: Number($('f-speed').value),
  });

  // What is known of a user: the speed and ping columns of the results come from the users list.
  const userInfo = new Map();
  const results = new Table('results', [
    { get: (d) => d.file },
    { get: (d) => d.size, num: true },
    { get: (d) => d.kbps, num: true },
    { get: (d) => d.khz, num: true },
    { get: (d) => d.nick },
    { get: (d) => (userInfo.get(d.nick) || {}).connection },
    { get: (d) => (userInfo.get(d.nick) || {}).ping, num: true },
    { get: (d) => d.folder },
  ], {
    activate: (d) => fetchSong('download', { n: d.n }, d),
    onChange: (tb) => { $('found').textContent = '(' + tb.size() + ')'; },
  });
  function addResult(o) {
    const d = {
      n: numberOf(f(o, 'n', 0)), nick: str(f(o, 'nick', 1)), file: str(f(o, 'file', 2)),
      size: f(o, 'size', 3), kbps: f(o, 'kbps', 4), khz: f(o, 'khz', 5), folder: str(f(o, 'folder', 6)),
    };
    if (isNaN(d.n)) return;
    // Row 1 again means a new search, started here or elsewhere.
    if (d.n === 1 && results.get(1)) results.clear();
    results.set(d);
  }

  $('search-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const query = $('query').value.trim();
    if (!query) { $('query').focus(); return; }
    for (const id of ['f-kbps', 'f-khz', 'f-speed', 'f-max']) localStorage.setItem('quaver.' + id, $(id).value);
    results.clear();
    act('search', Object.assign({ query, maxResults: Number($('f-max').value) }, filters()));
  });
  $('search-stop').addEventListener('click', () => act('stop'));
  $('buy').addEventListener('click', () => {
    const query = $('query').value.trim();
    if (query) act('buy', { query });
  });
  $('web').addEventListener('change', () => act('web', { state: $('web').checked ? 'on' : 'off' }));
  $('download').addEventListener('click', async () => {
    const rows = results.selected();
    if (!rows.length) { note('Select one or more results first.'); return; }
    for (const d of rows) await fetchSong('download', { n: d.n }, d);
  });
  $('wish-add').addEventListener('click', () => {
    const query = $('query').value.trim();
    if (!query) { note(t(211, 'Please type what you wish for first.'), true); return; }
    act('wish', Object.assign({ action: 'add', query }, filters(), { auto: 'manual' }));
  });

  // ---- wishlist -------------------------------------------------------------------------------

  const wishes = new Table('wishes', [
    { get: (d) => d.query },
    { get: (d) => d.kbps, num: true },
    { get: (d) => d.khz, num: true },
    { get: (d) => choices.speeds[numberOf(d.speed)] || str(d.speed) },
    { get: (d) => (d.auto === 'auto' ? '\u2713' : '') },
  ]);
  function wishOf(o) {
    return {
      n: numberOf(f(o, 'n', 0)), query: str(f(o, 'query', 1)), kbps: f(o, 'minBitrate', 2),
      khz: f(o, 'minFrequency', 3), speed: f(o, 'minSpeed', 4), auto: str(f(o, 'auto', 5)),
    };
  }
  let hitSeq = 0;
  const hits = new Table('hits', [
    { get: (d) => d.wish, num: true },
    { get: (d) => d.file },
    { get: (d) => d.size, num: true },
    { get: (d) => d.kbps, num: true },
    { get: (d) => d.khz, num: true },
    { get: (d) => d.nick },
  ], { onChange: (tb) => { $('hits-count').textContent = '(' + tb.size() + ')'; } });
  $('wish-remove').addEventListener('click', async () => {
    // Highest first, so the numbers of the others stay right while removing.
    const rows = wishes.selected().sort((a, b) => b.n - a.n);
    for (const d of rows) await call('wish', { action: 'remove', n: d.n }).catch(() => null);
    refreshWishes();
  });
  for (const [id, mode] of [['wish-auto', 'auto'], ['wish-manual', 'manual']]) {
    $(id).addEventListener('click', async () => {
      for (const d of wishes.selected()) await act('wish', { action: 'set', n: d.n, auto: mode });
    });
  }
  const refreshWishes = () => list('wishes', wishes, 'wish', wishOf);

  // ---- downloads and uploads ------------------------------------------------------------------

  // Progress seen over time, for a time left when the size is not known here.
  const pace = new Map();
  function timeLeft(key, percent, receiving) {
    const now = Date.now() / 1000;
    let p = pace.get(key);
    if (!receiving) { pace.delete(key); return ''; }
    if (!p || percent < p.percent) { p = { t: now, percent }; pace.set(key, p); }
    const gained = percent - p.percent, spent = now - p.t;
    if (gained <= 0 || spent <= 0) return '';
    return String(Math.max(0, Math.round((100 - percent) * spent / gained)));
  }
  const baseName = (p) => str(p).split(/[\\/]/).pop();
  // The download lines name no user and no size: what the page knows of a song it asked for, by
  // file name, fills the window's Size and Speed columns.
  const asked = new Map();
  function fetchSong(word, body, d) {
    asked.set(d.file, { size: d.size, nick: d.nick });
    return act(word, body);
  }
  const stateWords = { queued: 181, connecting: 182, receiving: 0, done: 179, aborted: 180, resumelater: 165 };
  function bar(td, percent) {
    let p = td.firstChild;
    if (!p || p.tagName !== 'PROGRESS') {
      p = document.createElement('progress');
      p.max = 100;
      const label = document.createElement('span');
      td.replaceChildren(p, label);
    }
    const v = isNaN(percent) ? 0 : Math.max(0, Math.min(100, percent));
    p.value = v;
    p.textContent = v + ' %';
    td.lastChild.textContent = isNaN(percent) ? '' : v + ' %';
  }
  const downloads = new Table('downloads', [
    { get: (d) => baseName(d.path) },
    { get: (d) => (d.size !== undefined && d.size !== '' ? d.size : (asked.get(baseName(d.path)) || {}).size), num: true },
    { get: (d) => d.percent, num: true, show: (td, d) => bar(td, d.percent) },
    { get: (d) => (userInfo.get((asked.get(baseName(d.path)) || {}).nick) || {}).connection },
    { get: (d) => d.rate, num: true },
    { get: (d) => d.left, num: true },
    { get: (d) => (stateWords[d.state] ? t(stateWords[d.state], d.state) : d.state) },
  ], {
    key: (d) => d.path,
    rowClass: (d) => (/^(damaged|bitrate)/.test(d.check) ? 'bad' : d.check === 'ok' ? 'good' : ''),
    title: (d) => (d.check ? d.path + '\n' + d.check : d.path),
  });
  function downloadOf(o) {
    const d = {
      state: str(f(o, 'state', 0)), path: str(f(o, 'path', 1)), percent: numberOf(f(o, 'percent', 2)),
      rate: str(f(o, 'rate', 3)), check: str(f(o, 'check', 4)),
    };
    // A listed row has no state word of its own: its rate column tells.
    if (!d.state) d.state = /^Done/.test(d.rate) ? 'done' : 'receiving';
    d.left = timeLeft(d.path, d.percent, d.state === 'receiving');
    return d;
  }
  function addDownload(o) {
    const d = downloadOf(o);
    if (d.path) downloads.set(d);
  }
  const refreshDownloads = () => list('downloads', downloads, 'download', downloadOf);
  // A receiving download's row as the window shows it (at most twice a second): the bar moves
  // between the state changes that the download lines tell.
  function downloadProgress(o) {
    const path = str(f(o, 'path', 0));
    if (!path) return;
    const d = downloads.get(path) || { state: 'receiving', path, check: '' };
    const left = /^(\d+):(\d\d):(\d\d)$/.exec(str(f(o, 'timeLeft', 5)));
    downloads.set(Object.assign({}, d, {
      state: 'receiving', percent: numberOf(f(o, 'percent', 2)), rate: str(f(o, 'rate', 4)),
      size: f(o, 'size', 1), left: left ? String(+left[1] * 3600 + +left[2] * 60 + +left[3]) : d.left,
    }));
  }
  // Remove takes rows off the list: the list is read again afterwards.
  for (const [id, word] of [['abort', 'abort'], ['later', 'resumelater'], ['resume', 'resume'],
                            ['remove', 'remove']]) {
    $(id).addEventListener('click', async () => {
      const rows = downloads.selected();
      if (!rows.length) { note('Select one or more downloads first.'); return; }
      for (const d of rows) await act(word, { path: d.path });
      if (word === 'remove') refreshDownloads();
    });
  }
  $('clear').addEventListener('click', async () => {
    await act('clear', {});
    refreshDownloads();
  });

  const uploadPace = new Map();
  // How an ended upload's row reads, as the window's Transfer Rate column says it.
  const uploadEnds = {
    done: 'Done', stopped: 'Stopped by you', refused: 'Refused', closed: 'Closed by the peer', stalled: 'Stalled',
  };
  const uploads = new Table('uploads', [
    { get: (d) => d.nick },
    { get: (d) => d.percent, num: true, show: (td, d) => bar(td, d.percent) },
    { get: (d) => (d.state === 'sending' ? d.rate : uploadEnds[d.state] || d.rate), num: true },
    { get: (d) => d.size, num: true },
    { get: (d) => d.done, num: true },
    { get: (d) => baseName(d.path) },
    { get: (d) => d.state },
  ], {
    key: (d) => d.nick + '\n' + d.path,
    // Ended rows stay listed, greyed, until cleared.
    rowClass: (d) => (d.state === 'sending' ? '' : 'ended'),
    title: (d) => d.path,
  });
  function addUpload(o) {
    const d = {
      state: str(f(o, 'state', 0)), nick: str(f(o, 'nick', 1)), path: str(f(o, 'path', 2)),
      done: numberOf(f(o, 'done', 3)), size: numberOf(f(o, 'size', 4)),
    };
    d.percent = d.size > 0 ? Math.floor(100 * d.done / d.size) : NaN;
    const key = d.nick + '\n' + d.path, now = Date.now() / 1000;
    const p = uploadPace.get(key);
    if (d.state === 'sending' && (!p || d.done < p.done)) uploadPace.set(key, { t: now, done: d.done });
    const q = uploadPace.get(key);
    d.rate = q && now > q.t && d.done > q.done ? ((d.done - q.done) / 1024 / (now - q.t)).toFixed(2) + ' kB/s' : '';
    if (d.state !== 'sending') uploadPace.delete(key);
    uploads.set(d);
    if (d.state !== 'sending') act('uploadtotals');
  }
  const refreshUploads = () => call('uploads').then((lines) => { uploads.clear(); lines.forEach(handle); }, () => null);
  function showUploadTotals(o) {
    const bytes = numberOf(f(o, 'bytes', 0)), files = numberOf(f(o, 'files', 1));
    $('upload-totals').textContent = 'Sent this session: ' + (isNaN(files) ? 0 : files) + ' files, ' +
      (isNaN(bytes) ? 0 : (bytes / 1048576).toFixed(2)) + ' MB';
  }
  $('upload-stop').addEventListener('click', async () => {
    const rows = uploads.selected().filter((d) => d.state === 'sending');
    if (!rows.length) { note('Select one or more running uploads first.'); return; }
    for (const d of rows) await act('stopupload', { nick: d.nick, path: d.path });
  });
  $('upload-clear').addEventListener('click', async () => {
    await act('clearuploads');
    refreshUploads();
  });

  // ---- options: the download folder and the speed limits ---------------------------------------

  $('options').addEventListener('submit', async (e) => {
    e.preventDefault();
    const folder = $('opt-savedir').value.trim();
    if (folder) await act('savedir', { folder });
    const down = Math.floor(Number($('opt-down').value)), up = Math.floor(Number($('opt-up').value));
    if (!Number.isFinite(down) || !Number.isFinite(up) || down < 0 || up < 0) {
      note('The limits are whole numbers of KB/s, 0 for none.', true);
      return;
    }
    await act('limits', { down, up });
  });
  function showLimits(o) {
    $('opt-down').value = str(f(o, 'down', 0));
    $('opt-up').value = str(f(o, 'up', 1));
  }

  // An upload's row as the window shows it, with the window's own rate.
  function uploadProgress(o) {
    const d = {
      state: 'sending', nick: str(f(o, 'nick', 0)), path: str(f(o, 'path', 1)),
      done: numberOf(f(o, 'done', 2)), size: numberOf(f(o, 'size', 3)),
      percent: numberOf(f(o, 'percent', 4)), rate: str(f(o, 'rate', 5)),
    };
    const old = uploads.get(d.nick + '\n' + d.path);
    if (old && old.state !== 'sending') return;
    uploads.set(d);
  }

  // ---- users, favourites, file lists ----------------------------------------------------------

  const userColumns = [
    { get: (d) => d.nick },
    { get: (d) => d.connection },
    { get: (d) => d.songs, num: true },
    { get: (d) => d.mb, num: true },
    { get: (d) => d.ping, num: true },
  ];
  const userOf = (o) => ({
    nick: str(f(o, 'nick', 0)), ip: str(f(o, 'ip', 1)), port: f(o, 'port', 2), songs: f(o, 'songs', 3),
    mb: f(o, 'mb', 4), connection: str(f(o, 'connection', 5)), ping: f(o, 'ping', 6),
  });
  const users = new Table('users', userColumns, { key: (d) => d.nick, activate: (d) => browse(d.nick) });
  const favs = new Table('favs', userColumns, { key: (d) => d.nick });
  function noteUsers() {
    userInfo.clear();
    users.each((d) => userInfo.set(d.nick, d));
    const names = [];
    users.each((d) => names.push(new Option(d.nick)));
    $('nicks').replaceChildren(...names);
    // The columns taken from the users list.
    results.each((d) => results.set(d));
    downloads.each((d) => downloads.set(d));
  }
  let usersBusy = null, usersAgain = false;
  function refreshUsers() {
    if (usersBusy) { usersAgain = true; return usersBusy; }
    usersBusy = call('users').then((lines) => {
      users.replace(lines.filter((o) => o.type === 'user').map(userOf));
      noteUsers();
    }, () => null).finally(() => {
      usersBusy = null;
      if (usersAgain) { usersAgain = false; refreshUsers(); }
    });
    return usersBusy;
  }
  const refreshFavs = () => list('favs', favs, 'fav', userOf);
  function pinged(o) {
    const nick = str(f(o, 'nick', 0)), ms = f(o, 'ms', 1);
    for (const tb of [users, favs]) {
      const d = tb.get(nick);
      if (d) { d.ping = ms; tb.set(d); }
    }
    noteUsers();
  }

  let browsing = '';
  const files = new Table('files', [
    { get: (d) => d.file },
    { get: (d) => d.size, num: true },
    { get: (d) => d.kbps, num: true },
    { get: (d) => d.khz, num: true },
    { get: (d) => d.folder },
  ], { activate: (d) => fetchSong('getfile', { nick: d.nick, n: d.n }, d) });
  // A browsed list may hold a million songs: it is shown a page at a time, each asked for alone.
  const filesPage = 200;
  let filesFirst = 1;
  let filesTotal = 0;
  const pager = document.createElement('span');
  pager.className = 'pager';
  const prevPage = document.createElement('button');
  const nextPage = document.createElement('button');
  prevPage.type = nextPage.type = 'button';
  prevPage.textContent = '\u2039';
  nextPage.textContent = '\u203a';
  prevPage.setAttribute('aria-label', 'previous page');
  nextPage.setAttribute('aria-label', 'next page');
  pager.append(' ', prevPage, ' ', nextPage);
  $('files-count').after(pager);
  function showPager() {
    const last = Math.min(filesTotal, filesFirst + filesPage - 1);
    $('files-count').textContent = filesTotal > filesPage
      ? '(' + filesFirst + '\u2013' + last + ' / ' + filesTotal + ')'
      : '(' + filesTotal + ')';
    pager.hidden = filesTotal <= filesPage;
    prevPage.disabled = filesFirst <= 1;
    nextPage.disabled = last >= filesTotal;
  }
  prevPage.addEventListener('click', () => loadFiles(browsing, Math.max(1, filesFirst - filesPage)));
  nextPage.addEventListener('click', () => loadFiles(browsing, filesFirst + filesPage));
  function browse(nick) {
    browsing = nick;
    filesFirst = 1;
    filesTotal = 0;
    files.clear();
    pager.hidden = true;
    $('files-box').hidden = false;
    $('files-title').textContent = nick + ': ' + t(130, 'Shared Files');
    $('files-count').textContent = '\u2026';
    // A list fetched before is there at once (no files event comes for it); a new one comes with
    // its files event.
    act('browse', { nick }).then((lines) => { if (lines && browsing === nick) loadFiles(nick, 1, true); });
  }
  function loadFiles(nick, first, quiet) {
    return call('files', { nick, first: first || 1, count: filesPage }).then((lines) => {
      if (nick !== browsing) return;
      const total = typeof lines.total === 'number' ? lines.total : 0;
      // Not fetched yet: the files event brings it.
      if (quiet && total === 0) return;
      filesFirst = first || 1;
      filesTotal = total;
      files.replace(lines.filter((o) => o.type === 'file').map((o) => {
        const name = str(f(o, 'name', 2)).split('\\');
        const hz = numberOf(f(o, 'hz', 5));
        return {
          nick: str(f(o, 'nick', 0)), n: numberOf(f(o, 'n', 1)), file: name.pop(),
          folder: name.pop() || '', size: f(o, 'size', 3), kbps: f(o, 'kbps', 4),
          khz: isNaN(hz) ? '' : Math.round(hz / 100) / 10,
        };
      }));
      showPager();
    }, () => null);
  }
  $('browse').addEventListener('click', () => {
    const sel = users.selected();
    if (sel.length) browse(sel[0].nick); else note('Select a user first.');
  });
  $('getfile').addEventListener('click', async () => {
    for (const d of files.selected()) await fetchSong('getfile', { nick: d.nick, n: d.n }, d);
  });
  $('fav-add').addEventListener('click', async () => {
    for (const d of users.selected()) await act('fav', { action: 'add', nick: d.nick });
    refreshFavs();
  });
  $('fav-remove').addEventListener('click', async () => {
    for (const d of favs.selected()) await act('fav', { action: 'remove', nick: d.nick });
    refreshFavs();
  });
  function messageTo(table) {
    const sel = table.selected();
    if (!sel.length) { note('Select a user first.'); return; }
    $('msg-nick').value = sel[0].nick;
    showPage('messages');
    openConversation(sel[0].nick);
    $('msg-text').focus();
  }
  $('user-msg').addEventListener('click', () => messageTo(users));
  $('fav-msg').addEventListener('click', () => messageTo(favs));

  // ---- messages -------------------------------------------------------------------------------

  const conversations = new Map(); // nick -> [{mine, text, when}]
  let openNick = '';
  let unread = 0;
  function line(log, who, text, cls, when) {
    const p = document.createElement('p');
    if (cls) p.className = cls;
    const time = document.createElement('time');
    time.textContent = when.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    const b = document.createElement('b');
    b.textContent = who;
    p.append(time, ' ', b, ' ', text);
    const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    log.appendChild(p);
    if (atEnd) log.scrollTop = log.scrollHeight;
  }
  function showPeers() {
    const items = [...conversations.keys()].map((nick) => {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = nick;
      b.className = nick === openNick ? 'on' : '';
      b.addEventListener('click', () => openConversation(nick));
      li.appendChild(b);
      return li;
    });
    $('peers').replaceChildren(...items);
  }
  function openConversation(nick) {
    openNick = nick;
    if (!conversations.has(nick)) conversations.set(nick, []);
    $('msg-nick').value = nick;
    const log = $('conversation');
    log.replaceChildren();
    for (const m of conversations.get(nick)) showMessage(nick, m);
    showPeers();
  }
  function showMessage(nick, m) {
    line($('conversation'), m.mine ? '\u2192 ' + nick : nick, m.text, m.mine ? 'mine' : '', m.when);
  }
  function addMessage(nick, text, mine) {
    if (!conversations.has(nick)) conversations.set(nick, []);
    const kept = conversations.get(nick);
    const m = { mine, text, when: new Date() };
    kept.push(m);
    if (kept.length > 1000) kept.splice(0, kept.length - 1000);
    if (nick === openNick) showMessage(nick, m);
    else if (!openNick) openConversation(nick);
    showPeers();
    if (!mine && current !== 'messages') { unread++; badge('messages', unread); }
  }
  $('msg-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const nick = $('msg-nick').value.trim(), text = $('msg-text').value;
    if (!nick || !text) return;
    const lines = await act('msg', { nick, text });
    if (lines === null || lines.some((o) => o.type === 'error' || o.type === 'needlogin')) return;
    $('msg-text').value = '';
    if (openNick !== nick) openConversation(nick);
    addMessage(nick, text, true);
  });

  // ---- chat -----------------------------------------------------------------------------------

  const channels = new Map(); // channel -> [[text]]
  function addChat(channel, text) {
    if (!channels.has(channel)) {
      channels.set(channel, []);
      $('channel').appendChild(new Option(channel, channel));
      $('channel').hidden = false;
      if (channels.size === 1) $('channel').value = channel;
    }
    const lines = channels.get(channel);
    lines.push(text);
    if (lines.length > 2000) lines.splice(0, lines.length - 2000);
    if ($('channel').value === channel) {
      const log = $('chat-log');
      const p = document.createElement('p');
      p.textContent = text;
      const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
      log.appendChild(p);
      while (log.childElementCount > 2000) log.firstChild.remove();
      if (atEnd) log.scrollTop = log.scrollHeight;
    }
  }
  function showChannel() {
    const log = $('chat-log');
    log.replaceChildren(...(channels.get($('channel').value) || []).map((text) => {
      const p = document.createElement('p');
      p.textContent = text;
      return p;
    }));
    log.scrollTop = log.scrollHeight;
  }
  $('channel').addEventListener('change', showChannel);
  $('join').addEventListener('click', () => {
    const channel = $('join-name').value.trim();
    if (channel) act('join', { channel }).then(() => { $('join-name').value = ''; });
  });
  $('part').addEventListener('click', () => {
    const channel = $('channel').value;
    if (channel) act('part', { channel });
  });
  $('say-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('say-text').value;
    if (text) act('say', { text }).then((lines) => { if (lines) $('say-text').value = ''; });
  });

  // ---- the network login (the window's login dialog) ---------------------------------------------

  $('netlogin').addEventListener('submit', async (e) => {
    e.preventDefault();
    const body = {
      nick: $('nl-nick').value.trim(), password: $('nl-password').value,
      connection: Number($('nl-connection').value), folder: $('nl-folder').value.trim(),
    };
    // A refused value comes back as a tell line, which the note shows; the status line then still
    // names no nick and the form stays.
    if (await act('login', body)) await refreshStatus();
    if ($('netlogin').hidden) $('nl-password').value = '';
  });

  // ---- tabs -----------------------------------------------------------------------------------

  let current = 'search';
  function badge(tab, count) {
    const b = document.querySelector('[data-tab="' + tab + '"]');
    if (count) b.dataset.count = count; else delete b.dataset.count;
  }
  function showPage(name) {
    current = name;
    for (const b of document.querySelectorAll('#tabs [data-tab]')) {
      const on = b.dataset.tab === name;
      b.setAttribute('aria-selected', on ? 'true' : 'false');
      $('p-' + b.dataset.tab).hidden = !on;
    }
    if (name === 'messages') { unread = 0; badge('messages', 0); }
    // The listing brings the progress made since the last state change.
    if (name === 'transfers' && live) refreshDownloads();
    if (name === 'chat') showChannel();
  }
  document.querySelectorAll('#tabs [data-tab]').forEach((b) => b.addEventListener('click', () => showPage(b.dataset.tab)));

  // ---- events ---------------------------------------------------------------------------------

  function handle(o) {
    if (!o || typeof o.type !== 'string') return;
    switch (o.type) {
      case 'hello': refreshAll(); break;
      case 'ready': state.ready = true; refreshStatus(); break;
      case 'needlogin':
        // The window would open its login dialog: the same form here.
        $('netlogin').hidden = false;
        break;
      case 'status':
        state.nick = str(f(o, 'nick', 0));
        // No nick yet: the window would open its login dialog.
        $('netlogin').hidden = state.nick !== '';
        state.users = f(o, 'users', 1);
        state.songs = f(o, 'songs', 2);
        state.mb = f(o, 'totalMB', 3);
        showStatus();
        break;
      case 'online': state.users = f(o, 'count', 0); showStatus(); refreshUsers(); refreshFavs(); break;
      case 'scan': state.songs = f(o, 'songs', 0); state.mb = f(o, 'totalMB', 1); showStatus(); break;
      case 'result': addResult(o); break;
      case 'download': addDownload(o); break;
      case 'upload': addUpload(o); break;
      case 'progress': downloadProgress(o); break;
      case 'uploadprogress': uploadProgress(o); break;
      case 'uploadtotals': showUploadTotals(o); break;
      case 'limits': showLimits(o); break;
      case 'savedir': $('opt-savedir').value = str(f(o, 'folder', 0)); break;
      case 'user': users.set(userOf(o)); break;
      case 'fav': favs.set(userOf(o)); break;
      case 'files': if (str(f(o, 'nick', 0)) === browsing) loadFiles(browsing, 1); break;
      case 'message': addMessage(str(f(o, 'from', 0)), str(f(o, 'text', 1)), false); break;
      case 'chat': addChat(str(f(o, 'channel', 0)), str(f(o, 'text', 1))); break;
      case 'ping': pinged(o); break;
      case 'reach': state.reach[str(f(o, 'protocol', 0))] = str(f(o, 'reachable', 2)); showStatus(); break;
      case 'wish': wishes.set(wishOf(o)); break;
      case 'wishhit':
        hits.set({
          n: hitSeq++, wish: f(o, 'wish', 0), nick: str(f(o, 'nick', 1)), file: str(f(o, 'file', 2)),
          size: f(o, 'size', 3), kbps: f(o, 'kbps', 4), khz: f(o, 'khz', 5),
        });
        break;
      case 'web': $('web').checked = str(f(o, 'state', 0)) === 'on'; break;
      case 'tell': note(str(f(o, 'text', 0))); break;
      case 'ask': note(str(f(o, 'text', 0)) + ' \u2192 ' + str(f(o, 'answer', 1))); break;
      case 'error': note(str(f(o, 'text', 0)), true); break;
      default: break;
    }
  }

  const refreshStatus = () => act('status');
  function refreshAll() {
    refreshStatus();
    act('web');
    refreshUsers();
    refreshFavs();
    call('results').then((lines) => {
      results.clear();
      lines.forEach(handle);
    }, () => null);
    refreshDownloads();
    refreshUploads();
    act('uploadtotals');
    act('limits');
    act('savedir');
    refreshWishes();
  }

  function connect() {
    clearTimeout(socketTimer);
    if (!live || socket) return;
    const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/api/events');
    socket = ws;
    ws.onopen = () => { socketDelay = 1000; showStatus(); };
    ws.onmessage = (e) => {
      let o = null;
      try { o = JSON.parse(e.data); } catch (err) { return; }
      handle(o);
    };
    ws.onclose = (e) => {
      if (socket !== ws) return;
      socket = null;
      showStatus();
      if (!live) return;
      // 1008: the server refused the socket (no valid session); trying again would not help.
      if (e.code === 1008) { loggedOut('The session has ended: please log in again.'); return; }
      // Gone for good when the session is: the login form then; else try again, less and less often.
      fetch('/api/session', { credentials: 'same-origin', cache: 'no-store' }).then((r) => {
        if (r.status === 401) loggedOut('The session has ended: please log in again.');
      }, () => null);
      socketTimer = setTimeout(connect, socketDelay);
      socketDelay = Math.min(socketDelay * 2, 30000);
    };
  }

  // ---- login ----------------------------------------------------------------------------------

  async function loggedIn(token) {
    csrf = token;
    live = true;
    $('login').hidden = true;
    $('app').hidden = false;
    $('tools').hidden = false;
    try {
      const r = await fetch('/api/texts', { credentials: 'same-origin', cache: 'no-store' });
      if (r.ok) {
        const data = await r.json();
        texts = data && typeof data.texts === 'object' && data.texts ? data.texts : {};
        if (data && typeof data.language === 'string') document.documentElement.lang = data.language.slice(0, 2).toLowerCase();
      }
    } catch (e) { texts = {}; }
    applyTexts();
    showPage(current);
    connect();
  }
  function loggedOut(message) {
    live = false;
    csrf = '';
    clearTimeout(socketTimer);
    if (socket) { const ws = socket; socket = null; ws.close(); }
    for (const tb of [results, wishes, hits, downloads, uploads, users, favs, files]) tb.clear();
    conversations.clear();
    channels.clear();
    $('channel').replaceChildren();
    $('channel').hidden = true;
    $('conversation').replaceChildren();
    $('chat-log').replaceChildren();
    $('peers').replaceChildren();
    $('app').hidden = true;
    $('netlogin').hidden = true;
    $('tools').hidden = true;
    $('login').hidden = false;
    $('login-error').textContent = message || '';
    $('status').textContent = '';
    $('password').focus();
  }
  $('login').addEventListener('submit', async (e) => {
    e.preventDefault();
    $('login-error').textContent = '';
    try {
      const r = await fetch('/api/login', {
        method: 'POST', credentials: 'same-origin', cache: 'no-store',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ password: $('password').value }),
      });
      let data = null;
      try { data = await r.json(); } catch (err) { data = null; }
      if (r.ok && data && typeof data.csrf === 'string') {
        $('password').value = '';
        loggedIn(data.csrf);
      } else {
        $('login-error').textContent = data && typeof data.error === 'string' ? data.error : 'Login refused (' + r.status + ')';
      }
    } catch (err) {
      $('login-error').textContent = 'The program cannot be reached.';
    }
  });
  $('logout').addEventListener('click', async () => {
    try { await call('logout'); } catch (e) { /* the session is gone either way */ }
    loggedOut('');
  });
  $('rescan').addEventListener('click', () => act('rescan').then((lines) => { if (lines) note('Scanning the shared folder\u2026'); }));

  // A reload keeps the session: the token is asked for again.
  applyTexts();
  fetch('/api/session', { credentials: 'same-origin', cache: 'no-store' }).then(async (r) => {
    const data = r.ok ? await r.json().catch(() => null) : null;
    if (data && typeof data.csrf === 'string') loggedIn(data.csrf); else loggedOut('');
  }, () => loggedOut('The program cannot be reached.'));
})();
