// views.js -- the three views. Each canvas fills its place in the layout at the device's
// resolution; the slice's pixels, as the server rendered them, are drawn nearest-neighbour
// at the view's zoom and pan, with the crosshair, the orientation letters and the current
// tool's marks over them. The wheel moves slices (with Ctrl, or a pinch, it zooms about
// the pointer); the middle button, or space with the left, pans; the right button sets
// the window; everything else the left button does belongs to the current tool.
import {api, post} from './api.js';
import {AXES, clampSlices, emit, on, sliceOf, state} from './state.js';
import {currentTool} from './tools.js';

const ZOOM_MIN = 0.25, ZOOM_MAX = 64;
export const views = {};
let spaceDown = false;
const measuring = [];  // pending timings: {kind, start, axes: Map(axis -> pictures asked for before it)}

// A timing that ends when every view in `axes` has drawn a picture asked for after it began.
export function startTiming(kind, start, axes) {
  measuring.push({kind, start, axes: new Map(axes.map(a => [a, views[a].asked]))});
}

export function dropTiming() { measuring.pop(); }

function timingDrawn(axis, asked) {
  for (let i = measuring.length - 1; i >= 0; --i) {
    const m = measuring[i];
    if (m.axes.has(axis) && asked > m.axes.get(axis)) m.axes.delete(axis);
    if (m.axes.size === 0) {
      state.timings[m.kind].push(performance.now() - m.start);
      measuring.splice(i, 1);
    }
  }
}

export function lookQuery() {
  const q = {lower: state.window.lower, upper: state.window.upper, atlas: state.atlas.shown ? 1 : 0,
             atlasOpacity: state.atlas.opacity, atlasOutline: state.atlas.outline ? 1 : 0,
             maskOpacity: state.mask.opacity, maskOutline: state.mask.outline ? 1 : 0,
             colours: state.mask.tableColours ? 'table' : 'mask'};
  if (state.mask.hidden.size) q.hide = [...state.mask.hidden].join(',');
  if (state.grow) q.grow = state.grow.preview;
  return q;
}

export function setCrosshair(slices) {
  const next = clampSlices(slices);
  if (next.every((s, i) => s === state.crosshair[i])) return false;
  state.crosshair = next;
  emit('crosshair');
  return true;
}

export function moveSlice(axis, step) {
  const slices = state.crosshair.slice();
  slices[AXES[axis].slice] += step;
  return setCrosshair(slices);
}

class SliceView {
  constructor(axis, element) {
    this.axis = axis;
    this.element = element;
    this.meta = state.info.views[axis];
    this.canvas = element.querySelector('canvas');
    this.context = this.canvas.getContext('2d');
    this.image = document.createElement('canvas');
    this.image.width = this.meta.width;
    this.image.height = this.meta.height;
    this.imageContext = this.image.getContext('2d');
    this.pixels = this.imageContext.createImageData(this.meta.width, this.meta.height);
    this.caption = element.querySelector('.caption');
    this.zoomText = element.querySelector('.zoom');
    const letters = element.querySelectorAll('.letter');
    this.meta.letters.forEach((letter, i) => { letters[i].textContent = letter; });
    state.views[axis] = {zoom: 1, centre: [this.meta.width / 2, this.meta.height / 2]};
    this.shown = null;   // what the picture on the canvas shows: slice, look and mask version
    this.hasPicture = false;
    this.busy = false;
    this.again = false;
    this.asked = 0;      // pictures asked for so far (timings end at one asked for after them)
    this.pointer = null; // the pointer in image pixels, while it is over the view
    this.drag = null;    // a pan or window drag in progress
    this.touches = new Map();
    this.attach();
  }

  get slice() { return sliceOf(this.axis); }

  // Device pixels per image pixel, along columns and rows: square in millimetres.
  scale() {
    const v = state.views[this.axis];
    const w = this.meta.width * this.meta.columnMm, h = this.meta.height * this.meta.rowMm;
    const fit = Math.min(this.canvas.width / w, this.canvas.height / h);
    return [fit * v.zoom * this.meta.columnMm, fit * v.zoom * this.meta.rowMm];
  }

