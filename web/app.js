// The review page: screens, routing by the address fragment, opening a recording, following an
// analysis and the list of analyses.
import { ApiError, apiDescription, jobs, openMedia, removeJob, setToken, takeTokenFromFragment, upload, urls } from './api.js';
import { keepOldReviewsOf, playerName, rememberPlayerName } from './store.js';
import { showReview, leaveReview } from './review.js';
import { readRoute } from './address.js';
import { FALLBACK_RULES, pageRules } from './rules.js';
import { formatClock, timeLeftText, timeText, uploadText } from './time.js';
import { localPathProblem, pathErrorText } from './messages.js';

const $ = (id) => document.getElementById(id);
const POLL_MS = 500;  // at most twice a second
const SCREENS = ['token', 'open', 'analysis', 'review', 'library'];

function show(name) {
  for (const s of SCREENS) $(`screen-${s}`).hidden = s !== name;
  for (const a of document.querySelectorAll('[data-nav]')) {
    if (a.dataset.nav === name) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
}

export function banner(message) {
  const b = $('banner');
  b.textContent = message || '';
  b.hidden = !message;
}

function needToken(error) {
  if (error instanceof ApiError && error.status === 401) {
    show('token');
    $('token-input').focus();
    return true;
  }
  return false;
}

// Shows the screen of `hash`. replace: in place of the current history entry, for a screen that
// follows from this one by itself (a finished analysis becomes its review), so that Back never
// returns to a screen that moves on again at once.
export function go(hash, { replace = false } = {}) {
  if (location.hash === hash) route();
  else if (replace) location.replace(hash);
  else location.hash = hash;
}

// ---- open a recording ----------------------------------------------------------------------

function playerNameOrError() {
  const ign = $('ign').value.trim();
  $('ign-error').textContent = '';
  if (ign.length < 3) {
    $('ign-error').textContent = 'Enter your in-game name (at least 3 characters).';
    $('ign').focus();
    return null;
  }
  rememberPlayerName(ign);
  return ign;
}

function setupOpen() {
  $('ign').value = playerName();
  $('path-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const ign = playerNameOrError();
    if (!ign) return;
    const path = $('source-path').value.trim();
    $('path-error').textContent = '';
    const problem = localPathProblem(path);
    if (problem) {
      $('path-error').textContent = problem;
      $('source-path').focus();
      return;
    }
    try {
      const { job_id: id } = await jobs.analyzePath(path, ign);
      go(`#/analysis/${id}`);
    } catch (err) {
      if (!needToken(err)) $('path-error').textContent = pathErrorText(err.status, err.body, err.message);
    }
  });

  let running = null;
  $('upload-cancel').addEventListener('click', () => running && running.cancel());
  $('upload-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const ign = playerNameOrError();
    if (!ign || running) return;
    const file = $('upload-file').files[0];
    $('upload-error').textContent = '';
    if (!file) {
      $('upload-error').textContent = 'Choose a video file first.';
      return;
    }
    $('upload-progress').hidden = false;
    $('upload-start').disabled = true;
    const started = performance.now();
    running = upload(file, ign, (sent, total) => {
      $('upload-bar').value = total ? sent / total : 0;
      $('upload-text').textContent = uploadText(sent, total, (performance.now() - started) / 1000);
    });
    try {
      const { job_id: id } = await running.promise;
      go(`#/analysis/${id}`);
    } catch (err) {
      if (!needToken(err)) $('upload-error').textContent = err.message;
    } finally {
      running = null;
      $('upload-progress').hidden = true;
      $('upload-start').disabled = false;
      $('upload-bar').value = 0;
    }
  });
}

// ---- follow an analysis --------------------------------------------------------------------

let pollTimer = 0;
let pollJob = '';
let linkTimer = 0;

function stopPolling() {
  clearTimeout(pollTimer);
  pollJob = '';
}

