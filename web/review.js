// Reviewing the moments of a finished analysis: cards with frames and signals (a fight's moments
// as one card), keep/reject, trimming on a strip of preview frames, playing the clip from the
// source, keyboard control, moments added by hand and other players' kills kept anyway. The
// review lives in the service (reviews.js keeps this tab in step with it and with other tabs).
import { fetchStrip, jobs, urls } from './api.js';
import { entryLabel as label, feedDetail, feedLine, fightTitle, groupMoments } from './fights.js';
import { dropOldReview, oldReview } from './store.js';
import { applyMontageSettings, showMontage, leaveMontage } from './montage.js';
import { ReviewSync, legacyReview, same } from './reviews.js';
import { FALLBACK_RULES } from './rules.js';
import { chosenClips as clipsOf, momentsOf, multiKillLabels, signalLevels, sortMoments } from './moments.js';
import { parseTime, round1, timeText } from './time.js';
import {
  clampTrim, defaultTrim, nearerEdge, parseStripTimes, selectionBox, stripPercent, stripTimes,
} from './trims.js';

const $ = (id) => document.getElementById(id);

const POLL_MS = 2000;

let state = null;
let opening = 0;  // counts the reviews opened, so a late answer for an earlier one is dropped
// Clip lengths, the strip's span and the signal list, as the service describes them (rules.js).
let rules = FALLBACK_RULES;

function candidates() {
  return momentsOf(state.result);
}

// Other players' kills, read in the kill feed (none from a service that does not read it).
function others() {
  const list = state.result && Array.isArray(state.result.others) ? state.result.others : [];
  return list.filter((c) => c && typeof c === 'object');
}

// The cards: a moment alone, or a fight's moments together (fights.js), worked out once per list.
let grouped = { moments: null, count: -1, entries: [] };
function entries() {
  const all = candidates();
  if (grouped.moments !== all || grouped.count !== all.length) {
    grouped = { moments: all, count: all.length, entries: groupMoments(all) };
  }
  return grouped.entries;
}

// The card of a moment, by the card's id or the id of any of its moments.
function byId(id) {
  const list = entries();
  return list.find((e) => e.id === id) || list.find((e) => e.members.some((m) => String(m.id) === id));
}

function duration() {
  return Number(state.result.duration) || 0;
}

// This tab's copy of the review: {decisions, trims, added, montage}.
function review() {
  return state.sync.review;
}

// A card's clip, kept under its first moment's id (a fight's clip holds every kill).
export function trimOf(id) {
  const e = byId(id);
  return review().trims[e.id] || defaultTrim(e.times, duration(), rules);
}

function change(fn) {
  state.sync.update(fn);
  paintSummary();
}

function paintSummary() {
  const all = entries();
  const { decisions } = review();
  const kept = all.filter((c) => decisions[c.id] === 'keep').length;
  const rejected = all.filter((c) => decisions[c.id] === 'reject').length;
  $('review-summary').textContent = `${all.length} moments · ${kept} kept · ${rejected} rejected`;
}

function paintSaveState(what, err) {
  const el = $('save-state');
  el.dataset.state = what;
  el.textContent = what === 'saving' ? 'Saving…' : what === 'saved' ? 'Saved'
    : `Not saved: ${(err && err.message) || 'the service did not answer'}${err && err.status === 404 ? '' : ' Trying again…'}`;
}

// The clips of the montage: the kept ones, or, when none is kept, every one not rejected.
export function chosenClips() {
  return clipsOf(entries(), review().decisions, trimOf, (m) => defaultTrim(m.time, duration(), rules));
}

// The signals as labelled bars (the titles the service gives its signals, rules.js).
function bars(c) {
  const list = document.createElement('ul');
  list.className = 'signals';
  list.setAttribute('aria-label', 'Signals');
  for (const { key, name, value } of signalLevels(c.signals, rules.signals)) {
    const item = document.createElement('li');
    item.dataset.signal = key;
    item.title = `${name} ${value.toFixed(2)}`;
    const label = Object.assign(document.createElement('span'), { className: 'signal-name', textContent: name });
    const bar = document.createElement('span');
    bar.className = 'signal-bar';
    bar.setAttribute('role', 'meter');
    bar.setAttribute('aria-label', name);
    bar.setAttribute('aria-valuemin', '0');
    bar.setAttribute('aria-valuemax', '1');
    bar.setAttribute('aria-valuenow', value.toFixed(2));
    const fill = document.createElement('span');
    fill.style.width = `${Math.round(value * 100)}%`;
    bar.append(fill);
    item.append(label, bar);
    list.append(item);
  }
  return list;
}

