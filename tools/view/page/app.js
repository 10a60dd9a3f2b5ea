// app.js -- the quorvel view page. The server holds every state and does all pixel work;
// this page draws what it is sent and reports what the person does.
'use strict';

const token = (() => {
  const found = location.hash.match(/token=([0-9a-f]+)/);
  if (found) {
    sessionStorage.setItem('quorvel-token', found[1]);
    history.replaceState(null, '', location.pathname);  // keep the token out of the address bar
  }
  return sessionStorage.getItem('quorvel-token') || '';
})();

async function api(path, options = {}) {
  const headers = Object.assign({'X-Quorvel-Token': token}, options.headers || {});
  const response = await fetch(path, Object.assign({}, options, {headers}));
  if (!response.ok) {
    let message = `${response.status}`;
    try { message = (await response.json()).error; } catch (e) { /* not JSON */ }
    throw new Error(message);
  }
  return response;
}
const post = (path, body) => api(path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                         body: JSON.stringify(body || {})});

const view = {
  info: null, lower: 0, upper: 1, opacity: 0.4, atlas: true, mode: 'paint', radius: 3, label: 1,
  version: -1, newest: -1, dirty: false, panes: [], active: null,
};
// Wheel-to-pixels latency of each wheel event, in ms, for the benchmark.
window.quorvelTimings = [];

function showError(error) { document.getElementById('error').textContent = error ? `${error.message || error}` : ''; }

function makePane(element, axis) {
  const meta = view.info.views[axis];
  const frame = document.createElement('div');
  frame.className = 'frame';
  const canvas = document.createElement('canvas');
  canvas.width = meta.width;
  canvas.height = meta.height;
  // Square display pixels: the on-screen size follows the extent in millimetres.
  const extentW = meta.width * meta.columnMm, extentH = meta.height * meta.rowMm;
  const scale = 290 / Math.max(extentW, extentH);
  canvas.style.width = `${extentW * scale}px`;
  canvas.style.height = `${extentH * scale}px`;
  frame.appendChild(canvas);
  ['left', 'right', 'top', 'bottom'].forEach((side, i) => {
    const letter = document.createElement('span');
    letter.className = `letter ${side}`;
    letter.textContent = meta.letters[i];
    frame.appendChild(letter);
  });
  const slider = document.createElement('input');
  slider.type = 'range';
  slider.className = 'slider';
  slider.min = 0;
  slider.max = meta.count - 1;
  slider.value = meta.middle;
  const caption = document.createElement('div');
  caption.className = 'slice-label';
  element.append(frame, slider, caption);
  const pane = {
    axis, element, canvas, slider, caption, meta, index: meta.middle, context: canvas.getContext('2d'),
    picture: null, busy: false, again: false, stroke: null, hover: null, wheels: [],
  };
  pane.picture = pane.context.createImageData(meta.width, meta.height);
  slider.addEventListener('input', () => setSlice(pane, Number(slider.value)));
  attachPointer(pane);
  return pane;
}

function setSlice(pane, index) {
  index = Math.max(0, Math.min(pane.meta.count - 1, index));
  if (index === pane.index) return;
  pane.index = index;
  pane.slider.value = index;
  draw(pane);
}

function look(pane) {
  return {axis: pane.axis, index: pane.index, lower: view.lower, upper: view.upper, opacity: view.opacity,
          atlas: view.atlas ? 1 : 0};
}

// One request in flight per pane; what changes meanwhile is drawn once it returns.
async function draw(pane) {
  if (pane.busy) { pane.again = true; return; }
  pane.busy = true;
  const drawnWheels = pane.wheels;
  pane.wheels = [];
  try {
    let response;
    const points = pane.stroke || (pane.hover && view.mode ? [pane.hover] : null);
    if (points) {
      response = await post('/api/preview', Object.assign(look(pane), {
        points, radius: view.radius, label: view.label, erase: view.mode === 'erase'}));
    } else {
      const query = new URLSearchParams(look(pane));
      response = await api(`/api/slice?${query}`);
    }
    const bytes = new Uint8Array(await response.arrayBuffer());
    const out = pane.picture.data;
    for (let i = 0, j = 0; i < bytes.length; i += 3, j += 4) {  // blue, green, red -> RGBA
      out[j] = bytes[i + 2];
      out[j + 1] = bytes[i + 1];
      out[j + 2] = bytes[i];
      out[j + 3] = 255;
    }
    pane.context.putImageData(pane.picture, 0, 0);
    const now = performance.now();
    for (const at of drawnWheels) window.quorvelTimings.push(now - at);
    pane.caption.textContent = `slice ${pane.index + 1} of ${pane.meta.count}`;
    pane.canvas.dataset.slice = pane.index;
    showError(null);
  } catch (error) {
    showError(error);
  }
  pane.busy = false;
  if (pane.again) {
    pane.again = false;
    draw(pane);
  }
}

