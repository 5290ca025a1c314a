// The review's cards: a moment alone or a fight's moments as one card, with its frame, signals,
// kill-feed line and keep/reject/trim; other players' kills folded below, each to keep anyway.
// r: the review screen (screen-review.js), which holds the review and decides.
import { urls } from './api.js';
import { entryLabel, feedDetail, feedLine, fightTitle } from './fights.js';
import { signalLevels, sortMoments } from './moments.js';
import { timeText } from './time.js';

const $ = (id) => document.getElementById(id);
const label = (r, c) => entryLabel(c, r.ign);

// The signals as labelled bars (the titles the service gives its signals, rules.js).
function bars(r, c) {
  const list = document.createElement('ul');
  list.className = 'signals';
  list.setAttribute('aria-label', 'Signals');
  for (const { key, name, value } of signalLevels(c.signals, r.rules.signals)) {
    const item = document.createElement('li');
    item.dataset.signal = key;
    item.title = `${name} ${value.toFixed(2)}`;
    const text = Object.assign(document.createElement('span'), { className: 'signal-name', textContent: name });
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
    item.append(text, bar);
    list.append(item);
  }
  return list;
}

// The kill-feed line of a card (a fight: what happened to each player), with weapon and headshot;
// the killer as the service decided (the player's own name on the player's kills).
function feedRow(r, c) {
  const fight = c.members && c.members.length > 1;
  const line = fight ? fightTitle(c.members) : feedLine(c, r.ign);
  if (!line) return null;
  const row = Object.assign(document.createElement('p'), { className: fight ? 'feed fight' : 'feed' });
  row.append(Object.assign(document.createElement('span'), { className: 'feed-line', textContent: line }));
  const detail = fight ? '' : feedDetail(c);
  if (detail) row.append(Object.assign(document.createElement('span'), { className: 'feed-detail muted', textContent: detail }));
  return row;
}

// The offset of a card's picture from its moment: where the analysis saw the kill message (the
// frame at the moment itself may come just before it shows), inside the frame route's range.
export function pictureOffset(previewTime, time, rules) {
  if (previewTime == null || !Number.isFinite(Number(previewTime)) || !Number.isFinite(time)) return 0;
  const d = Math.round((Number(previewTime) - time) * 1000) / 1000;
  return Math.min(rules.spanAfter, Math.max(-rules.spanBefore, d));
}

function frameThumb(r, id, time, previewTime = null) {
  const thumb = document.createElement('div');
  thumb.className = 'thumb';
  const { width, height } = r.result;
  if (width > 0 && height > 0) thumb.style.aspectRatio = `${width} / ${height}`;
  const img = document.createElement('img');
  img.loading = 'lazy';
  img.decoding = 'async';
  img.alt = `Frame at ${timeText(time)}`;
  img.src = urls.frame(r.jobId, id, pictureOffset(previewTime, time, r.rules));
  thumb.append(img);
  return [thumb, img];
}

function card(r, c) {
  const id = c.id;
  const el = document.createElement('article');
  el.className = 'card';
  el.dataset.id = id;
  el.setAttribute('role', 'listitem');
  el.tabIndex = -1;
  el.setAttribute('aria-label', label(r, c));

  const [thumb, img] = frameThumb(r, id, c.time, c.previewTime);
  // A frame that arrives after the review was left counts for nothing.
  const live = { signal: r.signal };
  img.addEventListener('load', () => { img.dataset.loaded = 'yes'; r.framesMaybeReady(); }, live);
  img.addEventListener('error', () => { img.dataset.loaded = 'error'; thumb.classList.add('broken'); r.framesMaybeReady(); }, live);

  const meta = document.createElement('div');
  meta.className = 'meta';
  const time = Object.assign(document.createElement('span'), { className: 'time', textContent: c.times.map(timeText).join(' · ') });
  const reason = Object.assign(document.createElement('span'), { className: `reason reason-${c.reason}`, textContent: c.reason || 'moment' });
  const score = Object.assign(document.createElement('span'), {
    className: 'score', textContent: typeof c.score === 'number' ? c.score.toFixed(2) : '',
  });
  meta.append(time, reason, score);
  paintStreak(meta, r.streakOf(id));

  const actions = document.createElement('div');
  actions.className = 'actions';
  const keep = Object.assign(document.createElement('button'), { type: 'button', textContent: 'Keep', className: 'keep' });
  const reject = Object.assign(document.createElement('button'), { type: 'button', textContent: 'Reject', className: 'reject' });
  const trim = Object.assign(document.createElement('button'), { type: 'button', textContent: 'Trim', className: 'trim-btn' });
  keep.setAttribute('aria-label', `Keep ${label(r, c)}`);
  reject.setAttribute('aria-label', `Reject ${label(r, c)}`);
  trim.setAttribute('aria-label', `Trim ${label(r, c)}`);
  keep.addEventListener('click', () => r.decide(id, 'keep'));
  reject.addEventListener('click', () => r.decide(id, 'reject'));
  trim.addEventListener('click', () => { r.select(id); $('trim-start').focus(); });
  actions.append(keep, reject, trim);

  const feed = feedRow(r, c);
  el.append(...[thumb, meta, ownerMark(c), feed, bars(r, c), actions].filter(Boolean));
  el.addEventListener('click', (e) => { if (!e.target.closest('button')) r.select(id); });
  el.addEventListener('focus', () => { if (r.current !== id) r.select(id, false); });
  paintDecision(el, r.review().decisions[id]);
  return el;
}