// Which cards share one default clip with others, worked out once per list of cards.
let streaks = { entries: null, labels: new Map() };
function streakOf(id) {
  const all = entries();
  if (streaks.entries !== all) {
    streaks = { entries: all, labels: multiKillLabels(all, (e) => defaultTrim(byId(e).times, duration(), rules)) };
  }
  return streaks.labels.get(id) || '';
}

// The kill-feed line of a card (a fight: what happened to each player), with weapon and headshot.
function feedRow(c) {
  const fight = c.members && c.members.length > 1;
  const line = fight ? fightTitle(c.members) : feedLine(c);
  if (!line) return null;
  const row = Object.assign(document.createElement('p'), { className: fight ? 'feed fight' : 'feed' });
  row.append(Object.assign(document.createElement('span'), { className: 'feed-line', textContent: line }));
  const detail = fight ? '' : feedDetail(c);
  if (detail) row.append(Object.assign(document.createElement('span'), { className: 'feed-detail muted', textContent: detail }));
  return row;
}

function frameThumb(id, time) {
  const thumb = document.createElement('div');
  thumb.className = 'thumb';
  if (state.result.width > 0 && state.result.height > 0) thumb.style.aspectRatio = `${state.result.width} / ${state.result.height}`;
  const img = document.createElement('img');
  img.loading = 'lazy';
  img.decoding = 'async';
  img.alt = `Frame at ${timeText(time)}`;
  img.src = urls.frame(state.jobId, id);
  thumb.append(img);
  return [thumb, img];
}

function card(c) {
  const id = c.id;
  const el = document.createElement('article');
  el.className = 'card';
  el.dataset.id = id;
  el.setAttribute('role', 'listitem');
  el.tabIndex = -1;
  el.setAttribute('aria-label', label(c));

  const [thumb, img] = frameThumb(id, c.time);
  img.addEventListener('load', () => { img.dataset.loaded = 'yes'; framesMaybeReady(); });
  img.addEventListener('error', () => { img.dataset.loaded = 'error'; thumb.classList.add('broken'); framesMaybeReady(); });

  const meta = document.createElement('div');
  meta.className = 'meta';
  const time = Object.assign(document.createElement('span'), { className: 'time', textContent: c.times.map(timeText).join(' · ') });
  const reason = Object.assign(document.createElement('span'), { className: `reason reason-${c.reason}`, textContent: c.reason || 'moment' });
  const score = Object.assign(document.createElement('span'), {
    className: 'score', textContent: typeof c.score === 'number' ? c.score.toFixed(2) : '',
  });
  meta.append(time, reason, score);
  const streak = streakOf(id);
  if (streak) meta.append(Object.assign(document.createElement('span'), { className: 'streak', textContent: streak }));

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

  const feed = feedRow(c);
  el.append(...[thumb, meta, feed, c.members.length > 1 ? null : bars(c), actions].filter(Boolean));
  el.addEventListener('click', (e) => { if (!e.target.closest('button')) select(id); });
  el.addEventListener('focus', () => { if (state && state.current !== id) select(id, false); });
  paintDecision(el, review().decisions[id]);
  return el;
}

function paintDecision(el, decision) {
  el.classList.toggle('kept', decision === 'keep');
  el.classList.toggle('rejected', decision === 'reject');
  el.querySelector('.keep').setAttribute('aria-pressed', String(decision === 'keep'));
  el.querySelector('.reject').setAttribute('aria-pressed', String(decision === 'reject'));
}

// A decision holds for every moment of the card.
function decide(id, decision) {
  const e = byId(id);
  if (!e) return;
  change((r) => {
    const undo = r.decisions[e.id] === decision;
    for (const m of e.members) {
      if (undo) delete r.decisions[String(m.id)];
      else r.decisions[String(m.id)] = decision;
    }
  });
  const el = cardEl(e.id);
  if (el) paintDecision(el, review().decisions[e.id]);
}

