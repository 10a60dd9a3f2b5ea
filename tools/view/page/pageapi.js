// pageapi.js -- window.quorvel: the page's state and the actions a person can take, for
// scripts, tests and the browser's console. It reads the one state object and acts
// through the same functions as the controls do.
import {setLabel, newLabel} from './labels.js';
import {setRadius, setWindow} from './panel.js';
import {redo, save, undo} from './session.js';
import {AXES, clampSlices, slicesOfVoxel, state, voxelOf, worldOf} from './state.js';
import {acceptGrow, cancelGrow, fillBetween, goToComponent, growFrom, loadComponents, loadStatistics, setBall,
        setConnectivity, setLimit} from './segment.js';
import {chooseTool} from './tools.js';
import {setCrosshair, toggleMaximised, views} from './views.js';

function viewState(axis) {
  const v = state.views[axis], meta = state.info.views[axis];
  return {plane: meta.name, slice: state.crosshair[AXES[axis].slice], slices: meta.count, zoom: v.zoom,
          pan: [v.centre[0] - meta.width / 2, v.centre[1] - meta.height / 2], centre: v.centre.slice(),
          maximised: state.maximised === axis, drawn: views[axis].canvas.dataset.slice !== undefined};
}

// Resolves once no request is in flight and none has started for two animation frames.
function idle(timeout = 10000) {
  const end = performance.now() + timeout;
  return new Promise((resolve, reject) => {
    let quiet = 0;
    const look = () => {
      quiet = state.pending === 0 ? quiet + 1 : 0;
      if (quiet >= 2) resolve(true);
      else if (performance.now() > end) reject(new Error('the page is still busy'));
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
}

window.quorvel = {
  // Everything a person sees and has chosen.
  state() {
    const slices = state.crosshair.slice();
    return {
      views: {z: viewState('z'), y: viewState('y'), x: viewState('x')},
      crosshair: {slices, voxel: voxelOf(slices), mm: worldOf(slices), frame: state.info.frame},
      tool: state.tool, label: state.label, radius: state.radius,
      window: {lower: state.window.lower, upper: state.window.upper, center: (state.window.lower + state.window.upper) / 2,
               width: state.window.upper - state.window.lower},
      atlas: Object.assign({}, state.atlas),
      mask: {opacity: state.mask.opacity, outline: state.mask.outline, tableColours: state.mask.tableColours,
             hidden: [...state.mask.hidden]},
      active: state.active,
      unsaved: state.server.dirty, version: state.server.version, undo: state.server.undo, redo: state.server.redo,
      recovery: state.server.recovery, online: state.connection.online && !state.connection.ended,
      pending: state.pending,
      ball: state.ball, limit: Object.assign({}, state.limit), connectivity: state.connectivity,
      componentConnectivity: state.componentConnectivity,
      grow: state.grow ? Object.assign({}, state.grow) : null,
    };
  },
  // The crosshair to a point: {voxel: [i, j, k]} in the file's voxels, or {slices: [sagittal, coronal, axial]}.
  goTo(where) {
    const slices = where.voxel ? slicesOfVoxel(where.voxel) : where.slices;
    if (!slices || slices.length !== 3 || !slices.every(Number.isFinite)) throw new Error('goTo({voxel: [i, j, k]}) or goTo({slices: [s, c, a]})');
    setCrosshair(clampSlices(slices));
    return this.state().crosshair;
  },
  setWindow(centre, width) { setWindow(centre, width); return this.state().window; },
  setTool(name) { chooseTool(name); return state.tool; },
  setLabel(label) { setLabel(label); return state.label; },
  newLabel() { return newLabel(); },
  setRadius(mm) { setRadius(mm); return state.radius; },
  zoom(axis, factor) { views[axis].zoomAbout(factor); return viewState(axis); },
  resetView(axis) { views[axis].resetView(); return viewState(axis); },
  maximise(axis) { toggleMaximised(axis); return state.maximised; },
  undo, redo, save,
  // The value range: {mode: 'numbers', lower, upper} or {mode: 'around', width}; brush: true
  // limits the brush to it.
  setRange(changes) { return Object.assign({}, setLimit(changes)); },
  setBall(ball) { setBall(ball); return state.ball; },
  // Of growing, or with 'components', of the component list.
  setConnectivity(connectivity, what) { setConnectivity(connectivity, what); return connectivity; },
  // A grow from a voxel [i, j, k]: resolves to its preview (voxels, mm3, ml, stopped).
  grow(voxel) { return growFrom(voxel); },
  acceptGrow, cancelGrow,
  // Fills the chosen label between its painted slices in a view's plane (the active one).
  fillBetween(axis) { return fillBetween(axis); },
  // The chosen label's components (largest first), and the crosshair to one's centroid.
  components() { return loadComponents(); },
  goToComponent(index) { goToComponent(index); return this.state().crosshair; },
  statistics() { return loadStatistics(); },
  // Where on the screen (client pixels) the centre of pixel (column, row) of a view's slice is.
  screenPoint(axis, column, row) {
    const [x, y] = views[axis].toClient(column + 0.5, row + 0.5);
    return {x, y};
  },
  // The point of a view's slice (in pixels, continuous) under a screen point (client pixels).
  imagePoint(axis, x, y) { return views[axis].toImage(x, y); },
  // The view's canvas backing store against its size on the screen.
  canvasSize(axis) {
    const canvas = views[axis].canvas, box = canvas.getBoundingClientRect();
    return {width: canvas.width, height: canvas.height, cssWidth: box.width, cssHeight: box.height,
            ratio: window.devicePixelRatio};
  },
  idle,
  timings: state.timings,
};
