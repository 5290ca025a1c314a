// Reviewing the moments of a finished analysis: cards with frames and signals, keep/reject,
// trimming on a strip of preview frames, playing the clip from the source, keyboard control and
// moments added by hand.
import { jobs, urls } from './api.js';
import { loadReview, saveReview } from './store.js';
import { showMontage, leaveMontage } from './montage.js';
import { FALLBACK_RULES } from './rules.js';
import { chosenClips as clipsOf, momentLabel as label, momentsOf, signalLevels, sortMoments } from './moments.js';
import { parseTime, round1, timeText } from './time.js';
import { clampTrim, defaultTrim, selectionBox } from './trims.js';

const $ = (id) => document.getElementById(id);

let state = null;
// Clip lengths, the strip's span and the signal list, as the service describes them (rules.js).
let rules = FALLBACK_RULES;

function candidates() {
  return momentsOf(state.result);
}

function byId(id) {
  return candidates().find((c) => String(c.id) === id);
}

function duration() {
  return Number(state.result.duration) || 0;
}

export function trimOf(id) {
  const c = byId(id);
  return state.trims[id] || defaultTrim(c.time, duration(), rules);
}

function persist() {
  saveReview({
    jobId: state.jobId, filename: state.filename, ign: state.ign, sourcePath: state.sourcePath,
    result: state.result, decisions: state.decisions, trims: state.trims,
  });
  const all = candidates();
  const kept = all.filter((c) => state.decisions[c.id] === 'keep').length;
  const rejected = all.filter((c) => state.decisions[c.id] === 'reject').length;
  $('review-summary').textContent = `${all.length} moments · ${kept} kept · ${rejected} rejected`;
}

// The clips of the montage: the kept ones, or, when none is kept, every one not rejected.
export function chosenClips() {
  return clipsOf(candidates(), state.decisions, trimOf);
}

function bars(c) {
  const box = document.createElement('div');
  box.className = 'bars';
  const described = [];
  for (const { name, value } of signalLevels(c.signals, rules.signals)) {
    const bar = document.createElement('span');
    bar.className = 'bar';
    bar.title = `${name} ${value.toFixed(2)}`;
    const fill = document.createElement('span');
    fill.style.height = `${Math.round(value * 100)}%`;
    bar.append(fill);
    box.append(bar);
    described.push(`${name} ${value.toFixed(2)}`);
  }
  box.setAttribute('role', 'img');
  box.setAttribute('aria-label', `Signals: ${described.join(', ')}`);
  return box;
}

function card(c) {
  const id = String(c.id);
  const el = document.createElement('article');
  el.className = 'card';
  el.dataset.id = id;
  el.setAttribute('role', 'listitem');
  el.tabIndex = -1;
  el.setAttribute('aria-label', label(c));

  const thumb = document.createElement('div');
  thumb.className = 'thumb';
  if (state.result.width > 0 && state.result.height > 0) thumb.style.aspectRatio = `${state.result.width} / ${state.result.height}`;
  const img = document.createElement('img');
  img.loading = 'lazy';
  img.decoding = 'async';
  img.alt = `Frame at ${timeText(c.time)}`;
  img.addEventListener('load', () => { img.dataset.loaded = 'yes'; framesMaybeReady(); });
  img.addEventListener('error', () => { img.dataset.loaded = 'error'; thumb.classList.add('broken'); framesMaybeReady(); });
  img.src = urls.frame(state.jobId, id);
  thumb.append(img);

  const meta = document.createElement('div');
  meta.className = 'meta';
  const time = Object.assign(document.createElement('span'), { className: 'time', textContent: timeText(c.time) });
  const reason = Object.assign(document.createElement('span'), { className: `reason reason-${c.reason}`, textContent: c.reason || 'moment' });
  const score = Object.assign(document.createElement('span'), {
    className: 'score', textContent: typeof c.score === 'number' ? c.score.toFixed(2) : '',
  });
  meta.append(time, reason, score);

  const actions = document.createElement('div');
  actions.className = 'actions';
  const keep = Object.assign(document.createElement('button'), { type: 'button', textContent: 'Keep', className: 'keep' });
  const reject = Object.assign(document.createElement('button'), { type: 'button', textContent: 'Reject', className: 'reject' });
  const trim = Object.assign(document.createElement('button'), { type: 'button', textContent: 'Trim', className: 'trim-btn' });
  keep.setAttribute('aria-label', `Keep ${label(c)}`);
  reject.setAttribute('aria-label', `Reject ${label(c)}`);
  trim.setAttribute('aria-label', `Trim ${label(c)}`);
  keep.addEventListener('click', () => decide(id, 'keep'));
  reject.addEventListener('click', () => decide(id, 'reject'));
  trim.addEventListener('click', () => { select(id); $('trim-start').focus(); });
  actions.append(keep, reject, trim);

  el.append(thumb, meta, bars(c), actions);
  el.addEventListener('click', (e) => { if (!e.target.closest('button')) select(id); });
  el.addEventListener('focus', () => { if (state && state.current !== id) select(id, false); });
  paintDecision(el, state.decisions[id]);
  return el;
}