const drawAll = () => view.panes.forEach(draw);

function pixelOf(pane, event) {
  const box = pane.canvas.getBoundingClientRect();
  return [(event.clientX - box.left) / box.width * pane.meta.width,
          (event.clientY - box.top) / box.height * pane.meta.height];
}

let probeBusy = false;
async function probe(pane, point) {
  if (probeBusy) return;
  probeBusy = true;
  try {
    const column = Math.floor(point[0]), row = Math.floor(point[1]);
    if (column >= 0 && row >= 0 && column < pane.meta.width && row < pane.meta.height) {
      const query = new URLSearchParams({axis: pane.axis, index: pane.index, column, row});
      const at = await (await api(`/api/voxel?${query}`)).json();
      const world = at.world.map(v => v.toFixed(1)).join(', ');
      let text = `voxel ${at.voxel.join(', ')} · ${world} mm · value ${at.value === null ? 'n/a' : +at.value.toFixed(3)}`;
      if ('label' in at) text += ` · label ${at.label}${at.labelName ? ` ${at.labelName}` : ''}`;
      text += ` · mask ${at.mask}`;
      document.getElementById('cursor').textContent = text;
    }
  } catch (error) { showError(error); }
  probeBusy = false;
}

function attachPointer(pane) {
  const canvas = pane.canvas;
  let windowDrag = null;
  canvas.addEventListener('contextmenu', event => event.preventDefault());
  canvas.addEventListener('wheel', event => {
    event.preventDefault();
    pane.wheels.push(performance.now());
    setSlice(pane, pane.index + (event.deltaY > 0 ? 1 : -1));
  }, {passive: false});
  canvas.addEventListener('pointerdown', event => {
    view.active = pane;
    view.panes.forEach(p => p.element.classList.toggle('active', p === pane));
    canvas.setPointerCapture(event.pointerId);
    if (event.button === 2) {
      windowDrag = {x: event.clientX, y: event.clientY, center: (view.lower + view.upper) / 2,
                    width: view.upper - view.lower};
      return;
    }
    if (event.button !== 0) return;
    pane.stroke = [pixelOf(pane, event)];
    draw(pane);
  });
  canvas.addEventListener('pointermove', event => {
    const point = pixelOf(pane, event);
    if (windowDrag) {
      const step = Math.max(windowDrag.width, 1) / 200;
      setWindow(windowDrag.center - (event.clientY - windowDrag.y) * step,
                Math.max(0, windowDrag.width + (event.clientX - windowDrag.x) * step));
      return;
    }
    if (pane.stroke) pane.stroke.push(point);
    else pane.hover = point;
    draw(pane);
    probe(pane, point);
  });
  const finish = async event => {
    if (windowDrag) { windowDrag = null; return; }
    if (!pane.stroke) return;
    const points = pane.stroke;
    pane.stroke = null;
    if (event.type === 'pointerup') await edit('/api/stroke', Object.assign(look(pane), {
      points, radius: view.radius, label: view.label, erase: view.mode === 'erase'}));
    draw(pane);
  };
  canvas.addEventListener('pointerup', finish);
  canvas.addEventListener('pointercancel', finish);
  canvas.addEventListener('pointerleave', () => { pane.hover = null; if (!pane.stroke) draw(pane); });
}

async function edit(path, body) {
  try {
    const state = await (await post(path, body)).json();
    await refresh(state);
  } catch (error) { showError(error); }
}

function showState(state) {
  view.dirty = state.dirty;
  const status = document.getElementById('status');
  status.textContent = state.dirty ? 'unsaved changes' : 'saved';
  status.className = state.dirty ? 'dirty' : 'saved';
  document.getElementById('undo').disabled = state.undo === 0;
  document.getElementById('redo').disabled = state.redo === 0;
  document.getElementById('mask-path').textContent = state.mask;
}

