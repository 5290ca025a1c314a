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
// rejected. trimOf(id) gives a moment's [start, end]. A fight's card (an entry of groupMoments(),
// fights.js) sends each of its moments with the card's clip, which the service merges into one;
// a moment that clip cannot hold gets ownTrim(moment).
export function chosenClips(moments, decisions, trimOf, ownTrim = null) {
  const all = sortMoments(moments, 'time');
  const kept = all.filter((c) => decisions[c.id] === 'keep');
  const use = kept.length ? kept : all.filter((c) => decisions[c.id] !== 'reject');
  const clips = [];
  for (const c of use) {
    const [start, end] = trimOf(String(c.id));
    for (const m of c.members || [c]) {
      const inside = m.time >= start && m.time <= end;
      if (!inside && !ownTrim) continue;
      const [s, e] = inside ? [start, end] : ownTrim(m);
      clips.push({ id: String(m.id), start: s, end: e });
    }
  }
  return clips.sort((a, b) => a.start - b.start);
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
// same way): each moment's number of kills in its clip. A moment counts `kills` (a fight's card: a
// knock and its finish are one; a moment added by hand none), else one. trimOf(id) gives a
// moment's [start, end].
export function clipKills(moments, trimOf) {
  const clips = moments.map((c) => ({ id: String(c.id), range: trimOf(String(c.id)), kills: c.kills >= 0 ? c.kills : 1 }))
    .sort((a, b) => a.range[0] - b.range[0] || a.range[1] - b.range[1]);
  const counts = new Map();
  let group = [];
  let end = -Infinity;
  let n = 0;
  const close = () => { for (const id of group) counts.set(id, n); };
  for (const clip of clips) {
    if (group.length && clip.range[0] > end) {
      close();
      group = [];
      n = 0;
      end = -Infinity;
    }
    group.push(clip.id);
    n += clip.kills;
    end = Math.max(end, clip.range[1]);
  }
  close();
  return counts;
}

// Each moment's label by the number of kills in its clip ("double kill", "triple kill", …), ''
// for a kill alone (clipKills).
export function multiKillLabels(moments, trimOf) {
  const labels = new Map();
  for (const [id, n] of clipKills(moments, trimOf)) labels.set(id, streakLabel(n));
  return labels;
}

// The label of a clip of n kills.
export function streakLabel(n) {
  return n < 2 ? '' : STREAKS[n] || `${n}-kill streak`;
}
