// The scanner's page: preview, scan area, settings, progress and the
// session's pages, all through the server's JSON API (/api/...).
'use strict';

const $ = (id) => document.getElementById(id);

const PRESETS = {
  letter: [215.9, 279.4], a4: [210, 297], a5: [148, 210], photo: [101.6, 152.4], card: [85, 55],
};
const STATE_WORDS = { idle: 'Ready', scanning: 'Scanning', held: 'In use by another program', gone: 'Not answering' };

let token = '';
let caps = null;
let area = null;          // the scan area in mm: {x, y, w, h}
let job = null;           // the job being followed
let pagesKey = '';
let previewId = 0;
let previewStarted = 0;   // when the preview button was pressed (ms)
let pollTimer = 0;

class ApiError extends Error {
  constructor(status, code, message) { super(message); this.status = status; this.code = code; }
}

async function api(method, path, body) {
  const headers = { 'X-Zelto-Token': token };
  const init = { method, headers, credentials: 'same-origin', cache: 'no-store' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (e) {
    throw new ApiError(0, 'offline', 'The scanner\'s server is not answering. Check the network, then try again.');
  }
  const data = await response.json().catch(() => ({}));
  if (!response.ok) {
    throw new ApiError(response.status, data.error || 'error', data.message || `The server answered ${response.status}.`);
  }
  return data;
}

function showMessage(text, info) {
  const m = $('message');
  m.textContent = text || '';
  m.hidden = !text;
  m.classList.toggle('info', !!info);
}

function showError(e) {
  if (e.code === 'login') { askLogin(); return; }
  showMessage(e.message);
}

// ---- the scan area -------------------------------------------------------

function bedSize() { return { w: caps.bed.width, h: caps.bed.height, top: caps.top }; }

function clampArea(a) {
  const b = bedSize();
  const minW = Math.max(caps.min.width, 1), minH = Math.max(caps.min.height, 1);
  let { x, y, w, h } = a;
  w = Math.min(Math.max(w, minW), b.w);
  h = Math.min(Math.max(h, minH), b.h - b.top);
  x = Math.min(Math.max(x, 0), b.w - w);
  y = Math.min(Math.max(y, b.top), b.h - h);
  return { x, y, w, h };
}

// The area is kept in tenths of a millimetre, as shown: the scan is the
// area the fields show.
function setArea(a, fromInputs) {
  const c = clampArea(a);
  const tenth = (v) => Math.round(v * 10) / 10;
  area = clampArea({ x: tenth(c.x), y: tenth(c.y), w: tenth(c.w), h: tenth(c.h) });
  const b = bedSize();
  const crop = $('crop');
  crop.style.left = `${area.x / b.w * 100}%`;
  crop.style.top = `${area.y / b.h * 100}%`;
  crop.style.width = `${area.w / b.w * 100}%`;
  crop.style.height = `${area.h / b.h * 100}%`;
  if (!fromInputs) {
    for (const k of ['x', 'y', 'w', 'h']) $(k).value = area[k].toFixed(1);
  }
  crop.setAttribute('aria-valuetext', `${area.w.toFixed(1)} by ${area.h.toFixed(1)} mm at ${area.x.toFixed(1)}, ${area.y.toFixed(1)} mm`);
  try { sessionStorage.setItem('area', JSON.stringify(area)); } catch (e) { /* private mode */ }
}

function applyPreset(name) {
  const b = bedSize();
  if (name === 'custom') return;
  if (name === 'bed') { setArea({ x: 0, y: b.top, w: b.w, h: b.h - b.top }); return; }
  const [w, h] = PRESETS[name];
  setArea({ x: 0, y: b.top, w, h });
}

function mmFromEvent(event) {
  const r = $('bed').getBoundingClientRect();
  const b = bedSize();
  return { x: (event.clientX - r.left) / r.width * b.w, y: (event.clientY - r.top) / r.height * b.h };
}

function setupCrop() {
  const bed = $('bed'), crop = $('crop');
  let drag = null;
  bed.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    const p = mmFromEvent(event);
    const edge = event.target.dataset ? event.target.dataset.edge : undefined;
    if (edge) drag = { kind: edge, start: p, area: { ...area } };
    else if (event.target === crop) drag = { kind: 'move', start: p, area: { ...area } };
    else drag = { kind: 'new', start: p, area: { ...area } };
    bed.setPointerCapture(event.pointerId);
    $('preset').value = 'custom';
    event.preventDefault();
  });
  bed.addEventListener('pointermove', (event) => {
    if (!drag) return;
    const p = mmFromEvent(event);
    const dx = p.x - drag.start.x, dy = p.y - drag.start.y;
    const a = drag.area;
    let x0 = a.x, y0 = a.y, x1 = a.x + a.w, y1 = a.y + a.h;
    switch (drag.kind) {
      case 'move': setArea({ x: a.x + dx, y: a.y + dy, w: a.w, h: a.h }); return;
      case 'new': x0 = drag.start.x; y0 = drag.start.y; x1 = p.x; y1 = p.y; break;
      case 'nw': x0 += dx; y0 += dy; break;
      case 'ne': x1 += dx; y0 += dy; break;
      case 'sw': x0 += dx; y1 += dy; break;
      case 'se': x1 += dx; y1 += dy; break;
    }
    const b = bedSize();
    x0 = Math.max(0, Math.min(x0, b.w)); x1 = Math.max(0, Math.min(x1, b.w));
    y0 = Math.max(b.top, Math.min(y0, b.h)); y1 = Math.max(b.top, Math.min(y1, b.h));
    setArea({ x: Math.min(x0, x1), y: Math.min(y0, y1), w: Math.abs(x1 - x0), h: Math.abs(y1 - y0) });
  });
  const end = () => { drag = null; };
  bed.addEventListener('pointerup', end);
  bed.addEventListener('pointercancel', end);

  crop.addEventListener('keydown', (event) => {
    const step = event.altKey ? 10 : 1;
    const d = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[event.key];
    if (!d) return;
    event.preventDefault();
    $('preset').value = 'custom';
    if (event.shiftKey) setArea({ x: area.x, y: area.y, w: area.w + d[0], h: area.h + d[1] });
    else setArea({ x: area.x + d[0], y: area.y + d[1], w: area.w, h: area.h });
  });
  for (const k of ['x', 'y', 'w', 'h']) {
    $(k).addEventListener('change', () => {
      const v = parseFloat($(k).value);
      if (!Number.isFinite(v)) { setArea(area); return; }
      $('preset').value = 'custom';
      setArea({ ...area, [k]: v });
    });
  }
  $('preset').addEventListener('change', () => applyPreset($('preset').value));
}