// Everything that shows the mask, after a change from this page or another.
async function refresh(state) {
  // Replies may cross (a poll sent before an edit, answered after it): the server's
  // version only grows, so an older state is stale.
  if (state.version < view.newest) return;
  view.newest = state.version;
  showState(state);
  if (state.version === view.version) return;
  view.version = state.version;
  drawAll();
  const variant = document.getElementById('simple').checked ? 'simple' : 'improved';
  const figures = await (await api(`/api/measure?variant=${variant}`)).json();
  const body = document.querySelector('#measure tbody');
  body.replaceChildren();
  const row = (cells, className) => {
    const tr = document.createElement('tr');
    if (className) tr.className = className;
    cells.forEach(cell => {
      const td = document.createElement('td');
      if (cell instanceof Node) { td.className = 'sw'; td.appendChild(cell); } else td.textContent = cell;
      tr.appendChild(td);
    });
    body.appendChild(tr);
  };
  for (const r of figures.rows) {
    const swatch = document.createElement('span');
    swatch.style.background = r.colour;
    row([swatch, r.label, r.voxels, r.slices, r.mm3.toFixed(1), r.ml.toFixed(3)]);
  }
  const t = figures.total;
  row(['', 'all', t.voxels, t.slices, t.mm3.toFixed(1), t.ml.toFixed(3)], 'total');
  document.getElementById('measure').dataset.totalMm3 = t.mm3;
  document.getElementById('measure').dataset.totalVoxels = t.voxels;
  document.getElementById('measure').dataset.version = figures.version;
}

function setWindow(center, width) {
  view.lower = center - width / 2;
  view.upper = center + width / 2;
  document.getElementById('center').value = +center.toFixed(2);
  document.getElementById('width').value = +width.toFixed(2);
  drawAll();
}

function showBrush() {
  const entry = view.info.brush[view.label - 1];
  document.getElementById('swatch').style.background = entry.colour;
  document.getElementById('label-name').textContent = entry.name === String(entry.label) ? '' : entry.name;
}

async function start() {
  try {
    view.info = await (await api('/api/info')).json();
  } catch (error) {
    showError(`${error.message}: open the address that quorvel view printed`);
    return;
  }
  const info = view.info;
  document.getElementById('title').textContent = info.labels ? `${info.image} with ${info.labels}` : info.image;
  view.lower = info.window.lower;
  view.upper = info.window.upper;
  const presets = document.getElementById('presets');
  const auto = {name: 'auto', center: (info.window.lower + info.window.upper) / 2,
                width: info.window.upper - info.window.lower};
  for (const preset of [auto].concat(info.presets)) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = preset.name;
    button.dataset.preset = preset.name;
    button.addEventListener('click', () => setWindow(preset.center, preset.width));
    presets.appendChild(button);
  }
  document.querySelectorAll('.pane').forEach(element => view.panes.push(makePane(element, element.dataset.axis)));
  view.active = view.panes[0];
  document.getElementById('center').value = +auto.center.toFixed(2);
  document.getElementById('width').value = +auto.width.toFixed(2);
  const onWindow = () => {
    const center = Number(document.getElementById('center').value), width = Number(document.getElementById('width').value);
    if (Number.isFinite(center) && Number.isFinite(width) && width >= 0) setWindow(center, width);
  };
  document.getElementById('center').addEventListener('change', onWindow);
  document.getElementById('width').addEventListener('change', onWindow);
  document.getElementById('atlas').addEventListener('change', event => { view.atlas = event.target.checked; drawAll(); });
  document.getElementById('opacity').addEventListener('input', event => { view.opacity = Number(event.target.value); drawAll(); });
  document.querySelectorAll('input[name=mode]').forEach(input =>
    input.addEventListener('change', event => { view.mode = event.target.value; }));
  document.getElementById('radius').addEventListener('change', event => {
    const radius = Number(event.target.value);
    if (radius > 0 && radius <= 100) view.radius = radius;
  });
  document.getElementById('label').addEventListener('change', event => {
    const label = Math.round(Number(event.target.value));
    if (label >= 1 && label <= 255) { view.label = label; showBrush(); }
  });
  document.getElementById('undo').addEventListener('click', () => edit('/api/undo'));
  document.getElementById('redo').addEventListener('click', () => edit('/api/redo'));
  document.getElementById('simple').addEventListener('change', () => { view.version = -1; poll(); });
  document.getElementById('save').addEventListener('click', async () => {
    try { showState(await (await post('/api/save')).json()); } catch (error) { showError(error); }
  });
  document.addEventListener('keydown', event => {
    if (event.target.tagName === 'INPUT' && event.target.type !== 'range') return;
    const pane = view.active;
    if (event.key === 'ArrowUp' || event.key === 'ArrowRight') { setSlice(pane, pane.index + 1); event.preventDefault(); }
    if (event.key === 'ArrowDown' || event.key === 'ArrowLeft') { setSlice(pane, pane.index - 1); event.preventDefault(); }
    if ((event.ctrlKey || event.metaKey) && event.key === 'z') edit(event.shiftKey ? '/api/redo' : '/api/undo');
  });
  window.addEventListener('beforeunload', event => {
    if (view.dirty) { event.preventDefault(); event.returnValue = ''; }
  });
  showBrush();
  await poll();
  setInterval(poll, 1000);  // another page on the same server may have changed the mask
}

async function poll() {
  try { await refresh(await (await api('/api/state')).json()); } catch (error) { showError(error); }
}

start();