  toImage(clientX, clientY) {
    const box = this.canvas.getBoundingClientRect();
    const ratio = this.canvas.width / Math.max(1, box.width);
    const [sx, sy] = this.scale();
    const v = state.views[this.axis];
    return [v.centre[0] + ((clientX - box.left) * ratio - this.canvas.width / 2) / sx,
            v.centre[1] + ((clientY - box.top) * ratio - this.canvas.height / 2) / sy];
  }

  toClient(column, row) {
    const box = this.canvas.getBoundingClientRect();
    const ratio = Math.max(1, box.width) / this.canvas.width;
    const [sx, sy] = this.scale();
    const v = state.views[this.axis];
    return [box.left + ((column - v.centre[0]) * sx + this.canvas.width / 2) * ratio,
            box.top + ((row - v.centre[1]) * sy + this.canvas.height / 2) * ratio];
  }

  // The crosshair's pixel in this view.
  crosshairPixel() {
    const a = AXES[this.axis];
    return [this.meta.width - 1 - state.crosshair[a.column], this.meta.height - 1 - state.crosshair[a.row]];
  }

  // The slice numbers of the point under pixel (column, row) of this view's slice.
  slicesAt(column, row) {
    const a = AXES[this.axis];
    const slices = state.crosshair.slice();
    slices[a.column] = this.meta.width - 1 - Math.floor(column);
    slices[a.row] = this.meta.height - 1 - Math.floor(row);
    return slices;
  }

