// state.js -- the page's one state object, and the topics its modules follow. The server
// holds the image and the mask; this is what the person sees and has chosen.
export const state = {
  info: null,                   // GET /api/info
  window: {lower: 0, upper: 1}, // grey window, scaled units
  tool: 'navigate',             // a name in tools.js
  label: 1,
  radius: 3,                    // brush radius, mm
  ball: false,                  // the brush a ball in mm across slices, not a disc on one
  // The value range of the limited brush and of growing: by numbers, or the value at the
  // stroke's first point (the grow's seed) +- a width; the brush limited by it or not.
  limit: {mode: 'around', lower: 0, upper: 0, width: 100, brush: false},
  connectivity: 6,              // of a grow (the command line's default)
  componentConnectivity: 26,    // of the component list (the command line's default)
  grow: null,                   // the grow preview the server holds: POST /api/grow's answer
  components: null,             // GET /api/components of the chosen label
  statistics: null,             // GET /api/statistics
  atlas: {shown: true, opacity: 0.3, outline: false},
  mask: {opacity: 0.7, outline: false, tableColours: false, hidden: new Set(), added: new Set()},
  crosshair: [0, 0, 0],         // sagittal, coronal and axial slice numbers, from 0
  views: {},                    // by axis: {zoom, centre: [column, row]} (see views.js)
  active: 'z',                  // the view under the pointer, or the last one used
  maximised: null,              // the axis of a view shown alone
  server: {version: -1, dirty: false, undo: 0, redo: 0, unsaved: 0, recovery: null, mask: '', journal: ''},
  measure: null,                // GET /api/measure
  connection: {online: true, ended: false},
  pending: 0,                   // requests in flight
  timings: {wheel: [], stroke: [], crosshair: [], grow: [], accept: [], fill: []},  // ms, from the page's clock
};

const listeners = new Map();

// Topics: 'crosshair' (slices moved), 'look' (window or overlays), 'mask' (a new version),
// 'server' (its state), 'tool', 'brush' (label, radius, ball), 'layout', 'connection', 'limit'
// (the value range), 'grow' (its preview), 'components', 'statistics'.
export function on(topic, listener) {
  if (!listeners.has(topic)) listeners.set(topic, []);
  listeners.get(topic).push(listener);
}

export function emit(topic, ...args) {
  for (const listener of listeners.get(topic) || []) listener(...args);
}

// Which slice number each view's columns, rows and slices count: views show the patient's
// right, anterior and superior sides first, so column c is slice number width - 1 - c.
export const AXES = {z: {column: 0, row: 1, slice: 2}, y: {column: 0, row: 2, slice: 1}, x: {column: 1, row: 2, slice: 0}};

export const sliceOf = axis => state.crosshair[AXES[axis].slice];

// Painting is possible: the server answers this session and no earlier work awaits an answer.
export const canEdit = () => state.connection.online && !state.connection.ended && !state.server.recovery;

// What a stroke or a grow sends for the value range.
export function limitBody() {
  const l = state.limit;
  return l.mode === 'numbers' ? {rangeLower: l.lower, rangeUpper: l.upper} : {around: l.width};
}

export function worldOf(slices) {
  const m = state.info.sliceToWorld;
  return m.map(row => row[0] * slices[0] + row[1] * slices[1] + row[2] * slices[2] + row[3]);
}

export function voxelOf(slices) {
  const dims = state.info.dims;
  return state.info.voxelAxes.map((axis, v) => axis.reversed ? dims[v] - 1 - slices[axis.slice] : slices[axis.slice]);
}

export function slicesOfVoxel(voxel) {
  const slices = [0, 0, 0];
  const dims = state.info.dims;
  state.info.voxelAxes.forEach((axis, v) => { slices[axis.slice] = axis.reversed ? dims[v] - 1 - voxel[v] : voxel[v]; });
  return slices;
}

export function clampSlices(slices) {
  const views = state.info.views;
  const counts = [views.x.count, views.y.count, views.z.count];
  return slices.map((s, i) => Math.max(0, Math.min(counts[i] - 1, Math.round(s))));
}
