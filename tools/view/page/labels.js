// labels.js -- the edit mask's labels and how masks are drawn: a picker that lists labels
// with their colour, name (from --lut) and measured volume, where a label is chosen for the
// brush, shown or hidden, or added; the mask's opacity, outline and colours; the atlas's
// opacity and outline; the panel's figures, which equal the saved mask.
import {numberField} from './fields.js';
import {emit, on, state} from './state.js';
import {remeasure} from './session.js';

const $ = id => document.getElementById(id);

export function setLabel(label) {
  state.label = Math.max(1, Math.min(255, Math.round(label)));
  emit('brush');
}

const entry = label => state.info.labelTable[label - 1];
const colourOf = label => state.mask.tableColours ? entry(label).tableColour : entry(label).colour;

// The smallest label neither in the mask nor named by the table nor added: a new one.
export function newLabel() {
  const used = new Set([...(state.measure ? state.measure.rows.map(r => r.label) : []), ...state.mask.added]);
  for (let l = 1; l < 256; ++l)
    if (!used.has(l) && !entry(l).name) {
      state.mask.added.add(l);
      setLabel(l);
      return l;
    }
  return state.label;
}

function listedLabels() {
  const listed = new Set([state.label, ...state.mask.added]);
  if (state.measure) state.measure.rows.forEach(r => listed.add(r.label));
  state.info.labelTable.forEach(e => { if (e.name) listed.add(e.label); });
  const filter = $('label-filter').value.trim().toLowerCase();
  return [...listed].sort((a, b) => a - b).filter(l => !filter || String(l) === filter ||
                                                      entry(l).name.toLowerCase().includes(filter));
}

function swatch(label) {
  const span = document.createElement('span');
  span.className = 'swatch';
  span.style.background = colourOf(label);
  return span;
}

function showLabels() {
  const rows = new Map((state.measure ? state.measure.rows : []).map(r => [r.label, r]));
  const body = $('label-list');
  body.replaceChildren();
  for (const label of listedLabels()) {
    const r = rows.get(label);
    const tr = document.createElement('tr');
    tr.dataset.label = label;
    tr.className = (label === state.label ? 'chosen ' : '') + (r ? 'marked' : '');
    const visible = document.createElement('input');
    visible.type = 'checkbox';
    visible.checked = !state.mask.hidden.has(label);
    visible.title = 'show this label';
    visible.addEventListener('change', () => {
      if (visible.checked) state.mask.hidden.delete(label); else state.mask.hidden.add(label);
      emit('look');
    });
    const cells = [visible, swatch(label), String(label), entry(label).name, r ? r.voxels : '',
                   r ? r.ml.toFixed(3) : ''];
    for (const cell of cells) {
      const td = document.createElement('td');
      if (cell instanceof Node) td.appendChild(cell); else td.textContent = cell;
      tr.appendChild(td);
    }
    tr.addEventListener('click', event => { if (event.target !== visible) setLabel(label); });
    body.appendChild(tr);
  }
  const m = state.measure;
  const total = $('measure');
  if (m) {
    $('total').textContent = `all labels: ${m.total.voxels} voxels, ${m.total.slices} slices, ` +
                             `${m.total.mm3.toFixed(1)} mm³, ${m.total.ml.toFixed(3)} mL`;
    total.dataset.totalMm3 = m.total.mm3;
    total.dataset.totalVoxels = m.total.voxels;
    total.dataset.version = m.version;
  }
  const e = entry(state.label);
  $('brush-swatch').style.background = colourOf(state.label);
  $('brush-name').textContent = e.name || (rows.has(state.label) ? '' : '(new)');
}

function slider(id, get, set) {
  const input = $(id);
  input.value = get();
  input.addEventListener('input', () => { set(Number(input.value)); emit('look'); });
}

function checkbox(id, get, set, topic = 'look') {
  const input = $(id);
  input.checked = get();
  input.addEventListener('change', () => { set(input.checked); emit(topic); });
}

export function setupLabels() {
  const label = numberField($('label'), {min: 1, max: 255, integer: true, describe: 'the label',
                                         get: () => state.label, set: value => setLabel(value)});
  on('brush', () => { label.show(); showLabels(); });
  on('measure', showLabels);
  $('label-filter').addEventListener('input', showLabels);
  $('new-label').addEventListener('click', newLabel);
  slider('mask-opacity', () => state.mask.opacity, v => { state.mask.opacity = v; });
  checkbox('mask-outline', () => state.mask.outline, v => { state.mask.outline = v; });
  checkbox('table-colours', () => state.mask.tableColours, v => { state.mask.tableColours = v; showLabels(); });
  $('table-colours-row').hidden = !state.info.labelTable.some(e => e.name);
  $('simple').addEventListener('change', event => remeasure(event.target.checked ? 'simple' : 'improved'));
  // The atlas's controls show only with an atlas.
  $('atlas-box').hidden = !state.info.labels;
  checkbox('atlas', () => state.atlas.shown, v => { state.atlas.shown = v; });
  slider('atlas-opacity', () => state.atlas.opacity, v => { state.atlas.opacity = v; });
  checkbox('atlas-outline', () => state.atlas.outline, v => { state.atlas.outline = v; });
  showLabels();
}