function followAnalysis(id) {
  stopPolling();
  pollJob = id;
  show('analysis');
  $('analysis-error').textContent = '';
  $('analysis-back').hidden = true;
  $('analysis-cancel').hidden = false;
  $('analysis-cancel').disabled = false;
  $('analysis-log').textContent = '';
  $('analysis-file').textContent = '';
  const seenAt = Date.now();
  const tick = async () => {
    if (pollJob !== id) return;
    let job;
    try {
      job = await jobs.status(id);
    } catch (err) {
      if (pollJob !== id) return;
      if (needToken(err)) return stopPolling();
      $('analysis-error').textContent = err.message;
      if (err.status === 404) return stopPolling();
      pollTimer = setTimeout(tick, POLL_MS * 4);
      return;
    }
    if (pollJob !== id) return;
    const started = (job.created_at ? job.created_at * 1000 : seenAt);
    const elapsed = Math.max(0, (Date.now() - started) / 1000);
    $('analysis-file').textContent = job.filename;
    $('analysis-bar').value = job.progress;
    $('analysis-phase').textContent = job.phase;
    $('analysis-elapsed').textContent = formatClock(elapsed);
    $('analysis-left').textContent = timeLeftText(job.progress, elapsed);
    const log = $('analysis-log');
    const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    log.textContent = job.logs.join('\n');
    if (atEnd) log.scrollTop = log.scrollHeight;
    if (job.status === 'done') {
      stopPolling();
      performance.mark('analysis-done');
      go(`#/review/${id}`, { replace: true });
      return;
    }
    if (job.status === 'error' || job.status === 'cancelled') {
      stopPolling();
      $('analysis-error').textContent = job.status === 'error' ? job.error : 'The analysis was cancelled.';
      $('analysis-cancel').hidden = true;
      $('analysis-back').hidden = false;
      return;
    }
    pollTimer = setTimeout(tick, POLL_MS);
  };
  tick();
}

function setupAnalysis() {
  $('analysis-cancel').addEventListener('click', async () => {
    const id = pollJob;
    if (!id) return;
    $('analysis-cancel').disabled = true;
    try {
      await jobs.remove(id);
    } catch (err) {
      $('analysis-error').textContent = err.message;
      $('analysis-cancel').disabled = false;
    }
  });
}

// ---- review --------------------------------------------------------------------------------

async function openReview(id) {
  let job;
  try {
    job = await jobs.status(id);
  } catch (err) {
    if (needToken(err)) return;
    banner(err.message);
    go('#/library', { replace: true });
    return;
  }
  if (job.status !== 'done') {
    followAnalysis(id);
    return;
  }
  // The signed links the frames, the video and the download need (renewed while the review
  // stays open: a restarted service has a new secret).
  await openMedia(id).catch(() => {});
  clearInterval(linkTimer);
  linkTimer = setInterval(() => openMedia(id).catch(() => {}), 10 * 60 * 1000);
  // The clip and strip rules as this service declares them; its fallbacks without a description.
  const rules = await apiDescription().then(pageRules).catch(() => FALLBACK_RULES);
  if (!stillOn(id)) return;  // the user went elsewhere meanwhile
  try {
    if (!(await showReview(job, rules)) || !stillOn(id)) return;
  } catch (err) {
    if (needToken(err) || !stillOn(id)) return;
    banner(err.message);
    go('#/library', { replace: true });
    return;
  }
  show('review');
}

function stillOn(id) {
  const now = readRoute(location.hash);
  return now.screen === 'review' && now.id === id;
}

// ---- my analyses ---------------------------------------------------------------------------

function when(seconds) {
  return new Date(seconds * 1000).toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' });
}

function button(text, onClick, extra = '') {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  if (extra) b.className = extra;
  b.addEventListener('click', onClick);
  return b;
}

// A delete that asks once more on the button itself.
function confirmingButton(text, confirmText, action) {
  const b = button(text, async () => {
    if (b.dataset.armed !== 'yes') {
      b.dataset.armed = 'yes';
      b.textContent = confirmText;
      return;
    }
    b.disabled = true;
    await action();
  }, 'danger');
  b.addEventListener('blur', () => {
    b.dataset.armed = '';
    b.textContent = text;
  });
  return b;
}

// Analyses whose delete waits for their analysis or render to stop: job id -> what their entry
// says meanwhile (kept when the list is drawn again).
const deleting = new Map();

function showDeleting(li, text) {
  let note = li.querySelector('.deleting');
  if (!note) {
    note = Object.assign(document.createElement('span'), { className: 'muted deleting' });
    note.setAttribute('role', 'status');
    li.querySelector('.entry').append(note);
  }
  note.textContent = text;
  for (const b of li.querySelectorAll('button.danger')) b.disabled = true;
}