function cardEl(id) {
  return $('cards').querySelector(`.card[data-id="${CSS.escape(id)}"]`);
}

function sorted() {
  return sortMoments(entries(), $('sort').value);
}

function renderCards() {
  const box = $('cards');
  box.dataset.job = state.jobId;
  box.replaceChildren(...sorted().map(card));
  paintOthers();
  if (!candidates().length) {
    box.append(Object.assign(document.createElement('p'), {
      className: 'muted empty', textContent: 'The analysis found no moments. Add one by hand above.',
    }));
  }
}

// Cards for moments that have none yet, each in its place; the others stay as they are (and so
// does the focus). A card whose moments now belong to another card goes.
function addMissingCards() {
  const box = $('cards');
  const ids = new Set(entries().map((e) => e.id));
  for (const el of box.querySelectorAll('.card')) if (!ids.has(el.dataset.id)) el.remove();
  let next = null;
  for (const c of sorted().reverse()) {
    const id = c.id;
    let el = cardEl(id);
    if (!el) {
      el = card(c);
      box.insertBefore(el, next);
    }
    next = el;
  }
  if (candidates().length) box.querySelector('.empty')?.remove();
}

// Marks the moment every card's frame has arrived (for the page's own timing figures).
function framesMaybeReady() {
  if (!state) return;  // a frame that arrived after the review was left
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
  id = c.id;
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
  // The handles run along the whole strip, like the selection drawn over it; onTrim keeps them
  // inside the video.
  const last = c.times[c.times.length - 1];
  for (const r of [$('trim-start'), $('trim-end')]) {
    r.min = String(round1(last - rules.spanBefore));
    r.max = String(round1(last + rules.spanAfter));
  }
  for (const box of document.querySelectorAll('.range-marks')) {
    box.replaceChildren(...c.times.map((t) => killMark(t, c, (p) => `calc(8px + (100% - 16px) * ${p / 100})`)));
  }
  buildStrip(c);
  const [start, end] = trimOf(id);
  $('trim-start').value = String(start);
  $('trim-end').value = String(end);
  paintTrim();
}

// A kill's place on the strip or on a trim handle's track, visible and named.
function killMark(t, c, left = (p) => `${p}%`) {
  const mark = document.createElement('span');
  mark.className = 'kill-mark';
  mark.setAttribute('role', 'img');
  mark.setAttribute('aria-label', `Kill moment at ${timeText(t)}`);
  mark.title = `Kill moment at ${timeText(t)}`;
  mark.style.left = left(stripPercent(t, c.times, rules));
  return mark;
}

// ---- the strip: one contact sheet per card from the strip route (frame by frame from a service
// without it), only the current card's loading; a click on a frame seeks there and moves the
// nearer end of the clip.

let strip = null;  // { candidate, tiles, abort, url, loaded }

function dropStrip() {
  if (!strip) return;
  strip.abort.abort();
  if (strip.url) URL.revokeObjectURL(strip.url);
  strip = null;
}

function buildStrip(c) {
  dropStrip();
  // A fight's strip is reckoned from its last kill (trims.js).
  const anchor = c.members[c.members.length - 1];
  const count = rules.stripOffsets.length;
  const times = stripTimes(anchor.time, -rules.spanBefore, rules.spanAfter, count, duration());
  const box = $('strip');
  const track = document.createElement('div');
  track.className = 'strip-track';
  track.style.setProperty('--tiles', String(count));
  if (state.result.width > 0 && state.result.height > 0) track.style.setProperty('--tile-ratio', `${state.result.width} / ${state.result.height}`);
  const tiles = times.map((t) => {
    const tile = Object.assign(document.createElement('button'), { type: 'button', className: 'tile' });
    tile.addEventListener('click', () => onTile(tile));
    setTileTime(tile, t);
    return tile;
  });
  const sel = document.createElement('span');
  sel.className = 'selection';
  track.append(...tiles, ...c.times.map((t) => killMark(t, c)), sel);
  box.replaceChildren(track);
  box.dataset.state = 'waiting';
  strip = { candidate: String(anchor.id), tiles, abort: new AbortController(), url: null, loaded: false };
  // The kill in view (once the strip has a size: the review may not be shown yet).
  const centre = () => {
    box.scrollLeft = Math.max(0, (track.scrollWidth * stripPercent(c.times[0], c.times, rules)) / 100 - box.clientWidth / 2);
  };
  if (box.clientWidth) centre();
  else {
    const seen = new ResizeObserver(() => {
      if (!box.clientWidth) return;
      seen.disconnect();
      if (track.isConnected) centre();
    });
    seen.observe(box);
  }
  // The cards' own frames come first: the strip waits until they are in.
  if (state.framesReady) loadStrip();
}

