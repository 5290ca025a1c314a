// Talking to the service: the token (from the URL fragment, kept for this browser session and sent
// in a header, never in a URL), signed links for media, JSON requests and the upload.
import { splitToken } from './address.js';
import { detailText } from './messages.js';

const TOKEN_KEY = 'trovik.token';
const API = '/api/highlights';

let token = sessionStorage.getItem(TOKEN_KEY) || '';

// Takes "#token=..." out of the address (so it stays in no history entry) and keeps it for the
// session. Returns the fragment that remains.
export function takeTokenFromFragment() {
  const { token: found, rest } = splitToken(location.hash.slice(1));
  if (found === null) return rest;
  setToken(found);
  history.replaceState(null, '', location.pathname + (rest ? '#' + rest : ''));
  return rest;
}

export function setToken(value) {
  token = value.trim();
  if (token) sessionStorage.setItem(TOKEN_KEY, token);
  else sessionStorage.removeItem(TOKEN_KEY);
}

export class ApiError extends Error {
  constructor(status, message, body = null) {
    super(message);
    this.status = status;
    this.body = body;  // the answer as sent (a 409 on a review carries the current one)
  }
}

function headers(extra = {}) {
  const h = { ...extra };
  if (token) h['x-local-app-token'] = token;
  return h;
}

// keepalive: the browser sends the request even as the page unloads (bodies up to 64 KB).
// urgent: ahead of the frames waiting for one of the browser's few connections to the service.
// signal: aborts the request (the screen that asked is gone); it then rejects with an AbortError.
async function request(method, path, body, { keepalive = false, urgent = false, signal } = {}) {
  const init = { method, headers: headers(), cache: 'no-store' };
  if (urgent) init.priority = 'high';
  if (signal) init.signal = signal;
  if (body !== undefined) {
    init.headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
    if (keepalive && new TextEncoder().encode(init.body).length < 60000) init.keepalive = true;
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new ApiError(0, 'The service cannot be reached. Is it still running?');
  }
  const text = await response.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!response.ok) throw new ApiError(response.status, detailText(response.status, data), data);
  return data;
}

// Signed links let <img>, <video> and a download pass the token guard: the service signs a job's
// media paths for a few hours (the token itself never goes into a URL). Each job's link query is
// kept here and renewed once half its life has passed.
const mediaLinks = new Map();

export async function openMedia(id, { signal } = {}) {
  const now = Date.now() / 1000;
  const known = mediaLinks.get(id);
  if (known && known.renewAt > now) return;
  const link = await request('GET', `${API}/${encodeURIComponent(id)}/media`, undefined, { signal });
  mediaLinks.set(id, { query: link.query, renewAt: now + (link.expires_at - now) / 2 });
}

function withLink(id, url) {
  const link = mediaLinks.get(id);
  if (!link) return url;
  return url + (url.includes('?') ? '&' : '?') + link.query;
}

// Each takes, last, { signal } to abort it.
const enc = encodeURIComponent;
export const jobs = {
  list: ({ signal } = {}) => request('GET', API, undefined, { signal }),
  status: (id, { signal } = {}) => request('GET', `${API}/${enc(id)}`, undefined, { signal }),
  remove: (id, { signal } = {}) => request('DELETE', `${API}/${enc(id)}`, undefined, { signal }),
  analyzePath: (sourcePath, ign, { signal } = {}) =>
    request('POST', `${API}/analyze-path`, { source_path: sourcePath, ign }, { signal }),
  review: (id, { signal } = {}) => request('GET', `${API}/${enc(id)}/review`, undefined, { urgent: true, signal }),
  // Every save may be the last before the page unloads: small ones go as keepalive requests.
  saveReview: (id, revision, review, { signal } = {}) =>
    request('PUT', `${API}/${enc(id)}/review`, { revision, review }, { keepalive: true, urgent: true, signal }),
  addMoment: (id, time, { signal } = {}) => request('POST', `${API}/${enc(id)}/moments`, { time }, { signal }),
  startMontage: (id, body, { signal } = {}) => request('POST', `${API}/${enc(id)}/montage`, body, { signal }),
  startReel: (id, body, { signal } = {}) => request('POST', `${API}/${enc(id)}/reel`, body, { signal }),
  montages: (id, { signal } = {}) => request('GET', `${API}/${enc(id)}/montages`, undefined, { signal }),
  deleteMontage: (id, montageId, { signal } = {}) =>
    request('DELETE', `${API}/${enc(id)}/montages/${enc(montageId)}`, undefined, { signal }),
  exportClips: (id, body, { signal } = {}) => request('POST', `${API}/${enc(id)}/clips`, body, { signal }),
  montageStatus: (id, { signal } = {}) => request('GET', `${API}/${enc(id)}/montage`, undefined, { signal }),
  cancelMontage: (id, { signal } = {}) => request('DELETE', `${API}/${enc(id)}/montage`, undefined, { signal }),
  keepOther: (id, candidate, { signal } = {}) =>
    request('POST', `${API}/${enc(id)}/others/${enc(candidate)}/keep`, undefined, { urgent: true, signal }),
};

