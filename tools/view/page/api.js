// api.js -- the server's JSON API: the session token, requests with a bounded wait, and
// whether the server answers (and is still the session this page was opened on).
import {emit, state} from './state.js';

// The token comes in the address's fragment (which browsers never send) or from the
// launch file's redirect, and is kept for the tab only.
const token = (() => {
  const found = location.hash.match(/token=([0-9a-f]+)/);
  if (found) {
    sessionStorage.setItem('quorvel-token', found[1]);
    history.replaceState(null, '', location.pathname);  // keep it out of the address bar
  }
  return sessionStorage.getItem('quorvel-token') || '';
})();

function setConnection(online, ended) {
  const connection = state.connection;
  if (connection.online === online && connection.ended === ended) return;
  connection.online = online;
  connection.ended = ended;
  emit('connection');
}

export async function api(path, options = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), options.timeout || 20000);
  const headers = Object.assign({'X-Quorvel-Token': token}, options.headers || {});
  let response;
  try {
    response = await fetch(path, Object.assign({}, options, {headers, signal: controller.signal}));
  } catch (error) {
    setConnection(false, state.connection.ended);
    throw new Error('the server is not answering');
  } finally {
    clearTimeout(timer);
  }
  // 401 from a server that took this token before: it was started again, with a new one.
  setConnection(true, response.status === 401);
  if (!response.ok) {
    let message = `${response.status}`;
    try { message = (await response.json()).error; } catch (e) { /* not JSON */ }
    const error = new Error(message);
    error.status = response.status;
    throw error;
  }
  return response;
}

export const post = (path, body) => api(path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                               body: JSON.stringify(body || {})});
export const getJson = async path => (await api(path)).json();
export const postJson = async (path, body) => (await post(path, body)).json();
