// Where a clip around a moment may lie and how the trim handles move. No DOM here:
// tests/web/trims.test.mjs runs it in Node. `rules` is what pageRules() (rules.js) reads from
// the service's API description: { minClip, maxClip, spanBefore, spanAfter, trimBefore, trimAfter }.
// `time` is a moment's time, or the times of a fight's kills (one card, one clip): the strip is
// then reckoned from the last kill and the clip must hold every kill.
import { round1 } from './time.js';

function killRange(time) {
  const list = Array.isArray(time) ? time : [time];
  return [Math.min(...list), Math.max(...list)];
}

// The frame strip's span around the moment, inside the video (a duration of 0 is unknown).
export function bounds(time, duration, rules) {
  const [, last] = killRange(time);
  const lo = Math.max(0, last - rules.spanBefore);
  const hi = duration > 0 ? Math.min(duration, last + rules.spanAfter) : last + rules.spanAfter;
  return [round1(lo), round1(hi)];
}

// trimBefore before the moment to trimAfter after, moved or stretched to the shortest clip where
// the video starts or ends; a video shorter than that gets all of itself. A fight: trimBefore
// before its first kill to trimAfter after its last, at most the longest clip (its end kept) and
// inside the strip's span. `screens`, the result's menu and lobby stretches ({start, end}): the
// clip starts no earlier than the end of one that ends before the first kill and ends no later
// than the start of one after the last, unless that leaves less than the shortest clip. The
// service's reel makes the same clip (fight_trim, clip_rules.hpp).
export function defaultTrim(time, duration, rules, screens = []) {
  const [first, last] = killRange(time);
  const [lo, hi] = bounds(time, duration, rules);
  let gameLo = lo, gameHi = hi;
  for (const s of Array.isArray(screens) ? screens : []) {
    if (!s || !Number.isFinite(s.start) || !Number.isFinite(s.end)) continue;
    if (s.end <= first) gameLo = Math.max(gameLo, s.end);
    else if (s.start >= last) gameHi = Math.min(gameHi, s.start);
  }
  let [start, end] = trimWithin(first, last, gameLo, gameHi, rules);
  if (end - start < rules.minClip) [start, end] = trimWithin(first, last, lo, hi, rules);
  return [round1(start), round1(end)];
}

function trimWithin(first, last, lo, hi, rules) {
  let end = Math.min(hi, last + rules.trimAfter);
  let start = Math.max(lo, first - rules.trimBefore, end - rules.maxClip);
  if (end - start < rules.minClip) start = Math.max(lo, end - rules.minClip);
  if (end - start < rules.minClip) end = Math.min(hi, start + rules.minClip);
  return [start, end];
}

// The clips a montage is made of: the clips asked for ({start, end}), those that overlap or touch
// merged into one, as the service's plan merges them.
export function mergedClips(clips) {
  const out = [];
  for (const c of [...clips].sort((a, b) => a.start - b.start)) {
    const last = out[out.length - 1];
    if (last && c.start <= last.end) last.end = Math.max(last.end, c.end);
    else out.push({ start: c.start, end: c.end });
  }
  return out;
}

// Moves one handle ('start' or 'end') to `value` and keeps the clip minClip..maxClip long,
// around its kills and inside bounds(); the other handle stays.
export function clampTrim([start, end], which, value, time, duration, rules) {
  const [first, last] = killRange(time);
  const [lo, hi] = bounds(time, duration, rules);
  const v = Number(value);
  if (which === 'start') {
    start = Number.isFinite(v) ? v : start;
    start = Math.min(Math.max(start, lo, end - rules.maxClip), first, end - rules.minClip);
    start = Math.max(start, lo);
  } else {
    end = Number.isFinite(v) ? v : end;
    end = Math.max(Math.min(end, hi, start + rules.maxClip), last, start + rules.minClip);
    end = Math.min(end, hi);
  }
  return [round1(start), round1(end)];
}

// Where `t` lies on the strip, in percent of its width (the strip shows the whole span before and
// after the moment, also where the video does not reach).
export function stripPercent(t, time, rules) {
  const [, last] = killRange(time);
  return ((t - (last - rules.spanBefore)) / (rules.spanBefore + rules.spanAfter)) * 100;
}

// The selection drawn over the strip, in percent of its width.
export function selectionBox([start, end], time, rules) {
  const left = stripPercent(start, time, rules);
  return { left, width: stripPercent(end, time, rules) - left };
}

// The handle a click on the strip at `t` moves: before the (first) kill the start, after the
// (last) kill the end, in between (or on a kill) the nearer one.
export function nearerEdge(t, time, [start, end]) {
  const [first, last] = killRange(time);
  if (t < first) return 'start';
  if (t > last) return 'end';
  return Math.abs(t - start) <= Math.abs(end - t) ? 'start' : 'end';
}

// The times of a strip's tiles as the service takes them: `count` evenly from `from` to `to`
// seconds around `time`, held inside the video (a duration of 0 is unknown), in milliseconds.
export function stripTimes(time, from, to, count, duration) {
  const hi = duration > 0 ? duration : Infinity;
  return Array.from({ length: count }, (_, i) => {
    const t = time + from + (i * (to - from)) / (count - 1);
    return Math.round(Math.min(hi, Math.max(0, t)) * 1000) / 1000;
  });
}

// The X-Strip-Times header: the tiles' times, or null when it is missing or not `count` numbers.
export function parseStripTimes(header, count) {
  if (typeof header !== 'string') return null;
  const list = header.split(',').map((s) => Number(s.trim()));
  return list.length === count && list.every((t) => Number.isFinite(t) && t >= 0) ? list : null;
}
