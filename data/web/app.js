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
  // A note says what just happened: a plain one goes after 15 s, an error stays until closed or
  // replaced, a lasting one (a scan under way) until what it waits for replaces it. Every note
  // replaces the one before, so none outlives what it is about.
  let noteTimer = 0;
  function note(text, bad, link, lasting) {
    const n = $('note-text');
    n.textContent = text || '';
    if (link) {
      const a = document.createElement('a');
      a.href = link;
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      a.textContent = link;
      n.append(' ', a);
    }
    $('note').className = bad ? 'bad' : '';
    $('note').hidden = !text;
    $('note').dataset.kind = lasting || '';
    clearTimeout(noteTimer);
    if (text && !bad && !lasting) noteTimer = setTimeout(() => note(''), 15000);
  }
  $('note-close').addEventListener('click', () => note(''));
  // Shown while the program cannot be reached: what the page shows is then out of date, so it
  // cannot be clicked until the event stream is back.
  function offline(gone) {
    $('banner').hidden = !gone;
    $('app').inert = gone;
    $('app').classList.toggle('stale', gone);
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
      if (!socket) offline(live);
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
    // Events keep coming while the listing is on its way: a row they changed since it was asked
    // for is newer than the listing (a download that ended meanwhile stays ended).
    const asked = Table.clock;
    return call(word, body).then((lines) => {
      table.replace(lines.filter((o) => o.type === type).map(rowOf), asked);
      lines.filter((o) => o.type !== type).forEach(handle);
    }, () => null);
  }

  // A named field of a line object; an unknown line shape comes as "fields" in console order.
  function f(o, name, index) {
    if (o[name] !== undefined && o[name] !== null) return o[name];
    return Array.isArray(o.fields) ? o.fields[index] : undefined;
  }
  const str = (v) => (v === undefined || v === null ? '' : String(v));

  // Sizes, rates and times as people read them; a cell that is no number stays as it came.
  function size(v) {
    const n = typeof v === 'number' ? v : /^\s*\d+\s*$/.test(str(v)) ? Number(v) : NaN;
    if (isNaN(n)) return str(v);
    if (n < 1024) return n + ' B';
    const units = ['KB', 'MB', 'GB', 'TB'];
    let x = n / 1024, u = 0;
    while (x >= 1024 && u < units.length - 1) { x /= 1024; u++; }
    return (x < 10 ? x.toFixed(2) : x < 100 ? x.toFixed(1) : Math.round(x)) + ' ' + units[u];
  }
  // "12.34 kb/s" (kilobytes a second, as the window counts them) -> "12.3 kB/s", "1.21 MB/s".
  function rate(v) {
    const m = /^\s*(\d+(?:\.\d+)?)\s*kb\/s\s*$/i.exec(str(v));
    if (!m) return str(v);
    const k = parseFloat(m[1]);
    if (k >= 1024) return (k / 1024).toFixed(2) + ' MB/s';
    return (k < 100 ? k.toFixed(1) : Math.round(k)) + ' kB/s';
  }
  function clock(v) {
    const n = typeof v === 'number' ? v : /^\s*\d+\s*$/.test(str(v)) ? Number(v) : NaN;
    if (isNaN(n)) return str(v);
    const two = (x) => String(x).padStart(2, '0');
    return two(Math.floor(n / 3600)) + ':' + two(Math.floor(n / 60) % 60) + ':' + two(n % 60);
  }

  // ---- sortable tables ------------------------------------------------------------------------

  // A number for sorting: "42 %", "12.34 kb/s", 3145728; NaN for an empty or worded cell.
  function numberOf(v) {
    if (typeof v === 'number') return v;
    const m = /^\s*(-?\d+(?:\.\d+)?)/.exec(str(v));
    return m ? parseFloat(m[1]) : NaN;
  }
  let sequence = 0;
  const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });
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
      // The rows in their shown order, and (with a sort) those to be put in place next frame.
      this.sorted = [];
      this.pending = new Set();
      // A long table has only the rows in sight (and some around them) in the page, between two
      // spacers as tall as the rows left out: the browser lays out a screenful, not 5,000 rows.
      this.virtual = false;
      this.rowHeight = 0;
      // The drawn window (first row, end) and whether the order changed since it was drawn.
      this.drawn = [-1, -1];
      this.stale = true;
      this.pads = [0, 1].map(() => {
        const tr = document.createElement('tr');
        tr.className = 'pad';
        tr.setAttribute('aria-hidden', 'true');
        const td = tr.insertCell();
        td.colSpan = this.el.tHead.rows[0].cells.length;
        return tr;
      });
      // The scroll position as last seen: reading it anew would lay out a long table first.
      this.scrolled = 0;
      this.el.parentElement.addEventListener('scroll', (e) => {
        this.scrolled = e.currentTarget.scrollTop;
        if (this.virtual) this.frame();
      }, { passive: true });
      // The one row whose check box is a Tab stop; arrows move it.
      this.focusRow = null;
      const heads = [...this.el.tHead.rows[0].cells].filter((th) => !th.classList.contains('sel'));
      heads.forEach((th, i) => {
        // A header is a button that says how it sorts (its caption is the button's).
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'sort';
        b.append(...th.childNodes);
        if (th.dataset.t) { b.dataset.t = th.dataset.t; delete th.dataset.t; }
        th.appendChild(b);
        th.setAttribute('aria-sort', 'none');
        th.classList.toggle('num', !!columns[i].num && !columns[i].show);
        th.classList.add(columns[i].cls || 'c' + i);
        b.addEventListener('click', () => this.sortBy(i));
      });
      this.heads = heads;
      const selHead = this.el.tHead.rows[0].cells[0];
      if (selHead.classList.contains('sel')) selHead.setAttribute('aria-label', 'Selected');
      this.body.addEventListener('keydown', (e) => this.onKey(e));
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
          // The label is the box's touch target; rows are reached with the arrow keys, not Tab.
          const label = document.createElement('label');
          label.className = 'box';
          const box = document.createElement('input');
          box.type = 'checkbox';
          box.tabIndex = -1;
          label.appendChild(box);
          td.appendChild(label);
        }
        for (let i = 0; i < this.columns.length; i++) {
          tr.insertCell().className = this.columns[i].cls || 'c' + i;
        }
        row = { key, tr, data, seq: sequence++, selected: false };
        this.rows.set(key, row);
        row.data = data;
        // Sorted: put in its place with the others of this frame.
        if (this.sortColumn >= 0) this.pending.add(row);
        else {
          this.sorted.push(row);
          this.stale = true;
          if (!this.virtual) this.body.appendChild(tr);
        }
        if (!this.focusRow) this.focusOn(row, false);
      } else if (this.sortColumn >= 0 && !this.pending.has(row)) {
        row.data = data;
        if (this.sortValue(row) !== row.sv) this.pending.add(row);
      }
      row.data = data;
      row.stamp = ++Table.clock;
      this.paint(row);
      this.changed();
      return row;
    }
    paint(row) {
      const cells = row.tr.cells, first = cells.length - this.columns.length;
      this.columns.forEach((c, i) => {
        const td = cells[first + i];
        if (c.show) c.show(td, row.data);
        else {
          const v = c.get(row.data);
          const text = c.text ? c.text(v, row.data) : str(v);
          if (td.textContent !== text) td.textContent = text;
        }
        td.classList.toggle('num', !!c.num && !c.show);
      });
      if (this.options.rowClass) row.tr.className = this.options.rowClass(row.data);
      if (this.options.title) row.tr.title = this.options.title(row.data);
      row.tr.classList.toggle('selected', row.selected);
      const box = first ? row.tr.cells[0].querySelector('input') : null;
      if (box) {
        // Named after its row, for a screen reader.
        const name = 'Select ' + str(this.options.label ? this.options.label(row.data) : this.columns[0].get(row.data));
        if (box.getAttribute('aria-label') !== name) box.setAttribute('aria-label', name);
      }
    }
    sortValue(row) { return this.sortColumn < 0 ? '' : str(this.columns[this.sortColumn].get(row.data)); }
    focusOn(row, move) {
      const boxOf = (r) => (r ? r.tr.querySelector('td.sel input') : null);
      const old = boxOf(this.focusRow);
      if (old) old.tabIndex = -1;
      this.focusRow = row;
      const box = boxOf(row);
      if (box) { box.tabIndex = 0; if (move) box.focus(); }
    }
    // Keys in the rows: arrows move, Space ticks (the box's own), Ctrl+A selects every row, Enter
    // acts on the selection as the table's main button does.
    onKey(e) {
      const row = this.rowOf(e.target);
      if (!row) return;
      if ((e.ctrlKey || e.metaKey) && (e.key === 'a' || e.key === 'A')) {
        e.preventDefault();
        this.visible().forEach((r) => this.select(r, true));
        return;
      }
      if (e.key === 'Enter') {
        e.preventDefault();
        if (!this.selected().length) this.select(row, true);
        if (this.options.enter) $(this.options.enter).click();
        return;
      }
      const shown = this.visible();
      let i = shown.indexOf(row);
      if (e.key === 'ArrowDown') i++;
      else if (e.key === 'ArrowUp') i--;
      else if (e.key === 'Home') i = 0;
      else if (e.key === 'End') i = shown.length - 1;
      else return;
      e.preventDefault();
      const to = shown[Math.max(0, Math.min(shown.length - 1, i))];
      if (!to) return;
      this.reveal(to);
      this.focusOn(to, true);
      if (e.shiftKey) { this.select(to, true); } else if (!e.ctrlKey) {
        this.rows.forEach((r) => this.select(r, r === to));
        this.anchor = to;
      }
    }
    get(key) { const r = this.rows.get(String(key)); return r ? r.data : undefined; }
    remove(key) {
      this.removeAll([String(key)]);
    }
    // Rows taken out in one pass over the order (a listing may drop thousands at once).
    removeAll(keys) {
      const gone = new Set();
      for (const key of keys) {
        const r = this.rows.get(key);
        if (!r) continue;
        gone.add(r);
        r.tr.remove();
        this.rows.delete(key);
        this.pending.delete(r);
      }
      if (!gone.size) return;
      this.stale = true;
      if (gone.size === 1) {
        const at = this.sorted.indexOf([...gone][0]);
        if (at >= 0) this.sorted.splice(at, 1);
      } else {
        this.sorted = this.sorted.filter((r) => !gone.has(r));
      }
      if (gone.has(this.focusRow)) {
        this.focusRow = null;
        if (this.sorted.length) this.focusOn(this.sorted[0], false);
      }
      if (this.virtual) this.frame();
      this.changed();
    }
    clear() {
      this.rows.clear();
      this.body.replaceChildren();
      this.sorted = [];
      this.pending.clear();
      this.virtual = false;
      this.stale = true;
      this.anchor = null;
      this.focusRow = null;
      this.changed();
    }
    // Every row anew from a listing; rows still listed keep their selection. With since (the
    // clock when the listing was asked for), rows set after it are left as they are.
    replace(list, since) {
      const newer = (key) => {
        const r = this.rows.get(key);
        return since !== undefined && r !== undefined && r.stamp > since;
      };
      const keep = new Set(list.map((d) => String(this.key(d))));
      this.removeAll([...this.rows.keys()].filter((key) => !keep.has(key) && !newer(key)));
      list.forEach((d) => { if (!newer(String(this.key(d)))) this.set(d); });
    }
    each(fn) { this.rows.forEach((r) => fn(r.data)); }
    size() { return this.rows.size; }
    changed() {
      if (this.options.onChange) this.options.onChange(this);
      if (this.pending.size || (this.stale && (this.virtual || this.sorted.length > Table.LONG))) this.frame();
    }
    // The next frame places new rows and draws the rows in sight, once however many came.
    frame() {
      if (this.dirty) return;
      this.dirty = true;
      requestAnimationFrame(() => {
        this.dirty = false;
        this.place();
        this.layout();
      });
    }
    layout() {
      const long = this.sorted.length > Table.LONG;
      if (!long && !this.virtual) return;
      if (!long) {
        this.virtual = false;
        this.el.classList.remove('fixed');
        for (const th of this.el.tHead.rows[0].cells) th.style.width = '';
        const all = document.createDocumentFragment();
        for (const r of this.sorted) all.appendChild(r.tr);
        this.body.replaceChildren(all);
        return;
      }
      if (!this.virtual && !this.el.closest('[hidden]')) {
        // The columns keep the widths they have now: rows drawn in turn do not make them jump,
        // and a fixed layout does not measure every cell again. They are read with only the rows
        // about to be drawn in the page (spacers keep the scroll position): reading them from the
        // whole table laid it all out once more and held the page for a tenth of a second.
        const box = this.el.parentElement, [top, bottom] = this.pads;
        const at = Math.max(0, Math.min(this.sorted.length - 64, Math.floor(this.scrolled / 30) - 16));
        top.firstChild.style.height = at * 30 + 'px';
        bottom.firstChild.style.height = Math.max(0, this.sorted.length - at - 64) * 30 + 'px';
        this.body.replaceChildren(top, ...this.sorted.slice(at, at + 64).map((r) => r.tr), bottom);
        const widths = [...this.el.tHead.rows[0].cells].map((th) => th.offsetWidth);
        [...this.el.tHead.rows[0].cells].forEach((th, i) => { th.style.width = widths[i] + 'px'; });
        this.el.classList.add('fixed');
        this.headHeight = this.el.tHead.offsetHeight;
        this.rowHeight = 0;
      }
      this.virtual = true;
      const box = this.el.parentElement;
      const h = this.rowHeight || 30;
      const into = Math.max(0, box.scrollTop - (this.headHeight || 0));
      // Drawn in steps of 16 rows, with rows to spare on both sides: most scrolling draws nothing.
      const first = Math.max(0, (Math.floor(into / h / 16) - 1) * 16);
      const last = Math.min(this.sorted.length, first + Math.ceil(Math.max(box.clientHeight, innerHeight) / h / 16) * 16 + 32);
      const [top, bottom] = this.pads;
      top.firstChild.style.height = first * h + 'px';
      bottom.firstChild.style.height = (this.sorted.length - last) * h + 'px';
      if (!this.stale && first === this.drawn[0] && last === this.drawn[1]) return;
      this.stale = false;
      this.drawn = [first, last];
      const shown = this.sorted.slice(first, last).map((r) => r.tr);
      // Taking a row out of the page takes its focus: the focused box gets it back.
      const focused = this.body.contains(document.activeElement) ? document.activeElement : null;
      this.body.replaceChildren(top, ...shown, bottom);
      if (focused && focused.isConnected) focused.focus({ preventScroll: true });
      // Rows are measured once drawn (a card on a phone is taller than a line); measuring costs
      // a layout, so only until it is known.
      if (!this.rowHeight && shown.length && box.clientHeight) {
        const measured = (bottom.offsetTop - top.offsetTop - top.offsetHeight) / shown.length;
        if (measured > 0) { this.rowHeight = measured; if (Math.abs(measured - h) > 0.5) this.frame(); }
      }
    }
    // A row out of sight is scrolled to, so that it can take the focus.
    reveal(row) {
      if (!this.virtual || row.tr.isConnected) return;
      const at = this.sorted.indexOf(row), box = this.el.parentElement;
      box.scrollTop = Math.max(0, at * (this.rowHeight || 30) - box.clientHeight / 2);
      this.layout();
    }
    // The rows that came or moved since the last frame go into their places in the sorted order,
    // each found by a binary search: no sort of the whole table per frame.
    place() {
      if (this.sortColumn < 0 || !this.pending.size) { this.pending.clear(); return; }
      const moving = [...this.pending];
      this.pending.clear();
      this.stale = true;
      const out = new Set(moving);
      if (moving.some((r) => r.sv !== undefined)) this.sorted = this.sorted.filter((r) => !out.has(r));
      moving.sort((a, b) => this.compare(a, b));
      const sorted = this.sorted;
      // From the last: each row goes before a row already in place.
      for (let k = moving.length - 1; k >= 0; k--) {
        const r = moving[k];
        let lo = 0, hi = sorted.length;
        while (lo < hi) {
          const mid = (lo + hi) >> 1;
          if (this.compare(sorted[mid], r) < 0) lo = mid + 1; else hi = mid;
        }
        sorted.splice(lo, 0, r);
        r.sv = this.sortValue(r);
        if (this.virtual) continue;
        const next = sorted[lo + 1];
        this.body.insertBefore(r.tr, next ? next.tr : null);
      }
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
      if (r === 0) r = collator.compare(str(va), str(vb));
      return r * this.sortDir || a.seq - b.seq;
    }
    // The whole table in order once, when the sort changes.
    order() {
      if (this.sortColumn < 0) return;
      this.pending.clear();
      this.sorted = [...this.rows.values()].sort((a, b) => this.compare(a, b));
      for (const r of this.sorted) r.sv = this.sortValue(r);
      this.stale = true;
      if (this.virtual) { this.layout(); return; }
      const all = document.createDocumentFragment();
      for (const r of this.sorted) all.appendChild(r.tr);
      this.body.appendChild(all);
    }
    // The rows in their shown order, those out of sight in a long table too.
    visible() { return this.sorted.slice(); }
    select(row, on) {
      row.selected = on;
      row.tr.classList.toggle('selected', on);
      const box = row.tr.querySelector('td.sel input');
      if (box) box.checked = on;
    }
    clicked(e) {
      const row = this.rowOf(e.target);
      if (!row) return;
      // A click on the box's label comes again as a click on the box.
      if (e.target.classList.contains('box')) return;
      if (e.target.type === 'checkbox') {
        this.select(row, e.target.checked);
        this.anchor = row;
        this.focusOn(row, false);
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
      this.focusOn(row, false);
    }
    selected() { return this.visible().filter((r) => r.selected).map((r) => r.data); }
  }
  // Tables longer than this draw only the rows in sight.
  Table.LONG = 300;
  // Counts every row set, in any table: what a listing is newer or older than.
  Table.clock = 0;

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
    for (const [id, fallback] of [['nl-connection', '7'], ['set-connection', '']]) {
      const c = $(id);
      if (!c) continue; // the Settings form is made once the program has named its settings
      const chosen = c.value;
      c.replaceChildren(...choices.speeds.map((name, i) => new Option(name, String(i))));
      c.value = chosen || fallback;
    }
  }
  const filters = () => ({
    minBitrate: Number($('f-kbps').value),
    minFrequency: Number($('f-khz').value),
    minSpeed: Number($('f-speed').value),
  });

  // A round trip under a millisecond comes as 0, an answer all the same; no answer comes empty.
  const pingText = (v) => (str(v) === '' ? '' : Number(v) === 0 ? '<1' : str(v));
  // What is known of a user: the speed and ping columns of the results come from the users list.
  const userInfo = new Map();
  const results = new Table('results', [
    { get: (d) => d.file, cls: 'c-file' },
    { get: (d) => d.size, num: true, text: size, cls: 'c-size' },
    { get: (d) => d.kbps, num: true, cls: 'c-kbps' },
    { get: (d) => d.khz, num: true, cls: 'c-khz' },
    { get: (d) => d.nick, cls: 'c-user' },
    { get: (d) => (userInfo.get(d.nick) || {}).connection, cls: 'c-speed' },
    { get: (d) => (userInfo.get(d.nick) || {}).ping, num: true, text: pingText, cls: 'c-ping' },
    { get: (d) => d.folder, cls: 'c-folder' },
  ], {
    enter: 'download',
    activate: (d) => fetchResult(d),
    onChange: (tb) => { $('found').textContent = '(' + tb.size() + ')'; },
  });
  // The search whose rows are shown: a row is asked for by search and number, so that a page
  // that has not yet heard of a newer search is refused rather than given another song.
  let shownSearch = 0;
  const fetchResult = (d) => fetchSong('getresult', { search: d.search, n: d.n }, d);
  function addResult(o) {
    const d = {
      n: numberOf(f(o, 'n', 0)), nick: str(f(o, 'nick', 1)), file: str(f(o, 'file', 2)),
      size: f(o, 'size', 3), kbps: f(o, 'kbps', 4), khz: f(o, 'khz', 5), folder: str(f(o, 'folder', 6)),
      search: numberOf(o.search),
    };
    if (isNaN(d.n) || isNaN(d.search)) return;
    // A row of a search this page has not been told of: the state line comes first.
    if (d.search !== shownSearch) return;
    results.set(d);
  }
  // How the search stands, in words; a new number clears the rows of the one before.
  const searchWords = {
    none: '', searching: 'Searching\u2026', finished: 'Finished.', full: 'Finished: the most results asked for.',
    nothing: 'Finished: nothing found.', stopped: 'Stopped.',
    ratelimit: 'Nothing came back: peers answer only 5 searches in 10 seconds from one user (wishes count too). Wait a few seconds and search again.',
  };
  function searchState(o) {
    const id = numberOf(f(o, 'search', 0));
    if (isNaN(id) || id < shownSearch) return;
    if (id !== shownSearch) { shownSearch = id; results.clear(); }
    const state = str(f(o, 'state', 1)), query = str(f(o, 'query', 3));
    const words = searchWords[state] !== undefined ? searchWords[state] : state;
    $('search-state').textContent = query ? '\u201c' + query + '\u201d: ' + words : words;
    $('search-state').className = state === 'ratelimit' ? 'bad' : '';
  }

  $('search-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const query = $('query').value.trim();
    if (!query) { $('query').focus(); return; }
    for (const id of ['f-kbps', 'f-khz', 'f-speed', 'f-max']) localStorage.setItem('quaver.' + id, $(id).value);
    // The rows go when the new search's number comes: a search that never reached the program
    // leaves them standing.
    act('search', Object.assign({ query, maxResults: Number($('f-max').value) }, filters()));
  });
  $('search-stop').addEventListener('click', () => act('stop'));
  $('buy').addEventListener('click', () => {
    const query = $('query').value.trim();
    if (!query) return;
    // The shop's address, to be opened by a click (the program opens nothing itself).
    call('buy', { query }).then((lines) => {
      const tell = lines.find((o) => o.type === 'tell');
      const address = tell ? str(f(tell, 'text', 0)) : '';
      if (/^https?:\/\//i.test(address)) note('Buy:', false, address); else lines.forEach(handle);
    }, () => null);
  });
  $('web').addEventListener('change', () => act('web', { state: $('web').checked ? 'on' : 'off' }));
  $('download').addEventListener('click', async () => {
    const rows = results.selected();
    if (!rows.length) { note('Select one or more results first.'); return; }
    for (const d of rows) await fetchResult(d);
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
  const hits = new Table('hits', [
    { get: (d) => d.wish, num: true },
    { get: (d) => d.file },
    { get: (d) => d.size, num: true, text: size },
    { get: (d) => d.kbps, num: true },
    { get: (d) => d.khz, num: true },
    { get: (d) => d.nick },
  ], {
    label: (d) => d.file,
    enter: 'hit-get',
    activate: (d) => fetchSong('wishget', { n: d.n }, d),
    onChange: (tb) => { $('hits-count').textContent = '(' + tb.size() + ')'; },
  });
  // A hit is downloaded by its number, which only the listing gives: a new hit reads it again.
  const hitOf = (o) => ({
    n: numberOf(f(o, 'n', 0)), wish: f(o, 'wish', 1), nick: str(f(o, 'nick', 2)), file: str(f(o, 'file', 3)),
    size: f(o, 'size', 4), kbps: f(o, 'kbps', 5), khz: f(o, 'khz', 6),
  });
  const refreshHits = () => list('wishhits', hits, 'hit', hitOf);
  let hitsTimer = 0;
  function hitArrived() {
    if (!hitsTimer) hitsTimer = setTimeout(() => { hitsTimer = 0; refreshHits(); }, 300);
  }
  $('hit-get').addEventListener('click', async () => {
    const rows = hits.selected();
    if (!rows.length) { note('Select one or more results first.'); return; }
    for (const d of rows) await fetchSong('wishget', { n: d.n }, d);
  });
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
  // Kept over a reload as well: a small song may be done before any progress line told its size.
  const asked = new Map(JSON.parse(localStorage.getItem('quaver.asked') || '[]'));
  function fetchSong(word, body, d) {
    asked.delete(d.file);
    asked.set(d.file, { size: d.size, nick: d.nick });
    while (asked.size > 500) asked.delete(asked.keys().next().value);
    try { localStorage.setItem('quaver.asked', JSON.stringify([...asked])); } catch (e) { /* full */ }
    return act(word, body);
  }
  // Size and peer speed of each download as its progress told them, by path, kept over a
  // reload: a download started elsewhere (the console, another tab) is known only this way.
  const seen = new Map(JSON.parse(localStorage.getItem('quaver.seen') || '[]'));
  let seenTimer = 0;
  function noteSeen(path, size, speed) {
    const was = seen.get(path);
    if (was && was.size === size && was.speed === speed) return;
    seen.delete(path);
    seen.set(path, { size, speed });
    while (seen.size > 500) seen.delete(seen.keys().next().value);
    clearTimeout(seenTimer);
    seenTimer = setTimeout(() => localStorage.setItem('quaver.seen', JSON.stringify([...seen])), 500);
  }
  const seenOf = (d) => seen.get(d.path) || {};
  // State words as the window shows them, in its language where it has them.
  const stateWords = {
    queued: [181, 'Queued'], connecting: [182, 'Connecting'], receiving: [0, 'Receiving'],
    waiting: [0, 'Waiting'], done: [179, 'Done'], aborted: [180, 'Aborted'],
    resumelater: [165, 'Resume Later'],
  };
  const stateWord = (w) => {
    const known = stateWords[w];
    if (known) return t(known[0], known[1]).replace(/\.+$/, '');
    return str(w).charAt(0).toUpperCase() + str(w).slice(1);
  };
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
    { get: (d) => baseName(d.path), cls: 'c-file' },
    { get: (d) => (d.size !== undefined && d.size !== '' ? d.size : seenOf(d).size || (asked.get(baseName(d.path)) || {}).size), num: true, text: size, cls: 'c-size' },
    { get: (d) => d.percent, num: true, show: (td, d) => bar(td, d.percent), cls: 'c-bar' },
    { get: (d) => seenOf(d).speed || (userInfo.get((asked.get(baseName(d.path)) || {}).nick) || {}).connection, cls: 'c-speed' },
    { get: (d) => d.rate, num: true, text: rate, cls: 'c-rate' },
    { get: (d) => d.left, num: true, text: clock, cls: 'c-left' },
    { get: (d) => stateWord(d.state), cls: 'c-state' },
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
    noteSeen(path, f(o, 'size', 1), str(f(o, 'speed', 3)));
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
    { get: (d) => (d.state === 'sending' ? d.rate : uploadEnds[d.state] || d.rate), num: true, text: rate },
    { get: (d) => d.size, num: true, text: size },
    { get: (d) => d.done, num: true, text: size },
    { get: (d) => baseName(d.path) },
    { get: (d) => stateWord(d.state) },
  ], {
    label: (d) => d.nick + ': ' + baseName(d.path),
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
    d.rate = q && now > q.t && d.done > q.done ? ((d.done - q.done) / 1024 / (now - q.t)).toFixed(2) + ' kb/s' : '';
    if (d.state !== 'sending') uploadPace.delete(key);
    uploads.set(d);
    if (d.state !== 'sending') act('uploadtotals');
  }
  const refreshUploads = () => call('uploads').then((lines) => { uploads.clear(); lines.forEach(handle); }, () => null);
  function showUploadTotals(o) {
    const bytes = numberOf(f(o, 'bytes', 0)), files = numberOf(f(o, 'files', 1));
    $('upload-totals').textContent = 'Sent this session: ' + (isNaN(files) ? 0 : files) + ' files, ' +
      size(isNaN(bytes) ? 0 : bytes);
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
    { get: (d) => d.mb, num: true, text: (v) => (str(v) === '' ? '' : str(v) + ' MB') },
    { get: (d) => d.ping, num: true, text: pingText },
  ];
  const userOf = (o) => ({
    nick: str(f(o, 'nick', 0)), ip: str(f(o, 'ip', 1)), port: f(o, 'port', 2), songs: f(o, 'songs', 3),
    mb: f(o, 'mb', 4), connection: str(f(o, 'connection', 5)), ping: f(o, 'ping', 6),
  });
  const users = new Table('users', userColumns, { key: (d) => d.nick, enter: 'browse', activate: (d) => browse(d.nick) });
  const favs = new Table('favs', userColumns, { key: (d) => d.nick });
  // The users list changed (these nicks, or all): the columns taken from it are shown again, once
  // a frame and only in the rows of those users, so that a keep-alive does not hold up the page.
  let usersChanged = null, usersFrame = false;
  function noteUsers(nicks) {
    if (usersChanged !== 'all') {
      if (!nicks) usersChanged = 'all';
      else { usersChanged = usersChanged || new Set(); nicks.forEach((n) => usersChanged.add(n)); }
    }
    if (usersFrame) return;
    usersFrame = true;
    requestAnimationFrame(() => {
      const changed = usersChanged;
      usersFrame = false;
      usersChanged = null;
      userInfo.clear();
      users.each((d) => userInfo.set(d.nick, d));
      const names = [];
      users.each((d) => names.push(new Option(d.nick)));
      $('nicks').replaceChildren(...names);
      const hit = (nick) => changed === 'all' || changed.has(nick);
      results.each((d) => { if (hit(d.nick)) results.set(d); });
      downloads.each((d) => { if (hit((asked.get(baseName(d.path)) || {}).nick)) downloads.set(d); });
    });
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
    noteUsers([nick]);
  }

  let browsing = '';
  const files = new Table('files', [
    { get: (d) => d.file },
    { get: (d) => d.size, num: true, text: size },
    { get: (d) => d.kbps, num: true },
    { get: (d) => d.khz, num: true },
    { get: (d) => d.folder },
  ], { enter: 'getfile', activate: (d) => fetchSong('getfile', { nick: d.nick, n: d.n }, d) });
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
  // How a conversation is answered: 'chat' (a private chat message) or 'peer' (a peer's message).
  const routes = new Map();
  function addMessage(nick, text, mine, when, route) {
    if (!conversations.has(nick)) conversations.set(nick, []);
    if (route) routes.set(nick, route);
    const kept = conversations.get(nick);
    const m = { mine, text, when: when || new Date() };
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
    // A chat conversation is answered by chat; its own chat line then shows what was said.
    const byChat = routes.get(nick) === 'chat';
    const lines = byChat ? await act('sayto', { channel: nick, text }) : await act('msg', { nick, text });
    if (lines === null || lines.some((o) => o.type === 'error' || o.type === 'needlogin')) return;
    $('msg-text').value = '';
    if (openNick !== nick) openConversation(nick);
    if (!byChat) addMessage(nick, text, true, null, 'peer');
  });
  // The client keeps the conversations: a page opened or reloaded shows them from its history.
  async function loadConversations() {
    let names;
    try { names = await call('conversations'); } catch (e) { return; }
    const loaded = new Map();
    for (const o of names.filter((l) => l.type === 'conversation')) {
      const nick = str(f(o, 'nick', 0));
      let lines;
      try { lines = await call('history', { nick }); } catch (e) { continue; }
      loaded.set(nick, lines.filter((l) => l.type === 'history').map((l) => {
        routes.set(nick, str(f(l, 'route', 3)));
        return { mine: str(f(l, 'direction', 2)) === 'out', text: str(f(l, 'text', 4)),
          when: new Date(str(f(l, 'time', 1))) };
      }));
    }
    // Lines that arrived while the history was read stay after it.
    for (const [nick, kept] of conversations) {
      const old = loaded.get(nick) || [];
      loaded.set(nick, old.concat(kept.filter((m) => !old.some((h) => h.text === m.text && h.mine === m.mine && Math.abs(h.when - m.when) < 5000))));
    }
    conversations.clear();
    for (const [nick, kept] of loaded) conversations.set(nick, kept.slice(-1000));
    if (openNick && conversations.has(openNick)) openConversation(openNick);
    else if (!openNick && conversations.size) openConversation(conversations.keys().next().value);
    else showPeers();
  }

  // ---- chat -----------------------------------------------------------------------------------

  const channels = new Map(); // channel -> [[text]]
  // A page of the chat named by a channel; any other name is a person's.
  const isChannel = (name) => /^[#&+!]/.test(name);
  function openChannel(channel) {
    if (channels.has(channel)) return;
    channels.set(channel, []);
    $('channel').appendChild(new Option(channel, channel));
    $('channel').hidden = false;
    if (channels.size === 1) { $('channel').value = channel; showChannel(); }
  }
  function closeChannel(channel) {
    if (!channels.delete(channel)) return;
    for (const o of [...$('channel').options]) if (o.value === channel) o.remove();
    $('channel').hidden = channels.size === 0;
    showChannel();
  }
  function addChat(channel, text) {
    if (!isChannel(channel)) {
      // A private chat line "<nick> text": the conversation with that person.
      const own = text.startsWith('<' + channel + '> ');
      const at = text.indexOf('> ');
      addMessage(channel, at > 0 ? text.slice(at + 2) : text, !own, null, 'chat');
      return;
    }
    openChannel(channel);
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
    if (!text) return;
    // Said in the channel shown here, whichever one the window or another page shows.
    const channel = $('channel').value;
    const sent = channel ? act('sayto', { channel, text }) : act('say', { text });
    sent.then((lines) => { if (lines) $('say-text').value = ''; });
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

  // ---- settings (the login and configuration dialogs) ------------------------------------------

  // The form is made from the program's list of settings: one box per setting, named
  // set-<name>; the on/off ones are check boxes under one heading.
  let settingEntries = [];
  const settingBox = (name) => $('set-' + name);
  function buildSettingsForm(entries) {
    settingEntries = entries;
    const holder = $('settings-fields');
    const groups = new Map();
    const groupOf = (name, switches) => {
      if (groups.has(name)) return groups.get(name);
      const g = document.createElement(switches ? 'fieldset' : 'div');
      if (switches) g.id = 'set-switches';
      const h = document.createElement(switches ? 'legend' : 'h2');
      h.textContent = name;
      g.append(h);
      holder.append(g);
      groups.set(name, g);
      return g;
    };
    holder.replaceChildren();
    for (const entry of entries) {
      const label = document.createElement('label');
      const caption = document.createElement('span');
      caption.textContent = entry.label;
      if (entry.text) caption.dataset.t = String(entry.text);
      let box;
      if (entry.type === 'choice') {
        box = document.createElement('select');
      } else {
        box = document.createElement('input');
        box.autocomplete = 'off';
        if (entry.type === 'switch') { box.type = 'checkbox'; box.dataset.setting = entry.name; }
        else if (entry.type === 'number') { box.type = 'number'; box.min = entry.low; box.max = entry.high; box.step = 1; }
        else if (entry.type === 'secret') { box.type = 'password'; box.autocomplete = 'new-password'; box.placeholder = 'unchanged'; }
        else if (entry.type === 'folder') box.size = 40;
        if (entry.maxlength) box.maxLength = entry.maxlength;
      }
      box.id = 'set-' + entry.name;
      if (entry.type === 'switch') { label.className = 'check'; label.append(box, ' ', caption); }
      else label.append(caption, ' ', box);
      groupOf(entry.group, entry.type === 'switch').append(label);
    }
    for (const [name, value] of settingsShown) showSetting(name, value);
  }
  async function loadSettingsForm() {
    try {
      const r = await fetch('/api/settingsform', { credentials: 'same-origin', cache: 'no-store' });
      if (!r.ok) return;
      const data = await r.json();
      if (data && Array.isArray(data.settings)) buildSettingsForm(data.settings);
    } catch (e) { /* the form stays as it was; the next login asks again */ }
  }
  const settingsShown = new Map();
  function showSetting(name, value) {
    settingsShown.set(name, value);
    const box = settingBox(name);
    if (!box) return;
    if (box.type === 'checkbox') box.checked = value === '1';
    else if (box.type !== 'password') box.value = value;
  }
  const refreshSettings = () => call('settings').then((lines) => lines.forEach(handle), () => null);
  $('settings-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    $('settings-error').textContent = '';
    // Only what was changed is sent; the program checks every value before it stores any.
    const body = {};
    for (const entry of settingEntries) {
      const box = settingBox(entry.name);
      if (!box) continue;
      if (entry.type === 'secret') { if (box.value) body[entry.name] = box.value; continue; }
      const value = entry.type === 'switch' ? (box.checked ? '1' : '0') : box.value.trim();
      if (value !== (settingsShown.get(entry.name) || '')) body[entry.name] = value;
    }
    if (!Object.keys(body).length) { note('Nothing was changed.'); return; }
    try {
      const lines = await call('set', body);
      lines.forEach(handle);
      for (const entry of settingEntries) if (entry.type === 'secret') settingBox(entry.name).value = '';
      note('Settings saved.');
      refreshStatus();
    } catch (err) {
      // The refusal names the value; nothing was changed.
      $('settings-error').textContent = String(err.message || err);
    }
  });

  // ---- tabs -----------------------------------------------------------------------------------

  // A reload opens the tab that was open.
  let current = localStorage.getItem('quaver.tab') || 'search';
  if (!document.querySelector('#tabs [data-tab="' + current + '"]')) current = 'search';
  function badge(tab, count) {
    const b = document.querySelector('[data-tab="' + tab + '"]');
    if (count) b.dataset.count = count; else delete b.dataset.count;
  }
  function showPage(name) {
    current = name;
    localStorage.setItem('quaver.tab', name);
    for (const b of document.querySelectorAll('#tabs [data-tab]')) {
      const on = b.dataset.tab === name;
      b.setAttribute('aria-selected', on ? 'true' : 'false');
      b.tabIndex = on ? 0 : -1;
      $('p-' + b.dataset.tab).hidden = !on;
    }
    if (name === 'messages') { unread = 0; badge('messages', 0); }
    // The listing brings the progress made since the last state change.
    if (name === 'transfers' && live) refreshDownloads();
    if (name === 'chat') showChannel();
    if (name === 'settings' && live) refreshSettings();
  }
  // The tab pattern: one Tab stop for the row of tabs, arrows (Home, End) to move along it.
  const tabButtons = [...document.querySelectorAll('#tabs [data-tab]')];
  tabButtons.forEach((b, i) => {
    b.id = 'tab-' + b.dataset.tab;
    b.setAttribute('aria-controls', 'p-' + b.dataset.tab);
    $('p-' + b.dataset.tab).setAttribute('aria-labelledby', b.id);
    b.addEventListener('click', () => showPage(b.dataset.tab));
    b.addEventListener('keydown', (e) => {
      const n = tabButtons.length;
      const to = { ArrowRight: i + 1, ArrowLeft: i - 1 + n, Home: 0, End: n - 1 }[e.key];
      if (to === undefined) return;
      e.preventDefault();
      const next = tabButtons[to % n];
      showPage(next.dataset.tab);
      next.focus();
    });
  });
  // / goes to the search box from anywhere but a field being typed in.
  document.addEventListener('keydown', (e) => {
    if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey || $('app').hidden || $('app').inert) return;
    const target = e.target;
    if (target.closest && target.closest('input, textarea, select, [contenteditable="true"]')) return;
    e.preventDefault();
    showPage('search');
    $('query').focus();
  });

  // ---- events ---------------------------------------------------------------------------------

  function handle(o) {
    if (!o || typeof o.type !== 'string') return;
    switch (o.type) {
      case 'hello':
        // The program may have restarted meanwhile: the session outlived it, but its token
        // against cross-site requests was made anew.
        fetch('/api/session', { credentials: 'same-origin', cache: 'no-store' })
          .then((r) => (r.ok ? r.json() : null))
          .then((data) => { if (data && typeof data.csrf === 'string') csrf = data.csrf; }, () => null)
          .then(refreshAll);
        break;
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
      // The users who came, went or changed follow as user, usergone, fav and favgone lines.
      case 'online': state.users = f(o, 'count', 0); showStatus(); break;
      case 'usergone': users.remove(str(o.nick)); noteUsers([str(o.nick)]); break;
      case 'favgone': favs.remove(str(o.nick)); break;
      case 'scan':
        state.songs = f(o, 'songs', 0); state.mb = f(o, 'totalMB', 1); showStatus();
        if ($('note').dataset.kind === 'scan') {
          note('Scan finished at ' + new Date().toLocaleTimeString() + ': ' + state.songs + ' songs, ' + state.mb + ' MB shared.');
        }
        break;
      case 'result': addResult(o); break;
      case 'download': addDownload(o); break;
      case 'upload': addUpload(o); break;
      case 'progress': downloadProgress(o); break;
      case 'uploadprogress': uploadProgress(o); break;
      case 'uploadtotals': showUploadTotals(o); break;
      case 'limits': showLimits(o); break;
      case 'savedir': $('opt-savedir').value = str(f(o, 'folder', 0)); break;
      case 'user': { const u = userOf(o); users.set(u); noteUsers([u.nick]); break; }
      case 'fav': favs.set(userOf(o)); break;
      case 'files': if (str(f(o, 'nick', 0)) === browsing) loadFiles(browsing, 1); break;
      case 'message': addMessage(str(f(o, 'from', 0)), str(f(o, 'text', 1)), false, null, 'peer'); break;
      case 'chat': addChat(str(f(o, 'channel', 0)), str(f(o, 'text', 1))); break;
      case 'channel':
        if (str(f(o, 'state', 1)) === 'closed') closeChannel(str(f(o, 'channel', 0)));
        else openChannel(str(f(o, 'channel', 0)));
        break;
      case 'ping': pinged(o); break;
      case 'reach': state.reach[str(f(o, 'protocol', 0))] = str(f(o, 'reachable', 2)); showStatus(); break;
      case 'wish': wishes.set(wishOf(o)); break;
      case 'wishhit': hitArrived(); break;
      case 'searchstate': searchState(o); break;
      case 'web': $('web').checked = str(f(o, 'state', 0)) === 'on'; break;
      case 'setting': showSetting(str(f(o, 'name', 0)), str(f(o, 'value', 1))); break;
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
      // The answer starts with the state of the search its rows belong to.
      shownSearch = 0;
      results.clear();
      lines.forEach(handle);
    }, () => null);
    refreshDownloads();
    refreshUploads();
    act('uploadtotals');
    act('limits');
    act('savedir');
    refreshWishes();
    // Channels joined before this page opened, and the conversations kept by the client.
    act('channels');
    loadConversations();
    refreshHits();
  }

  function connect() {
    clearTimeout(socketTimer);
    if (!live || socket) return;
    const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/api/events');
    socket = ws;
    ws.onopen = () => {
      socketDelay = 1000;
      offline(false);
      if ($('note').className === 'bad' && /cannot be reached/.test($('note-text').textContent)) note('');
      showStatus();
    };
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
      offline(true);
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
    await loadSettingsForm();
    applyTexts();
    showPage(current);
    connect();
  }
  function loggedOut(message) {
    live = false;
    offline(false);
    note('');
    csrf = '';
    clearTimeout(socketTimer);
    if (socket) { const ws = socket; socket = null; ws.close(); }
    for (const tb of [results, wishes, hits, downloads, uploads, users, favs, files]) tb.clear();
    conversations.clear();
    routes.clear();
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
        body: JSON.stringify({ password: $('password').value, remember: $('remember').checked }),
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
  // The note waits for the scan line, which may come before the call's answer.
  $('rescan').addEventListener('click', () => {
    note('Scanning the shared folder\u2026', false, '', 'scan');
    act('rescan');
  });

  // A reload keeps the session: the token is asked for again.
  applyTexts();
  fetch('/api/session', { credentials: 'same-origin', cache: 'no-store' }).then(async (r) => {
    const data = r.ok ? await r.json().catch(() => null) : null;
    if (data && typeof data.csrf === 'string') loggedIn(data.csrf); else loggedOut('');
  }, () => loggedOut('The program cannot be reached.'));
})();
