// banner.js -- what the page must say above everything: the server has stopped answering
// (painting is off until it is back), it was started again (this page's session has
// ended), or an earlier session left unsaved work to recover or put aside.
import {on, state} from './state.js';
import {discard, recover} from './session.js';

const $ = id => document.getElementById(id);

function show() {
  const banner = $('banner'), text = $('banner-text'), c = state.connection, recovery = state.server.recovery;
  $('banner-buttons').hidden = true;
  banner.className = '';
  if (!c.online) {
    text.textContent = 'The server is not answering: painting is off. Every change it answered is kept in ' +
                         `${state.server.journal || 'the journal beside the mask'}; start it again (with --recover) ` +
                         'and this page notices when it is back.';
    banner.className = 'alarm';
  } else if (c.ended) {
    text.textContent = 'The server was started again: this page\'s session has ended. Open the address it ' +
                         'printed (or its launch file).';
    banner.className = 'alarm';
  } else if (recovery) {
    text.textContent = `An earlier session left ${recovery.changes} unsaved changes (${recovery.began}) in ` +
                         `${state.server.journal}. Painting waits until you choose: `;
    banner.className = 'offer';
    $('banner-buttons').hidden = false;
  } else if (c.wasOffline || performance.now() < (c.backUntil || 0)) {
    text.textContent = 'The server is back: painting is on again.';
    banner.className = 'good';
    if (c.wasOffline) {
      c.wasOffline = false;
      c.backUntil = performance.now() + 4000;
      setTimeout(show, 4100);
    }
  }
  if (!c.online) c.wasOffline = true;
  banner.hidden = !banner.className;
}

export function setupBanner() {
  $('recover').addEventListener('click', recover);
  $('discard').addEventListener('click', discard);
  on('connection', show);
  on('server', show);
  show();
}
