// Where a clip around a moment may lie and how the trim handles move. No DOM here:
// tests/web/trims.test.mjs runs it in Node. `rules` is what pageRules() (rules.js) reads from
// the service's API description: { minClip, maxClip, spanBefore, spanAfter }.
import { round1 } from './time.js';

// The frame strip's span around the moment, inside the video (a duration of 0 is unknown).
export function bounds(time, duration, rules) {
  const lo = Math.max(0, time - rules.spanBefore);
  const hi = duration > 0 ? Math.min(duration, time + rules.spanAfter) : time + rules.spanAfter;
  return [round1(lo), round1(hi)];
}

// 4 s before the moment to 2 s after, moved or stretched to the shortest clip where the video
// starts or ends; a video shorter than that gets all of itself.
export function defaultTrim(time, duration, rules) {
  const [lo, hi] = bounds(time, duration, rules);
  let start = Math.max(lo, time - 4), end = Math.min(hi, time + 2);
  if (end - start < rules.minClip) start = Math.max(lo, end - rules.minClip);
  if (end - start < rules.minClip) end = Math.min(hi, start + rules.minClip);
  return [round1(start), round1(end)];
}

// Moves one handle ('start' or 'end') to `value` and keeps the clip minClip..maxClip long,
// around its moment and inside bounds(); the other handle stays.
export function clampTrim([start, end], which, value, time, duration, rules) {
  const [lo, hi] = bounds(time, duration, rules);
  const v = Number(value);
  if (which === 'start') {
    start = Number.isFinite(v) ? v : start;
    start = Math.min(Math.max(start, lo, end - rules.maxClip), time, end - rules.minClip);
    start = Math.max(start, lo);
  } else {
    end = Number.isFinite(v) ? v : end;
    end = Math.max(Math.min(end, hi, start + rules.maxClip), time, start + rules.minClip);
    end = Math.min(end, hi);
  }
  return [round1(start), round1(end)];
}

// The selection drawn over the strip, in percent of its width (the strip shows the whole span
// before and after the moment, also where the video does not reach).
export function selectionBox([start, end], time, rules) {
  const span = rules.spanBefore + rules.spanAfter;
  const lo = time - rules.spanBefore;
  return { left: ((start - lo) / span) * 100, width: ((end - start) / span) * 100 };
}
