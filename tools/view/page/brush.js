// brush.js -- the paint and erase tools: a round brush of the chosen radius in millimetres,
// shown as its outline at its true size at any zoom; a disc on the slice or a ball across
// slices, taking every voxel under it or only those whose values lie in the range. A drag is one stroke, previewed by the
// server as it goes and applied when the button is released; a stroke longer than the
// server takes in one request goes as several.
import {canEdit, limitBody, state} from './state.js';
import {edit} from './session.js';
import {registerTool} from './tools.js';
import {startTiming} from './views.js';

function strokeBody(view, stroke) {
  const body = {axis: view.axis, index: stroke.index, points: stroke.points.map(p => [+p[0].toFixed(3), +p[1].toFixed(3)]),
                radius: state.radius, label: state.label, erase: stroke.erase, ball: state.ball};
  return state.limit.brush ? Object.assign(body, limitBody()) : body;
}

async function send(view, stroke) {
  stroke.sending = true;
  await edit('/api/stroke', strokeBody(view, stroke));
  if (view.stroke === stroke) view.stroke = null;
  view.request();
}

function brushTool(name, erase, key, title) {
  return {
    name, key, title, edits: true,
    down(view, point, event) {
      if (!canEdit()) return;
      view.stroke = {index: view.slice, points: [point], erase};
      startTiming('stroke', event && event.timeStamp ? event.timeStamp : performance.now(), [view.axis]);
      view.request();
    },
    move(view, point, event) {
      const stroke = view.stroke;
      if (!stroke || stroke.sending) return;
      const last = stroke.points[stroke.points.length - 1];
      if (Math.hypot(point[0] - last[0], point[1] - last[1]) < 0.5) return;  // within a half pixel: no new segment
      stroke.points.push(point);
      if (stroke.points.length >= state.info.brush.maxPoints) {
        send(view, stroke);
        view.stroke = {index: stroke.index, points: [point], erase};
      }
      startTiming('stroke', event && event.timeStamp ? event.timeStamp : performance.now(), [view.axis]);
      view.request();
    },
    up(view, point, event, cancelled) {
      const stroke = view.stroke;
      if (!stroke || stroke.sending) return;
      if (cancelled) {
        view.stroke = null;
        view.request();
        return;
      }
      send(view, stroke);
    },
    preview(view) {
      const stroke = view.stroke;
      return stroke && stroke.index === view.slice ? strokeBody(view, stroke) : null;
    },
    drawOver(view, c, left, top, sx, sy) {
      const [x, y] = [left + view.pointer[0] * sx, top + view.pointer[1] * sy];
      const rx = state.radius / view.meta.columnMm * sx, ry = state.radius / view.meta.rowMm * sy;
      const ratio = window.devicePixelRatio || 1;
      c.lineWidth = 3 * ratio;
      c.strokeStyle = 'rgba(0, 0, 0, 0.7)';
      c.beginPath();
      c.ellipse(x, y, rx, ry, 0, 0, 2 * Math.PI);
      c.stroke();
      c.lineWidth = 1.25 * ratio;
      const entry = state.info.labelTable[state.label - 1];
      c.strokeStyle = erase ? '#ffffff' : state.mask.tableColours ? entry.tableColour : entry.colour;
      if (erase) c.setLineDash([4 * ratio, 3 * ratio]);
      c.stroke();
      c.setLineDash([]);
    },
  };
}

registerTool(brushTool('paint', false, 'b', 'Paint: drag to paint the chosen label'));
registerTool(brushTool('erase', true, 'e', 'Erase: drag to erase every label under the brush'));
