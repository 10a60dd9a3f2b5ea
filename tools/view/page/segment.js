// segment.js -- the segmentation tools: the value range shared by the limited brush and by
// growing (numbers, or the value under the stroke's first point or the seed +- a width), the
// 3-D brush, the grow tool (a click grows a region that the server previews in every view
// with its volume; accepting it is one change, undone as one), filling the label between its
// painted slices in the active view's plane, the chosen label's connected components (a
// click goes to one) and the image's values under each label.
import {getJson, post, postJson} from './api.js';
import {numberField} from './fields.js';
import {canEdit, emit, limitBody, on, slicesOfVoxel, state, voxelOf} from './state.js';
import {refresh, showError} from './session.js';
import {registerTool} from './tools.js';
import {setCrosshair, startTiming} from './views.js';

const $ = id => document.getElementById(id);
const unit = () => state.info.valueUnit ? ` ${state.info.valueUnit}` : '';
const fixed = (value, digits) => value === null || value === undefined ? 'n/a' : value.toFixed(digits);

// A change the server makes, timed from `start` until every view shows it.
async function change(path, body, kind, start) {
  state.pending++;
  try {
    const server = await postJson(path, body);
    startTiming(kind, start, ['x', 'y', 'z']);
    await refresh(server);
    emit('error', null);
    return server;
  } catch (error) {
    showError(error);
    return null;
  } finally {
    state.pending--;
  }
}

// ---- growing ---------------------------------------------------------------------------

// Grows from a voxel; the preview is drawn in all three views, which go to the seed.
export async function growFrom(voxel, start = performance.now()) {
  if (!canEdit()) return null;
  state.pending++;
  try {
    const grown = await postJson('/api/grow', Object.assign({seed: voxel, connectivity: state.connectivity,
                                                             label: state.label}, limitBody()));
    state.grow = grown;
    startTiming('grow', start, ['x', 'y', 'z']);
    setCrosshair(slicesOfVoxel(voxel));
    emit('look');
    emit('grow');
    emit('error', null);
    return grown;
  } catch (error) {
    showError(error);
    return null;
  } finally {
    state.pending--;
  }
}

export async function acceptGrow() {
  const grow = state.grow;
  if (!grow || !canEdit()) return false;
  state.grow = null;
  emit('grow');
  const done = await change('/api/grow/accept', {preview: grow.preview}, 'accept', performance.now());
  if (!done) emit('look');
  return !!done;
}

export async function cancelGrow() {
  if (!state.grow) return false;
  state.grow = null;
  emit('grow');
  emit('look');
  try { await post('/api/grow/cancel'); } catch (error) { showError(error); }
  return true;
}

registerTool({
  name: 'grow',
  title: 'Grow: click a seed to grow the region connected to it within the range; Enter accepts it, Esc drops it',
  key: 'g',
  edits: true,
  down(view, point, event) {
    const column = Math.floor(point[0]), row = Math.floor(point[1]);
    if (column < 0 || row < 0 || column >= view.meta.width || row >= view.meta.height) return;
    growFrom(voxelOf(view.slicesAt(column, row)), event && event.timeStamp ? event.timeStamp : performance.now());
  },
});

// ---- filling between slices ------------------------------------------------------------

export function fillBetween(axis = state.active) {
  if (!canEdit()) return Promise.resolve(null);
  return change('/api/interpolate', {axis, label: state.label}, 'fill', performance.now());
}

// ---- components and statistics ---------------------------------------------------------

let componentsAsked = 0;
export async function loadComponents() {
  const asked = ++componentsAsked;
  try {
    const found = await getJson(`/api/components?label=${state.label}&connectivity=${state.componentConnectivity}`);
    if (asked === componentsAsked) {
      state.components = found;
      emit('components');
    }
  } catch (error) { showError(error); }
  return state.components;
}

export function goToComponent(index) {
  const c = state.components && state.components.components[index];
  if (!c) throw new Error(`no component ${index}`);
  setCrosshair(slicesOfVoxel(c.voxel));
  return c;
}

export async function loadStatistics() {
  try {
    state.statistics = await getJson('/api/statistics');
    emit('statistics');
  } catch (error) { showError(error); }
  return state.statistics;
}

function showComponents() {
  const found = state.components, body = $('component-list');
  body.replaceChildren();
  if (!found) return;
  $('component-count').textContent = `label ${found.label}: ${found.count} component${found.count === 1 ? '' : 's'}, ` +
                                     `${found.connectivity}-connected` +
                                     (found.count > found.components.length ? ` (the ${found.components.length} largest listed)` : '');
  found.components.forEach((c, i) => {
    const tr = document.createElement('tr');
    tr.dataset.index = i;
    tr.title = `centroid at voxel [${c.voxel.join(', ')}]: click to go there`;
    for (const text of [String(i + 1), String(c.voxels), c.ml.toFixed(3), `[${c.voxel.join(', ')}]`]) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.appendChild(td);
    }
    tr.addEventListener('click', () => goToComponent(i));
    body.appendChild(tr);
  });
}

