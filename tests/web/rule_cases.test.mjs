// The shared table of fights and names (tests/fixtures/rule_cases.json) through the page's
// modules; tests/api/rule_cases_test.cpp runs the same table through the service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { groupMoments } from '../../web/fights.js';
import { chosenClips } from '../../web/moments.js';
import { FALLBACK_RULES as RULES, nameLongEnough } from '../../web/rules.js';
import { defaultTrim } from '../../web/trims.js';

const table = JSON.parse(readFileSync(new URL('../fixtures/rule_cases.json', import.meta.url), 'utf8'));

// The montage plan's merge of clips that overlap or touch, ids sorted as the table lists them.
function merged(clips) {
  const out = [];
  for (const c of [...clips].sort((a, b) => a.start - b.start)) {
    const last = out[out.length - 1];
    if (last && c.start <= last.end) {
      last.end = Math.max(last.end, c.end);
      last.ids.push(c.id);
    } else {
      out.push({ start: c.start, end: c.end, ids: [c.id] });
    }
  }
  return out.map((c) => ({ ...c, ids: c.ids.sort() }));
}

test('every fight of the table: the clips the review sends, as the service merges them', () => {
  for (const c of table.fights) {
    const moments = c.moments.map((m) => ({ ...m, score: 0.9, reason: 'elimination' }));
    const entries = groupMoments(moments);
    const decisions = Object.fromEntries(entries.map((e) => [e.id, 'keep']));
    const byId = new Map(entries.map((e) => [e.id, e]));
    const screens = c.non_gameplay || [];
    const clips = chosenClips(entries, decisions, (id) => defaultTrim(byId.get(id).times, table.duration, RULES, screens),
      (m) => defaultTrim(m.time, table.duration, RULES, screens));
    assert.deepEqual(merged(clips), c.plan, c.name);
  }
});

test('every name of the table: accepted or refused as the service does', () => {
  for (const c of table.names) assert.equal(nameLongEnough(c.name, RULES), c.accepted, JSON.stringify(c.name));
});