function setTileTime(tile, t) {
  tile.dataset.time = String(t);
  tile.setAttribute('aria-label', `Frame at ${timeText(t)}`);
}

function loadStrip() {
  const s = strip;
  if (!s || s.loaded) return;
  s.loaded = true;
  if (rules.stripRoute) sheetStrip(s);
  else frameStrip(s);
}

function frameStrip(s) {
  s.tiles.forEach((tile, i) => {
    const img = document.createElement('img');
    img.alt = '';
    img.src = urls.frame(state.jobId, s.candidate, rules.stripOffsets[i]);
    tile.append(img);
  });
  $('strip').dataset.state = 'frames';
}

async function sheetStrip(s) {
  const mine = state;
  const count = s.tiles.length;
  const box = $('strip');
  box.dataset.state = 'loading';
  try {
    const sheet = await fetchStrip(state.jobId, s.candidate, { from: -rules.spanBefore, to: rules.spanAfter, count }, s.abort.signal);
    if (state !== mine || strip !== s) return;
    s.url = URL.createObjectURL(sheet.blob);
    const times = parseStripTimes(sheet.times, count);
    s.tiles.forEach((tile, i) => {
      tile.style.backgroundImage = `url("${s.url}")`;
      tile.style.backgroundPosition = `${count > 1 ? (i / (count - 1)) * 100 : 0}% 0`;
      if (times) setTileTime(tile, times[i]);
    });
    box.dataset.state = 'sheet';
  } catch (err) {
    if ((err && err.name === 'AbortError') || state !== mine || strip !== s) return;
    // A newer strip of this job (another tab's) took its place: nothing to show.
    if (err.status === 409) box.dataset.state = 'superseded';
    // A service without the route: frame by frame.
    else if (err.status === 404 || err.status === 405) frameStrip(s);
    else box.dataset.state = 'failed';
  }
}

function onTile(tile) {
  const c = byId(state.current);
  if (!c) return;
  const t = Number(tile.dataset.time);
  const trim = trimOf(c.id);
  const next = clampTrim(trim, nearerEdge(t, c.times, trim), t, c.times, duration(), rules);
  change((r) => { r.trims[c.id] = next; });
  $('trim-start').value = String(next[0]);
  $('trim-end').value = String(next[1]);
  paintTrim();
  seek(t);
}

// The player at `t`, paused.
function seek(t) {
  const v = $('player');
  const src = urls.source(state.jobId);
  if (v.getAttribute('src') !== src) v.src = src;
  stopAt = null;
  v.pause();
  const go = () => { v.currentTime = t; };
  if (v.readyState >= 1) go();
  else {
    v.preload = 'auto';
    v.addEventListener('loadedmetadata', go, { once: true });
    v.load();
  }
}

function paintTrim() {
  const c = byId(state.current);
  const [start, end] = trimOf(state.current);
  const box = selectionBox([start, end], c.times, rules);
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
  const id = state.current;
  const [start, end] = clampTrim(trimOf(id), which, input.value, c.times, duration(), rules);
  change((r) => { r.trims[id] = [start, end]; });
  $('trim-start').value = String(start);
  $('trim-end').value = String(end);
  paintTrim();
}

function paintTrimInputs() {
  if (!state.current || state.dragging) return;
  const [start, end] = trimOf(state.current);
  $('trim-start').value = String(start);
  $('trim-end').value = String(end);
  paintTrim();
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
  const mine = state;
  try {
    const c = await jobs.addMoment(state.jobId, t);
    if (state !== mine) return;
    const id = String(c.id);
    state.result.candidates = [...candidates().filter((o) => String(o.id) !== id), c].sort((a, b) => a.time - b.time);
    $('moment-time').value = '';
    // A moment the player points out is one they want: kept from the start.
    change((r) => {
      r.decisions[id] = 'keep';
      if (!r.added.some((a) => a && String(a.id) === id)) r.added.push({ id, time: c.time });
    });
    addMissingCards();
    paintDecision(cardEl(id), 'keep');
    select(id);
  } catch (ex) {
    err.textContent = ex.message;
  }
}