// ---- settings ------------------------------------------------------------

function settings() {
  return {
    mode: $('mode').value,
    resolution: parseInt($('resolution').value, 10),
    format: $('format').value,
    quality: parseInt($('quality').value, 10),
    area: { x: area.x, y: area.y, width: area.w, height: area.h },
  };
}

function saveSettings() {
  try {
    sessionStorage.setItem('settings', JSON.stringify({
      mode: $('mode').value, resolution: $('resolution').value, format: $('format').value, quality: $('quality').value,
    }));
  } catch (e) { /* private mode */ }
}

function setupSettings() {
  const select = $('resolution');
  select.textContent = '';
  for (const r of caps.resolutions) {
    const o = document.createElement('option');
    o.value = r; o.textContent = `${r} dpi`;
    select.append(o);
  }
  select.value = caps.resolutions.includes(300) ? '300' : String(caps.resolutions[0]);
  try {
    const s = JSON.parse(sessionStorage.getItem('settings') || '{}');
    for (const k of ['mode', 'resolution', 'format', 'quality']) if (s[k]) $(k).value = s[k];
  } catch (e) { /* nothing saved */ }
  const quality = () => {
    $('qualityRow').hidden = !['jpeg', 'pdf'].includes($('format').value) || $('mode').value === 'Lineart';
    $('qualityValue').textContent = $('quality').value;
  };
  for (const k of ['mode', 'resolution', 'format', 'quality']) {
    $(k).addEventListener('change', () => { quality(); saveSettings(); });
  }
  $('quality').addEventListener('input', quality);
  quality();
}

// ---- scanning ------------------------------------------------------------

function setBusy(busy) {
  $('scanButton').disabled = busy;
  $('previewButton').disabled = busy;
  $('cancelButton').hidden = !busy;
  $('progressRow').hidden = !busy;
}

