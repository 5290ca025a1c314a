// The backend's rules as the page reads them from the service's API description.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FALLBACK_RULES, FALLBACK_SIGNALS, montageSettingsSchema, pageRules, resolve } from '../../web/rules.js';

const FRAME = '/api/highlights/{job_id}/frame/{candidate_id}';
const MONTAGE = '/api/highlights/{job_id}/montage';

// A small description in the service's shape: the frame route's offset, the montage route's body
// with its clips and settings, the candidate's signals by reference.
function description({ offset = { type: 'number', minimum: -10, maximum: 4, default: 0 }, clip = {}, namedClip,
  signals = { overall: {}, kill_feed: {}, audio: {}, player_name: {} }, strip = false, draft } = {}) {
  const settings = { title: 'MontageSettings', type: 'object', properties: { fps: { type: 'string', enum: ['source', '30'] } } };
  if (draft) settings.properties.draft = draft;
  const schemas = {
    EventCandidate: { type: 'object', properties: { time: { type: 'number' }, signals: { $ref: '#/components/schemas/CandidateSignals' } } },
    CandidateSignals: { type: 'object', properties: Object.fromEntries(Object.entries(signals).map(([k, s]) => [k, { type: 'number', ...s }])) },
  };
  if (namedClip) schemas.MontageClip = namedClip;
  const clipSchema = { title: 'MontageClip', type: 'object', properties: { id: { type: 'string' } }, ...clip };
  const doc = {
    openapi: '3.1.0',
    paths: {
      [FRAME]: { get: { parameters: [
        { name: 'job_id', in: 'path', required: true, schema: { type: 'string' } },
        { name: 'candidate_id', in: 'path', required: true, schema: { type: 'string' } },
        ...(offset ? [{ name: 'offset', in: 'query', required: false, schema: offset }] : []),
      ] } },
      [MONTAGE]: { post: { requestBody: { content: { 'application/json': { schema: {
        type: 'object',
        properties: { clips: { type: 'array', items: clipSchema }, settings },
      } } } } } },
    },
    components: { schemas },
  };
  if (strip) doc.paths['/api/highlights/{job_id}/strip/{candidate_id}'] = { get: { parameters: [] } };
  return doc;
}

const spanOf = (r) => [r.spanBefore, r.spanAfter];
const lengthOf = (r) => [r.minClip, r.maxClip];

test('today\'s description: the frame offsets from the route, the clip lengths and signals from the fallbacks', () => {
  const rules = pageRules(description());
  assert.deepEqual(spanOf(rules), [10, 4]);
  assert.deepEqual(rules.stripOffsets, [-10, -8, -6, -4, -2, 0, 2, 4]);
  assert.deepEqual(lengthOf(rules), [3, 15]);
  assert.deepEqual(rules.signals, FALLBACK_SIGNALS);
});

test('the strip follows the offset range the frame route declares', () => {
  const rules = pageRules(description({ offset: { type: 'number', minimum: -6, maximum: 3 } }));
  assert.deepEqual(spanOf(rules), [6, 3]);
  assert.equal(rules.stripOffsets.length, 8);
  assert.deepEqual([rules.stripOffsets[0], rules.stripOffsets[7]], [-6, 3]);
  const steps = rules.stripOffsets.slice(1).map((o, i) => o - rules.stripOffsets[i]);
  assert.ok(steps.every((s) => Math.abs(s - 9 / 7) < 0.002), `even steps: ${rules.stripOffsets}`);
});

test('clip lengths come from x-min-seconds and x-max-seconds, inline or as a named schema', () => {
  const limits = { 'x-min-seconds': 2, 'x-max-seconds': 20 };
  const cases = [
    ['inline', description({ clip: limits })],
    ['named only', description({ namedClip: { type: 'object', ...limits } })],
    ['by reference', (() => {
      const doc = description({ namedClip: { type: 'object', ...limits } });
      doc.paths[MONTAGE].post.requestBody.content['application/json'].schema.properties.clips.items = { $ref: '#/components/schemas/MontageClip' };
      return doc;
    })()],
  ];
  for (const [what, doc] of cases) assert.deepEqual(lengthOf(pageRules(doc)), [2, 20], what);
});

test('signals in the order the candidate schema lists them, by title, without overall and player_name', () => {
  const rules = pageRules(description({ signals: {
    overall: { title: 'Overall' }, audio: { title: 'Sound' }, kill_feed: { title: ' Kill feed ' },
    scope: {}, heat_map: {}, player_name: { title: 'Player name' },
  } }));
  assert.deepEqual(rules.signals, [['audio', 'Sound'], ['kill_feed', 'Kill feed'], ['scope', 'Scope'], ['heat_map', 'Heat map']]);
});