  resize() {
    const box = this.element.querySelector('.frame').getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(box.width * ratio)), height = Math.max(1, Math.round(box.height * ratio));
    if (width !== this.canvas.width || height !== this.canvas.height) {
      this.canvas.width = width;
      this.canvas.height = height;
    }
    this.paint();
  }

  // Zoom by `factor` keeping the image point under (clientX, clientY) where it is.
  zoomAbout(factor, clientX, clientY) {
    const v = state.views[this.axis];
    const zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, v.zoom * factor));
    if (clientX === undefined) {
      v.zoom = zoom;
    } else {
      const before = this.toImage(clientX, clientY);
      v.zoom = zoom;
      const after = this.toImage(clientX, clientY);
      v.centre = [v.centre[0] + before[0] - after[0], v.centre[1] + before[1] - after[1]];
    }
    this.paint();
    emit('layout');
  }

  panBy(dxClient, dyClient) {
    const box = this.canvas.getBoundingClientRect();
    const ratio = this.canvas.width / Math.max(1, box.width);
    const [sx, sy] = this.scale();
    const v = state.views[this.axis];
    v.centre = [v.centre[0] - dxClient * ratio / sx, v.centre[1] - dyClient * ratio / sy];
    this.paint();
    emit('layout');
  }

  resetView() {
    state.views[this.axis] = {zoom: 1, centre: [this.meta.width / 2, this.meta.height / 2]};
    this.paint();
    emit('layout');
  }

  // What the server is asked for: the slice, or with a stroke in progress, its preview.
  wanted() {
    const tool = currentTool();
    const preview = tool.preview ? tool.preview(this) : null;
    return {key: JSON.stringify([this.slice, lookQuery(), state.server.version, preview]), preview};
  }

  // One request in flight per view; what changes meanwhile is asked for when it returns.
  async request() {
    if (this.busy) { this.again = true; return; }
    const {key, preview} = this.wanted();
    const asked = ++this.asked;
    if (key === this.shown) { this.paint(); timingDrawn(this.axis, asked); return; }
    this.busy = true;
    state.pending++;
    try {
      const look = Object.assign({axis: this.axis, index: this.slice}, lookQuery());
      const response = preview ? await post('/api/preview', Object.assign(look, preview))
                               : await api(`/api/slice?${new URLSearchParams(look)}`);
      const bytes = new Uint8Array(await response.arrayBuffer());
      // Blue, green, red to RGBA, a pixel at a time as one little-endian word.
      const out = new Uint32Array(this.pixels.data.buffer);
      for (let i = 0, j = 0; j < out.length; i += 3, ++j) out[j] = 0xff000000 | bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
      this.imageContext.putImageData(this.pixels, 0, 0);
      this.shown = key;
      this.hasPicture = true;
      this.paint();
      timingDrawn(this.axis, asked);
    } catch (error) {
      emit('error', error);
    } finally {
      this.busy = false;
      state.pending--;
    }
    if (this.again) {
      this.again = false;
      this.request();
    }
  }

  paint() {
    const c = this.context, w = this.canvas.width, h = this.canvas.height;
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.fillStyle = '#000';
    c.fillRect(0, 0, w, h);
    const [sx, sy] = this.scale();
    const v = state.views[this.axis];
    const left = w / 2 - v.centre[0] * sx, top = h / 2 - v.centre[1] * sy;
    if (this.hasPicture) {
      c.imageSmoothingEnabled = false;
      c.drawImage(this.image, left, top, this.meta.width * sx, this.meta.height * sy);
    }
    // The crosshair through the middle of its pixel, with a gap where it meets.
    const [cc, cr] = this.crosshairPixel();
    const x = left + (cc + 0.5) * sx, y = top + (cr + 0.5) * sy;
    const ratio = window.devicePixelRatio || 1, gap = 8 * ratio;
    c.strokeStyle = 'rgba(80, 220, 255, 0.85)';
    c.lineWidth = ratio;
    c.beginPath();
    c.moveTo(0, y); c.lineTo(x - gap, y); c.moveTo(x + gap, y); c.lineTo(w, y);
    c.moveTo(x, 0); c.lineTo(x, y - gap); c.moveTo(x, y + gap); c.lineTo(x, h);
    c.stroke();
    const tool = currentTool();
    if (tool.drawOver && this.pointer) tool.drawOver(this, c, left, top, sx, sy);
    this.caption.textContent = `${this.meta.name} · slice ${this.slice} (0–${this.meta.count - 1})`;
    this.zoomText.textContent = v.zoom === 1 ? '' : `×${+v.zoom.toFixed(2)}`;
    this.canvas.dataset.slice = this.slice;
  }

  attach() {
    const canvas = this.canvas;
    canvas.addEventListener('contextmenu', event => event.preventDefault());
    canvas.addEventListener('wheel', event => this.onWheel(event), {passive: false});
    canvas.addEventListener('pointerdown', event => this.onDown(event));
    canvas.addEventListener('pointermove', event => this.onMove(event));
    canvas.addEventListener('pointerup', event => this.onUp(event, false));
    canvas.addEventListener('pointercancel', event => this.onUp(event, true));
    canvas.addEventListener('pointerleave', () => { this.pointer = null; this.paint(); emit('pointer', null); });
    canvas.addEventListener('dblclick', event => { event.preventDefault(); toggleMaximised(this.axis); });
    this.element.addEventListener('pointerenter', () => { state.active = this.axis; markActive(); });
  }

  onWheel(event) {
    event.preventDefault();
    state.active = this.axis;
    markActive();
    if (event.ctrlKey || event.metaKey) {  // a pinch on a touchpad comes as a wheel with Ctrl
      this.zoomAbout(Math.exp(-event.deltaY / 300), event.clientX, event.clientY);
      return;
    }
    // Whole notches step one slice; a touchpad's small steps add up to one.
    this.wheelRest = (this.wheelRest || 0) + event.deltaY;
    if (Math.abs(event.deltaY) >= 50) this.wheelRest = event.deltaY;
    const steps = Math.trunc(this.wheelRest / 50) ? Math.sign(this.wheelRest) : 0;
    if (!steps) return;
    this.wheelRest = 0;
    startTiming('wheel', event.timeStamp || performance.now(), [this.axis]);
    if (!moveSlice(this.axis, steps)) dropTiming();
  }

  onDown(event) {
    state.active = this.axis;
    markActive();
    this.canvas.setPointerCapture(event.pointerId);
    if (event.pointerType === 'touch') {
      this.touches.set(event.pointerId, [event.clientX, event.clientY]);
      if (this.touches.size >= 2) { this.cancelTool(); this.drag = {gesture: this.gesture()}; return; }
    }
    if (event.button === 1 || (event.button === 0 && spaceDown)) {
      event.preventDefault();
      this.drag = {pan: [event.clientX, event.clientY]};
      return;
    }
    if (event.button === 2) {
      this.drag = {window: [event.clientX, event.clientY], lower: state.window.lower, upper: state.window.upper};
      return;
    }
    if (event.button === 0) {
      this.toolActive = true;
      currentTool().down?.(this, this.toImage(event.clientX, event.clientY), event);
    }
  }

  gesture() {
    const [a, b] = [...this.touches.values()];
    return {middle: [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2], distance: Math.hypot(a[0] - b[0], a[1] - b[1])};
  }

  onMove(event) {
    const point = this.toImage(event.clientX, event.clientY);
    this.pointer = point;
    emit('pointer', this, point);
    if (this.touches.has(event.pointerId)) this.touches.set(event.pointerId, [event.clientX, event.clientY]);
    const drag = this.drag;
    if (drag && drag.gesture && this.touches.size >= 2) {
      const now = this.gesture();
      this.panBy(now.middle[0] - drag.gesture.middle[0], now.middle[1] - drag.gesture.middle[1]);
      if (drag.gesture.distance > 0) this.zoomAbout(now.distance / drag.gesture.distance, now.middle[0], now.middle[1]);
      drag.gesture = now;
      return;
    }
    if (drag && drag.pan) {
      this.panBy(event.clientX - drag.pan[0], event.clientY - drag.pan[1]);
      drag.pan = [event.clientX, event.clientY];
      return;
    }
    if (drag && drag.window) {
      const width = drag.upper - drag.lower, step = Math.max(width, 1) / 200;
      const centre = (drag.lower + drag.upper) / 2 - (event.clientY - drag.window[1]) * step;
      emit('window', centre, Math.max(step, width + (event.clientX - drag.window[0]) * step));
      return;
    }
    if (this.toolActive) currentTool().move?.(this, point, event);
    this.paint();
  }

  onUp(event, cancelled) {
    this.touches.delete(event.pointerId);
    if (this.drag) {
      if (!this.drag.gesture || this.touches.size < 2) this.drag = null;
      return;
    }
    if (this.toolActive) {
      this.toolActive = false;
      currentTool().up?.(this, this.toImage(event.clientX, event.clientY), event, cancelled);
    }
  }

  cancelTool() {
    if (this.toolActive) {
      this.toolActive = false;
      currentTool().up?.(this, this.pointer || [0, 0], null, true);
    }
  }
}

