// The live pages of brask's dispatcher and slot listeners. The page polls
// /ui/state every 750 ms and keeps one thought stream open per panel that is
// on screen. Text from outside (titles, requests, thoughts) is only ever set
// as text, never parsed as HTML.
'use strict';
(() => {
  const page = document.body.dataset.page;
  const $ = (id) => document.getElementById(id);
  const POLL_MS = 750;
  const MAX_LINES = 300;
  const MAX_TEXT = 2000;
  let skew = 0; // the server's clock minus ours, in ms

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function cell(label, ...children) {
    const td = el('td');
    td.dataset.label = label;
    td.append(...children);
    return td;
  }

  // A link to Forgejo when the server made one, else the text alone.
  function link(url, text) {
    if (!url || !/^https?:\/\//.test(url)) return document.createTextNode(text);
    const a = el('a', '', text);
    a.href = url;
    a.rel = 'noreferrer';
    return a;
  }

  function ago(iso) {
    const t = Date.parse(iso);
    if (Number.isNaN(t)) return '';
    const s = Math.max(0, Math.round((Date.now() + skew - t) / 1000));
    if (s < 60) return s + ' s ago';
    const m = Math.floor(s / 60);
    if (m < 60) return m + ' min ago';
    const h = Math.floor(m / 60);
    if (h < 48) return h + ' h ' + (m % 60) + ' min ago';
    return Math.floor(h / 24) + ' days ago';
  }

  function since(iso) {
    const t = el('time', 'ago', ago(iso));
    t.dateTime = iso;
    t.title = new Date(iso).toLocaleString();
    return t;
  }

  let connected = null;
  function setConn(ok, text) {
    if (ok === connected) return; // a live region: say only what changed
    connected = ok;
    const c = $('conn');
    c.textContent = text;
    c.className = 'conn ' + (ok ? 'ok' : 'down');
  }

  // --- thought panels ---------------------------------------------------------

  const panels = new Map(); // slot name -> panel
  const panelOf = new Map(); // section element -> panel
  const observer = new IntersectionObserver((entries) => {
    for (const en of entries) {
      const p = panelOf.get(en.target);
      p.visible = en.isIntersecting;
      sync(p);
    }
  });
  document.addEventListener('visibilitychange', () => panels.forEach(sync));

  function makePanel(name, url) {
    const n = panels.size;
    const sec = el('section', 'panel');
    sec.setAttribute('aria-labelledby', 'panel-' + n);
    const h = el('h3', '', name || 'this slot');
    h.id = 'panel-' + n;
    const state = el('p', 'pstate', 'Paused while off screen');
    const log = el('ol', 'log');
    log.setAttribute('role', 'log');
    log.setAttribute('aria-live', 'polite');
    log.setAttribute('aria-label', 'Thoughts of ' + (name || 'this slot'));
    log.tabIndex = 0;
    sec.append(h, state, log);
    $('panels').append(sec);
    const p = { name, url, sec, state, log, es: null, visible: false };
    panels.set(name, p);
    panelOf.set(sec, p);
    observer.observe(sec);
    return p;
  }

  // A stream is held only while its panel is on screen and the tab is shown.
  function sync(p) {
    if (p.visible && !document.hidden) open(p);
    else shut(p);
  }

  function open(p) {
    if (p.es) return;
    const es = new EventSource(p.url);
    p.es = es;
    p.state.textContent = 'Connecting…';
    // Every (re)connection replays the session's log from its start.
    es.onopen = () => {
      p.log.replaceChildren();
      p.state.textContent = 'Streaming';
    };
    es.onmessage = (e) => add(p, e.data);
    es.addEventListener('relay', (e) => {
      p.state.textContent = e.data === 'connected' ? 'Streaming' : e.data;
    });
    es.onerror = () => {
      if (es.readyState !== EventSource.CLOSED) return; // it reconnects by itself
      p.es = null;
      p.state.textContent = 'Stream closed; trying again shortly';
      setTimeout(() => sync(p), 3000);
    };
  }

  function shut(p) {
    if (p.es) p.es.close();
    p.es = null;
    p.state.textContent = 'Paused while off screen';
  }

  function add(p, data) {
    let rec;
    try {
      rec = JSON.parse(data);
    } catch {
      return;
    }
    const [label, text] = describe(rec);
    const li = el('li', 't t-' + String(rec.kind || 'other').replace(/[^a-z_]/g, ''));
    li.append(el('span', 'tk', label), el('span', 'tx', clip(text)));
    const log = p.log;
    const follow = log.scrollTop + log.clientHeight >= log.scrollHeight - 8;
    log.append(li);
    while (log.childElementCount > MAX_LINES) log.firstElementChild.remove();
    if (follow) log.scrollTop = log.scrollHeight;
  }

  function describe(r) {
    switch (r.kind) {
      case 'init':
        return ['Session', 'started' + (r.session_id ? ' (' + r.session_id + ')' : '')];
      case 'assistant':
        return ['Assistant', contentText(r.content)];
      case 'user':
        return ['User', contentText(r.content)];
      case 'tool_result':
        return [r.is_error ? 'Tool error' : 'Tool result', contentText(r.content)];
      case 'result':
        return ['Result', (r.subtype ? r.subtype + ': ' : '') + (r.result || '')];
    }
    return ['Event', JSON.stringify(r)];
  }

  function contentText(c) {
    if (c == null) return '';
    if (typeof c === 'string') return c;
    if (Array.isArray(c)) return c.map(blockText).filter(Boolean).join('\n');
    return blockText(c);
  }

  function blockText(b) {
    if (b == null || typeof b !== 'object') return String(b ?? '');
    switch (b.type) {
      case 'text':
        return String(b.text ?? '');
      case 'thinking':
        return '(thinking) ' + String(b.thinking ?? '');
      case 'tool_use':
        return '→ ' + String(b.name ?? 'tool') + ' ' + (JSON.stringify(b.input) ?? '');
      case 'tool_result':
        return (b.is_error ? '✗ ' : '← ') + contentText(b.content);
    }
    return JSON.stringify(b);
  }

  function clip(s) {
    return s.length > MAX_TEXT ? s.slice(0, MAX_TEXT) + ' …' : s;
  }

  // --- the dispatcher's tables ------------------------------------------------

  const rows = new Map(); // slot name -> {tr, key}

  function slotRow(s) {
    const busy = s.status === 'busy';
    const tr = el('tr', busy ? 'busy' : 'free');
    const name = el('th', '', s.name);
    name.scope = 'row';
    const status = el('span', 'badge', (busy ? '● ' : '○ ') + s.status);
    let work = '—';
    if (busy) work = s.repo ? link(s.issue_url, s.repo + '#' + s.issue) : 'chat request';
    const pr = s.opened_pr ? link(s.pr_url, '#' + s.opened_pr) : '—';
    tr.append(
      name,
      cell('Status', status),
      cell('Working on', work),
      cell('Pull request', pr),
      cell('Since', busy && s.since ? since(s.since) : '—'),
    );
    return tr;
  }

  function renderSlots(slots) {
    const body = $('slots').tBodies[0];
    let before = null;
    for (const s of [...slots].reverse()) {
      const key = JSON.stringify(s);
      let r = rows.get(s.name);
      // Rows are rebuilt only when they change, so focus stays where it was.
      if (!r || r.key !== key) {
        const tr = slotRow(s);
        if (r) r.tr.replaceWith(tr);
        r = { tr, key };
        rows.set(s.name, r);
      }
      if (r.tr.parentNode !== body || r.tr.nextSibling !== before) body.insertBefore(r.tr, before);
      before = r.tr;
    }
    for (const s of slots) if (!panels.has(s.name)) makePanel(s.name, s.thoughts);
    for (const t of body.querySelectorAll('time.ago')) t.textContent = ago(t.dateTime);
  }

  let queueKey = '';
  function renderQueue(queue) {
    $('queue-count').textContent = '(' + queue.length + ')';
    $('queue-empty').hidden = queue.length > 0;
    $('queue-wrap').hidden = queue.length === 0;
    const key = JSON.stringify(queue);
    if (key === queueKey) return;
    queueKey = key;
    $('queue').tBodies[0].replaceChildren(
      ...queue.map((q, i) => {
        const tr = el('tr');
        const n = el('th', '', String(i + 1));
        n.scope = 'row';
        const issue = q.repo ? link(q.issue_url, q.repo + '#' + (q.issue || 0)) : 'chat request';
        tr.append(n, cell('Issue', issue), cell('Title', q.title || ''), cell('Request', q.intent || ''),
          cell('From', q.user || ''));
        return tr;
      }),
    );
  }

  // --- a listener's facts -----------------------------------------------------

  function renderListener(st) {
    $('slot-name').textContent = st.slot;
    $('slot').textContent = st.slot || '(no slot name)';
    $('pending').textContent = String(st.pending);
    if (!panels.size) makePanel(st.slot, st.thoughts);
  }

  async function poll() {
    try {
      const r = await fetch('/ui/state', { cache: 'no-store', credentials: 'same-origin' });
      if (r.status === 401) {
        location.reload(); // the session ended: the page shows the token form
        return;
      }
      if (!r.ok) throw new Error('HTTP ' + r.status);
      const st = await r.json();
      skew = Date.parse(st.now) - Date.now() || 0;
      if (page === 'dispatcher') {
        renderSlots(st.slots);
        renderQueue(st.queue);
      } else {
        renderListener(st);
      }
      setConn(true, 'Live');
    } catch (e) {
      setConn(false, 'Cannot reach the service (' + e.message + '); trying again');
    }
    setTimeout(poll, POLL_MS);
  }

  poll();
})();
