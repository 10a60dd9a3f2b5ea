// session.js -- the server's session as the page follows it: its state after every change
// from this page or another (each page polls once a second), the panel's figures, and the
// changes themselves: strokes, undo, redo, save, and an earlier session's work recovered
// or put aside.
import {api, getJson, postJson} from './api.js';
import {emit, state} from './state.js';

export function showError(error) {
  emit('error', error);
}

// The server's version only grows: a reply older than one already seen is stale.
export async function refresh(server) {
  if (server.version < state.server.version) return;
  const changed = server.version !== state.server.version;
  state.server = server;
  emit('server');
  if (!changed) return;
  emit('mask');
  const variant = state.measureVariant || 'improved';
  state.pending++;
  try {
    const measure = await getJson(`/api/measure?variant=${variant}`);
    if (!state.measure || measure.version >= state.measure.version || measure.variant !== state.measure.variant) {
      state.measure = measure;
      emit('measure');
    }
  } catch (error) {
    showError(error);
  } finally {
    state.pending--;
  }
}

export async function edit(path, body) {
  state.pending++;
  try {
    await refresh(await postJson(path, body));
    emit('error', null);
    return true;
  } catch (error) {
    showError(error);
    return false;
  } finally {
    state.pending--;
  }
}

export const undo = () => edit('/api/undo');
export const redo = () => edit('/api/redo');
export const save = () => edit('/api/save');
export const recover = () => edit('/api/recover');
export const discard = () => edit('/api/discard');

export async function poll() {
  try {
    // A short wait: a server that has stopped answering is noticed within seconds.
    await refresh(await (await api('/api/state', {timeout: 3000})).json());
  } catch (error) {
    if (error.status) showError(error);  // a failed fetch is shown by the connection banner
  }
}

export async function remeasure(variant) {
  state.measureVariant = variant;
  state.measure = null;
  try {
    state.measure = await getJson(`/api/measure?variant=${variant}`);
    emit('measure');
  } catch (error) { showError(error); }
}
