// The review's choices over the analysis' moments. No DOM here: tests/web/moments.test.mjs runs
// it in Node.
import { timeText } from './time.js';

// The candidates of a result document that are objects at all (a restored document is kept as
// it was sent).
export function momentsOf(result) {
  const list = result && Array.isArray(result.candidates) ? result.candidates : [];
  return list.filter((c) => c && typeof c === 'object');
}

// In time order, or strongest first (ties in time order).
export function sortMoments(moments, by) {
  const list = moments.slice();
  if (by === 'score') list.sort((a, b) => (b.score || 0) - (a.score || 0) || a.time - b.time);
  else list.sort((a, b) => a.time - b.time);
  return list;
}

// The clips of the montage, in time order: the kept moments, or, when none is kept, every one not
// rejected. trimOf(id) gives a moment's [start, end].
export function chosenClips(moments, decisions, trimOf) {
  const all = sortMoments(moments, 'time');
  const kept = all.filter((c) => decisions[c.id] === 'keep');
  const use = kept.length ? kept : all.filter((c) => decisions[c.id] !== 'reject');
  return use.map((c) => {
    const [start, end] = trimOf(String(c.id));
    return { id: String(c.id), start, end };
  });
}

// Each signal of the page's list with its value held to 0..1 (a missing or odd one is 0).
export function signalLevels(signals, list) {
  const values = signals && typeof signals === 'object' ? signals : {};
  return list.map(([key, name]) => {
    const v = Number(values[key]);
    return { key, name, value: Number.isFinite(v) ? Math.max(0, Math.min(1, v)) : 0 };
  });
}

export function momentLabel(c) {
  const score = typeof c.score === 'number' ? `, score ${c.score.toFixed(2)}` : '';
  return `${c.reason || 'moment'} at ${timeText(c.time)}${score}`;
}

const STREAKS = ['', '', 'double kill', 'triple kill', 'quad kill', 'penta kill'];

// Moments whose clips overlap or touch in the video make one clip (the service merges them the
// same way): each moment's label by the number of moments in its clip ("double kill", "triple
// kill", …), '' for a moment alone. trimOf(id) gives a moment's [start, end].
export function multiKillLabels(moments, trimOf) {
  const clips = moments.map((c) => ({ id: String(c.id), range: trimOf(String(c.id)) }))
    .sort((a, b) => a.range[0] - b.range[0] || a.range[1] - b.range[1]);
  const labels = new Map();
  let group = [];
  let end = -Infinity;
  const close = () => {
    const n = group.length;
    const text = n < 2 ? '' : STREAKS[n] || `${n}-kill streak`;
    for (const id of group) labels.set(id, text);
  };
  for (const clip of clips) {
    if (group.length && clip.range[0] > end) {
      close();
      group = [];
      end = -Infinity;
    }
    group.push(clip.id);
    end = Math.max(end, clip.range[1]);
  }
  close();
  return labels;
}