function showStatistics() {
  const s = state.statistics, body = $('statistics-list');
  body.replaceChildren();
  if (!s) return;
  $('statistics-unit').textContent = s.unit ? `(${s.unit})` : '';
  for (const row of s.rows) {
    const tr = document.createElement('tr');
    tr.dataset.label = row.label;
    const cells = [row.label, row.finite, fixed(row.mean, 1), fixed(row.sd, 1), fixed(row.min, 1), fixed(row.median, 1),
                   fixed(row.max, 1)];
    for (const text of cells) {
      const td = document.createElement('td');
      td.textContent = String(text);
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
}

function showGrow() {
  const g = state.grow;
  $('grow-result').textContent = g ? `region: ${g.voxels} voxels, ${g.ml.toFixed(3)} mL (${g.mm3.toFixed(1)} mm³), ` +
                                     `${fixed(g.range.lower, 1)} … ${fixed(g.range.upper, 1)}${unit()}` +
                                     (g.stopped ? ` — stopped at ${g.maxVoxels} voxels: narrow the range` : '') : '';
  $('grow-result').classList.toggle('stopped', !!(g && g.stopped));
  $('grow-accept').disabled = !g;
  $('grow-cancel').disabled = !g;
}

// ---- the controls ----------------------------------------------------------------------

export function setLimit(changes) {
  const next = Object.assign({}, state.limit, changes);
  if (!['numbers', 'around'].includes(next.mode)) throw new Error('the range is by "numbers" or "around" a value');
  if (!(Number.isFinite(next.lower) && Number.isFinite(next.upper) && next.lower <= next.upper))
    throw new Error('the range is empty: its lower end comes first');
  if (!(Number.isFinite(next.width) && next.width >= 0)) throw new Error('the width must be 0 or more');
  state.limit = next;
  emit('limit');
  return state.limit;
}

export function setBall(ball) {
  state.ball = !!ball;
  emit('brush');
}

// Of growing, or with `what` 'components', of the component list.
export function setConnectivity(connectivity, what = 'grow') {
  if (connectivity !== 6 && connectivity !== 26) throw new Error('connectivity is 6 or 26');
  if (what === 'components') {
    state.componentConnectivity = connectivity;
    loadComponents();
  } else {
    state.connectivity = connectivity;
  }
  emit('limit');
}

function setupRange() {
  const h = state.info.histogram, span = Math.max(1, h.highest - h.lowest);
  const lowest = +(h.lowest - span).toPrecision(4), highest = +(h.highest + span).toPrecision(4);
  const l = state.limit;
  l.lower = +state.info.window.lower.toPrecision(4);
  l.upper = +state.info.window.upper.toPrecision(4);
  l.width = +(span / 20).toPrecision(2);
  const lower = numberField($('range-lower'), {min: lowest, max: () => state.limit.upper, unit: unit(),
                                               describe: 'the lower end', get: () => state.limit.lower,
                                               set: value => setLimit({lower: value, mode: 'numbers'})});
  const upper = numberField($('range-upper'), {min: () => state.limit.lower, max: highest, unit: unit(),
                                               describe: 'the upper end', get: () => state.limit.upper,
                                               set: value => setLimit({upper: value, mode: 'numbers'})});
  const width = numberField($('range-width'), {min: 0, max: +span.toPrecision(4), unit: unit(), describe: 'the width',
                                               get: () => state.limit.width,
                                               set: value => setLimit({width: value, mode: 'around'})});
  for (const id of ['range-numbers', 'range-around'])
    $(id).addEventListener('change', event => setLimit({mode: event.target.value}));
  $('range-brush').addEventListener('change', event => setLimit({brush: event.target.checked}));
  $('ball').addEventListener('change', event => setBall(event.target.checked));
  $('connectivity').addEventListener('change', event => setConnectivity(Number(event.target.value)));
  $('component-connectivity').addEventListener('change',
                                               event => setConnectivity(Number(event.target.value), 'components'));
  const show = () => {
    lower.show(); upper.show(); width.show();
    $('range-numbers').checked = state.limit.mode === 'numbers';
    $('range-around').checked = state.limit.mode === 'around';
    $('range-brush').checked = state.limit.brush;
    $('connectivity').value = String(state.connectivity);
    $('component-connectivity').value = String(state.componentConnectivity);
    for (const unitSpan of document.querySelectorAll('.value-unit')) unitSpan.textContent = unit();
  };
  on('limit', show);
  on('brush', () => { $('ball').checked = state.ball; });
  show();
}

export function setupSegment() {
  setupRange();
  $('grow-accept').addEventListener('click', acceptGrow);
  $('grow-cancel').addEventListener('click', cancelGrow);
  $('fill').addEventListener('click', () => fillBetween());
  on('grow', showGrow);
  on('components', showComponents);
  on('statistics', showStatistics);
  // The list and the figures follow the mask and the chosen label.
  on('mask', () => { loadComponents(); loadStatistics(); });
  let shownLabel = state.label;
  on('brush', () => { if (state.label !== shownLabel) { shownLabel = state.label; loadComponents(); } });
  showGrow();
}