// ---- other players' kills ---------------------------------------------------------------------

// Folded below your kills: each with its feed line and a button that moves it into your kills.
function paintOthers() {
  const list = sortMoments(others(), 'time');
  $('others').hidden = list.length === 0;
  $('others-count').textContent = String(list.length);
  $('others-cards').replaceChildren(...list.map(otherCard));
}

function otherCard(c) {
  const id = String(c.id);
  const el = document.createElement('article');
  el.className = 'card other';
  el.dataset.id = id;
  el.setAttribute('role', 'listitem');
  const line = feedLine(c) || `${c.reason || 'moment'}`;
  el.setAttribute('aria-label', `${line} at ${timeText(c.time)}`);
  const [thumb, img] = frameThumb(id, c.time);
  img.addEventListener('error', () => thumb.classList.add('broken'));
  const meta = document.createElement('div');
  meta.className = 'meta';
  meta.append(Object.assign(document.createElement('span'), { className: 'time', textContent: timeText(c.time) }),
    Object.assign(document.createElement('span'), { className: `reason reason-${c.reason}`, textContent: c.reason || 'moment' }));
  const keep = Object.assign(document.createElement('button'), { type: 'button', className: 'keep-other', textContent: 'Keep anyway' });
  keep.setAttribute('aria-label', `Keep anyway: ${line} at ${timeText(c.time)}`);
  keep.addEventListener('click', () => keepOther(id, keep));
  const actions = document.createElement('div');
  actions.className = 'actions one';
  actions.append(keep);
  el.append(...[thumb, meta, feedRow(c), actions].filter(Boolean));
  return el;
}

// The service moves the moment into the candidates; here it becomes a card of your kills, kept.
async function keepOther(id, button) {
  const mine = state;
  button.disabled = true;
  $('others-error').textContent = '';
  try {
    const c = await jobs.keepOther(state.jobId, id);
    if (state !== mine) return;
    const cid = String(c.id);
    state.result = {
      ...state.result,
      candidates: [...candidates().filter((o) => String(o.id) !== cid), c].sort((a, b) => a.time - b.time),
      others: others().filter((o) => String(o.id) !== id),
    };
    const e = byId(cid);
    change((r) => { for (const m of e.members) r.decisions[String(m.id)] = 'keep'; });
    addMissingCards();
    paintOthers();
    paintDecision(cardEl(e.id), 'keep');
    select(e.id);
  } catch (err) {
    if (state !== mine) return;
    button.disabled = false;
    $('others-error').textContent = err.message;
    if (err.status === 404) refreshMoments();  // another tab may have kept it
  }
}

// ---- another tab's changes -------------------------------------------------------------------

// Paints a review someone else saved (merged with this tab's unsaved changes): the cards'
// decisions, the trim of the current moment unless a handle is being dragged, the montage
// settings. Nothing is rebuilt, so the focus stays where it is.
function paintReview() {
  if (!state) return;
  const r = review();
  const ids = new Set(candidates().map((c) => String(c.id)));
  const unknown = [...Object.keys(r.decisions), ...Object.keys(r.trims), ...r.added.map((a) => String(a && a.id))]
    .some((id) => !ids.has(id));
  if (unknown) refreshMoments();
  for (const el of $('cards').querySelectorAll('.card')) paintDecision(el, r.decisions[el.dataset.id]);
  paintTrimInputs();
  paintSummary();
  if (!same(r.montage, state.montageShown)) {
    state.montageShown = r.montage;
    applyMontageSettings(r.montage);
  }
}

// Moments added in another tab: the job's result has them.
async function refreshMoments() {
  const mine = state;
  if (mine.refreshing) return;
  mine.refreshing = true;
  try {
    const job = await jobs.status(mine.jobId);
    if (state !== mine || !job.result) return;
    state.result = job.result;
    addMissingCards();
    paintOthers();
    paintSummary();
  } catch {
    // the next change tries again
  } finally {
    mine.refreshing = false;
  }
}

