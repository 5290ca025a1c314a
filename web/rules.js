// The backend's rules, read from its API description (/openapi.json) so that the page follows
// the service it talks to. No DOM here: tests/web/rules.test.mjs runs it in Node.

const API = '/api/highlights';
const FRAME_PATH = `${API}/{job_id}/frame/{candidate_id}`;
const MONTAGE_PATH = `${API}/{job_id}/montage`;
const STRIP_PATH = `${API}/{job_id}/strip/{candidate_id}`;
// The strip's columns (styles.css lays out 8).
const STRIP_FRAMES = 8;

// What the page falls back to where the description says nothing (an older service, or a
// description that could not be loaded).
export const FALLBACK_SIGNALS = [
  ['kill_feed', 'Kill feed'], ['own_feed', 'Own feed'], ['event_icon', 'Event icon'], ['knock', 'Knock'],
  ['elimination', 'Elimination'], ['damage', 'Damage'], ['audio', 'Audio'], ['feed_motion', 'Feed motion'],
  ['temporal', 'Temporal'], ['scope', 'Scope'], ['non_gameplay', 'Menu screen'],
];
// overall repeats the score beside the bars; player_name is always 0.
const HIDDEN_SIGNALS = new Set(['overall', 'player_name']);

export const FALLBACK_RULES = Object.freeze({
  minClip: 3, maxClip: 15, spanBefore: 10, spanAfter: 4, trimBefore: 4, trimAfter: 2, maxClips: 100,
  strongScore: 0.8, minName: 3,
  stripOffsets: stripOffsets(-10, 4), signals: FALLBACK_SIGNALS, stripRoute: false, draft: false,
});
// The keys of the description's x-rules block (on the montage route's body) and the page's names.
const PUBLISHED = [
  ['min_clip_seconds', 'minClip'], ['max_clip_seconds', 'maxClip'], ['strip_seconds_before', 'spanBefore'],
  ['strip_seconds_after', 'spanAfter'], ['trim_seconds_before', 'trimBefore'], ['trim_seconds_after', 'trimAfter'],
  ['max_clips', 'maxClips'], ['strong_score', 'strongScore'], ['min_name_chars', 'minName'],
];

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

// Follows local references ("#/components/schemas/Name"); null for anything it cannot follow.
export function resolve(doc, schema, depth = 0) {
  if (!isObject(schema)) return null;
  if (typeof schema.$ref !== 'string') return schema;
  if (depth > 16 || !schema.$ref.startsWith('#/')) return null;
  let node = doc;
  for (const raw of schema.$ref.slice(2).split('/')) {
    const key = raw.replace(/~1/g, '/').replace(/~0/g, '~');
    node = isObject(node) && Object.hasOwn(node, key) ? node[key] : undefined;
  }
  return resolve(doc, node, depth + 1);
}

// The variant of an optional value's schema that is not null ({"anyOf": [X, {"type": "null"}]}).
export function plain(doc, schema) {
  const s = resolve(doc, schema);
  if (s && Array.isArray(s.anyOf)) return resolve(doc, s.anyOf.find((v) => resolve(doc, v)?.type !== 'null'));
  return s;
}

function componentSchemas(doc) {
  return isObject(doc) && isObject(doc.components) && isObject(doc.components.schemas) ? doc.components.schemas : {};
}

function operation(doc, path, method) {
  const item = isObject(doc) && isObject(doc.paths) ? doc.paths[path] : null;
  return isObject(item) && isObject(item[method]) ? item[method] : null;
}

function jsonBody(doc, op) {
  const body = op && resolve(doc, op.requestBody);
  const media = body && isObject(body.content) ? body.content['application/json'] : null;
  return isObject(media) ? plain(doc, media.schema) : null;
}

// The montage route's settings block, from which the montage form is built.
export function montageSettingsSchema(doc) {
  const body = jsonBody(doc, operation(doc, MONTAGE_PATH, 'post'));
  const settings = body && isObject(body.properties) ? plain(doc, body.properties.settings) : null;
  if (!settings || !isObject(settings.properties)) throw new Error('The service does not describe its montage settings.');
  return settings;
}

// STRIP_FRAMES offsets evenly from `before` to `after`, in milliseconds (the frame cache's unit).
export function stripOffsets(before, after) {
  const step = (after - before) / (STRIP_FRAMES - 1);
  return Array.from({ length: STRIP_FRAMES }, (_, i) => Math.round((before + i * step) * 1000) / 1000);
}

// The frame route's offset range: how far before and after its moment the strip reaches.
export function frameSpan(doc) {
  const op = operation(doc, FRAME_PATH, 'get');
  const params = op && Array.isArray(op.parameters) ? op.parameters.map((p) => resolve(doc, p)) : [];
  const offset = params.find((p) => p && p.name === 'offset' && p.in === 'query');
  const s = offset && plain(doc, offset.schema);
  if (!s || !isNumber(s.minimum) || !isNumber(s.maximum) || s.minimum > 0 || s.maximum < 0 || s.maximum <= s.minimum) {
    return null;
  }
  return { spanBefore: -s.minimum, spanAfter: s.maximum };
}