function markActive() {
  for (const view of Object.values(views)) view.element.classList.toggle('active', view.axis === state.active);
}

export function toggleMaximised(axis) {
  state.maximised = state.maximised === axis ? null : axis;
  const grid = document.getElementById('views');
  grid.classList.toggle('maximised', state.maximised !== null);
  for (const view of Object.values(views)) view.element.classList.toggle('alone', view.axis === state.maximised);
  emit('layout');
  requestAnimationFrame(resizeAll);
}

export function resizeAll() { for (const view of Object.values(views)) view.resize(); }
export const requestAll = () => { for (const view of Object.values(views)) view.request(); };

export function setupViews() {
  for (const element of document.querySelectorAll('.view')) {
    const axis = element.dataset.axis;
    views[axis] = new SliceView(axis, element);
  }
  state.crosshair = [state.info.views.x.middle, state.info.views.y.middle, state.info.views.z.middle];
  const observer = new ResizeObserver(() => resizeAll());
  for (const view of Object.values(views)) observer.observe(view.element.querySelector('.frame'));
  window.addEventListener('resize', resizeAll);
  // A change of devicePixelRatio (a zoomed browser, another screen) changes no box size.
  const watchRatio = () => matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`).addEventListener('change', () => {
    resizeAll();
    watchRatio();
  }, {once: true});
  watchRatio();
  document.addEventListener('keydown', event => { if (event.key === ' ' && !editingText(event.target)) spaceDown = true; });
  document.addEventListener('keyup', event => { if (event.key === ' ') spaceDown = false; });
  window.addEventListener('blur', () => { spaceDown = false; });
  on('crosshair', requestAll);
  on('look', requestAll);
  on('mask', requestAll);
  on('tool', () => { for (const view of Object.values(views)) view.paint(); });
  on('brush', () => { for (const view of Object.values(views)) view.paint(); });
  markActive();
  resizeAll();
}

export function editingText(target) {
  return target && (target.tagName === 'TEXTAREA' || target.isContentEditable ||
                    (target.tagName === 'INPUT' && target.type === 'text'));
}