function paintDecision(el, decision) {
  el.classList.toggle('kept', decision === 'keep');
  el.classList.toggle('rejected', decision === 'reject');
  el.querySelector('.keep').setAttribute('aria-pressed', String(decision === 'keep'));
  el.querySelector('.reject').setAttribute('aria-pressed', String(decision === 'reject'));
}

function decide(id, decision) {
  if (state.decisions[id] === decision) delete state.decisions[id];
  else state.decisions[id] = decision;
  const el = cardEl(id);
  if (el) paintDecision(el, state.decisions[id]);
  persist();
}

function cardEl(id) {
  return $('cards').querySelector(`.card[data-id="${CSS.escape(id)}"]`);
}

function sorted() {
  return sortMoments(candidates(), $('sort').value);
}

function renderCards() {
  const box = $('cards');
  box.replaceChildren(...sorted().map(card));
  if (!candidates().length) {
    box.append(Object.assign(document.createElement('p'), {
      className: 'muted', textContent: 'The analysis found no moments. Add one by hand above.',
    }));
  }
}

// Marks the moment every card's frame has arrived (for the page's own timing figures).
function framesMaybeReady() {
  const imgs = [...$('cards').querySelectorAll('.thumb img')];
  if (imgs.length && imgs.every((i) => i.dataset.loaded) && !state.framesReady) {
    state.framesReady = true;
    performance.mark('cards-ready');
    $('cards').dataset.framesReady = 'yes';
    loadStrip();
  }
}

// ---- the clip panel --------------------------------------------------------------------------

function select(id, focus = true) {
  const c = byId(id);
  if (!c) return;
  state.current = id;
  for (const el of $('cards').querySelectorAll('.card')) {
    const on = el.dataset.id === id;
    el.classList.toggle('current', on);
    el.tabIndex = on ? 0 : -1;
  }
  const el = cardEl(id);
  if (focus && el && document.activeElement !== el) {
    el.focus({ preventScroll: true });
    el.scrollIntoView({ block: 'nearest' });
  }
  $('clip-name').textContent = `${c.reason || 'moment'} at ${timeText(c.time)}`;
  const strip = $('strip');
  strip.replaceChildren();
  for (const o of rules.stripOffsets) {
    const img = document.createElement('img');
    img.alt = '';
    img.dataset.src = urls.frame(state.jobId, id, o);
    strip.append(img);
  }
  // The cards' own frames come first: the strip's eight wait until they are in.
  if (state.framesReady) loadStrip();
  const sel = document.createElement('span');
  sel.className = 'selection';
  strip.append(sel);
  // The handles run along the whole strip, like the selection drawn over it; onTrim keeps them
  // inside the video.
  for (const r of [$('trim-start'), $('trim-end')]) {
    r.min = String(round1(c.time - rules.spanBefore));
    r.max = String(round1(c.time + rules.spanAfter));
  }
  const [start, end] = trimOf(id);
  $('trim-start').value = String(start);
  $('trim-end').value = String(end);
  paintTrim();
}

function loadStrip() {
  for (const img of $('strip').querySelectorAll('img[data-src]')) {
    img.src = img.dataset.src;
    delete img.dataset.src;
  }
}

function paintTrim() {
  const c = byId(state.current);
  const [start, end] = trimOf(state.current);
  const box = selectionBox([start, end], c.time, rules);
  const sel = $('strip').querySelector('.selection');
  sel.style.left = `${box.left}%`;
  sel.style.width = `${box.width}%`;
  $('trim-start-text').textContent = timeText(start);
  $('trim-end-text').textContent = timeText(end);
  $('trim-start').setAttribute('aria-valuetext', timeText(start));
  $('trim-end').setAttribute('aria-valuetext', timeText(end));
  $('trim-length').textContent = `${(end - start).toFixed(1)} s clip`;
}