// Another player's kill that the player kept: marked as theirs, with the killer the feed names.
function ownerMark(c) {
  if (c.owner !== 'other') return null;
  const killer = c.members.map((m) => m.feed && typeof m.feed.killer === 'string' ? m.feed.killer.trim() : '').find(Boolean);
  const text = killer ? `${killer}'s kill` : 'Another player\'s kill';
  const mark = Object.assign(document.createElement('p'), { className: 'owner-mark', textContent: text });
  mark.title = 'The kill feed names another player for this kill; you kept it anyway.';
  return mark;
}

// The card's streak label ("double kill"), or none.
function paintStreak(meta, text) {
  let el = meta.querySelector('.streak');
  if (!text) {
    el?.remove();
    return;
  }
  if (!el) el = meta.appendChild(Object.assign(document.createElement('span'), { className: 'streak' }));
  el.textContent = text;
}

// Every card's streak label, as the clips stand now (a moment added, kept or trimmed changes them).
export function paintStreaks(r) {
  r.relabel();
  for (const el of $('cards').querySelectorAll('.card')) paintStreak(el.querySelector('.meta'), r.streakOf(el.dataset.id));
}

export function paintDecision(el, decision) {
  el.classList.toggle('kept', decision === 'keep');
  el.classList.toggle('rejected', decision === 'reject');
  el.querySelector('.keep').setAttribute('aria-pressed', String(decision === 'keep'));
  el.querySelector('.reject').setAttribute('aria-pressed', String(decision === 'reject'));
}

export function cardEl(id) {
  return $('cards').querySelector(`.card[data-id="${CSS.escape(id)}"]`);
}

export function renderCards(r) {
  const box = $('cards');
  box.dataset.job = r.jobId;
  r.parkClipPanel();
  r.relabel();
  box.replaceChildren(...r.sorted().map((c) => card(r, c)));
  paintOthers(r);
  if (!r.candidates().length) {
    box.append(Object.assign(document.createElement('p'), {
      className: 'muted empty', textContent: 'The analysis found no moments. Add one by hand above.',
    }));
  }
}

// Cards for moments that have none yet, each in its place; the others stay as they are (and so
// does the focus). A card whose moments now belong to another card goes.
export function addMissingCards(r) {
  const box = $('cards');
  const ids = new Set(r.entries().map((e) => e.id));
  for (const el of box.querySelectorAll('.card')) if (!ids.has(el.dataset.id)) el.remove();
  let next = null;
  for (const c of r.sorted().reverse()) {
    let el = cardEl(c.id);
    if (!el) {
      el = card(r, c);
      box.insertBefore(el, next);
    }
    next = el;
  }
  if (r.candidates().length) box.querySelector('.empty')?.remove();
  paintStreaks(r);
}

// ---- other players' kills ---------------------------------------------------------------------

// Folded below your kills: each with its feed line and a button that moves it into your kills.
export function paintOthers(r) {
  const list = sortMoments(r.others(), 'time');
  $('others').hidden = list.length === 0;
  $('others-count').textContent = String(list.length);
  $('others-cards').replaceChildren(...list.map((c) => otherCard(r, c)));
}

function otherCard(r, c) {
  const id = String(c.id);
  const el = document.createElement('article');
  el.className = 'card other';
  el.dataset.id = id;
  el.setAttribute('role', 'listitem');
  const line = feedLine(c, r.ign) || `${c.reason || 'moment'}`;
  el.setAttribute('aria-label', `${line} at ${timeText(c.time)}`);
  const [thumb, img] = frameThumb(r, id, c.time, c.preview_time);
  img.addEventListener('error', () => thumb.classList.add('broken'));
  const meta = document.createElement('div');
  meta.className = 'meta';
  meta.append(Object.assign(document.createElement('span'), { className: 'time', textContent: timeText(c.time) }),
    Object.assign(document.createElement('span'), { className: `reason reason-${c.reason}`, textContent: c.reason || 'moment' }));
  const keep = Object.assign(document.createElement('button'), { type: 'button', className: 'keep-other', textContent: 'Keep anyway' });
  keep.setAttribute('aria-label', `Keep anyway: ${line} at ${timeText(c.time)}`);
  keep.addEventListener('click', () => r.keepOther(id, keep));
  const actions = document.createElement('div');
  actions.className = 'actions one';
  actions.append(keep);
  el.append(...[thumb, meta, feedRow(r, c), actions].filter(Boolean));
  return el;
}