const waiting = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const isRunning = (status) => status === 'queued' || status === 'processing';

// Whether an analysis or a render still waits or runs for a job (its status view).
const busy = (job) => isRunning(job.status) || Boolean(job.render && isRunning(job.render.status));

// Deletes a job. While its analysis or render runs the service only cancels it (it answers
// "cancelling"): onWaiting() is told so at once, the job is watched until nothing runs for it and
// deleted again. Resolves true once the job is gone, false when it still ran after limitMs (its
// cancel flags stay set: a later delete removes it).
export async function removeJob(id, { onWaiting = () => {}, pollMs = 500, limitMs = 120000 } = {}) {
  const gone = (err) => {
    if (err instanceof ApiError && err.status === 404) return true;  // deleted meanwhile (another tab)
    throw err;
  };
  const first = await jobs.remove(id).catch(gone);
  if (first === true || first?.status !== 'cancelling') return true;
  onWaiting();
  const until = Date.now() + limitMs;
  while (Date.now() < until) {
    const job = await jobs.status(id).catch(gone);
    if (job === true) return true;
    if (busy(job)) {
      await waiting(pollMs);
      continue;
    }
    const again = await jobs.remove(id).catch(gone);
    if (again === true || again?.status === 'deleted') return true;
  }
  return false;
}

// A strip of frames as one contact sheet: { blob, times } (times: the X-Strip-Times header as
// sent, null without it). Aborted through `signal` when the user moves on; a refusal throws an
// ApiError with the service's status (409 when a newer strip of the job superseded it).
export async function fetchStrip(id, candidate, { from, to, count }, signal) {
  const query = new URLSearchParams({ from: String(from), to: String(to), count: String(count) });
  const url = withLink(id, `${API}/${encodeURIComponent(id)}/strip/${encodeURIComponent(candidate)}?${query}`);
  let response;
  try {
    response = await fetch(url, { headers: headers(), signal });
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new ApiError(0, 'The service cannot be reached. Is it still running?');
  }
  if (!response.ok) {
    const data = await response.json().catch(() => null);
    throw new ApiError(response.status, detailText(response.status, data), data);
  }
  return { blob: await response.blob(), times: response.headers.get('x-strip-times') };
}

export const urls = {
  frame: (id, candidate, offset = 0) =>
    withLink(id, `${API}/${encodeURIComponent(id)}/frame/${encodeURIComponent(candidate)}` + (offset ? `?offset=${offset}` : '')),
  source: (id) => withLink(id, `${API}/${encodeURIComponent(id)}/source`),
  montage: (id) => withLink(id, `${API}/${encodeURIComponent(id)}/montage/download`),
  montageById: (id, montageId) =>
    withLink(id, `${API}/${encodeURIComponent(id)}/montages/${encodeURIComponent(montageId)}/download`),
  clipsById: (id, montageId) =>
    withLink(id, `${API}/${encodeURIComponent(id)}/clips/${encodeURIComponent(montageId)}/download`),
};

// Streams a file's body to a route as the browser reads it. onProgress(sentBytes, totalBytes);
// returns { promise, cancel }.
function sendFile(address, file, onProgress) {
  const xhr = new XMLHttpRequest();
  const promise = new Promise((resolve, reject) => {
    xhr.open('POST', address);
    for (const [k, v] of Object.entries(headers({ 'content-type': 'application/octet-stream' }))) {
      xhr.setRequestHeader(k, v);
    }
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onload = () => {
      let data = null;
      try {
        data = JSON.parse(xhr.responseText);
      } catch {
        data = null;
      }
      if (xhr.status >= 200 && xhr.status < 300 && data) resolve(data);
      else reject(new ApiError(xhr.status, detailText(xhr.status, data), data));
    };
    xhr.onerror = () => reject(new ApiError(0, 'The upload was interrupted.'));
    xhr.onabort = () => reject(new ApiError(-1, 'Upload cancelled.'));
    xhr.send(file);
  });
  return { promise, cancel: () => xhr.abort() };
}

// Streams a recording to the upload route.
export function upload(file, ign, onProgress) {
  return sendFile(`${API}/analyze?${new URLSearchParams({ ign, filename: file.name })}`, file, onProgress);
}

// Streams a music file into a finished job (kept with it, deleted with it); the promise gives
// {path, filename, size}.
export function uploadMusic(id, file, onProgress = () => {}) {
  const query = new URLSearchParams({ filename: file.name });
  return sendFile(`${API}/${encodeURIComponent(id)}/music?${query}`, file, onProgress);
}

// The service's API description, loaded once: the montage form and the review's rules come from
// it (rules.js). A failed load is tried again on the next call.
let description = null;
export function apiDescription() {
  if (!description) {
    description = request('GET', '/openapi.json');
    description.catch(() => { description = null; });
  }
  return description;
}