test('what the description gets wrong or leaves out falls back, one rule at a time', () => {
  const cases = [
    ['no offset parameter', description({ offset: null }), { span: [10, 4] }],
    ['offset without a maximum', description({ offset: { type: 'number', minimum: -6 } }), { span: [10, 4] }],
    ['offset range past the moment', description({ offset: { type: 'number', minimum: 1, maximum: 4 } }), { span: [10, 4] }],
    ['offset bounds as text', description({ offset: { type: 'number', minimum: '-6', maximum: '3' } }), { span: [10, 4] }],
    ['limits as text', description({ clip: { 'x-min-seconds': '2', 'x-max-seconds': '20' } }), { length: [3, 15] }],
    ['limits the wrong way round', description({ clip: { 'x-min-seconds': 20, 'x-max-seconds': 2 } }), { length: [3, 15] }],
    ['a zero shortest clip', description({ clip: { 'x-min-seconds': 0, 'x-max-seconds': 9 } }), { length: [3, 15] }],
    ['only hidden signals titled', description({ signals: { overall: { title: 'Overall' }, player_name: { title: 'P' } } }), { signals: FALLBACK_SIGNALS }],
    ['an empty title', description({ signals: { audio: { title: '  ' } } }), { signals: FALLBACK_SIGNALS }],
  ];
  for (const [what, doc, want] of cases) {
    const rules = pageRules(doc);
    if (want.span) assert.deepEqual(spanOf(rules), want.span, what);
    if (want.length) assert.deepEqual(lengthOf(rules), want.length, what);
    if (want.signals) assert.deepEqual(rules.signals, want.signals, what);
  }
  // A correct rule next to a broken one is still taken.
  const mixed = pageRules(description({ offset: { minimum: -6, maximum: 3 }, clip: { 'x-min-seconds': 'x' } }));
  assert.deepEqual([spanOf(mixed), lengthOf(mixed)], [[6, 3], [3, 15]]);
});

test('no description at all, or one of another shape, gives the fallbacks', () => {
  const cyclic = description();
  cyclic.components.schemas.CandidateSignals = { $ref: '#/components/schemas/Loop' };
  cyclic.components.schemas.Loop = { $ref: '#/components/schemas/CandidateSignals' };
  for (const [what, doc] of [['null', null], ['empty', {}], ['text', 'openapi'], ['no paths', { paths: 3, components: [] }],
    ['a reference loop', cyclic]]) {
    assert.deepEqual(pageRules(doc).signals, FALLBACK_SIGNALS, what);
    if (what !== 'a reference loop') assert.deepEqual({ ...pageRules(doc) }, { ...FALLBACK_RULES }, what);
  }
});

test('references resolve inside the document only, with ~1 and ~0 escapes', () => {
  const doc = { components: { schemas: { 'a/b': { type: 'x' }, 'c~d': { $ref: '#/components/schemas/a~1b' } } } };
  assert.deepEqual(resolve(doc, { $ref: '#/components/schemas/c~0d' }), { type: 'x' });
  assert.equal(resolve(doc, { $ref: 'schemas.json#/Thing' }), null);
  assert.equal(resolve(doc, { $ref: '#/components/schemas/missing' }), null);
  assert.equal(resolve(doc, { $ref: '#/components/schemas/toString' }), null);
});

test('the montage form\'s settings block, also where it is optional', () => {
  const doc = description();
  const settings = doc.paths[MONTAGE].post.requestBody.content['application/json'].schema.properties.settings;
  assert.equal(montageSettingsSchema(doc), settings);
  doc.components.schemas.MontageSettings = settings;
  doc.paths[MONTAGE].post.requestBody.content['application/json'].schema.properties.settings = {
    anyOf: [{ type: 'null' }, { $ref: '#/components/schemas/MontageSettings' }], default: null,
  };
  assert.equal(montageSettingsSchema(doc), settings);
  assert.throws(() => montageSettingsSchema({}), /montage settings/);
});

test('the strip route and the draft render are used where the service declares them', () => {
  const cases = [
    ['neither', {}, [false, false]],
    ['the strip route', { strip: true }, [true, false]],
    ['a draft setting', { draft: { type: 'boolean', default: false } }, [false, true]],
    ['an optional draft setting', { draft: { anyOf: [{ type: 'boolean' }, { type: 'null' }] } }, [false, true]],
    ['a draft that is no switch', { draft: { type: 'string' } }, [false, false]],
  ];
  for (const [what, opts, want] of cases) {
    const rules = pageRules(description(opts));
    assert.deepEqual([rules.stripRoute, rules.draft], want, what);
  }
  assert.deepEqual([FALLBACK_RULES.stripRoute, FALLBACK_RULES.draft], [false, false]);
});

test('the x-rules block of the montage route\'s body says every rule, over the routes\' own and the fallbacks', () => {
  const doc = description();
  const body = doc.paths[MONTAGE].post.requestBody.content['application/json'].schema;
  body['x-rules'] = { min_clip_seconds: 2, max_clip_seconds: 20, strip_seconds_before: 12, strip_seconds_after: 5,
    trim_seconds_before: 3, trim_seconds_after: 1, max_clips: 50, strong_score: 0.75, min_name_chars: 4, odd: 'x' };
  const rules = pageRules(doc);
  assert.deepEqual([rules.minClip, rules.maxClip, rules.spanBefore, rules.spanAfter, rules.trimBefore, rules.trimAfter,
    rules.maxClips, rules.strongScore, rules.minName], [2, 20, 12, 5, 3, 1, 50, 0.75, 4]);
  assert.equal(rules.stripOffsets[0], -12);
  body['x-rules'] = { min_clip_seconds: 'three' };
  assert.equal(pageRules(doc).minClip, FALLBACK_RULES.minClip);
});