// A clip's length limits, carried by the clip schema (inline in the montage route's body or
// components.schemas.MontageClip) as x-min-seconds and x-max-seconds. A service that does not
// carry them yet still enforces 3 to 15 s: FALLBACK_RULES has those.
export function clipLength(doc) {
  const body = jsonBody(doc, operation(doc, MONTAGE_PATH, 'post'));
  const clips = body && isObject(body.properties) ? plain(doc, body.properties.clips) : null;
  for (const clip of [clips && plain(doc, clips.items), resolve(doc, componentSchemas(doc).MontageClip)]) {
    const min = clip && clip['x-min-seconds'], max = clip && clip['x-max-seconds'];
    if (isNumber(min) && isNumber(max) && min > 0 && max >= min) return { minClip: min, maxClip: max };
  }
  return null;
}

// The signal bars of a card, in the order the candidate schema lists its signals, labelled with
// their titles. Without any title the description predates them: keep the page's own list.
export function signalList(doc) {
  const candidate = resolve(doc, componentSchemas(doc).EventCandidate);
  const signals = candidate && isObject(candidate.properties) ? resolve(doc, candidate.properties.signals) : null;
  if (!signals || !isObject(signals.properties)) return null;
  const entries = Object.entries(signals.properties).map(([key, s]) => [key, resolve(doc, s)]);
  const titled = (s) => s && typeof s.title === 'string' && s.title.trim() !== '';
  if (!entries.some(([, s]) => titled(s))) return null;
  const known = new Map(FALLBACK_SIGNALS);
  const list = entries
    .filter(([key]) => !HIDDEN_SIGNALS.has(key))
    .map(([key, s]) => [key, titled(s) ? s.title.trim() : known.get(key) || humanise(key)]);
  return list.length ? list : null;
}

// The service's x-rules block: every clip, name and default rule of its job layer, in the page's
// names; {} for a service that does not publish it.
export function publishedRules(doc) {
  const body = jsonBody(doc, operation(doc, MONTAGE_PATH, 'post'));
  const block = body && isObject(body['x-rules']) ? body['x-rules'] : {};
  const out = {};
  for (const [key, name] of PUBLISHED) if (isNumber(block[key]) && block[key] >= 0) out[name] = block[key];
  return out;
}

// What the reel's controls offer, from the x-rules block: its default length and the platform
// presets ({id, name, maxSeconds}); a service that publishes none gives no presets and 30 s.
export function reelRules(doc) {
  const body = jsonBody(doc, operation(doc, MONTAGE_PATH, 'post'));
  const block = body && isObject(body['x-rules']) ? body['x-rules'] : {};
  const presets = (Array.isArray(block.presets) ? block.presets : [])
    .filter((p) => isObject(p) && typeof p.id === 'string' && typeof p.name === 'string' && isNumber(p.max_seconds))
    .map((p) => ({ id: p.id, name: p.name, maxSeconds: p.max_seconds }));
  const length = isNumber(block.reel_default_seconds) ? block.reel_default_seconds : 30;
  return { defaultLength: length, minLength: isNumber(block.min_clip_seconds) ? block.min_clip_seconds : 3, presets };
}

// Whether a player's name is long enough: counted in Unicode code points after trimming, as the
// service counts it (an emoji is one character, not the two UTF-16 units of String.length).
export function nameLongEnough(name, rules = FALLBACK_RULES) {
  return [...String(name).trim()].length >= rules.minName;
}

// Whether the montage settings take "draft" (a quick small render of the same plan).
function hasDraft(doc) {
  try {
    const draft = plain(doc, montageSettingsSchema(doc).properties.draft);
    return !!draft && draft.type === 'boolean';
  } catch {
    return false;
  }
}

export function humanise(key) {
  const text = String(key).replace(/_/g, ' ');
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// Every rule the review needs, each from the description where it says it, else the fallback.
// The x-rules block says them all; an older service says some on its routes.
export function pageRules(doc) {
  const published = publishedRules(doc);
  const span = frameSpan(doc) || FALLBACK_RULES;
  const length = clipLength(doc) || FALLBACK_RULES;
  const rules = {
    ...FALLBACK_RULES,
    minClip: length.minClip,
    maxClip: length.maxClip,
    spanBefore: span.spanBefore,
    spanAfter: span.spanAfter,
    ...published,
  };
  return Object.freeze({
    ...rules,
    stripOffsets: stripOffsets(-rules.spanBefore, rules.spanAfter),
    signals: signalList(doc) || FALLBACK_SIGNALS,
    stripRoute: operation(doc, STRIP_PATH, 'get') !== null,
    draft: hasDraft(doc),
  });
}
