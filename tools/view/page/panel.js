// panel.js -- the toolbar and the panel's window and brush controls: tools, undo, redo and
// save, the window by the image's own presets, by centre and width and over a histogram of
// the whole volume, the brush's radius; the status of the mask and any error.
import {numberField} from './fields.js';
import {canEdit, emit, on, state} from './state.js';
import {redo, save, undo} from './session.js';
import {allTools, chooseTool, currentTool} from './tools.js';

const $ = id => document.getElementById(id);

export function setWindow(centre, width) {
  if (!(Number.isFinite(centre) && Number.isFinite(width) && width > 0)) return;
  state.window = {lower: centre - width / 2, upper: centre + width / 2};
  emit('look');
  emit('windowShown');
}

export function setRadius(radius) {
  state.radius = Math.max(0.1, Math.min(100, +radius));
  emit('brush');
}

function setupToolbar() {
  const bar = $('tools');
  for (const tool of allTools()) {
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.tool = tool.name;
    button.textContent = tool.name;
    button.title = `${tool.title} (${tool.key.toUpperCase()})`;
    button.addEventListener('click', () => chooseTool(tool.name));
    bar.appendChild(button);
  }
  const showTool = () => {
    for (const button of bar.querySelectorAll('button')) {
      button.classList.toggle('chosen', button.dataset.tool === state.tool);
      button.setAttribute('aria-pressed', button.dataset.tool === state.tool ? 'true' : 'false');
    }
    const cursor = currentTool().drawOver ? 'none' : 'crosshair';  // a tool that draws its own cursor hides the pointer's
    for (const canvas of document.querySelectorAll('.view canvas')) canvas.style.cursor = cursor;
  };
  on('tool', showTool);
  showTool();
  $('undo').addEventListener('click', undo);
  $('redo').addEventListener('click', redo);
  $('save').addEventListener('click', save);
  $('panel-toggle').addEventListener('click', () => {
    document.body.classList.toggle('panel-hidden');
    emit('layout');
  });
}

function drawHistogram() {
  const canvas = $('histogram'), h = state.info.histogram;
  const ratio = window.devicePixelRatio || 1;
  const box = canvas.getBoundingClientRect();
  canvas.width = Math.max(1, Math.round(box.width * ratio));
  canvas.height = Math.max(1, Math.round(box.height * ratio));
  const c = canvas.getContext('2d'), w = canvas.width, ht = canvas.height;
  c.fillStyle = '#111';
  c.fillRect(0, 0, w, ht);
  const range = h.highest - h.lowest || 1;
  const x = v => (v - h.lowest) / range * w;
  c.fillStyle = 'rgba(120, 160, 255, 0.25)';
  c.fillRect(x(state.window.lower), 0, x(state.window.upper) - x(state.window.lower), ht);
  const top = Math.log1p(Math.max(...h.counts, 1));
  c.fillStyle = '#9ab';
  h.counts.forEach((count, i) => {
    const bar = Math.log1p(count) / top * ht;
    c.fillRect(i * w / h.counts.length, ht - bar, Math.max(1, w / h.counts.length - 0.5), bar);
  });
  $('histogram-range').textContent = `${+h.lowest.toFixed(1)} … ${+h.highest.toFixed(1)}${unit()}`;
}

const unit = () => state.info.valueUnit ? ` ${state.info.valueUnit}` : '';

function setupWindow() {
  const presets = $('presets');
  for (const preset of state.info.windows) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = preset.name;
    button.dataset.preset = preset.name;
    button.title = `centre ${+preset.center.toFixed(1)}, width ${+preset.width.toFixed(1)}${unit()}`;
    button.addEventListener('click', () => setWindow(preset.center, preset.width));
    presets.appendChild(button);
  }
  const span = Math.max(1, (state.info.histogram.highest - state.info.histogram.lowest) * 4);
  const centre = numberField($('center'), {min: -1e9, max: 1e9, describe: 'the centre', unit: unit(),
                                           get: () => (state.window.lower + state.window.upper) / 2,
                                           set: value => setWindow(value, state.window.upper - state.window.lower)});
  const width = numberField($('width'), {min: 1e-6, max: +span.toPrecision(3), describe: 'the width', unit: unit(),
                                         get: () => state.window.upper - state.window.lower,
                                         set: value => setWindow((state.window.lower + state.window.upper) / 2, value)});
  on('windowShown', () => { centre.show(); width.show(); drawHistogram(); });
  on('window', (c, w) => setWindow(c, w));
  on('layout', drawHistogram);
  $('window-source').textContent = state.info.window.source;
  drawHistogram();
}

function setupBrush() {
  const radius = numberField($('radius'), {min: 0.1, max: 100, unit: ' mm', describe: 'the radius',
                                           get: () => state.radius, set: value => setRadius(value)});
  on('brush', radius.show);
}

function showStatus() {
  const s = state.server;
  const status = $('status');
  status.textContent = s.dirty ? `unsaved changes (${s.unsaved} kept in the journal)` : 'saved';
  status.className = s.dirty ? 'dirty' : 'saved';
  status.title = s.dirty ? `every change is kept in ${s.journal} until you save` : s.mask;
  $('undo').disabled = s.undo === 0 || !canEdit();
  $('redo').disabled = s.redo === 0 || !canEdit();
  $('save').disabled = !canEdit();
  $('mask-path').textContent = s.mask;
  document.body.classList.toggle('read-only', !canEdit());
}

export function setupPanel() {
  setupToolbar();
  setupWindow();
  setupBrush();
  on('server', showStatus);
  on('connection', showStatus);
  on('error', error => { $('error').textContent = error ? `${error.message || error}` : ''; });
  showStatus();
}