async function startScan(preview) {
  showMessage('');
  setBusy(true);
  $('progress').value = 0;
  $('progressText').textContent = 'Waiting for the scanner…';
  if (preview) previewStarted = performance.now();
  try {
    const answer = await api('POST', preview ? '/api/preview' : '/api/scan', preview ? {} : settings());
    job = { id: answer.job, preview };
    poll();
  } catch (e) {
    setBusy(false);
    showError(e);
    refresh();
  }
}

function showJob(j) {
  if (!j || !job || j.id !== job.id) return;
  if (j.state === 'starting' || j.state === 'scanning') {
    $('progress').max = Math.max(j.total, 1);
    $('progress').value = j.lines;
    const pct = j.total ? Math.floor(j.lines * 100 / j.total) : 0;
    $('progressText').textContent = `${j.lines} of ${j.total} lines (${pct}%)`;
    return;
  }
  job = null;
  setBusy(false);
  if (j.state === 'failed' && j.error) showMessage(j.error.message);
  else if (j.state === 'cancelled') showMessage('The scan was cancelled.', true);
}

async function cancelScan() {
  try { await api('POST', '/api/cancel', {}); } catch (e) { showError(e); }
}

// ---- status, preview and pages -------------------------------------------

function showScanner(s) {
  $('model').textContent = s.model || 'Scanner';
  document.title = s.model || 'Scanner';
  const badge = $('state');
  badge.className = `badge ${s.state}`;
  let words = STATE_WORDS[s.state] || s.state;
  if (s.state === 'held' && s.heldBy) words = `In use by ${s.heldBy.replace(/^busy: (in use by )?/, '')}`;
  if (s.state === 'gone' && s.problem) words = `Not answering: ${s.problem}`;
  badge.textContent = words;
  document.body.dataset.scanner = s.state;
  $('lamp').textContent = s.open ? `Lamp ${s.lamp ? 'on' : 'off'}` : '';
}

function showPreview(p) {
  const img = $('preview');
  if (!p) { img.hidden = true; previewId = 0; return; }
  if (p.id === previewId) return;
  previewId = p.id;
  const b = bedSize();
  // The preview covers the glass from the top the scanner reaches.
  const heightMm = p.height / p.resolution * 25.4;
  img.style.top = `${b.top / b.h * 100}%`;
  img.style.height = `${heightMm / b.h * 100}%`;
  img.onload = () => {
    img.hidden = false;
    if (previewStarted) {
      document.body.dataset.previewMs = String(Math.round(performance.now() - previewStarted));
      previewStarted = 0;
    }
  };
  img.src = `/api/preview.png?v=${p.id}`;
}

function button(label, title, action) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  b.title = title;
  b.setAttribute('aria-label', title);
  b.addEventListener('click', action);
  return b;
}

function showPages(pages) {
  const key = pages.map((p) => `${p.id}:${p.rotation}`).join(',');
  $('savePdf').hidden = pages.length === 0;
  $('pagecount').textContent = pages.length ? `(${pages.length})` : '';
  if (key === pagesKey) return;
  pagesKey = key;
  const list = $('pages');
  const focused = document.activeElement && document.activeElement.dataset.focusKey;
  list.textContent = '';
  pages.forEach((p, i) => {
    const li = document.createElement('li');
    li.dataset.page = p.id;
    const img = document.createElement('img');
    img.src = `/api/pages/${p.id}/thumb?r=${p.rotation}`;
    img.alt = `Page ${i + 1}`;
    const caption = document.createElement('p');
    caption.className = 'caption';
    caption.textContent = `${i + 1}. ${p.width}×${p.height} px, ${p.resolution} dpi, ${p.format.toUpperCase()}`;
    const tools = document.createElement('div');
    tools.className = 'tools';
    const order = pages.map((q) => q.id);
    const move = (to) => async () => {
      order.splice(i, 1);
      order.splice(to, 0, p.id);
      try { await api('POST', '/api/pages/order', { order }); } catch (e) { showError(e); }
      refresh();
    };
    const items = [
      button('⟲', `Turn page ${i + 1} left`, async () => { await pageAction(p.id, 'rotate', { turns: -1 }); }),
      button('⟳', `Turn page ${i + 1} right`, async () => { await pageAction(p.id, 'rotate', { turns: 1 }); }),
      button('←', `Move page ${i + 1} earlier`, move(Math.max(0, i - 1))),
      button('→', `Move page ${i + 1} later`, move(Math.min(pages.length - 1, i + 1))),
      button('✕', `Delete page ${i + 1}`, async () => { await pageAction(p.id, 'delete'); }),
    ];
    items[2].disabled = i === 0;
    items[3].disabled = i === pages.length - 1;
    items.forEach((b, k) => { b.dataset.focusKey = `${p.id}:${k}`; });
    const download = document.createElement('a');
    download.className = 'button';
    download.href = `/api/pages/${p.id}/file`;
    download.download = '';
    download.textContent = 'Download';
    download.setAttribute('aria-label', `Download page ${i + 1}`);
    tools.append(...items, download);
    li.append(img, caption, tools);
    list.append(li);
  });
  if (focused) {
    const again = list.querySelector(`[data-focus-key="${focused}"]`);
    if (again) again.focus();
  }
}

