// main.js -- the quorvel view page: reads the session's facts, builds the views, the tools,
// the panel, the keys and the page API, and follows the server. The server holds every
// state that matters and does all pixel work; this page draws what it is sent and reports
// what the person does.
import {getJson} from './api.js';
import {setupBanner} from './banner.js';
import './brush.js';
import {setupKeys} from './keys.js';
import {setupLabels} from './labels.js';
import './pageapi.js';
import {setupPanel, setWindow} from './panel.js';
import {setupReadout} from './readout.js';
import {setupSegment} from './segment.js';
import {poll} from './session.js';
import {state} from './state.js';
import {setupViews} from './views.js';

async function start() {
  try {
    state.info = await getJson('/api/info');
  } catch (error) {
    document.getElementById('error').textContent = `${error.message}: open the address that quorvel view printed`;
    return;
  }
  const info = state.info;
  document.getElementById('title').textContent = info.labels ? `${info.image} with ${info.labels}` : info.image;
  document.title = `${info.image} · quorvel view`;
  state.window = {lower: info.window.lower, upper: info.window.upper};
  setupViews();
  setupPanel();
  setupLabels();
  setupSegment();
  setupReadout();
  setupBanner();
  setupKeys();
  setWindow((info.window.lower + info.window.upper) / 2, info.window.upper - info.window.lower);
  window.addEventListener('beforeunload', event => {
    if (state.server.dirty) { event.preventDefault(); event.returnValue = ''; }
  });
  await poll();
  setInterval(poll, 1000);  // another page on the same server may have changed the mask
  document.body.dataset.ready = '1';
}

start();
