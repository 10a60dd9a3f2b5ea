// tools.js -- what the left button does in a view. A tool is one module that registers
// itself here with its name, its key, and what it does on pointer down, move and up (it
// may also ask the server for a preview of its work and draw marks over the slice);
// navigate is the default and changes nothing.
import {emit, state} from './state.js';
import {dropTiming, setCrosshair, startTiming} from './views.js';

const tools = new Map();

// tool: {name, title, key, edits, down(view, point, event), move(...), up(view, point, event, cancelled),
//        preview(view) -> extra fields for POST /api/preview or null, drawOver(view, context, left, top, sx, sy)}
export function registerTool(tool) {
  tools.set(tool.name, tool);
}

export const allTools = () => [...tools.values()];
export const currentTool = () => tools.get(state.tool) || tools.get('navigate');

export function chooseTool(name) {
  if (!tools.has(name)) throw new Error(`no tool ${name}`);
  if (state.tool === name) return;
  state.tool = name;
  emit('tool');
}

// Navigate: a click or a drag moves the crosshair that all three views share, and each
// view goes to the clicked point's plane.
function moveCrosshair(view, point, event) {
  const column = Math.floor(point[0]), row = Math.floor(point[1]);
  if (column < 0 || row < 0 || column >= view.meta.width || row >= view.meta.height) return;
  const start = event && event.timeStamp ? event.timeStamp : performance.now();
  startTiming('crosshair', start, ['x', 'y', 'z']);
  if (!setCrosshair(view.slicesAt(column, row))) dropTiming();  // the same voxel: nothing to draw
}

registerTool({
  name: 'navigate',
  title: 'Navigate: click or drag to move the crosshair',
  key: 'n',
  edits: false,
  down: moveCrosshair,
  move: moveCrosshair,
});