function onVisibility() {
  if (!state) return;
  if (document.visibilityState === 'visible') state.sync.poll();
  else state.sync.flush();
}

function onPageHide() {
  if (state) state.sync.flushOnExit();
}

// The review as the service keeps it; a review this browser kept before is handed over once.
async function openSync(jobId) {
  const sync = new ReviewSync({
    load: () => jobs.review(jobId),
    save: (revision, r) => jobs.saveReview(jobId, revision, r).catch((err) => {
      if (err.status === 409 && err.body && err.body.current) err.current = err.body.current;
      throw err;
    }),
    onRemote: () => { if (state && state.sync === sync) paintReview(); },
    onState: (what, err) => { if (state && state.sync === sync) paintSaveState(what, err); },
  });
  await sync.open();
  const old = oldReview(jobId);
  if (old) {
    if (sync.revision === 0) {
      const { decisions, trims } = legacyReview(old);
      sync.update((r) => {
        Object.assign(r.decisions, decisions);
        Object.assign(r.trims, trims);
      });
      await sync.flush();
      if (!sync.dirty) dropOldReview(jobId);
    } else {
      dropOldReview(jobId);  // the service's review is the one now
    }
  }
  return sync;
}

// ---- entry ---------------------------------------------------------------------------------

let wired = false;

function wire() {
  if (wired) return;
  wired = true;
  $('sort').addEventListener('change', () => { renderCards(); if (state.current) select(state.current, false); });
  $('trim-start').addEventListener('input', () => onTrim('start'));
  $('trim-end').addEventListener('input', () => onTrim('end'));
  // Another tab's trim waits while a handle is held.
  for (const r of [$('trim-start'), $('trim-end')]) {
    r.addEventListener('pointerdown', () => { if (state) state.dragging = true; });
  }
  const dropped = () => {
    if (!state || !state.dragging) return;
    state.dragging = false;
    paintTrimInputs();
  };
  window.addEventListener('pointerup', dropped);
  window.addEventListener('pointercancel', dropped);
  document.addEventListener('visibilitychange', onVisibility);
  window.addEventListener('pagehide', onPageHide);
  $('play-clip').addEventListener('click', playCurrent);
  $('player').addEventListener('timeupdate', onTimeUpdate);
  $('moment-form').addEventListener('submit', onAddMoment);
  document.addEventListener('keydown', onKey);
}

// Reads the job's review from the service and shows it. rules: pageRules() of the service's API
// description (FALLBACK_RULES without one). Resolves false when another screen was asked for
// meanwhile; throws when the review cannot be read.
export async function showReview(job, pageRules = FALLBACK_RULES) {
  wire();
  leaveReview();
  const ticket = ++opening;
  const sync = await openSync(job.job_id);
  if (ticket !== opening) {
    sync.flush().finally(() => sync.close());
    return false;
  }
  rules = pageRules;
  state = {
    jobId: job.job_id,
    filename: job.filename,
    result: job.result || { candidates: [] },
    sync,
    current: null,
    framesReady: false,
    dragging: false,
    montageShown: sync.review.montage,
    poller: setInterval(() => sync.poll(), POLL_MS),
  };
  $('review-file').textContent = job.filename;
  $('moment-error').textContent = '';
  $('others-error').textContent = '';
  $('others').open = false;
  $('save-state').textContent = '';
  const v = $('player');
  v.removeAttribute('src');
  v.load();
  delete $('cards').dataset.framesReady;
  renderCards();
  paintSummary();
  const first = sorted()[0];
  if (first) select(String(first.id), false);
  showMontage(job, {
    chosenClips,
    jobId: job.job_id,
    settings: () => review().montage,
    onSettings: (m) => {
      state.montageShown = m;
      change((r) => { r.montage = m; });
    },
  });
  return true;
}

// Stops following the review; what is not saved yet is still saved.
export function leaveReview() {
  opening++;
  if (!state) return;
  $('player').pause();
  dropStrip();
  leaveMontage();
  clearInterval(state.poller);
  const { sync } = state;
  sync.flush().finally(() => sync.close());
  state = null;
}