async function deleteAnalysis(j) {
  const running = j.status === 'queued' || j.status === 'processing' ? 'analysis' : 'render';
  try {
    const gone = await removeJob(j.job_id, {
      onWaiting: () => {
        deleting.set(j.job_id, `The ${running} is being cancelled; ${j.filename} will be deleted when it stops.`);
        const li = $('library-jobs').querySelector(`li[data-job="${j.job_id}"]`);
        if (li) showDeleting(li, deleting.get(j.job_id));
      },
    });
    if (!gone) $('library-error').textContent = `${j.filename} is still stopping; delete it again in a moment.`;
  } catch (err) {
    $('library-error').textContent = err.message;
  } finally {
    deleting.delete(j.job_id);
  }
  if (readRoute(location.hash).screen === 'library') showLibrary();
}

// One list, from the service: each analysis with its name, date and moments, to open or delete.
async function showLibrary() {
  show('library');
  const list = $('library-jobs');
  $('library-error').textContent = '';
  let all;
  try {
    ({ jobs: all } = await jobs.list());
  } catch (err) {
    if (!needToken(err)) $('library-error').textContent = err.message;
    return;
  }
  if (readRoute(location.hash).screen !== 'library') return;
  // Reviews an earlier page kept in this browser for analyses that are gone go too.
  keepOldReviewsOf(all.map((j) => j.job_id));
  list.replaceChildren();
  if (!all.length) list.append(Object.assign(document.createElement('li'), { className: 'muted', textContent: 'No analyses yet.' }));
  for (const j of all) {
    const li = document.createElement('li');
    li.dataset.job = j.job_id;
    const text = document.createElement('div');
    text.className = 'entry';
    const name = Object.assign(document.createElement('strong'), { textContent: j.filename });
    // A picture of the analysis: its earliest moment's frame, through the job's signed link.
    const thumb = Object.assign(document.createElement('img'), { className: 'list-thumb', alt: '', loading: 'lazy' });
    if (j.status === 'done' && j.thumbnail_candidate !== null && j.thumbnail_candidate !== undefined) {
      openMedia(j.job_id).then(() => { thumb.src = urls.frame(j.job_id, j.thumbnail_candidate); }).catch(() => {});
    } else {
      thumb.hidden = true;
    }
    const length = j.duration > 0 ? ` · ${timeText(j.duration)}` : '';
    const montages = j.montage_count > 0 ? ` · ${j.montage_count} montage${j.montage_count === 1 ? '' : 's'}` : '';
    const moments = `${j.candidate_count} moment${j.candidate_count === 1 ? '' : 's'}${montages}`;
    const state = { queued: 'waiting to start', processing: 'analysing', error: 'failed', cancelled: 'cancelled' }[j.status] || j.status;
    const meta = Object.assign(document.createElement('span'), {
      className: 'muted',
      textContent: `${when(j.created_at)}${length} · ${j.status === 'done' ? moments : state}`,
    });
    text.append(name, meta);
    li.append(thumb);
    const actions = document.createElement('div');
    actions.className = 'row actions-row';
    const openLabel = j.status === 'done' ? 'Open' : 'Show progress';
    const open = button(openLabel, () => go(`#/${j.status === 'done' ? 'review' : 'analysis'}/${j.job_id}`), 'primary');
    open.setAttribute('aria-label', `${openLabel}: ${j.filename}`);
    const del = confirmingButton('Delete', 'Delete for good?', () => deleteAnalysis(j));
    del.setAttribute('aria-label', `Delete ${j.filename}`);
    actions.append(open, del);
    li.append(text, actions);
    if (deleting.has(j.job_id)) showDeleting(li, deleting.get(j.job_id));
    list.append(li);
  }
}

// ---- routing -------------------------------------------------------------------------------

function route() {
  const { screen, id } = readRoute(location.hash);
  if (screen !== 'analysis') stopPolling();
  if (screen !== 'review') leaveReview();
  banner('');
  if (screen === 'analysis' && id) followAnalysis(id);
  else if (screen === 'review' && id) openReview(id);
  else if (screen === 'library') showLibrary();
  else {
    show('open');
  }
}

async function start() {
  takeTokenFromFragment();
  setupOpen();
  setupAnalysis();
  $('token-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    setToken($('token-input').value);
    $('token-input').value = '';
    await begin();
  });
  window.addEventListener('hashchange', route);
  await begin();
}

async function begin() {
  try {
    await jobs.list();  // asks for the token when the guard is on and none is known
  } catch (err) {
    if (needToken(err)) return;
    banner(err.message);
  }
  route();
  performance.mark('ready');
  document.documentElement.dataset.ready = 'yes';
}

start();
