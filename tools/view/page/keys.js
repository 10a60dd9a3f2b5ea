// keys.js -- the one keyboard map, and the help overlay drawn from it. Slice keys act on the
// view under the pointer (or the last one used) whatever has focus: a focused field's typed
// value is taken first, and no field changes its value by an arrow key. Letters, digits and
// the keys that move a caret stay with a focused text field.
import {emit, state} from './state.js';
import {redo, save, undo} from './session.js';
import {setLabel} from './labels.js';
import {setRadius} from './panel.js';
import {acceptGrow, cancelGrow, fillBetween, setBall, setConnectivity, setLimit} from './segment.js';
import {chooseTool} from './tools.js';
import {editingText, moveSlice, toggleMaximised, views} from './views.js';

const view = () => views[state.active];
const ctrl = event => event.ctrlKey || event.metaKey;
const plain = event => !event.ctrlKey && !event.metaKey && !event.altKey;

function slice(step) {
  return () => moveSlice(state.active, step);
}

function zoom(factor) {
  return () => view().zoomAbout(factor);
}

// [what the help shows, what it does, which events, the action]
export const KEYMAP = [
  ['↑ / ↓', 'next / previous slice of the view under the pointer', e => plain(e) && e.key === 'ArrowUp', slice(1)],
  [null, null, e => plain(e) && e.key === 'ArrowDown', slice(-1)],
  ['Page Up / Page Down', '10 slices on / back', e => plain(e) && e.key === 'PageUp', slice(10)],
  [null, null, e => plain(e) && e.key === 'PageDown', slice(-10)],
  ['wheel', 'next / previous slice', null, null],
  ['N', 'navigate: a click or drag moves the crosshair in all three views', e => plain(e) && e.key === 'n',
   () => chooseTool('navigate')],
  ['B', 'paint with the chosen label', e => plain(e) && e.key === 'b', () => chooseTool('paint')],
  ['E', 'erase', e => plain(e) && e.key === 'e', () => chooseTool('erase')],
  ['G', 'grow: a click grows the region connected to it within the range, previewed with its volume',
   e => plain(e) && e.key === 'g', () => chooseTool('grow')],
  // Enter is the grow's only while a region waits: otherwise a focused button takes it.
  ['Enter', 'accept the grown region (one change: undo removes it)',
   e => plain(e) && e.key === 'Enter' && state.grow !== null, acceptGrow],
  ['I', 'fill the label between its painted slices in the active view\'s plane', e => plain(e) && e.key === 'i',
   () => fillBetween()],
  ['L', 'the brush only within the range, or everywhere', e => plain(e) && e.key === 'l',
   () => setLimit({brush: !state.limit.brush})],
  ['K', 'the 3-D brush (a ball in mm across slices), or the disc', e => plain(e) && e.key === 'k',
   () => setBall(!state.ball)],
  ['C', 'growing 6- or 26-connected', e => plain(e) && e.key === 'c',
   () => setConnectivity(state.connectivity === 6 ? 26 : 6)],
  ['[ / ]', 'brush radius smaller / larger', e => plain(e) && e.key === '[',
   () => setRadius(Math.round(state.radius / 1.25 * 10) / 10)],
  [null, null, e => plain(e) && e.key === ']', () => setRadius(Math.round(state.radius * 1.25 * 10) / 10)],
  [', / .', 'label down / up', e => plain(e) && e.key === ',', () => setLabel(state.label - 1)],
  [null, null, e => plain(e) && e.key === '.', () => setLabel(state.label + 1)],
  ['+ / −', 'zoom in / out (Ctrl+wheel or a pinch: about the pointer)', e => plain(e) && (e.key === '+' || e.key === '='),
   zoom(1.25)],
  [null, null, e => plain(e) && (e.key === '-' || e.key === '_'), zoom(1 / 1.25)],
  ['0', 'reset the view\'s zoom and pan', e => plain(e) && e.key === '0', () => view().resetView()],
  ['middle drag, Space + drag', 'pan', null, null],
  ['right drag', 'window: across for width, up and down for centre', null, null],
  ['M, double-click', 'the view alone, and back', e => plain(e) && e.key === 'm', () => toggleMaximised(state.active)],
  ['O', 'the edit mask as outlines, and filled', e => plain(e) && e.key === 'o',
   () => { state.mask.outline = !state.mask.outline; document.getElementById('mask-outline').checked = state.mask.outline; emit('look'); }],
  ['P', 'hide / show the panel', e => plain(e) && e.key === 'p',
   () => { document.body.classList.toggle('panel-hidden'); emit('layout'); }],
  ['Ctrl+Z', 'undo', e => ctrl(e) && !e.shiftKey && e.key.toLowerCase() === 'z', undo],
  ['Ctrl+Shift+Z, Ctrl+Y', 'redo', e => ctrl(e) && ((e.shiftKey && e.key.toLowerCase() === 'z') || e.key.toLowerCase() === 'y'),
   redo],
  ['Ctrl+S', 'save the mask', e => ctrl(e) && e.key.toLowerCase() === 's', save],
  ['?', 'this help', e => e.key === '?', () => toggleHelp()],
  ['Esc', 'close the help, or drop the grown region', e => e.key === 'Escape',
   () => { if (!document.getElementById('help').hidden) toggleHelp(false); else cancelGrow(); }],
];

const sliceKeys = new Set(['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown']);

function onKey(event) {
  const target = event.target;
  if (editingText(target)) {
    const editing = target.dataset.editing === '1';
    // In a field: slice keys move slices once the typed value is taken; Ctrl+Z and Ctrl+Y
    // are the field's own while it is being edited; everything else is the field's.
    if (sliceKeys.has(event.key) && plain(event)) {
      if (target.commit) target.commit();
    } else if (!(ctrl(event) && !editing && /^[zys]$/i.test(event.key))) {
      return;
    }
  }
  for (const [, , matches, action] of KEYMAP) {
    if (matches && matches(event)) {
      event.preventDefault();
      event.stopPropagation();
      action(event);
      return;
    }
  }
}

export function toggleHelp(show) {
  const help = document.getElementById('help');
  help.hidden = show === undefined ? !help.hidden : !show;
}

export function setupKeys() {
  const list = document.getElementById('help-keys');
  for (const [keys, does] of KEYMAP) {
    if (!keys) continue;
    const dt = document.createElement('dt');
    dt.textContent = keys;
    const dd = document.createElement('dd');
    dd.textContent = does;
    list.append(dt, dd);
  }
  window.addEventListener('keydown', onKey, true);  // before any control can take the key
  document.getElementById('help').addEventListener('click', () => toggleHelp(false));
  document.getElementById('help-button').addEventListener('click', () => toggleHelp());
}
