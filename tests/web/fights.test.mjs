// Kill-feed lines and fights as one card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { entryLabel, feedDetail, feedLine, fightTitle, groupMoments, killCount, sortEntries, sortValue } from '../../web/fights.js';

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
    ['7', [60], 'manual', undefined, 0],  // a moment added by hand is no kill
  ]);
  assert.deepEqual(entries[1].members.map((m) => m.id), ['event-002', 'event-003']);
  assert.equal(entries[1].feed, null);
  assert.equal(entryLabel(entries[1]), 'fight at 0:27.0: knocked and finished Falcon82, score 0.90');
  assert.equal(entryLabel(groupMoments([{ id: 'a', time: 5, reason: 'knock', score: 0.5, feed: feed('Me', 'knocked out', 'Zed') }])[0]),
    'knock at 0:05.0: Me knocked out Zed, score 0.50');
});

test('a fight is titled by what happened to each player; the service\'s groups say who is one player', () => {
  const cases = [
    { name: 'knock and finish', members: [['g1', feed('Me', 'knocked out', 'Falcon82')], ['g1', feed('Me', 'finished', 'Falcon82')]],
      title: 'knocked and finished Falcon82', kills: 1 },
    { name: 'one player read two ways: named by the surer reading',
      members: [['g1', feed('Me', 'knocked out', 'Sniper-X', { confidence: 0.7 })], ['g1', feed('Me', 'finished', 'Sniper_X', { confidence: 0.9 })]],
      title: 'knocked and finished Sniper_X', kills: 1 },
    { name: 'two players', members: [['g1', feed('Me', 'knocked out', 'Falcon82')], ['g2', feed('Me', 'knocked out', 'Zed')],
      ['g1', feed('Me', 'finished', 'falcon82')], ['g2', feed('Me', 'eliminated', 'Zed')]],
    title: 'knocked and finished Falcon82, knocked and eliminated Zed', kills: 2 },
    { name: 'the same line read at two moments the service kept apart', members: [[null, feed('Me', 'eliminated', 'Zed')], [null, feed('Me', 'eliminated', 'Zed')]],
      title: 'eliminated Zed', kills: 2 },
    { name: 'no feed read', members: [[null, null], [null, null]], reasons: ['knock', 'elimination'], title: 'knock and elimination', kills: 2 },
    { name: 'one unread', members: [[null, feed('Me', 'knocked out', 'Zed')], [null, null]], reasons: ['knock', 'elimination'],
      title: 'knocked Zed, elimination', kills: 2 },
    { name: 'a moment added by hand beside a fight', members: [['g1', feed('Me', 'knocked out', 'Zed')], [null, null], ['g1', feed('Me', 'finished', 'Zed')]],
      reasons: ['knock', 'manual', 'elimination'], title: 'knocked and finished Zed, moment', kills: 1 },
  ];
  for (const k of cases) {
    const members = k.members.map(([group, f], i) => ({ id: `e${i}`, time: i, reason: k.reasons ? k.reasons[i] : 'knock', group, feed: f }));
    assert.equal(fightTitle(members), k.title, k.name);
    assert.equal(killCount(members), k.kills, k.name);
  }
});

test('a card shows its strongest moment\'s signals and asks for its picture where the message shows', () => {
  const signals = (v) => ({ kill_feed: v, audio: v / 2 });
  const [fight, lone, old] = groupMoments([
    { id: 'event-001', time: 10, score: 0.7, reason: 'knock', group: 'fight-001', signals: signals(0.4), preview_time: 10.5 },
    { id: 'event-002', time: 13, score: 0.9, reason: 'elimination', group: 'fight-001', signals: signals(0.8), preview_time: 13.25 },
    { id: 'event-003', time: 20, score: 0.6, reason: 'knock', signals: signals(1), preview_time: null },
    { id: 'event-004', time: 30, score: 0.6, reason: 'knock' },
  ]);
  assert.deepEqual([fight.signals, fight.previewTime, fight.score], [signals(0.8), 10.5, 0.9]);
  assert.deepEqual([lone.signals, lone.previewTime], [signals(1), null]);
  assert.deepEqual([old.signals, old.previewTime], [undefined, null], 'a result saved without them');
});

test('the killer is who the service decided: the player\'s name on the player\'s kills', () => {
  const c = (owner) => ({ owner, feed: feed('OP', 'knocked out', 'Faleon_7') });
  assert.equal(feedLine(c('player'), 'TrovikAce'), 'TrovikAce knocked out Faleon_7');
  assert.equal(feedLine(c('other'), 'TrovikAce'), 'OP knocked out Faleon_7');
  assert.equal(feedLine(c(undefined), 'TrovikAce'), 'OP knocked out Faleon_7', 'a result saved without owner');
  assert.equal(feedLine(c('player'), ''), 'OP knocked out Faleon_7', 'no name to show');
});

test('best first: the kills of the card, then its score, then time; one function says what best is', () => {
  const e = (id, time, kills, score) => ({ id, time, kills, score });
  const list = [e('a', 10, 1, 1), e('b', 20, 2, 0.9), e('c', 30, 1, 1), e('d', 40, 2, 1), e('m', 50, 0, undefined)];
  assert.deepEqual(sortEntries(list, 'score').map((x) => x.id), ['d', 'b', 'a', 'c', 'm']);
  assert.deepEqual(sortEntries(list, 'time').map((x) => x.id), ['a', 'b', 'c', 'd', 'm']);
  assert.deepEqual(list.map((x) => x.id), ['a', 'b', 'c', 'd', 'm'], 'the list itself stays');
  assert.deepEqual(sortValue(e('x', 0, 2, 0.5)), [2, 0.5]);
});