// The handles keep the clip inside the strip and the video, around its moment (trims.js).
function onTrim(which) {
  const c = byId(state.current);
  if (!c) return;
  const input = $(which === 'start' ? 'trim-start' : 'trim-end');
  const [start, end] = clampTrim(trimOf(state.current), which, input.value, c.time, duration(), rules);
  state.trims[state.current] = [start, end];
  $('trim-start').value = String(start);
  $('trim-end').value = String(end);
  paintTrim();
  persist();
}

let stopAt = null;

function playCurrent() {
  if (!state || !state.current) return;
  const [start, end] = trimOf(state.current);
  const v = $('player');
  // A renewed link replaces one that may have expired.
  const src = urls.source(state.jobId);
  if (v.getAttribute('src') !== src) v.src = src;
  stopAt = end;
  const go = () => {
    v.currentTime = start;
    v.play().catch(() => {});
  };
  if (v.readyState >= 1) go();
  else {
    v.preload = 'auto';
    v.addEventListener('loadedmetadata', go, { once: true });
    v.load();
  }
}

function onTimeUpdate() {
  const v = $('player');
  if (stopAt !== null && v.currentTime >= stopAt) {
    v.pause();
    stopAt = null;
  }
}

// ---- keyboard ------------------------------------------------------------------------------

function move(step) {
  const list = sorted();
  if (!list.length) return;
  let i = list.findIndex((c) => String(c.id) === state.current);
  i = i < 0 ? 0 : Math.max(0, Math.min(list.length - 1, i + step));
  select(String(list[i].id));
}

function onKey(e) {
  if (!state || $('screen-review').hidden || e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  if (t.closest && t.closest('input, select, textarea, video, [contenteditable]')) return;
  const onButton = t.closest && t.closest('button, a');
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (key === 'j' || key === 'ArrowRight' || key === 'ArrowDown') move(1);
  else if (key === 'k' || key === 'ArrowLeft' || key === 'ArrowUp') move(-1);
  else if (key === 'a' && state.current) decide(state.current, 'keep');
  else if ((key === 'r' || key === 'x') && state.current) decide(state.current, 'reject');
  else if ((key === ' ' && !onButton) || key === 'p') playCurrent();
  else return;
  e.preventDefault();
}

// ---- a moment added by hand ------------------------------------------------------------------

async function onAddMoment(e) {
  e.preventDefault();
  const err = $('moment-error');
  err.textContent = '';
  const t = parseTime($('moment-time').value);
  if (!Number.isFinite(t)) {
    err.textContent = 'Write the time as seconds (83.5) or minutes and seconds (1:23.5).';
    return;
  }
  try {
    const c = await jobs.addMoment(state.jobId, t);
    state.result.candidates = [...candidates(), c].sort((a, b) => a.time - b.time);
    $('moment-time').value = '';
    renderCards();
    persist();
    select(String(c.id));
  } catch (ex) {
    err.textContent = ex.message;
  }
}

// ---- entry ---------------------------------------------------------------------------------

let wired = false;

function wire() {
  if (wired) return;
  wired = true;
  $('sort').addEventListener('change', () => { renderCards(); if (state.current) select(state.current, false); });
  $('trim-start').addEventListener('input', () => onTrim('start'));
  $('trim-end').addEventListener('input', () => onTrim('end'));
  $('play-clip').addEventListener('click', playCurrent);
  $('player').addEventListener('timeupdate', onTimeUpdate);
  $('moment-form').addEventListener('submit', onAddMoment);
  document.addEventListener('keydown', onKey);
}

// rules: pageRules() of the service's API description (FALLBACK_RULES without one).
export function showReview(job, known, pageRules = FALLBACK_RULES) {
  wire();
  rules = pageRules;
  const saved = loadReview(job.job_id);
  state = {
    jobId: job.job_id,
    filename: job.filename,
    ign: known.ign || (saved && saved.ign) || job.ign,
    sourcePath: known.sourcePath || (saved && saved.sourcePath) || '',
    result: job.result || { candidates: [] },
    decisions: (saved && saved.decisions) || {},
    trims: (saved && saved.trims) || {},
    current: null,
    framesReady: false,
  };
  $('review-file').textContent = job.filename;
  $('moment-error').textContent = '';
  const v = $('player');
  v.removeAttribute('src');
  v.load();
  renderCards();
  persist();
  const first = sorted()[0];
  if (first) select(String(first.id), false);
  showMontage(job, { chosenClips, jobId: job.job_id });
}

export function leaveReview() {
  if (!state) return;
  $('player').pause();
  leaveMontage();
  state = null;
}
