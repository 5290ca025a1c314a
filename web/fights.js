// Kills as the review shows them: the kill-feed line read at a moment, and the moments of one
// fight (a knock and its finish, sharing a `group`) as one card. No DOM here:
// tests/web/fights.test.mjs runs it in Node.
import { timeText } from './time.js';

const VERBS = { 'knocked out': 'knocked', eliminated: 'eliminated', finished: 'finished' };
const REASONS = { knock: 'knock', elimination: 'elimination', manual: 'moment' };

const text = (v) => (typeof v === 'string' ? v.trim() : '');

// Whose kill the service decided a moment is: 'player', 'other', or '' (a result saved before it
// said so).
export function ownerOf(c) {
  return c && (c.owner === 'player' || c.owner === 'other') ? c.owner : '';
}

// The feed line of a moment ("ShadowAce knocked out Falcon82"), '' without a usable one. The
// killer is who the service decided it was: the player's own name (`player`) for a kill the
// service gave the player, whatever the feed was read as.
export function feedLine(c, player = '') {
  const f = c && c.feed;
  if (!f || typeof f !== 'object') return '';
  const own = ownerOf(c) === 'player' && text(player);
  const killer = own || text(f.killer), action = text(f.action), victim = text(f.victim);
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
// (the strongest), signals (the strongest moment's), reason, group, kills, previewTime (where its
// first moment's picture shows the kill message, null for the moment itself) }.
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
    const scored = members.filter((m) => typeof m.score === 'number');
    const strongest = scored.reduce((a, b) => (b.score > a.score ? b : a), scored[0] || lead);
    const preview = Number(lead.preview_time);
    return {
      id: String(lead.id),
      time: lead.time,
      times: members.map((m) => m.time),
      members,
      score: scored.length ? strongest.score : undefined,
      signals: strongest.signals,
      reason: members.length > 1 ? 'fight' : lead.reason,
      group,
      kills: killCount(members),
      feed: members.length > 1 ? null : lead.feed,
      owner: ownerOf(lead),
      previewTime: lead.preview_time != null && Number.isFinite(preview) ? preview : null,
    };
  });
}

// How many kills a card is. The service groups a knock and the finish of one enemy (its own
// comparison of the names read): a group is one kill, however its names were read; any other
// moment of the analysis is one; a moment added by hand is none.
export function killCount(members) {
  const groups = new Set();
  let kills = 0;
  for (const m of members) {
    if (m.reason === 'manual') continue;
    const g = typeof m.group === 'string' && m.group ? m.group : null;
    if (!g) kills++;
    else if (!groups.has(g)) {
      groups.add(g);
      kills++;
    }
  }
  return kills;
}

// A fight's title: what happened to each player, in order ("knocked and finished Falcon82");
// without feed lines, the kinds of moment ("knock and elimination"). The moments of one group are
// one player for the service, named as its most confident reading has it.
export function fightTitle(members) {
  const victims = new Map();
  const kinds = [];
  for (const m of members) {
    const v = m.feed && text(m.feed.victim);
    const verb = m.feed && VERBS[text(m.feed.action)];
    if (v && verb) {
      const g = typeof m.group === 'string' && m.group ? m.group : null;
      const key = g ? `group:${g}` : `name:${v.toLowerCase()}`;
      const confidence = Number(m.feed.confidence) || 0;
      if (!victims.has(key)) victims.set(key, { name: v, confidence, verbs: [] });
      const p = victims.get(key);
      if (confidence > p.confidence) Object.assign(p, { name: v, confidence });
      if (!p.verbs.includes(verb)) p.verbs.push(verb);
    } else {
      const kind = REASONS[m.reason] || m.reason || 'moment';
      if (!kinds.includes(kind)) kinds.push(kind);
    }
  }
  const parts = [...victims.values()].map((p) => `${join(p.verbs)} ${p.name}`);
  if (kinds.length) parts.push(join(kinds));
  return parts.join(', ');
}

// The order of the cards: by time, or best first. What "best" is lives here alone: the kills in
// the card's clip (a fight and the kills its clip runs into), then its score, then time.
// killsOf(e) gives those kills (the card's own without it).
export function sortValue(e, killsOf = (x) => x.kills) {
  return [killsOf(e) || 0, typeof e.score === 'number' ? e.score : 0];
}

export function sortEntries(entries, by, killsOf = undefined) {
  const list = entries.slice();
  if (by === 'score') {
    const value = new Map(list.map((e) => [e, sortValue(e, killsOf)]));
    list.sort((a, b) => {
      const [x, y] = [value.get(a), value.get(b)];
      for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return y[i] - x[i];
      return a.time - b.time;
    });
  } else {
    list.sort((a, b) => a.time - b.time);
  }
  return list;
}

function join(words) {
  return words.length < 2 ? words.join('') : `${words.slice(0, -1).join(', ')} and ${words[words.length - 1]}`;
}

// The card's accessible name.
export function entryLabel(e, player = '') {
  const score = typeof e.score === 'number' ? `, score ${e.score.toFixed(2)}` : '';
  if (e.members.length > 1) return `fight at ${timeText(e.time)}: ${fightTitle(e.members)}${score}`;
  const line = feedLine(e.members[0], player);
  return `${e.reason || 'moment'} at ${timeText(e.time)}${line ? `: ${line}` : ''}${score}`;
}