async function pageAction(id, action, body) {
  try {
    if (action === 'delete') await api('DELETE', `/api/pages/${id}`);
    else await api('POST', `/api/pages/${id}/${action}`, body);
  } catch (e) { showError(e); }
  refresh();
}

function showButtons(b) {
  $('buttonScans').checked = b.scansNextPage;
  $('buttonInfo').textContent = b.presses
    ? `Button ${b.last} was pressed at ${new Date(b.at).toLocaleTimeString()}.` : '';
}

async function refresh() {
  try {
    const s = await api('GET', '/api/status');
    showScanner(s.scanner);
    showPreview(s.preview);
    showPages(s.pages);
    showButtons(s.buttons);
    $('storeInfo').textContent = `${(s.store.used / 1048576).toFixed(1)} of ${(s.store.max / 1048576).toFixed(0)} MB of the server's page store in use`;
    // A page started by the scanner's button is followed like one started here.
    if (!job && s.job && (s.job.state === 'starting' || s.job.state === 'scanning')) {
      job = { id: s.job.id, preview: s.job.preview };
      setBusy(true);
    }
    showJob(s.job);
    return s;
  } catch (e) {
    showError(e);
    return null;
  }
}

function poll() {
  clearTimeout(pollTimer);
  refresh().finally(() => { pollTimer = setTimeout(poll, job ? 250 : 1500); });
}

// ---- start ---------------------------------------------------------------

function askLogin() {
  $('app').hidden = true;
  $('login').hidden = false;
  $('access').focus();
}

async function begin() {
  let session;
  try {
    session = await api('GET', '/api/session');
  } catch (e) { showError(e); return; }
  if (session.login) { askLogin(); return; }
  token = session.token;
  try {
    caps = (await api('GET', '/api/status')).caps;
  } catch (e) { showError(e); return; }
  const b = bedSize();
  $('bed').style.aspectRatio = `${b.w} / ${b.h}`;
  $('unreachable').style.height = `${b.top / b.h * 100}%`;
  $('bedsize').textContent = `Glass ${b.w.toFixed(1)} × ${b.h.toFixed(1)} mm`;
  setupSettings();
  setupCrop();
  let saved = null;
  try { saved = JSON.parse(sessionStorage.getItem('area') || 'null'); } catch (e) { /* nothing saved */ }
  if (saved) { $('preset').value = 'custom'; setArea(saved); } else applyPreset('bed');
  $('login').hidden = true;
  $('app').hidden = false;
  await refresh();
  document.body.dataset.ready = '1';
  poll();
}

document.addEventListener('DOMContentLoaded', () => {
  $('previewButton').addEventListener('click', () => startScan(true));
  $('scanButton').addEventListener('click', () => startScan(false));
  $('cancelButton').addEventListener('click', cancelScan);
  $('buttonScans').addEventListener('change', async () => {
    try {
      await api('POST', '/api/button', { scansNextPage: $('buttonScans').checked });
      showMessage('');
    } catch (e) { $('buttonScans').checked = false; showError(e); }
  });
  $('login').addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      const answer = await api('POST', '/api/login', { token: $('access').value });
      token = answer.token;
      $('access').value = '';
      showMessage('');
      begin();
    } catch (e) { showMessage(e.message); }
  });
  begin();
});
