// Kills as the review shows them: the kill-feed line read at a moment, and the moments of one
// fight (a knock and its finish, sharing a `group`) as one card. No DOM here:
// tests/web/fights.test.mjs runs it in Node.
import { timeText } from './time.js';

const VERBS = { 'knocked out': 'knocked', eliminated: 'eliminated', finished: 'finished' };
const REASONS = { knock: 'knock', elimination: 'elimination', manual: 'moment' };

const text = (v) => (typeof v === 'string' ? v.trim() : '');

// The feed line of a moment ("ShadowAce knocked out Falcon82"), '' without a usable one.
export function feedLine(c) {
  const f = c && c.feed;
  if (!f || typeof f !== 'object') return '';
  const killer = text(f.killer), action = text(f.action), victim = text(f.victim);
  if (killer && action && victim) return `${killer} ${action} ${victim}`;
  return text(f.text);
}

// What the feed adds to its line: the weapon and a headshot.
export function feedDetail(c) {
  const f = c && c.feed;
  if (!f || typeof f !== 'object') return '';
  return [text(f.weapon), f.headshot === true ? 'headshot' : ''].filter(Boolean).join(' · ');
}

// One entry per card, in the order of `moments`: a moment alone, or every moment of its group
// together. An entry: { id (its first moment's), time (first kill), times, members, score
// (the strongest), reason, group, kills }.
export function groupMoments(moments) {
  const entries = [];
  const byGroup = new Map();
  for (const c of [...moments].sort((a, b) => a.time - b.time)) {
    const g = typeof c.group === 'string' && c.group ? c.group : null;
    const entry = g && byGroup.get(g);
    if (entry) {
      entry.members.push(c);
      continue;
    }
    const fresh = { members: [c], group: g };
    if (g) byGroup.set(g, fresh);
    entries.push(fresh);
  }
  return entries.map(({ members, group }) => {
    const lead = members[0];
    const scores = members.map((m) => m.score).filter((s) => typeof s === 'number');
    return {
      id: String(lead.id),
      time: lead.time,
      times: members.map((m) => m.time),
      members,
      score: scores.length ? Math.max(...scores) : undefined,
      reason: members.length > 1 ? 'fight' : lead.reason,
      group,
      kills: killCount(members),
      feed: members.length > 1 ? null : lead.feed,
    };
  });
}

// How many kills a fight is: one per player downed (a knock and its finish are one kill);
// moments without a feed line count one each.
export function killCount(members) {
  const victims = new Set();
  let unread = 0;
  for (const m of members) {
    const v = m.feed && text(m.feed.victim);
    if (v) victims.add(v.toLowerCase());
    else unread++;
  }
  return Math.max(1, victims.size + unread);
}

// A fight's title: what happened to each player, in order ("knocked and finished Falcon82");
// without feed lines, the kinds of moment ("knock and elimination").
export function fightTitle(members) {
  const victims = new Map();
  const kinds = [];
  for (const m of members) {
    const v = m.feed && text(m.feed.victim);
    const verb = m.feed && VERBS[text(m.feed.action)];
    if (v && verb) {
      const key = v.toLowerCase();
      if (!victims.has(key)) victims.set(key, { name: v, verbs: [] });
      const seen = victims.get(key).verbs;
      if (!seen.includes(verb)) seen.push(verb);
    } else {
      const kind = REASONS[m.reason] || m.reason || 'moment';
      if (!kinds.includes(kind)) kinds.push(kind);
    }
  }
  const parts = [...victims.values()].map((p) => `${join(p.verbs)} ${p.name}`);
  if (kinds.length) parts.push(join(kinds));
  return parts.join(', ');
}

function join(words) {
  return words.length < 2 ? words.join('') : `${words.slice(0, -1).join(', ')} and ${words[words.length - 1]}`;
}

// The card's accessible name.
export function entryLabel(e) {
  const score = typeof e.score === 'number' ? `, score ${e.score.toFixed(2)}` : '';
  if (e.members.length > 1) return `fight at ${timeText(e.time)}: ${fightTitle(e.members)}${score}`;
  const line = feedLine(e.members[0]);
  return `${e.reason || 'moment'} at ${timeText(e.time)}${line ? `: ${line}` : ''}${score}`;
}
