// Kill-feed lines and fights as one card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { entryLabel, feedDetail, feedLine, fightTitle, groupMoments, killCount } from '../../web/fights.js';

const feed = (killer, action, victim, extra = {}) => ({
  text: `${killer} ${action} ${victim}`, killer, action, victim, headshot: false, weapon: null, confidence: 0.9, ...extra,
});

test('the feed line names killer, action and victim, else the text read, else nothing', () => {
  const cases = [
    [{ feed: feed('ShadowAce', 'knocked out', 'Falcon82') }, 'ShadowAce knocked out Falcon82'],
    [{ feed: { text: 'ShadowAce finished Falcon82 with M416', killer: '', action: 'finished', victim: 'Falcon82' } },
      'ShadowAce finished Falcon82 with M416'],
    [{ feed: null }, ''],
    [{}, ''],
    [{ feed: 'junk' }, ''],
  ];
  for (const [c, want] of cases) assert.equal(feedLine(c), want, JSON.stringify(c));
  assert.equal(feedDetail({ feed: feed('a', 'eliminated', 'b', { weapon: 'AWM', headshot: true }) }), 'AWM · headshot');
  assert.equal(feedDetail({ feed: feed('a', 'eliminated', 'b') }), '');
});

test('moments of one group become one entry; the rest stay alone, in time order', () => {
  const moments = [
    { id: 'event-003', time: 30, score: 0.7, reason: 'elimination', group: 'fight-001', feed: feed('Me', 'finished', 'Falcon82') },
    { id: 'event-001', time: 5, score: 0.6, reason: 'knock', group: null },
    { id: 'event-002', time: 27, score: 0.9, reason: 'knock', group: 'fight-001', feed: feed('Me', 'knocked out', 'Falcon82') },
    { id: 'event-004', time: 50, score: 0.5, reason: 'knock', group: 'fight-002' },
    { id: 7, time: 60, reason: 'manual' },
  ];
  const entries = groupMoments(moments);
  assert.deepEqual(entries.map((e) => [e.id, e.times, e.reason, e.score, e.kills]), [
    ['event-001', [5], 'knock', 0.6, 1],
    ['event-002', [27, 30], 'fight', 0.9, 1],
    ['event-004', [50], 'knock', 0.5, 1],   // a group of one is a card like any other
    ['7', [60], 'manual', undefined, 1],
  ]);
  assert.deepEqual(entries[1].members.map((m) => m.id), ['event-002', 'event-003']);
  assert.equal(entries[1].feed, null);
  assert.equal(entryLabel(entries[1]), 'fight at 0:27.0: knocked and finished Falcon82, score 0.90');
  assert.equal(entryLabel(groupMoments([{ id: 'a', time: 5, reason: 'knock', score: 0.5, feed: feed('Me', 'knocked out', 'Zed') }])[0]),
    'knock at 0:05.0: Me knocked out Zed, score 0.50');
});

test('a fight is titled by what happened to each player, and counts one kill per player', () => {
  const cases = [
    { name: 'knock and finish', members: [feed('Me', 'knocked out', 'Falcon82'), feed('Me', 'finished', 'Falcon82')],
      title: 'knocked and finished Falcon82', kills: 1 },
    { name: 'two players', members: [feed('Me', 'knocked out', 'Falcon82'), feed('Me', 'knocked out', 'Zed'),
      feed('Me', 'finished', 'falcon82'), feed('Me', 'eliminated', 'Zed')],
    title: 'knocked and finished Falcon82, knocked and eliminated Zed', kills: 2 },
    { name: 'the same line read twice', members: [feed('Me', 'eliminated', 'Zed'), feed('Me', 'eliminated', 'Zed')],
      title: 'eliminated Zed', kills: 1 },
    { name: 'no feed read', members: [null, null], reasons: ['knock', 'elimination'], title: 'knock and elimination', kills: 2 },
    { name: 'one unread', members: [feed('Me', 'knocked out', 'Zed'), null], reasons: ['knock', 'elimination'],
      title: 'knocked Zed, elimination', kills: 2 },
  ];
  for (const k of cases) {
    const members = k.members.map((f, i) => ({ id: `e${i}`, time: i, reason: k.reasons ? k.reasons[i] : 'knock', feed: f }));
    assert.equal(fightTitle(members), k.title, k.name);
    assert.equal(killCount(members), k.kills, k.name);
  }
});
