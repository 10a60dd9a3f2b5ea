// readout.js -- what is under the pointer and at the crosshair: the voxel's indices in the
// file (from 0, as the slice captions count), its world position (RAS, mm), its value in
// scaled units with the unit where the file gives one (HU for CT), the atlas label and the
// edit mask's label.
import {api} from './api.js';
import {AXES, on, state, worldOf} from './state.js';

const $ = id => document.getElementById(id);

function describe(at) {
  const unit = at.unit ? ` ${at.unit}` : '';
  const value = at.value === null ? 'n/a' : `${+at.value.toFixed(3)}${unit}`;
  let text = `voxel [${at.voxel.join(', ')}] · ${state.info.frame} ${at.world.map(v => v.toFixed(1)).join(', ')} mm` +
             ` · value ${value}`;
  if ('label' in at) text += ` · atlas ${at.label}${at.labelName ? ` ${at.labelName}` : ''}`;
  return `${text} · mask ${at.mask}`;
}

async function probe(axis, index, column, row) {
  const query = new URLSearchParams({axis, index, column, row});
  return (await api(`/api/voxel?${query}`)).json();
}

let pointerBusy = false, pointerNext = null;
async function showPointer(view, point) {
  if (!view) { $('pointer').textContent = '–'; return; }
  const column = Math.floor(point[0]), row = Math.floor(point[1]);
  if (column < 0 || row < 0 || column >= view.meta.width || row >= view.meta.height) return;
  pointerNext = [view.axis, view.slice, column, row];
  if (pointerBusy) return;
  pointerBusy = true;
  while (pointerNext) {
    const [axis, index, c, r] = pointerNext;
    pointerNext = null;
    try { $('pointer').textContent = describe(await probe(axis, index, c, r)); } catch (error) { /* shown elsewhere */ }
  }
  pointerBusy = false;
}

let crosshairAsked = 0;
async function showCrosshair() {
  const asked = ++crosshairAsked;
  const slices = state.crosshair, meta = state.info.views.z;
  const mm = worldOf(slices).map(v => v.toFixed(1)).join(', ');
  $('crosshair-slices').textContent = `slices: sagittal ${slices[0]}, coronal ${slices[1]}, axial ${slices[2]} · ` +
                                      `${state.info.frame} ${mm} mm`;
  try {
    const at = await probe('z', slices[AXES.z.slice], meta.width - 1 - slices[AXES.z.column],
                           meta.height - 1 - slices[AXES.z.row]);
    if (asked === crosshairAsked) $('crosshair').textContent = describe(at);
  } catch (error) { /* shown elsewhere */ }
}

export function setupReadout() {
  on('pointer', showPointer);
  on('crosshair', showCrosshair);
  on('mask', showCrosshair);
  showCrosshair();
}
